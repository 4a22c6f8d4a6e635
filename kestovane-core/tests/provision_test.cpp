// Local model provisioning against the installers' loopback service and fake uv, with the
// real worker script under the stub recognizer as the recognizer to warm up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "install_support.hpp"
#include "kestovane_base/digest.hpp"
#include "kestovane_platform/known_folders.hpp"
#include "pipeline_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace async = kestovane_base::async;
namespace kf = kestovane_platform::known_folders;
namespace asr_test = kestovane_asr::testing;
using namespace kestovane_core::engine;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// These lines have the form Progress::add builds, percent first, so a changed percentage fails a
// comparison just as a changed text does.
const std::string kReady = "75 SenseVoiceSmall INT8 模型已就绪";
const std::string kVerify = "77 正在验证本地模型与推理环境…";
const std::string kInstall = "80 正在安装独立 Python、NumPy 与 SenseVoice 运行时…";
const std::string kReload = "96 正在加载模型并等待推理进程就绪…";
const std::string kDone = "100 离线推理环境已加载模型，可断网使用";

// Model progress as "<percent> <detail>", and "snapshot" for each snapshot, in arrival order.
class Progress {
 public:
  void add(const CoreEvent& e) {
    // The collector task adds lines on the runtime while the test body polls for them, so both
    // sides take the lock.
    std::lock_guard lock(m_);
    if (const auto* p = e.as<CoreEvent::ModelProgress>()) {
      seen_.push_back(std::to_string(p->percent) + " " + p->detail);
    } else if (e.as<CoreEvent::Snapshot>()) {
      seen_.push_back("snapshot");
    }
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(m_);
    return seen_;
  }
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    // all() locks and returns a copy. The mutex is not recursive, so neither this method nor has()
    // may hold it when calling all().
    for (auto& s : all())
      if (s != "snapshot") out.push_back(s);
    return out;
  }
  bool has(const std::string& line) const {
    auto a = all();
    return std::find(a.begin(), a.end(), line) != a.end();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> seen_;
};

// Each test serves its files, calls start() and then provisions. Members are destroyed in reverse
// order, so the engine and collector go before the runtime they run on, and the temporary folder
// goes last.
class Provision : public ::testing::Test {
 protected:
  Provision()
      : folders_(std::make_shared<kf::FakeKnownFolders>(root_ / "roaming", root_ / "local")),
        override_(folders_) {
    stub_ = pipeline_test::recognizer(root_ / "stub", /*real=*/true);
    // This interpreter starts but exits with 1 at once, so a recognizer set to it fails its first
    // warm-up and the run has to go on to install the runtime.
    asr_test::write_executable(root_ / "broken-python", "#!/bin/sh\nexit 1\n");
  }
  ~Provision() override {
    // A test that never called start() has no engine to stop. After the looped tests this shuts
    // the last engine's recognizer down a second time.
    if (engine_) {
      collector_.abort();
      async::block_on(rt_, engine_->asr()->shutdown());
    }
  }

  fs::path runtime_dir() const { return *kestovane_asr::runtime::runtime_dir(); }
  fs::path env_python() const { return runtime_dir() / "env/bin/python"; }
  // Nothing in the fixture creates this folder, so settings that name it make the run download the
  // model.
  fs::path fresh_model_dir() const { return root_ / "models/sensevoice"; }

  // The settings' recognizer: the stub's model folder and interpreter unless changed.
  // A short `stall_window` lets a test's stalled server end the download quickly; the others
  // get a window that a busy machine cannot run out of.
  void start(kestovane_asr::AsrConfig asr, std::chrono::milliseconds stall_window = 10s) {
    auto cfg = engine_test::fixed_config(root_ / "recordings");
    cfg.asr = std::move(asr);
    auto options = engine_test::fixed_options(rt_, cfg);
    kestovane_asr::ModelSource model;
    model.url = server_.url("/model");
    // The expected digest comes from the same archive bytes the tests serve, so a complete
    // transfer passes the SHA-256 check.
    model.sha256 = kestovane_base::digest::sha256_hex(asr_test::model_archive());
    model.connect_timeout = 5s;
    model.low_speed = {.bytes_per_second = 1000, .window = stall_window};
    options.services.download_model = [model](fs::path dir, kestovane_asr::ModelProgress p) {
      return kestovane_asr::download_sensevoice_model(std::move(dir), std::move(p), model);
    };
    kestovane_asr::RuntimeSources sources;
    sources.package_files_host = server_.base();
    sources.package_index = "http://127.0.0.1:9";  // handed to uv only
    // The digest is copied here, so serve_uv() has to run before start(); a wheel served later
    // would be checked against the old value.
    sources.wheel_sha256 = wheel_sha256_;
    sources.command_time_limit = 20s;
    options.services.install_runtime = [sources, dir = runtime_dir()] {
      return kestovane_asr::runtime::install_at(dir, sources);
    };
    auto [e, q] = KestovaneEngine::create(std::move(options));
    // A second start() destroys the previous engine here, which is why the looped tests abort the
    // collector and shut the recognizer down at the end of each round.
    engine_ = std::make_unique<KestovaneEngine>(std::move(e));
    queues_ = std::move(q);
    // The subscription is made before any run starts, so no progress is missed. The collector
    // keeps the log that events_ points to now; a test wanting a fresh log must replace events_
    // before calling start().
    collector_ = rt_.spawn(engine_test::collect_events(engine_->subscribe(), events_));
  }

