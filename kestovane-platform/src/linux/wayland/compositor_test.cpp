/*
 * Runs a real sway, mutter or kwin without a screen for tests, in a folder of its own under /tmp
 * and on a private session bus. start() makes the folder and the bus; launch() then spawns the
 * compositor and polls until its Wayland socket, its X display and, for sway, its IPC socket are
 * known. client_env() is built from these names, so it is complete only after a successful start.
 * Window listings and screenshots go through helper programs run to their end. EntryWindow drives
 * a client program through two pipes, one line at a time: "ready" once, then an answer to each
 * "state".
 */
#include "kestovane_platform/wayland/compositor_test.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "kestovane_platform/secret/keyring_test_session.hpp"
#include "test_process.hpp"

namespace kestovane_platform::compositor_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// sway will not run as root; this id needs no account.
constexpr uid_t kUnprivileged = 65534;

using test_process::errno_text;
using test_process::socket_accepts;

// A missing or unreadable file gives an empty string, not an error; the callers that poll simply
// look again later.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lowest X display whose lock file names `pid`: wlroots, mutter and kwin each create the
// sockets of their XWayland themselves and write their own process id into the lock.
std::optional<std::string> x_display_of(pid_t pid) {
  // Kept as a number, so that display 9 sorts below display 10, which a comparison of names would
  // get wrong.
  std::optional<int> best;
  DIR* d = ::opendir("/tmp");
  if (d == nullptr) return std::nullopt;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(".X") || !name.ends_with("-lock")) continue;
    // ".X" and "-lock" are seven characters together: ".X12-lock" has nine, so two are taken from
    // offset 2, "12".
    const std::string number(name.substr(2, name.size() - 7));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string text = read_file(fs::path("/tmp") / std::string(name));
    // X servers pad the number in the lock with blanks. A lock that is still empty is passed over,
    // and the caller's next poll reads it again.
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    // Locks of other X servers on the machine name other processes and are ignored, so a test
    // never picks up the developer's own display.
    if (std::atol(text.c_str() + first) != pid) continue;
    const int n = std::atoi(number.c_str());
    if (!best || n < *best) best = n;
  }
  ::closedir(d);
  if (!best) return std::nullopt;
  return ":" + std::to_string(*best);
}

// The first match in directory order, which is unspecified; callers look in a fresh runtime folder
// for names that occur once. A folder that cannot be read sets `ec` and gives nullopt.
std::optional<fs::path> find_in(const fs::path& dir, std::string_view prefix,
                                std::string_view suffix = "") {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(suffix)) return e.path();
  }
  return std::nullopt;
}

// The search a shell would do along PATH, needed because the callers want to know whether a
// program is there, and where, without running it.
std::optional<std::string> program_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    // The last entry has no colon after it, so npos is cut to the size. With "/usr/bin:/bin" the
    // first round takes 0 to 8, the second 9 to 13, and start becomes 14, which ends the loop.
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

// Runs a short helper (swaymsg, grim) with `env` to its end and returns its standard output.
std::expected<std::string, std::string> run_helper(const std::vector<std::string>& args,
                                                   const test_process::Env& env) {
  int out[2];
  // Close-on-exec keeps both ends out of other children; a stray copy of the write end would hold
  // back the end of file that the loop below waits for.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe2"));
  auto pid = test_process::spawn(
      args, env, {.stdin_fd = std::nullopt, .stdout_fd = out[1], .stderr_fd = std::nullopt});
  ::close(out[1]);
  if (!pid) {
    ::close(out[0]);
    return std::unexpected(pid.error());
  }
  std::string text;
  char buffer[65536];
  ssize_t n;
  // Ends when the last write end closes: ours is closed above, the child's goes with it. The
  // output must be drained before wait_exit(), since a screenshot is far larger than a pipe holds
  // and a child blocked on a full pipe would never exit.
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  auto code = test_process::wait_exit(*pid);
  if (!code) return std::unexpected(code.error());
  // A helper killed by a signal also ends up here, with 128 plus the signal as its code.
  if (*code != 0) return std::unexpected(args[0] + " failed with " + std::to_string(*code));
  return text;
}

}  // namespace

std::string_view name_of(Compositor c) {
  switch (c) {
    case Compositor::sway:
      return "sway";
    case Compositor::mutter:
      return "mutter";
    case Compositor::kwin:
      return "kwin";
  }
  return "?";
}

