// The runtime installation with a fake uv: a wheel made here whose tool is a small shell
// script that records how it was run and does what the test asks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "install_support.hpp"
#include "kestovane_asr/runtime.hpp"
#include "kestovane_base/digest.hpp"
#include "kestovane_platform/known_folders.hpp"

namespace kestovane_asr::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace kf = kestovane_platform::known_folders;

// A local server hands out the wheel, the installation runs the shell script inside it, and the
// script's log tells which commands were run. The known folders point into a temporary root, so
// dir() is the real runtime folder path computed on false ground.
class RuntimeInstall : public ::testing::Test {
 protected:
  RuntimeInstall()
      : folders_(std::make_shared<kf::FakeKnownFolders>(root_ / "roaming", root_ / "local")),
        override_(folders_) {}

  // Dereferences the result unchecked, so it may be called only while a local folder is set.
  fs::path dir() const { return *runtime::runtime_dir(); }
  // Kept outside dir(), so it survives when a test clears that folder and does not appear in its
  // listing.
  fs::path log() const { return root_ / "uv.log"; }
  std::string wheel_url_path() const { return runtime::wheel_path(runtime::wheel().platform_tag); }

  // The digest is taken from the bytes being served, so the result installs as it stands. Failure
  // cases start from it and spoil one field.
  RuntimeSources serve(const std::string& wheel) {
    server_.serve(wheel_url_path(), wheel);
    RuntimeSources s;
    s.package_files_host = server_.base();
    s.package_index = "http://127.0.0.1:9";  // handed to uv only
    s.wheel_sha256 = kestovane_base::digest::sha256_hex(wheel);
    s.command_time_limit = 20s;
    return s;
  }

  std::expected<fs::path, AsrError> install(RuntimeSources s) {
    return async::block_on(shared_runtime(), runtime::install_at(dir(), s));
  }

  std::vector<std::string> runs() const {
    std::vector<std::string> args;
    // Each run of the tool logs several lines; only those starting with "args: " hold the command
    // line, and the 6 cuts off that prefix.
    for (const auto& line : read_lines(log()))
      if (line.starts_with("args: ")) args.push_back(line.substr(6));
    return args;
  }

  // Scratch folders start with .tmp and must be gone after success and failure alike.
  void expect_scratch_gone() const {
    for (const auto& name : names_in(dir())) EXPECT_FALSE(name.starts_with(".tmp")) << name;
  }

  // The order of the members matters: the folders are built from this path, and the override from
  // the folders.
  TempDir root_;
  std::shared_ptr<kf::FakeKnownFolders> folders_;
  kf::ScopedOverride override_;
  FakeServer server_;
};

TEST_F(RuntimeInstall, InstallsWithBothCommandsAndWritesTheMarkerLast) {
  EXPECT_EQ(dir(), root_ / "local/kestovane/KestovaneClient/data/asr-runtime-v1");
  auto result = install(serve(wheel_with(fake_uv(log()))));
  ASSERT_TRUE(result) << display(result);
  const auto python = dir() / "env/bin/python";
  EXPECT_EQ(*result, python);
  EXPECT_EQ(runtime::python_in(dir()), python);

  const std::string d = dir().string();
  // The order is part of the check: the environment has to exist before packages can be installed
  // with its interpreter.
  EXPECT_THAT(runs(),
              ElementsAre("--no-config venv --managed-python --python 3.11 --allow-existing " + d +
                              "/env",
                          "--no-config pip install --reinstall --link-mode copy --only-binary "
                          ":all: --python " + d + "/env/bin/python --index-url "
                          "http://127.0.0.1:9/simple sherpa-onnx==1.13.8 numpy==2.3.3"));
  const auto lines = read_lines(log());
  EXPECT_EQ(lines[1], "python dir: " + d + "/python");
  // The scratch folder gets a random six-character ending, so only its shape can be compared.
  const std::regex cache("cache dir: " + d + "/\\.tmp[A-Za-z0-9]{6}/cache");
  EXPECT_TRUE(std::regex_match(lines[2], cache)) << lines[2];

  EXPECT_EQ(read_file(dir() / "installed"), UV_VERSION);
  EXPECT_EQ(runtime::installed_python(), python);
  expect_scratch_gone();
  // An exact listing: neither the downloaded tool nor its cache may stay behind. There is no
  // "python" folder because the fake tool only logs that path.
  EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"env", "install.lock", "installed"}));

  // The marker, not the interpreter, says the runtime is there.
  fs::remove(dir() / "installed");
  EXPECT_EQ(runtime::installed_python(), std::nullopt);
  folders_->set_local(std::nullopt);
  EXPECT_EQ(runtime::installed_python(), std::nullopt);
  EXPECT_EQ(display(runtime::runtime_dir()), "无法定位应用数据目录");
}

