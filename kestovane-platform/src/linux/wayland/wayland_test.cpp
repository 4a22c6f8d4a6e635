/*
 * Starts a private headless compositor, sway or KWin, in a temporary folder and runs client
 * windows on it, so that tests can see what text reaches them. A server's start returns once the
 * sockets it polls for exist, and its Desktop then gives TargetWindow the environment to connect
 * with. Results come back through files: the X display name, the logs, and each window's text and
 * focus state. A server object owns its process and folder; a move passes both on, and destruction
 * stops the process before removing the folder.
 */
#include "kestovane_platform/wayland/wayland_test.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include <utility>

#include "test_process.hpp"

namespace kestovane_platform::wayland_test {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// An id with no account: sway may not run as root, and nothing else runs under it.
constexpr uid_t kCompositorId = 47261;

// A file that is missing or unreadable gives an empty string, which the polling loops take as not
// written yet.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns the first match in directory order, which is unspecified. A folder that cannot be opened
// counts as no match. The lock file beside a Wayland socket, such as wayland-1.lock for wayland-1,
// shares its prefix and is passed over.
std::optional<fs::path> find_socket(const fs::path& dir, std::string_view prefix,
                                    std::string_view suffix) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(suffix) && !name.ends_with(".lock") &&
        entry.is_socket(ec))
      return entry.path();
  }
  return std::nullopt;
}

// An X authority file with one MIT-MAGIC-COOKIE-1 entry that matches any display.
bool write_xauthority(const fs::path& path) {
  std::random_device random;
  std::string cookie;
  for (int i = 0; i < 16; ++i) cookie.push_back(static_cast<char>(random() & 0xFF));
  // Each field is a two-byte big-endian length followed by the bytes: the 18 characters of
  // MIT-MAGIC-COOKIE-1 are preceded by 0x00 0x12.
  auto field = [](std::string_view bytes) {
    std::string out;
    out.push_back(static_cast<char>(bytes.size() >> 8));
    out.push_back(static_cast<char>(bytes.size() & 0xFF));
    out.append(bytes);
    return out;
  };
  // The order is fixed by the file format: family, address, display number, protocol name, cookie.
  // The family 0xFFFF is the wildcard.
  std::string entry = std::string("\xff\xff", 2) + field("") + field("") +
                      field("MIT-MAGIC-COOKIE-1") + field(cookie);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << entry;
  return static_cast<bool>(out);
}

test_process::Env desktop_env(const Desktop& desktop) {
  return {
      {"XAUTHORITY", desktop.xauthority ? std::optional<std::string>(desktop.xauthority->string())
                                        : std::nullopt},
      {"XDG_RUNTIME_DIR", desktop.runtime_dir.string()},
      {"WAYLAND_DISPLAY", desktop.wayland_display},
      {"DISPLAY", desktop.x_display},
      {"GSETTINGS_BACKEND", "memory"},
      {"NO_AT_BRIDGE", "1"},
      {"GTK_IM_MODULE", "gtk-im-context-simple"}};
}

}  // namespace