// Looks for the program that launch() runs, which for kwin is "kwin_wayland" and not the name that
// name_of() gives.
bool HeadlessCompositor::installed(Compositor kind) {
  switch (kind) {
    case Compositor::sway:
      return program_path("sway").has_value();
    case Compositor::mutter:
      return program_path("mutter").has_value();
    case Compositor::kwin:
      return program_path("kwin_wayland").has_value();
  }
  return false;
}

HeadlessCompositor::HeadlessCompositor(Compositor kind, fs::path dir)
    : kind_(kind), dir_(std::move(dir)), runtime_dir_(dir_ / "run") {}

// Each step needs the one before: the folder holds the runtime folder, and the bus address goes
// into the compositor's environment. The result is handed out only once the compositor is ready
// for clients.
std::expected<std::unique_ptr<HeadlessCompositor>, std::string> HeadlessCompositor::start(
    Compositor kind) {
  if (!installed(kind)) return std::unexpected(std::string(name_of(kind)) + " is not installed");
  // mkdtemp writes the unique name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char templ[] = "/tmp/kestovane-compositor-XXXXXX";
  if (::mkdtemp(templ) == nullptr) return std::unexpected(errno_text("mkdtemp"));
  // From here the object owns the folder, and its destructor removes it when a later step fails.
  std::unique_ptr<HeadlessCompositor> c(new HeadlessCompositor(kind, fs::path(templ)));
  // The runtime folder belongs to whoever runs the compositor; the folder above it must let
  // that user pass.
  if (::chmod(c->dir_.c_str(), 0711) != 0 || ::mkdir(c->runtime_dir_.c_str(), 0700) != 0)
    return std::unexpected(errno_text("runtime folder"));
  auto bus = data_protection::KeyringTestSession::start_bus_only();
  if (!bus) return std::unexpected("private bus: " + bus.error());
  c->bus_ = std::shared_ptr<data_protection::KeyringTestSession>(std::move(*bus));
  if (auto r = c->launch(); !r) return std::unexpected(r.error());
  return c;
}

std::string HeadlessCompositor::bus_address() const {
  // bus_ is cast back to the type that start() put into it. It must be set, so launch() and
  // client_env() may run only after the bus is up.
  return static_cast<data_protection::KeyringTestSession*>(bus_.get())->address();
}