TEST_F(RuntimeInstall, InterruptedInstallationSkipsTheEnvironment) {
  // An interpreter without a marker is what an installation broken off during the package step
  // leaves behind. The environment is reused, while the packages are installed afresh because they
  // may be incomplete.
  write_file(dir() / "env/bin/python", "");
  auto result = install(serve(wheel_with(fake_uv(log()))));
  ASSERT_TRUE(result) << display(result);
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_THAT(runs()[0], StartsWith("--no-config pip install --reinstall"));
  EXPECT_EQ(read_file(dir() / "installed"), UV_VERSION);
}

TEST_F(RuntimeInstall, FailingCommandsGiveTheirOutputAndNoMarker) {
  struct Case {
    std::string name;
    std::string tool;
    std::string error;
  };
  // The expected prefix tells which step failed. Blanks at the end of the output are cut but inner
  // line breaks and indents stay, and the single byte 377 (octal) becomes the three-byte UTF-8
  // replacement character.
  const std::vector<Case> cases{
      {"packages", fake_uv(log(), "echo 'error: no wheel' >&2; echo '  for numpy' >&2; exit 2"),
       "安装离线推理依赖失败：error: no wheel\n  for numpy"},
      {"environment", "#!/bin/sh\necho 'no python 3.11' >&2\nexit 1\n",
       "准备独立 Python失败：no python 3.11"},
      {"invalid UTF-8", fake_uv(log(), "printf 'bad \\377 byte\\n' >&2; exit 1"),
       "安装离线推理依赖失败：bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left; an environment found here would make the next one skip
    // its first command.
    fs::remove_all(dir());
    auto result = install(serve(wheel_with(c.tool)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.error);
    EXPECT_FALSE(fs::exists(dir() / "installed"));
    EXPECT_EQ(runtime::installed_python(), std::nullopt);
    expect_scratch_gone();
  }
  // The lock went with the failed installation.
  auto again = install(serve(wheel_with(fake_uv(log()))));
  EXPECT_TRUE(again) << display(again);
}

TEST_F(RuntimeInstall, WheelFailures) {
  const auto good = wheel_with(fake_uv(log()));
  struct Case {
    std::string name;
    // Called inside the loop, because the cases share one server path. Run up front, the last
    // wheel served would be used for them all.
    std::function<RuntimeSources()> setup;
    std::string error;  // ends in "*": the start of the text
  };
  const std::vector<Case> cases{
      {"digest",
       [&] {
         auto s = serve(good);
         // The right length for a SHA-256 in hex, but not the digest of this wheel.
         s.wheel_sha256 = std::string(64, 'a');
         return s;
       },
       "model download failed: 运行时安装工具 SHA-256 校验失败"},
      {"unpinned digest",
       [&] {
         // An unset digest must be refused like a wrong one, not taken as leave to skip the check.
         auto s = serve(good);
         s.wheel_sha256.clear();
         return s;
       },
       "model download failed: 运行时安装工具 SHA-256 校验失败"},
      {"404",
       [&] {
         auto s = serve(good);
         s.package_files_host = server_.base() + "/elsewhere";
         server_.status("/elsewhere" + wheel_url_path(), 404);
         return s;
       },
       "model download failed: GET " + server_.url("/elsewhere" + wheel_url_path()) +
           " failed: HTTP status 404 Not Found"},
      {"too large",
       [&] {
         auto s = serve(good);
         s.max_wheel_bytes = 100;
         return s;
       },
       "model download failed: GET " + server_.url(wheel_url_path()) + " failed: response body larger than the limit of 100 bytes"},
      {"not a zip", [&] { return serve("not a zip at all"); }, "model download failed: *"},
      {"no tool",
       [&] {
         // The archive is sound and its digest matches, but the tool lies under another name.
         return serve(
             wheel_with(fake_uv(log()), "uv-" + std::string(UV_VERSION) + ".data/scripts/other"));
       },
       "model download failed: specified file not found in archive: uv-" +
           std::string(UV_VERSION) + ".data/scripts/uv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    auto result = install(c.setup());
    ASSERT_FALSE(result);
    const auto text = result.error().to_string();
    if (c.error.ends_with("*"))
      EXPECT_THAT(text, StartsWith(c.error.substr(0, c.error.size() - 1)));
    else
      EXPECT_EQ(text, c.error);
    // Each of these failures comes before the tool is started, so nothing from a rejected wheel is
    // run.
    EXPECT_TRUE(runs().empty());
    expect_scratch_gone();
  }
}

TEST_F(RuntimeInstall, LockHeldByAnotherProcess) {
  fs::create_directories(dir());
  const auto lock = (dir() / "install.lock").string();
  const auto held = root_ / "held";
  // Another process takes the lock and keeps it until its input ends.
  const std::string holder = "'" + kPython.string() +
                             "' -c \"import fcntl,sys; f=open('" + lock +
                             "','w'); fcntl.flock(f, fcntl.LOCK_EX); open('" + held.string() +
                             "','w').close(); sys.stdin.read()\"";
  // Opened for writing, so the holder's input stays open, and the lock held, until pclose below.
  FILE* other = ::popen(holder.c_str(), "w");
  ASSERT_NE(other, nullptr);
  // The holder creates this file after it has the lock. Installing before that could win the lock
  // and spoil the test.
  ASSERT_TRUE(eventually([&] { return fs::exists(held); }));

  auto s = serve(wheel_with(fake_uv(log())));
  auto busy = install(s);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().to_string(),
            "无法独占离线运行时安装目录：lock acquisition failed because the operation would block");
  // The lock is taken before anything is downloaded, and a busy one fails at once instead of
  // waiting.
  EXPECT_EQ(server_.requests(), 0);
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"install.lock"});

  ::pclose(other);  // the end of its input ends it, and the lock with it
  auto free = install(s);
  EXPECT_TRUE(free) << display(free);
}