  // The uv wheel whose `pip` step runs `pip_script`.
  void serve_uv(const std::string& pip_script) {
    const auto wheel = asr_test::wheel_with(asr_test::fake_uv(root_ / "uv.log", pip_script));
    wheel_sha256_ = kestovane_base::digest::sha256_hex(wheel);
    server_.serve(kestovane_asr::runtime::wheel_path(kestovane_asr::runtime::wheel().platform_tag),
                  wheel);
  }
  // A pip step that leaves a working interpreter in the environment.
  std::string install_stub_python() const {
    // The file copied is the stub's shell launcher, which names its interpreter and module folder
    // itself and so still works from the environment's bin folder.
    return "cp '" + stub_.worker_python->string() + "' '" + env_python().string() +
           "' && chmod 755 '" + env_python().string() + "'";
  }

  // Returns when the run ends, though its last broadcasts may not have reached the collector yet;
  // tests wait with eventually() before reading the log.
  std::expected<void, std::string> provision() {
    return async::block_on(rt_, engine_->download_local_model());
  }
  template <class F>
  auto read(F f) {
    return async::block_on(rt_, engine_->read(std::move(f)));
  }
  kestovane_asr::AsrConfig settings_asr() {
    return read([](const EngineInner& s) { return s.config.asr; });
  }
  bool logged(const std::string& message) {
    return read([message](const EngineInner& s) {
      return std::any_of(s.logs.begin(), s.logs.end(),
                         [&](const LogEntry& e) { return e.message == message; });
    });
  }
  // The last progress line is followed by a snapshot.
  void expect_snapshot_after_last_progress() {
    EXPECT_TRUE(pipeline_test::eventually([&] {
      auto all = events_->all();
      // Searching from the newest entry, a match at rbegin means nothing followed the last
      // progress line. With kDone then "snapshot" the match is one step further on and the check
      // passes. A log holding only snapshots would pass too, so call this once a progress line has
      // arrived.
      auto last = std::find_if(all.rbegin(), all.rend(), [](auto& s) { return s != "snapshot"; });
      return last != all.rbegin();
    }));
  }


  asr_test::TempDir root_;
  std::shared_ptr<kf::FakeKnownFolders> folders_;
  kf::ScopedOverride override_;
  asr_test::FakeServer server_;
  std::string wheel_sha256_ = std::string(64, '0');
  kestovane_asr::AsrConfig stub_;
  async::Runtime rt_;
  std::unique_ptr<KestovaneEngine> engine_;
  EngineQueues queues_;
  std::shared_ptr<Progress> events_ = std::make_shared<Progress>();
  async::JoinHandle<void> collector_;
};

// With the model present and a working interpreter there is no install or reload line, and the
// settings are neither changed nor saved. Choosing the cloud provider makes no difference to the
// local run.
TEST_F(Provision, EverythingInPlaceCostsTheCheckAndOneWarmup) {
  struct Case {
    std::string what;
    kestovane_asr::AsrProvider provider;
  };
  for (const auto& c : std::vector<Case>{{"local", kestovane_asr::AsrProvider::LocalSenseVoice},
                                         {"cloud", kestovane_asr::AsrProvider::OpenAiCompatible}}) {
    SCOPED_TRACE(c.what);
    auto asr = stub_;
    asr.provider = c.provider;
    events_ = std::make_shared<Progress>();
    start(asr);
    ASSERT_TRUE(provision());
    // The broadcast reaches the collector a moment after the run returns.
    ASSERT_TRUE(pipeline_test::eventually([&] { return events_->has(kDone); }));
    EXPECT_THAT(events_->progress(), ElementsAre(kReady, kVerify, kDone));
    expect_snapshot_after_last_progress();
    EXPECT_EQ(settings_asr(), asr);
    EXPECT_FALSE(logged("客户端配置已保存"));
    collector_.abort();
    async::block_on(rt_, engine_->asr()->shutdown());
  }
  // The server outlives both rounds, so this covers the local and the cloud case together.
  EXPECT_EQ(server_.requests(), 0);
}

