/*
 * Builds a throwaway desktop for tests: a session bus, a headless mutter with XWayland and, when
 * asked for, a Python process that owns the portal's bus name. One temporary folder holds the
 * sockets, settings and log, so HeadlessMutter::start() makes it first, then the bus, then the
 * compositor, and the destructor takes things down in the opposite order. Both start functions
 * poll for readiness against a deadline and watch for the child's early death. PortalStandin
 * shares only the desktop's bus address, and its queries and commands all go through control(),
 * which opens a fresh connection each time.
 */
#include "kestovane_platform/wayland/mutter_test.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "kestovane_base/files.hpp"
#include "test_bus.hpp"
#include "test_process.hpp"

namespace kestovane_platform::mutter_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kStartLimit = std::chrono::seconds(20);

using test_process::errno_text;
using test_process::socket_accepts;

// Reaps the child as well as testing it, so it is true only once: a later call for the same pid
// gets -1 from waitpid and returns false. Callers therefore set their stored pid to -1 at once,
// since the kernel may give the number to another process.
bool exited(pid_t pid) {
  return ::waitpid(pid, nullptr, WNOHANG) == pid;
}

// A file that cannot be opened reads as an empty string, which the start loop takes as "no display
// line yet".
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using test_bus::call;
using test_bus::connect_bus;
using test_bus::name_has_owner;

// XWayland refuses a socket folder that is not world-writable and sticky; an X server started
// as root by another test may have left it 0755.
void ensure_x11_socket_folder() {
  struct stat st {};
  if (::lstat("/tmp/.X11-unix", &st) != 0) return;  // mutter makes it
  // Only a real folder of our own is changed, as chmod on another user's would fail. With mode
  // 0755 the masked value is 0755, not 01777, so the mode is set.
  if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 01777) != 01777)
    ::chmod("/tmp/.X11-unix", 01777);
}

// A RemoteDesktop session of the compositor's own, started, with one key pressed and released:
// the seat has a keyboard from then on.
std::expected<GDBusConnection*, std::string> hold_keyboard(const std::string& bus) {
  // On success the caller owns the connection and must keep it open for as long as the keyboard is
  // needed, because mutter ends a session when its client leaves the bus.
  auto c = connect_bus(bus);
  if (!c) return c;
  // Releases the connection on every failure after connecting, so an error leaves the caller
  // nothing to clean up.
  auto fail = [&](std::string text) -> std::expected<GDBusConnection*, std::string> {
    g_dbus_connection_close_sync(*c, nullptr, nullptr);
    g_object_unref(*c);
    return std::unexpected("mutter's RemoteDesktop: " + text);
  };
  auto created = call(*c, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                      "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr);
  if (!created) return fail(created.error());
  const gchar* path = nullptr;
  // "&o" borrows the string from the reply, so it is copied into session before the reply is
  // released.
  g_variant_get(*created, "(&o)", &path);
  std::string session = path;
  g_variant_unref(*created);
  const char* iface = "org.gnome.Mutter.RemoteDesktop.Session";
  auto started =
      call(*c, "org.gnome.Mutter.RemoteDesktop", session.c_str(), iface, "Start", nullptr);
  if (!started) return fail(started.error());
  g_variant_unref(*started);
  // Sends (42, true) and then (42, false); without the second the modifier would stay held for
  // whatever the test types next.
  for (int down : {1, 0}) {
    // Left Shift: changes nothing in any window.
    auto key =
        call(*c, "org.gnome.Mutter.RemoteDesktop", session.c_str(), iface, "NotifyKeyboardKeycode",
             g_variant_new("(ub)", 42u, static_cast<gboolean>(down)));
    if (!key) return fail(key.error());
    g_variant_unref(*key);
  }
  return *c;
}

}  // namespace

// ---- HeadlessMutter ----