// Three parts: the environment and arguments for the kind of compositor, the spawn, and a poll
// that fills in wayland_display_, x11_display_ and swaysock_ as each comes up.
std::expected<void, std::string> HeadlessCompositor::launch() {
  const bool as_root = ::geteuid() == 0;
  // The nullopt entries remove what the surrounding desktop session left behind; with its display
  // variables still set, a compositor could open as a window there or mix up the two sessions.
  test_process::Env env{{"XDG_RUNTIME_DIR", runtime_dir_.string()},
                        {"DBUS_SESSION_BUS_ADDRESS", bus_address()},
                        {"HOME", runtime_dir_.string()},
                        {"WAYLAND_DISPLAY", std::nullopt},
                        {"WAYLAND_SOCKET", std::nullopt},
                        {"DISPLAY", std::nullopt},
                        {"XAUTHORITY", std::nullopt},
                        {"SWAYSOCK", std::nullopt},
                        {"XDG_SESSION_TYPE", std::nullopt},
                        {"XDG_CURRENT_DESKTOP", std::nullopt}};
  std::vector<std::string> args;
  // Set where the socket's name can be given on the command line. For sway it stays empty, and the
  // poll below has to find the name.
  std::optional<std::string> fixed_socket;
  switch (kind_) {
    case Compositor::sway: {
      const fs::path conf = dir_ / "sway.conf";
      // The stream is a temporary, closed at the end of this statement, so the file is complete
      // before sway reads it. The mode set after it lets another user read the file whatever the
      // umask is.
      std::ofstream(conf) << "xwayland enable\n"
                             "output HEADLESS-1 resolution 1280x800 position 0 0\n"
                             "default_border none\n"
                             "focus_follows_mouse no\n";
      ::chmod(conf.c_str(), 0644);
      // No screen, no input devices and drawing in software, so neither a graphics card nor a seat
      // is needed.
      env["WLR_BACKENDS"] = "headless";
      env["WLR_LIBINPUT_NO_DEVICES"] = "1";
      env["WLR_RENDERER"] = "pixman";
      if (as_root) {
        // sway creates its sockets here under the unprivileged id, and the folder has mode 0700,
        // so it must belong to that id.
        if (::chown(runtime_dir_.c_str(), kUnprivileged, kUnprivileged) != 0)
          return std::unexpected(errno_text("chown"));
        // setpriv replaces itself with sway instead of starting a child, so the spawned process id
        // is sway's own. x_display_of() depends on that when it compares it with the lock file.
        args = {"setpriv", "--reuid=" + std::to_string(kUnprivileged),
                "--regid=" + std::to_string(kUnprivileged), "--clear-groups", "sway"};
      } else {
        args = {"sway"};
      }
      args.insert(args.end(), {"-c", conf.string()});
      break;
    }
    case Compositor::mutter:
      fixed_socket = "wayland-kestovane";
      // A headless mutter has no monitor unless it is given one; the size is the same for all
      // three compositors.
      args = {"mutter",    "--headless",
              "--wayland", "--virtual-monitor",
              "1280x800",  "--wayland-display=" + *fixed_socket};
      break;
    case Compositor::kwin: {
      // Under its own name, or it does not find its Qt platform plugin.
      const fs::path bin = dir_ / "bin";
      std::error_code ec;
      fs::create_directory(bin, ec);
      const auto installed_path = program_path("kwin_wayland");
      if (!installed_path || !fs::copy_file(*installed_path, bin / "kwin_wayland", ec))
        return std::unexpected("cannot copy kwin_wayland: " + ec.message());
      fixed_socket = "wayland-kestovane";
      // A platform chosen for the test's own Qt programs must not reach kwin, which needs its own
      // plugin.
      env["QT_QPA_PLATFORM"] = std::nullopt;
      env["KWIN_SCREENSHOT_NO_PERMISSION_CHECKS"] = "1";
      args = {(bin / "kwin_wayland").string(),
              "--virtual",
              "--xwayland",
              "--socket",
              *fixed_socket,
              "--width",
              "1280",
              "--height",
              "800",
              "--no-lockscreen",
              "--no-global-shortcuts"};
      break;
    }
  }
  // Holds the text quoted when the compositor ends early, and is also the way back for
  // kwin_windows(), whose scripts print into it. One open file serves both streams, so they share
  // an offset and do not overwrite each other.
  const int log = ::open((dir_ / "compositor.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  // The last argument gives the compositor a process group of its own, so that stop_group() also
  // ends the XWayland and other helpers it starts.
  auto pid = test_process::spawn(
      args, env, {.stdin_fd = std::nullopt, .stdout_fd = log, .stderr_fd = log}, true);
  if (log >= 0) ::close(log);
  if (!pid) return std::unexpected(pid.error());
  // Stored before the wait begins, so that the destructor stops the compositor when the wait
  // fails.
  pid_ = *pid;

  // One limit for everything that follows, including the later wait for mutter's XWayland.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  auto ended = [&]() -> std::string {
    std::string text = std::string(name_of(kind_)) + " ended early: ";
    std::string tail = read_file(dir_ / "compositor.log");
    // The last 600 bytes are enough, as the reason for an early end stands at the end of the log.
    if (tail.size() > 600) tail = tail.substr(tail.size() - 600);
    return text + tail;
  };
  for (;;) {
    // waitpid returns 0 while the child runs. When it returns the id, the child has been reaped
    // and the id may be given to another process, so it is forgotten at once.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return std::unexpected(ended());
    }
    // An empty name means "not found yet"; each of the three is looked for only until it is found.
    if (wayland_display_.empty()) {
      if (fixed_socket) {
        // A socket file can exist before anyone listens on it, so the test is a connection, not
        // the presence of the file.
        if (socket_accepts(runtime_dir_ / *fixed_socket)) wayland_display_ = *fixed_socket;
      } else {
        // wlroots picks the first free "wayland-<n>" itself.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(runtime_dir_, ec)) {
          const std::string name = e.path().filename().string();
          // Beside "wayland-1" lies "wayland-1.lock", which is not a socket.
          if (name.starts_with("wayland-") && !name.ends_with(".lock") && socket_accepts(e.path()))
            wayland_display_ = name;
        }
      }
    }
    if (x11_display_.empty()) {
      if (auto d = x_display_of(pid_)) x11_display_ = *d;
    }
    if (kind_ == Compositor::sway && swaysock_.empty()) {
      if (auto s = find_in(runtime_dir_, "sway-ipc.", ".sock"); s && socket_accepts(*s))
        swaysock_ = s->string();
    }
    // Clients may use either backend, so both displays are required, and swaymsg() needs the IPC
    // socket as well.
    const bool ready = !wayland_display_.empty() && !x11_display_.empty() &&
                       (kind_ != Compositor::sway || !swaysock_.empty());
    if (ready) break;
    // Checked after `ready`, so a compositor that comes up in the last round still counts.
    if (Clock::now() >= deadline)
      return std::unexpected(std::string(name_of(kind_)) + " not ready after 20 s (socket \"" +
                             wayland_display_ + "\", X display \"" + x11_display_ + "\")");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // mutter's XWayland uses an authority file, which exists once the display is announced.
  if (auto auth = find_in(runtime_dir_, ".mutter-Xwaylandauth.")) xauthority_ = auth->string();
  if (kind_ == Compositor::mutter) {
    // Its X display accepts clients once XWayland has started, a little after the lock.
    const std::string number = x11_display_.substr(1);
    // The display ":3" has its socket at /tmp/.X11-unix/X3, hence the colon cut off above.
    while (!socket_accepts("/tmp/.X11-unix/X" + number)) {
      if (Clock::now() >= deadline) return std::unexpected(std::string("mutter's XWayland not up"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return {};
}

// The compositor goes before the bus it is connected to. The folder goes last, since the sockets
// and the log in it are in use until then; a failure to remove it is ignored.
HeadlessCompositor::~HeadlessCompositor() {
  // kwin may crash on the way out; its end is all that matters here.
  test_process::stop_group(pid_);
  bus_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// kill with signal 0 also succeeds for a child that has ended but was not reaped, so waitpid
// decides: it returns 0 only while the child runs. A child that has ended is reaped by this call.
bool HeadlessCompositor::running() const {
  return pid_ > 0 && ::kill(pid_, 0) == 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

// Both displays are set for either backend, and GDK_BACKEND makes the choice. Names that this
// compositor does not have are removed and not left to inherit: an XAUTHORITY from the surrounding
// desktop would not fit this X display.
std::map<std::string, std::optional<std::string>> HeadlessCompositor::client_env(
    ClientBackend backend) const {
  std::map<std::string, std::optional<std::string>> env{
      {"XDG_RUNTIME_DIR", runtime_dir_.string()},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address()},
      {"WAYLAND_DISPLAY", wayland_display_},
      {"WAYLAND_SOCKET", std::nullopt},
      {"DISPLAY", x11_display_},
      {"XAUTHORITY", xauthority_.empty() ? std::nullopt : std::optional<std::string>(xauthority_)},
      {"GDK_BACKEND", backend == ClientBackend::wayland ? "wayland" : "x11"},
      {"XDG_SESSION_TYPE", "wayland"},
      {"SWAYSOCK", swaysock_.empty() ? std::nullopt : std::optional<std::string>(swaysock_)},
  };
  return env;
}

// Changes this process for good, as nothing puts the old values back. setenv must not run while
// other threads read the environment, so call it before any are started.
void HeadlessCompositor::apply_to_this_process(ClientBackend backend) const {
  for (const auto& [k, v] : client_env(backend)) {
    if (v)
      ::setenv(k.c_str(), v->c_str(), 1);
    else
      ::unsetenv(k.c_str());
  }
}

std::expected<std::string, std::string> HeadlessCompositor::swaymsg(
    const std::vector<std::string>& args) const {
  if (kind_ != Compositor::sway) return std::unexpected(std::string("not sway"));
  std::vector<std::string> argv{"swaymsg", "-s", swaysock_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_helper(argv, client_env(ClientBackend::wayland));
}

// Has grim write an uncompressed image to its standard output and cuts the header off by hand, so
// no image library is needed.
std::expected<HeadlessCompositor::Screenshot, std::string> HeadlessCompositor::screenshot() const {
  if (kind_ != Compositor::sway) return std::unexpected(std::string("not sway"));
  auto ppm = run_helper({"grim", "-t", "ppm", "-"}, client_env(ClientBackend::wayland));
  if (!ppm) return std::unexpected(ppm.error());
  // P6, width, height, maximum value 255, one whitespace byte, then the pixels.
  Screenshot shot;
  std::size_t pos = 0;
  // Skips white space, then takes everything up to the next white space. At the end of the data it
  // returns an empty string, which fails the checks below.
  auto token = [&]() -> std::string {
    while (pos < ppm->size() && std::isspace(static_cast<unsigned char>((*ppm)[pos]))) ++pos;
    const std::size_t start = pos;
    while (pos < ppm->size() && !std::isspace(static_cast<unsigned char>((*ppm)[pos]))) ++pos;
    return ppm->substr(start, pos - start);
  };
  if (token() != "P6") return std::unexpected(std::string("grim wrote no PPM"));
  shot.width = std::atoi(token().c_str());
  shot.height = std::atoi(token().c_str());
  // With a maximum of 255 each sample is one byte; a larger one would take two and the size
  // computed below would be wrong.
  if (token() != "255" || shot.width <= 0 || shot.height <= 0)
    return std::unexpected(std::string("grim wrote an unexpected PPM"));
  // Exactly one byte is skipped, not all white space, because a first pixel with the value 0x20
  // would be taken for a blank.
  ++pos;
  // Three bytes a pixel: 1280 by 800 gives 3072000. The cast comes first so that the product is
  // computed in size_t and not in int.
  const std::size_t bytes = static_cast<std::size_t>(shot.width) * shot.height * 3;
  if (ppm->size() - pos < bytes) return std::unexpected(std::string("grim's PPM is short"));
  shot.rgb.assign(ppm->begin() + static_cast<std::ptrdiff_t>(pos),
                  ppm->begin() + static_cast<std::ptrdiff_t>(pos + bytes));
  return shot;
}

std::expected<std::vector<HeadlessCompositor::WindowGeometry>, std::string>
HeadlessCompositor::kwin_windows() const {
  if (kind_ != Compositor::kwin) return std::unexpected(std::string("not kwin"));
  // Each listing is a script of its own, its lines marked with its number.
  const std::string mark = "kestovane-windows-" + std::to_string(++scripts_);
  // The number in the name makes each script and its output distinct, so lines of an earlier
  // listing, which are still in the log, are not mistaken for this one's.
  const fs::path script = dir_ / (mark + ".js");
  // Writes one line for each window and then an end line, such as "kestovane-windows-1 0 30 800
  // 600 Title" and "kestovane-windows-1 end". The caption comes last because it may contain
  // blanks.
  std::ofstream(script) << "const list = workspace.clientList();\n"
                           "for (let i = 0; i < list.length; ++i) {\n"
                           "  const w = list[i], g = w.frameGeometry;\n"
                           "  print('"
                        << mark
                        << " ' + g.x + ' ' + g.y + ' ' + g.width + ' ' +\n"
                           "        g.height + ' ' + w.caption);\n"
                           "}\n"
                           "print('"
                        << mark << " end');\n";
  const auto env = client_env(ClientBackend::wayland);
  // The script must be loaded before start runs it. Both calls reach this kwin and no other, since
  // `env` names the private bus.
  for (const auto& call :
       {std::vector<std::string>{"gdbus", "call", "--session", "--dest", "org.kde.KWin",
                                 "--object-path", "/Scripting", "--method",
                                 "org.kde.kwin.Scripting.loadScript", script.string(), mark},
        std::vector<std::string>{"gdbus", "call", "--session", "--dest", "org.kde.KWin",
                                 "--object-path", "/Scripting", "--method",
                                 "org.kde.kwin.Scripting.start"}}) {
    if (auto r = run_helper(call, env); !r) return std::unexpected(r.error());
  }
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    // The log is read from the beginning in each round and `out` starts empty, so a listing caught
    // half written leaves nothing behind.
    const std::string log = read_file(dir_ / "compositor.log");
    std::vector<WindowGeometry> out;
    bool ended = false;
    std::size_t pos = 0;
    // The blank at the end matters: without it the mark of listing 1 would also match the lines of
    // listing 10.
    const std::string key = "js: " + mark + " ";
    while ((pos = log.find(key, pos)) != std::string::npos) {
      pos += key.size();
      // For a last line without a line break the length becomes huge and substr takes the rest. If
      // such a line is cut short, the end line is missing too and the round is thrown away.
      const std::string line = log.substr(pos, log.find('\n', pos) - pos);
      if (line == "end") {
        ended = true;
        break;
      }
      WindowGeometry g;
      int used = 0;
      // %n is not counted in the result, so 4 means that all numbers were read. For "0 30 800 600
      // My Window" `used` is 13, where the caption begins. A line that does not start with four
      // whole numbers is passed over.
      if (std::sscanf(line.c_str(), "%d %d %d %d %n", &g.x, &g.y, &g.width, &g.height, &used) >=
          4) {
        g.caption = line.substr(static_cast<std::size_t>(used));
        out.push_back(std::move(g));
      }
    }
    // Only the end line makes the listing complete; with it, an empty list means that there are no
    // windows.
    if (ended) return out;
    if (Clock::now() >= deadline)
      return std::unexpected(std::string("kwin did not run the listing script"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// `in` becomes the program's standard input and `out` its standard output. The child's ends are
// closed here right after the spawn, so that the program's exit shows up as an end of file and not
// as a timeout.
std::expected<std::unique_ptr<EntryWindow>, std::string> EntryWindow::start(
    const HeadlessCompositor& compositor, ClientBackend backend, const std::string& program,
    const std::string& title) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe2"));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(errno_text("pipe2"));
  }
  auto pid =
      test_process::spawn({program, title}, compositor.client_env(backend),
                          {.stdin_fd = in[0], .stdout_fd = out[1], .stderr_fd = std::nullopt});
  ::close(in[0]);
  ::close(out[1]);
  if (!pid) {
    ::close(in[1]);
    ::close(out[0]);
    return std::unexpected(pid.error());
  }
  // From here the object owns the process and both pipe ends, and the returns below clean up
  // through its destructor.
  std::unique_ptr<EntryWindow> w(new EntryWindow(*pid, in[1], out[0]));
  auto line = w->read_line(10000);
  if (!line) return std::unexpected(program + ": " + line.error());
  if (*line != "ready") return std::unexpected(program + " said " + *line);
  return w;
}

// The pipes are closed first, so the program sees the end of its input before stop_process()
// signals and reaps it.
EntryWindow::~EntryWindow() {
  ::close(in_);
  ::close(out_);
  test_process::stop_process(pid_);
}

// One read may bring several lines or part of one. What follows the line break stays in buffered_
// for the next call, and the deadline covers all reads together.
std::expected<std::string, std::string> EntryWindow::read_line(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{out_, POLLIN, 0};
    // The time left is computed anew in each round, so a program that sends its line in pieces
    // cannot stretch the limit.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
      return std::unexpected(std::string("no answer from the entry window"));
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return std::unexpected(std::string("the entry window ended"));
    buffered_.append(buffer, static_cast<std::size_t>(n));
  }
}

// One request, one answer line: after a timeout here the late answer would be read as the reply to
// the next request.
std::expected<EntryWindow::State, std::string> EntryWindow::state() {
  if (::write(in_, "state\n", 6) != 6) return std::unexpected(errno_text("write"));
  auto line = read_line(10000);
  if (!line) return std::unexpected(line.error());
  State st;
  int focused = 0;
  char hex[8192] = {0};
  // Two fields are enough: for an empty text nothing follows "text=", the third conversion fails
  // and `hex` keeps its zeros. The width 8191 leaves room for the final NUL.
  if (std::sscanf(line->c_str(), "state focused=%d lost=%d text=%8191s", &focused, &st.focus_lost,
                  hex) < 2)
    return std::unexpected("unexpected answer: " + *line);
  st.focused = focused != 0;
  // Two hex digits make one byte of UTF-8: "6869" becomes "hi". The program sends hex so that
  // blanks and line breaks in the text do not break the line.
  for (std::size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
    const char pair[3] = {hex[i], hex[i + 1], '\0'};
    st.text.push_back(static_cast<char>(std::strtol(pair, nullptr, 16)));
  }
  return st;
}

}  // namespace kestovane_platform::compositor_test