TEST_F(Provision, DownloadsInstallsTheRuntimeAndForgetsTheInterpreterThatFailed) {
  server_.serve("/model", asr_test::model_archive());
  serve_uv(install_stub_python());
  auto asr = stub_;
  // The missing model folder forces the download, and the failing interpreter forces the runtime
  // installation, so the run passes through every stage.
  asr.model_dir = fresh_model_dir();
  asr.worker_python = root_ / "broken-python";
  start(asr);

  ASSERT_TRUE(provision());
  ASSERT_TRUE(pipeline_test::eventually([&] { return events_->has(kDone); }));
  const auto seen = events_->progress();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "1 正在下载 SenseVoiceSmall INT8 (~163 MB)…");
  // Whatever the download reported in between, these come in this order, on a bar that
  // never goes back.
  std::vector<std::string> fixed;
  // Matches transfer lines such as "42 正在下载模型: 91.3 / 163.0 MB". How many arrive and with what
  // numbers depends on timing, so they are checked by range and kept out of the fixed list.
  const std::regex transfer(R"(\d+ 正在下载模型: \d+\.\d / \d+\.\d MB)");
  int last = 0;
  for (const auto& s : seen) {
    // stoi reads the leading digits and stops at the space. Equal neighbours are allowed, since
    // several reports can round down to the same percent.
    const int percent = std::stoi(s);
    EXPECT_GE(percent, last) << s;
    last = percent;
    if (std::regex_match(s, transfer)) {
      EXPECT_GE(percent, 1);
      EXPECT_LE(percent, 65);
    } else {
      fixed.push_back(s);
    }
  }
  // 67, 69 and 75 are what 90, 93 and 100 become when the download is scaled to three quarters of
  // the bar; the later stages use the remaining quarter.
  EXPECT_THAT(fixed, ElementsAre("1 正在下载 SenseVoiceSmall INT8 (~163 MB)…", "67 正在校验 SHA-256 摘要…",
                                 "69 正在解压 SenseVoiceSmall INT8 模型…",
                                 "75 SenseVoiceSmall INT8 模型安装完成", kVerify, kInstall, kReload,
                                 kDone));
  expect_snapshot_after_last_progress();

  EXPECT_TRUE(kestovane_asr::is_sensevoice_installed(fresh_model_dir()));
  EXPECT_EQ(kestovane_asr::runtime::installed_python(), env_python());
  // The setting names no interpreter now, so the managed runtime is found first.
  EXPECT_EQ(settings_asr().worker_python, std::nullopt);
  EXPECT_TRUE(logged("客户端配置已保存"));
  // Reading the configuration back from disk shows that the change was stored and not just made in
  // the running engine.
  auto stored = kestovane_core::config::AppConfig::load_or_default();
  EXPECT_EQ(stored.asr.worker_python, std::nullopt);
  EXPECT_EQ(stored.asr.model_dir, fresh_model_dir());
  EXPECT_TRUE(read([](const EngineInner& s) { return s.model_status.installed; }));
}

TEST_F(Provision, InterpreterChangedDuringTheRunIsLeftAlone) {
  const fs::path go = root_ / "go";
  // The pip step waits for the "go" file, which holds the run inside the installation until the
  // test has changed the setting. The command time limit given in start() bounds that wait.
  serve_uv("while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; " + install_stub_python());
  auto asr = stub_;
  asr.worker_python = root_ / "broken-python";
  start(asr);

  // Spawned rather than run through provision(), which would block the test before it could patch
  // the settings.
  auto run = rt_.spawn(engine_->download_local_model());
  // Once this line is seen the first warm-up has already failed with the old interpreter, so the
  // patch lands between that failure and the end of the run.
  ASSERT_TRUE(pipeline_test::eventually([&] { return events_->has(kInstall); }));
  auto patched = async::block_on(
      rt_, engine_->patch_config(kestovane_base::json::Json::parse(R"({"asr": {"worker_python": "/opt/mine/python"}})")));
  ASSERT_TRUE(patched) << patched.error();
  asr_test::write_file(go, "");
  auto result = run.join_blocking();
  // The outer result says whether the task could be joined, the inner one whether provisioning
  // succeeded.
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error();
  // A run that succeeds after its interpreter failed normally clears the setting. Here the value
  // is no longer the one that failed, so it must survive both in memory and on disk.
  EXPECT_EQ(settings_asr().worker_python, fs::path("/opt/mine/python"));
  EXPECT_EQ(kestovane_core::config::AppConfig::load_or_default().asr.worker_python,
            fs::path("/opt/mine/python"));
}