std::expected<std::unique_ptr<HeadlessMutter>, std::string> HeadlessMutter::start() {
  auto dir = kestovane_base::files::make_temp_dir(fs::temp_directory_path(), "kestovane-mutter-");
  if (!dir) return std::unexpected("cannot make the desktop's folder: " + dir.error().message());
  // From here on an early return runs the destructor, which stops the processes recorded so far
  // and deletes the folder. That is why each pid is stored as soon as it is known.
  std::unique_ptr<HeadlessMutter> desktop(new HeadlessMutter());
  desktop->dir_ = *dir;
  desktop->bus_address_ = test_process::session_bus_address(*dir);
  desktop->wayland_display_ = "wayland-kestovane";

  auto bus = test_process::start_session_bus(*dir);
  if (!bus) return std::unexpected(bus.error());
  desktop->bus_pid_ = *bus;

  ensure_x11_socket_folder();
  // New windows are centred, so that a test knows where the portal's consent dialog is; the
  // setting comes from a key file (the dconf service is not on the private bus).
  {
    std::error_code ec;
    // GLib's keyfile backend looks for this path below XDG_CONFIG_HOME, which is set to the same
    // config folder for mutter below. The file has to exist before mutter starts and reads its
    // settings.
    fs::create_directories(*dir / "config" / "glib-2.0" / "settings", ec);
    std::ofstream settings(*dir / "config" / "glib-2.0" / "settings" / "keyfile");
    settings << "[org/gnome/mutter]\ncenter-new-windows=true\n";
  }
  const fs::path log = *dir / "mutter.log";
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) return std::unexpected(errno_text("mutter.log"));
  auto mutter = test_process::spawn(
      {"mutter", "--headless", "--wayland", "--virtual-monitor", "1280x800",
       "--wayland-display=" + desktop->wayland_display_},
      {{"XDG_RUNTIME_DIR", dir->string()},
       {"DBUS_SESSION_BUS_ADDRESS", desktop->bus_address_},
       // A system bus nobody serves: mutter asks it only for optional services.
       {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (*dir / "no-system-bus").string()},
       {"HOME", dir->string()},
       {"XDG_CONFIG_HOME", (*dir / "config").string()},
       {"GSETTINGS_BACKEND", "keyfile"},
       {"WAYLAND_DISPLAY", std::nullopt},
       {"DISPLAY", std::nullopt},
       {"NO_AT_BRIDGE", "1"}},
      {.stdin_fd = std::nullopt, .stdout_fd = log_fd, .stderr_fd = log_fd});
  ::close(log_fd);
  if (!mutter) return std::unexpected(mutter.error());
  desktop->mutter_pid_ = *mutter;

  auto control = connect_bus(desktop->bus_address_);
  if (!control) return std::unexpected(control.error());
  // Mutter picks the X display number itself, so it is taken from the log: "Using public X11
  // display :1" gives ":1".
  const std::regex display_line(R"(Using public X11 display (:[0-9]+))");
  bool remote_desktop = false;
  bool wayland = false;
  // Three signs are awaited in any order: the Wayland socket accepts, the log names the X display,
  // and the RemoteDesktop name has an owner. Each is remembered once seen and not asked for again.
  // Success is tested before exit and deadline, so a last pass that completes the set still
  // counts.
  for (auto deadline = Clock::now() + kStartLimit;;) {
    if (!wayland) wayland = socket_accepts(*dir / desktop->wayland_display_);
    if (desktop->x_display_.empty()) {
      std::smatch match;
      const std::string text = read_file(log);
      if (std::regex_search(text, match, display_line)) desktop->x_display_ = match[1];
    }
    if (!remote_desktop) {
      // A failed query counts as "not yet" and is repeated on the next pass.
      auto owned = name_has_owner(*control, "org.gnome.Mutter.RemoteDesktop");
      remote_desktop = owned && *owned;
    }
    if (wayland && remote_desktop && !desktop->x_display_.empty()) break;
    if (exited(desktop->mutter_pid_)) {
      desktop->mutter_pid_ = -1;
      g_object_unref(*control);
      // The log goes into the message now, because the folder holding it is deleted when desktop
      // is destroyed on return.
      return std::unexpected("mutter ended while starting: " + read_file(log));
    }
    if (Clock::now() >= deadline) {
      g_object_unref(*control);
      return std::unexpected("mutter not ready after 20 s: " + read_file(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  g_dbus_connection_close_sync(*control, nullptr, nullptr);
  g_object_unref(*control);

  // Has to follow the loop, since it calls the RemoteDesktop name awaited there.
  auto holder = hold_keyboard(desktop->bus_address_);
  if (!holder) return std::unexpected(holder.error());
  desktop->keyboard_holder_ = *holder;
  return desktop;
}

// The keyboard's connection is closed while its bus still runs, mutter stops before the bus it
// uses, and the folder goes last because the processes keep their files in it. The error_code
// overload keeps a failed removal from throwing out of the destructor.
HeadlessMutter::~HeadlessMutter() {
  if (keyboard_holder_) {
    auto* c = static_cast<GDBusConnection*>(keyboard_holder_);
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
  test_process::stop_process(mutter_pid_);
  test_process::stop_process(bus_pid_);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// The file name ends in a part that varies from run to run, so the folder is searched on each
// call. Returns an empty string when there is no such file or the folder cannot be read.
std::string HeadlessMutter::xauthority() const {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    if (entry.path().filename().string().starts_with(".mutter-Xwaylandauth."))
      return entry.path().string();
  }
  return {};
}

// WAYLAND_DISPLAY is the bare socket name here, which clients resolve against XDG_RUNTIME_DIR.
// XAUTHORITY is present but empty when no file is found, whereas desktop() reports that case as
// nullopt.
Env HeadlessMutter::client_env() const {
  return {{"XDG_RUNTIME_DIR", dir_.string()},
          {"WAYLAND_DISPLAY", wayland_display_},
          {"DISPLAY", x_display_},
          {"XAUTHORITY", xauthority()},
          {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
          {"NO_AT_BRIDGE", "1"}};
}

wayland_test::Desktop HeadlessMutter::desktop() const {
  const std::string auth = xauthority();
  return {.runtime_dir = dir_,
          .wayland_display = (dir_ / wayland_display_).string(),
          .x_display = x_display_,
          .xauthority = auth.empty() ? std::nullopt : std::optional<fs::path>(auth)};
}

// With native the window is a Wayland client, otherwise it goes through XWayland. An output of
// /tmp/a/notes.txt passes "notes.txt" along with the full path, so outputs with equal file names
// in different folders share that argument.
std::expected<std::unique_ptr<TextWindow>, std::string> HeadlessMutter::open_text_window(
    const std::string& program, const fs::path& output, bool native) const {
  using Backend = wayland_test::TargetWindow::Backend;
  auto window =
      wayland_test::TargetWindow::start(desktop(), native ? Backend::Wayland : Backend::X11,
                                        program, output.filename().string(), output);
  if (!window) return std::unexpected(window.error());
  return std::make_unique<TextWindow>(std::move(*window));
}

// The bus, the folder and the keyboard's connection stay until destruction. The display names are
// kept too, so client_env() and desktop() go on naming sockets that mutter no longer serves.
void HeadlessMutter::stop_compositor() {
  test_process::stop_process(mutter_pid_);
  mutter_pid_ = -1;
}

// ---- PortalStandin ----

std::expected<std::unique_ptr<PortalStandin>, std::string> PortalStandin::start(
    const HeadlessMutter& desktop, Options options) {
  std::unique_ptr<PortalStandin> standin(new PortalStandin());
  standin->bus_address_ = desktop.bus_address();
  // Its stderr goes to the test's own, so the error texts below carry no output of the process.
  auto pid = test_process::spawn(
      {"/usr/bin/python3", KESTOVANE_PORTAL_STANDIN, "--version", std::to_string(options.version),
       "--answer", options.answer},
      {{"DBUS_SESSION_BUS_ADDRESS", desktop.bus_address()}, {"PYTHONDONTWRITEBYTECODE", "1"}},
      {.stdin_fd = std::nullopt, .stdout_fd = std::nullopt, .stderr_fd = STDERR_FILENO});
  if (!pid) return std::unexpected(pid.error());
  standin->pid_ = *pid;
  auto c = connect_bus(standin->bus_address_);
  if (!c) return std::unexpected(c.error());
  // Owning the portal's name is the sign of readiness; a failed query counts as not ready.
  for (auto deadline = Clock::now() + std::chrono::seconds(10);;) {
    auto owned = name_has_owner(*c, "org.freedesktop.portal.Desktop");
    if (owned && *owned) break;
    if (exited(standin->pid_)) {
      standin->pid_ = -1;
      g_object_unref(*c);
      return std::unexpected(std::string("the portal stand-in ended while starting"));
    }
    if (Clock::now() >= deadline) {
      g_object_unref(*c);
      return std::unexpected(std::string("the portal stand-in not ready after 10 s"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  g_dbus_connection_close_sync(*c, nullptr, nullptr);
  g_object_unref(*c);
  return standin;
}

PortalStandin::~PortalStandin() {
  test_process::stop_process(pid_);
}

// Clearing the pid keeps the destructor from stopping the same number a second time.
void PortalStandin::stop() {
  test_process::stop_process(pid_);
  pid_ = -1;
}

// Gives the reply's text when the reply is exactly one string, and an empty string for any other
// reply type. An error means that the connection or the call failed.
std::expected<std::string, std::string> PortalStandin::control(const std::string& method,
                                                               const std::string& argument) const {
  auto c = connect_bus(bus_address_);
  if (!c) return std::unexpected(c.error());
  // The method name decides the argument's D-Bus type: "3" for ForgetSessions is sent as the
  // unsigned number 3, for SetAnswer it would stay text. Other methods are called without
  // arguments and argument is ignored, so a new method that takes one needs a branch here.
  // std::stoul throws on text that is not a number.
  GVariant* args = method == "SetAnswer" ? g_variant_new("(s)", argument.c_str())
                   : method == "ForgetSessions"
                       ? g_variant_new("(u)", static_cast<guint32>(std::stoul(argument)))
                       : nullptr;
  auto reply = call(*c, "org.freedesktop.portal.Desktop", "/org/kestovane/PortalStandin",
                    "org.kestovane.PortalStandin", method.c_str(), args);
  // Closed before the reply is examined, so success and failure release it alike.
  g_dbus_connection_close_sync(*c, nullptr, nullptr);
  g_object_unref(*c);
  if (!reply) return std::unexpected(reply.error());
  std::string out;
  if (g_variant_is_of_type(*reply, G_VARIANT_TYPE("(s)"))) {
    const gchar* text = nullptr;
    g_variant_get(*reply, "(&s)", &text);
    out = text;
  }
  g_variant_unref(*reply);
  return out;
}

// Keeps only non-negative whole numbers: {"a": 3, "b": -1, "c": "x"} gives just a = 3. Parsing is
// set not to throw, and malformed text, like a failed call, gives an empty map.
std::map<std::string, std::uint64_t> PortalStandin::stats() const {
  std::map<std::string, std::uint64_t> out;
  auto text = control("Stats", {});
  if (!text) return out;
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_object()) return out;
  for (auto& [key, value] : parsed.items()) {
    if (value.is_number_unsigned()) out[key] = value.get<std::uint64_t>();
  }
  return out;
}

// Zero can also mean an unknown name or a failed query. Each call asks the process anew, so
// counters to be compared with each other should come from one stats() result.
std::uint64_t PortalStandin::stat(const std::string& name) const {
  auto all = stats();
  auto it = all.find(name);
  return it == all.end() ? 0 : it->second;
}

std::expected<void, std::string> PortalStandin::set_answer(const std::string& answer) {
  auto done = control("SetAnswer", answer);
  if (!done) return std::unexpected(done.error());
  return {};
}

// The count travels as decimal text because control() takes strings, and is turned back into a
// number there.
std::expected<void, std::string> PortalStandin::forget_sessions(std::uint32_t after_keys) {
  auto done = control("ForgetSessions", std::to_string(after_keys));
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<void, std::string> PortalStandin::close_sessions() {
  auto done = control("CloseSessions", {});
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace kestovane_platform::mutter_test