std::expected<SwayServer, std::string> SwayServer::start(Options options) {
  char pattern[] = "/tmp/kestovane-sway-XXXXXX";
  if (!::mkdtemp(pattern)) return std::unexpected(std::string("mkdtemp failed"));
  const fs::path dir = pattern;
  const bool as_root = ::geteuid() == 0;
  // mkdtemp gives the folder mode 0700 and the caller as its owner, so after the switch of ids the
  // compositor could not create its sockets there unless the folder were its own.
  if (as_root && ::chown(dir.c_str(), kCompositorId, kCompositorId) != 0) {
    fs::remove_all(dir);
    return std::unexpected(std::string("cannot hand the runtime folder to the compositor's id"));
  }
  ::chmod(dir.c_str(), 0700);
  const fs::path config = dir / "config";
  const fs::path display_file = dir / "x-display";
  {
    // The inner scope closes the stream, so the whole config is written out before sway starts and
    // reads it.
    std::ofstream out(config);
    out << (options.xwayland ? "xwayland enable\n" : "xwayland disable\n")
        << "output HEADLESS-1 resolution 1280x800 position 0 0\n"
        << "default_border none\n"
        << "focus_follows_mouse no\n";
    // The newline that echo adds marks the name as complete; the start loop below waits for it.
    if (options.xwayland) out << "exec echo $DISPLAY > " << display_file.string() << "\n";
  }
  const fs::path xauthority = dir / "xauthority";
  const fs::path xwayland = dir / "xwayland";
  if (options.xwayland) {
    if (!write_xauthority(xauthority)) {
      fs::remove_all(dir);
      return std::unexpected(std::string("cannot write the X authority file"));
    }
    // WLR_XWAYLAND names a program and has no room for arguments, so this wrapper adds -auth to
    // those that wlroots passes. exec keeps the same process, so the pid wlroots knows is
    // Xwayland's. The script is closed before use: running a file still open for writing fails
    // with ETXTBSY.
    std::ofstream script(xwayland);
    script << "#!/bin/sh\nexec /usr/bin/Xwayland \"$@\" -auth " << xauthority.string() << "\n";
    script.close();
    ::chmod(xwayland.c_str(), 0755);
  }
  if (as_root) {
    // Files written as root belong to root until handed over. Without XWayland the last two do not
    // exist, and the failed chown is ignored.
    for (const fs::path& file : {config, xauthority, xwayland})
      ::chown(file.c_str(), kCompositorId, kCompositorId);
  }

  std::vector<std::string> args;
  if (as_root) {
    // setpriv changes the ids and then executes sway in the same process, so the pid from spawn is
    // sway's and stop() reaches it.
    args = {"setpriv", fmt::format("--reuid={}", kCompositorId),
            fmt::format("--regid={}", kCompositorId), "--clear-groups"};
  }
  args.insert(args.end(), {"sway", "-c", config.string()});
  // A log that cannot be opened does not stop the start; a later time-out message then just has no
  // log text.
  int log = ::open((dir / "sway.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto pid = test_process::spawn(
      args,
      {{"XDG_RUNTIME_DIR", dir.string()},
       {"HOME", dir.string()},
       {"WLR_BACKENDS", "headless"},
       {"WLR_LIBINPUT_NO_DEVICES", "1"},
       {"WLR_RENDERER", "pixman"},
       {"WLR_XWAYLAND", xwayland.string()},
       {"XAUTHORITY", xauthority.string()},
       {"WAYLAND_DISPLAY", std::nullopt},
       {"DISPLAY", std::nullopt},
       {"SWAYSOCK", std::nullopt},
       {"XDG_CONFIG_HOME", std::nullopt}},
      {std::nullopt, std::nullopt, log >= 0 ? std::optional<int>(log) : std::nullopt});
  if (log >= 0) ::close(log);
  if (!pid) {
    fs::remove_all(dir);
    return std::unexpected(pid.error());
  }
  // From here on the object owns the process and the folder, so the time-out return below needs no
  // clean-up of its own. Its message is built from the log before the destructor deletes it.
  SwayServer server(*pid, Desktop{dir, {}, std::nullopt, std::nullopt});
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto socket = find_socket(dir, "wayland-", "");
    // With XWayland off, the constant passes the newline test at once and only the two sockets are
    // waited for. With it on, the file may be seen empty or half written: ":1" keeps waiting,
    // while ":1\n" is complete and gives the display ":1".
    std::string x = options.xwayland ? read_file(display_file) : std::string("-\n");
    bool ipc = find_socket(dir, "sway-ipc.", ".sock").has_value();
    if (socket && ipc && !x.empty() && x.back() == '\n') {
      // This is the socket's absolute path, which Wayland clients use as it stands, without
      // looking in XDG_RUNTIME_DIR.
      server.desktop_.wayland_display = socket->string();
      if (options.xwayland) {
        server.desktop_.x_display = x.substr(0, x.size() - 1);
        server.desktop_.xauthority = xauthority;
      }
      return server;
    }
    if (Clock::now() >= deadline)
      return std::unexpected("sway did not start: " + read_file(dir / "sway.log").substr(0, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The source keeps pid -1 and an empty folder, the values for which its destructor does nothing.
// Were the pid only copied, destroying the source would stop the sway that the new object owns.
SwayServer::SwayServer(SwayServer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), desktop_(std::exchange(other.desktop_, Desktop{})) {}

SwayServer::~SwayServer() {
  stop();
  if (!desktop_.runtime_dir.empty()) {
    // The error_code form keeps a failed removal from throwing out of the destructor, which would
    // end the program.
    std::error_code ec;
    fs::remove_all(desktop_.runtime_dir, ec);
  }
}

void SwayServer::stop() {
  if (pid_ <= 0) return;
  test_process::stop_process(pid_);
  // Makes a second call do nothing; by then the old pid could belong to another process.
  pid_ = -1;
}

// Runs swaymsg with `args` and returns what it printed to stdout. The socket is looked up on each
// call, so a sway that has ended and removed it is reported as an error.
std::expected<std::string, std::string> SwayServer::message(
    const std::vector<std::string>& args) const {
  auto ipc = find_socket(desktop_.runtime_dir, "sway-ipc.", ".sock");
  if (!ipc) return std::unexpected(std::string("sway's IPC socket is gone"));
  std::vector<std::string> argv{"swaymsg", "-s", ipc->string()};
  argv.insert(argv.end(), args.begin(), args.end());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe"));
  // Our copy of the write end must be closed after the spawn, or the read loop below would never
  // see the end of the file.
  auto pid = test_process::spawn(argv, {}, {std::nullopt, fds[1], std::nullopt});
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(pid.error());
  }
  std::string out;
  char buffer[4096];
  ssize_t n;
  // The output is drained before the wait for the exit: a reply larger than the pipe's buffer
  // blocks swaymsg until someone reads it, so waiting first could hang.
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  auto code = test_process::wait_exit(*pid);
  if (!code || *code != 0) return std::unexpected("swaymsg failed: " + out);
  return out;
}

// Sway reads the title criterion as a regular expression, so dots and brackets in `title` have
// their special meaning, and a double quote would end the criterion early.
std::expected<void, std::string> SwayServer::focus(std::string_view title) const {
  auto done = message({fmt::format("[title=\"{}\"] focus", title)});
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<KwinServer, std::string> KwinServer::start(Options options) {
  char pattern[] = "/tmp/kestovane-kwin-XXXXXX";
  if (!::mkdtemp(pattern)) return std::unexpected(std::string("mkdtemp failed"));
  const fs::path dir = pattern;
  ::chmod(dir.c_str(), 0700);
  std::error_code ec;
  for (const char* sub : {"run", "data/applications", "cache", "config"})
    fs::create_directories(dir / sub, ec);
  ::chmod((dir / "run").c_str(), 0700);
  const fs::path binary = dir / "kwin_wayland";  // under its own name, or it loads no Qt plugin
  fs::copy_file("/usr/bin/kwin_wayland", binary, ec);
  if (ec) {
    fs::remove_all(dir, ec);
    return std::unexpected("cannot copy kwin_wayland: " + ec.message());
  }
  int n = 0;
  // KWin offers a restricted interface to a client whose executable matches a desktop entry that
  // lists it. Each program gets its own entry, numbered from kestovane-test-0.desktop, in the
  // private data folder.
  for (const fs::path& program : options.fake_input_for) {
    std::ofstream entry(dir / "data/applications" / fmt::format("kestovane-test-{}.desktop", n++));
    entry << "[Desktop Entry]\nType=Application\nName=test\nExec=" << program.string()
          << "\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n";
  }
  const test_process::Env env{{"XDG_RUNTIME_DIR", (dir / "run").string()},
                              {"XDG_DATA_HOME", (dir / "data").string()},
                              {"XDG_CACHE_HOME", (dir / "cache").string()},
                              {"XDG_CONFIG_HOME", (dir / "config").string()},
                              {"QT_QPA_PLATFORM", "offscreen"},
                              {"WAYLAND_DISPLAY", std::nullopt},
                              {"DISPLAY", std::nullopt}};
  // KWin finds those entries through KDE's service cache, so it is built after they are written
  // and before KWin starts, with the same environment so that both use one cache folder. An exit
  // without a code counts as a failure.
  auto index = test_process::spawn({"kbuildsycoca5"}, env);
  if (!index || test_process::wait_exit(*index).value_or(1) != 0) {
    fs::remove_all(dir, ec);
    return std::unexpected(std::string("kbuildsycoca5 failed"));
  }
  int log = ::open((dir / "kwin.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // setsid: kwin and everything it starts form one process group, ended together.
  std::vector<std::string> args{"setsid", "dbus-run-session", "--", binary.string(), "--virtual",
                                "--socket", "kestovane-kwin", "--width", "1280", "--height", "800",
                                "--no-lockscreen", "--no-global-shortcuts"};
  if (options.input_method)
    args.insert(args.end(), {"--inputmethod", options.input_method->string()});
  auto pid = test_process::spawn(
      args, env, {std::nullopt, std::nullopt, log >= 0 ? std::optional<int>(log) : std::nullopt});
  if (log >= 0) ::close(log);
  if (!pid) {
    fs::remove_all(dir, ec);
    return std::unexpected(pid.error());
  }
  // The clients' runtime folder is kwin's; the destructor removes the folder above it (`dir`).
  KwinServer server(*pid, Desktop{dir / "run", (dir / "run" / "kestovane-kwin").string(),
                                  std::nullopt, std::nullopt});
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  // The --socket argument fixes the name, so a single path is polled. On a time-out the server's
  // destructor ends the group and removes the folder, after the log has been read into the
  // message.
  while (!fs::exists(dir / "run" / "kestovane-kwin")) {
    if (Clock::now() >= deadline)
      return std::unexpected("kwin did not start: " + read_file(dir / "kwin.log").substr(0, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return server;
}

KwinServer::KwinServer(KwinServer&& other) noexcept
    : group_(std::exchange(other.group_, -1)), desktop_(std::exchange(other.desktop_, Desktop{})) {}

KwinServer::~KwinServer() {
  stop();
  if (!desktop_.runtime_dir.empty()) {
    std::error_code ec;
    fs::remove_all(desktop_.runtime_dir.parent_path(), ec);
  }
}

void KwinServer::stop() {
  // Needed because kill treats these values specially: negating 0 would signal the caller's own
  // process group, and negating -1 would signal process 1.
  if (group_ <= 0) return;
  ::kill(-group_, SIGTERM);
  // Waits up to 200 times 10 ms, or 2 seconds, for the leader. waitpid gives 0 while it still
  // runs, and its pid or -1 ends the wait early. SIGKILL then goes to the group either way, since
  // other members can outlive the leader.
  for (int i = 0; i < 200 && ::waitpid(group_, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(-group_, SIGKILL);
  ::waitpid(group_, nullptr, WNOHANG);
  group_ = -1;
}

// The program must accept the options passed below and print "ready" as its first line once it has
// the focus; its stdout is a pipe read here for that line.
std::expected<TargetWindow, std::string> TargetWindow::start(
    const Desktop& desktop, Backend backend, const std::string& program, const std::string& title,
    fs::path output, const std::vector<std::string>& extra) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe"));
  test_process::Env env = desktop_env(desktop);
  // Fixes the backend, since the environment can name both a Wayland and an X display and GTK
  // would otherwise choose for itself.
  env["GDK_BACKEND"] = backend == Backend::Wayland ? "wayland" : "x11";
  if (backend == Backend::X11 && !desktop.x_display) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(std::string("the desktop has no XWayland"));
  }
  // focused() builds the same ".focus" name from the output path, so both places must change
  // together.
  std::vector<std::string> args{program, "--output", output.string(), "--focus-file",
                                output.string() + ".focus", "--title", title};
  args.insert(args.end(), extra.begin(), extra.end());
  auto pid = test_process::spawn(args, env, {std::nullopt, fds[1], std::nullopt});
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(pid.error());
  }
  // Made before the wait, so that a failed start still ends the program through the destructor.
  // `output` may be moved only now, after `args` was built from it.
  TargetWindow window(*pid, std::move(output));
  // Just the first line is read and then the pipe is closed, so the program must not count on
  // writing to stdout after it.
  const std::string line = test_process::read_first_line(fds[0], std::chrono::seconds(10));
  ::close(fds[0]);
  if (line != "ready\n") return std::unexpected(program + " did not get the focus");
  return window;
}

TargetWindow::TargetWindow(TargetWindow&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), output_(std::move(other.output_)) {}

// Removes no files: the output and focus files stay where the caller put them.
TargetWindow::~TargetWindow() {
  test_process::stop_process(pid_);
}

std::string TargetWindow::text() const {
  return read_file(output_);
}

// A focus file not yet written reads as empty and so counts as not focused.
bool TargetWindow::focused() const {
  return read_file(output_.string() + ".focus").starts_with("focused=1");
}

// Polls until the whole text equals `expected`; with "abc" expected, "ab" keeps it waiting. The
// last text read is returned whether it matched or not, so the caller must compare it. Reading
// comes before the deadline check, so even a limit of zero gives one reading.
std::string TargetWindow::wait_for(std::string_view expected,
                                   std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    std::string now = text();
    if (now == expected || Clock::now() >= deadline) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kestovane_platform::wayland_test