TEST_F(Provision, FailuresEndTheRunWithTheirTextAndNoFinalEvent) {
  struct Case {
    std::string what;
    bool model_present;
    std::string pip_script;
    std::string error_prefix;
    std::vector<std::string> progress;
  };
  const std::vector<Case> cases{
      {"model download", false, "exit 0", "model download failed: ", {}},
      {"runtime installation", true, "echo 'error: no wheel' >&2; exit 2",
       "安装离线推理依赖失败：error: no wheel", {kReady, kVerify, kInstall}},
      // The environment's interpreter is an empty file: the second warm-up cannot start it.
      {"second warm-up", true, "exit 0", "", {kReady, kVerify, kInstall, kReload}},
  };
  // Set once for all cases; only the first one lacks the model and asks for it.
  server_.status("/model", 404);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Removes what the previous case installed, so each case begins without a managed runtime. The
    // error code overload keeps a failed removal from throwing.
    fs::remove_all(runtime_dir(), ec);
    serve_uv(c.pip_script);
    auto asr = stub_;
    if (!c.model_present) asr.model_dir = fresh_model_dir();
    asr.worker_python = root_ / "broken-python";
    events_ = std::make_shared<Progress>();
    start(asr);
    const auto refreshed_before = read([](const EngineInner& s) { return s.probes_refreshed_at; });

    auto result = provision();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith(c.error_prefix));
    // The download case expects no fixed lines, so this wait passes at once and only the absence
    // of later stages is checked for it.
    ASSERT_TRUE(pipeline_test::eventually(
        [&] { return events_->progress().size() >= c.progress.size(); }));
    const auto seen = events_->progress();
    if (c.progress.empty()) {
      EXPECT_THAT(seen, ::testing::Not(::testing::Contains(kVerify)));
    } else {
      EXPECT_EQ(seen, c.progress);
    }
    EXPECT_THAT(seen, ::testing::Not(::testing::Contains(kDone)));
    // A failed run keeps even the broken interpreter in the settings; it is dropped only after a
    // successful replacement.
    EXPECT_EQ(settings_asr(), asr);
    EXPECT_FALSE(logged("客户端配置已保存"));
    // The installation itself had finished in this case, so the probes are refreshed although the
    // run fails afterwards.
    if (c.what == "second warm-up") {
      EXPECT_NE(read([](const EngineInner& s) { return s.probes_refreshed_at; }), refreshed_before);
    }
    // The lock went with the run.
    EXPECT_TRUE(engine_->try_lock_model_download());
    collector_.abort();
    async::block_on(rt_, engine_->asr()->shutdown());
  }
}

TEST_F(Provision, SecondStartIsRefusedAndAStalledServerEndsTheFirst) {
  server_.serve("/model", asr_test::model_archive(), asr_test::FakeServer::Mode::Slow);
  auto asr = stub_;
  asr.model_dir = fresh_model_dir();
  // The short window makes the slow transfer count as stalled after 300 ms below 1000 bytes per
  // second, which ends the first run without the test stopping it.
  start(asr, 300ms);

  auto first = rt_.spawn(engine_->download_local_model());
  // The first progress line proves that the first run is under way and holds the download lock;
  // without this wait the second call could get the lock instead.
  ASSERT_TRUE(pipeline_test::eventually(
      [&] { return events_->has("1 正在下载 SenseVoiceSmall INT8 (~163 MB)…"); }));
  const auto before = events_->all().size();
  auto second = provision();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "离线模型正在下载中，请勿重复触发");
  // The refused call must broadcast nothing, or it would disturb the progress shown for the run in
  // flight.
  EXPECT_EQ(events_->all().size(), before);

  auto result = first.join_blocking();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_THAT(result->error(), StartsWith("model download failed: "));
  // The lock can be taken again, so a stalled download does not block a later attempt.
  EXPECT_TRUE(engine_->try_lock_model_download());
}

}  // namespace