class RunCommand : public ::testing::Test {
 protected:
  // Writes the script to the same "tool" file each time, so the file keeps the last script run.
  std::expected<void, AsrError> run(const std::string& script,
                                    std::chrono::milliseconds limit = 20s) {
    runtime::Command command;
    command.program = root_ / "tool";
    write_executable(command.program, "#!/bin/sh\n" + script);
    command.env = {{"KESTOVANE_TEST_VALUE", "from the installer"}, {"HOME", "/nowhere"}};
    command.time_limit = limit;
    return async::block_on(shared_runtime(), runtime::run(command, "步骤"));
  }
  TempDir root_;
};

TEST_F(RunCommand, OutcomesAndEnvironment) {
  EXPECT_TRUE(run("echo lots of output; exit 0"));
  // The last command of the script sets its exit status, so the run succeeds only if PATH is not
  // empty. HOME shows that a given value replaces the inherited one.
  auto env = run("echo \"$KESTOVANE_TEST_VALUE $HOME\" > '" + (root_ / "env").string() +
                 "'; [ -n \"$PATH\" ]");
  EXPECT_TRUE(env) << display(env);
  EXPECT_EQ(read_file(root_ / "env"), "from the installer /nowhere\n");

  auto failed = run("echo '  why it failed  ' >&2; exit 4");
  EXPECT_EQ(display(failed), "步骤失败：why it failed");
  auto silent = run("exit 1");
  EXPECT_EQ(display(silent), "步骤失败：");
  // Death by a signal is a failure like a non-zero exit; with no error output, nothing follows the
  // label.
  auto killed = run("kill -9 $$");
  EXPECT_EQ(display(killed), "步骤失败：");

  runtime::Command missing;
  missing.program = root_ / "does-not-exist";
  auto not_started = async::block_on(shared_runtime(), runtime::run(missing, "步骤"));
  // No process was started, so the system's error comes back without the step label.
  EXPECT_EQ(display(not_started), "io error: No such file or directory");
}

// The command and what it started are killed when its time runs out, or when the wait for
// it is given up.
TEST_F(RunCommand, OverdueOrAbandonedCommandsAreKilled) {
  const auto pids = root_ / "pids";
  // Records two pids, the background sleep and the shell itself; "wait" keeps the shell alive.
  // Both must die, so killing only the direct child is not enough.
  const std::string script = "sleep 30 & echo $! >> '" + pids.string() + "'\necho $$ >> '" +
                             pids.string() + "'\nwait\n";
  auto overdue = run(script, 300ms);
  // The limit was 300 ms, yet the text says one second: the time is rounded up to whole seconds.
  EXPECT_EQ(display(overdue), "步骤失败：运行超过 1 秒，已终止");
  ASSERT_EQ(pids_in(pids).size(), 2u);
  for (int pid : pids_in(pids)) EXPECT_TRUE(eventually([&] { return is_gone_or_zombie(pid); }));

  // Removed so that the count of two below can come only from the second run.
  fs::remove(pids);
  runtime::Command command;
  // Still holds the script written by the overdue run above, so it is started again without being
  // rewritten.
  command.program = root_ / "tool";
  auto task = shared_runtime().spawn(runtime::run(command, "步骤"));
  // Both processes must be running before the abort, or there would be nothing to kill.
  ASSERT_TRUE(eventually([&] { return pids_in(pids).size() == 2; }));
  task.abort();
  EXPECT_FALSE(task.join_blocking());
  for (int pid : pids_in(pids)) EXPECT_TRUE(eventually([&] { return is_gone_or_zombie(pid); }));
}

}  // namespace
}  // namespace kestovane_asr::testing
