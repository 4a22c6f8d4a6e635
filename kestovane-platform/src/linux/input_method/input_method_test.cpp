/*
 * Runs a real fcitx5 or IBus on a private session bus under a temporary home, and opens a
 * program's window for it to type into. Starting a session brings up the bus first, then the
 * daemon, and the same environment map is handed on to each window so that both sides meet on that
 * bus. A window is started from a running session, takes the focus, and only then can fcitx5 be
 * switched to its composing engine. The window's program reports back through files in a folder of
 * its own, which the accessors read afresh on each call. Both classes own their processes and
 * folders and release them in their destructors, also when starting fails half way.
 */
#include "kestovane_platform/input_method/input_method_test.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include "test_bus.hpp"
#include "test_process.hpp"

namespace kestovane_platform::input_method_test {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A file that cannot be opened reads as the empty string, the same as an empty one, so callers can
// poll a file before its writer has created it.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The group holds the plain layout first and pinyin second: the input method starts in direct
// input, and pinyin is what activating it switches to.
constexpr std::string_view kFcitx5Profile =
    "[Groups/0]\nName=Default\nDefault Layout=us\nDefaultIM=pinyin\n\n"
    "[Groups/0/Items/0]\nName=keyboard-us\nLayout=\n\n"
    "[Groups/0/Items/1]\nName=pinyin\nLayout=\n\n"
    "[GroupOrder]\n0=Default\n";

// Polls `ready` every 50 ms until it holds or `limit` passed.
template <typename Ready>
bool poll_until(Ready ready, std::chrono::milliseconds limit) {
  // `ready` is tested before the clock, so it runs at least once even with a limit of zero, and
  // once more after the last sleep. With an instant `ready` and a limit of 120 ms the checks fall
  // at about 0, 50, 100 and 150 ms. A slow `ready` is not interrupted and can overrun the limit.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Takes over the reply's reference and drops it after copying the value out; an error passes
// through unchanged. `type` must match what the method really returns: "(i)" is unpacked as a
// number, so State 2 becomes "2", and anything else is unpacked as a single string.
std::expected<std::string, std::string> string_reply(std::expected<GVariant*, std::string> reply,
                                                     const char* type) {
  if (!reply) return std::unexpected(reply.error());
  std::string out;
  if (std::string_view(type) == "(i)") {
    gint32 value = 0;
    g_variant_get(*reply, "(i)", &value);
    out = std::to_string(value);
  } else {
    // "&s" borrows the text from inside the variant instead of copying it, so `out` has to be
    // filled before the unref below.
    const gchar* text = nullptr;
    g_variant_get(*reply, "(&s)", &text);
    out = text ? text : "";
  }
  g_variant_unref(*reply);
  return out;
}

// The top-level window titled `title` under `parent`, or 0.
Window find_titled(Display* display, Window parent, const std::string& title, int depth) {
  Window root_return = 0, parent_return = 0;
  Window* children = nullptr;
  unsigned count = 0;
  // Xlib allocates the child list, and it is released on the way out whether or not a match was
  // found. A failed query counts as no match.
  if (!XQueryTree(display, parent, &root_return, &parent_return, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
    // `depth` is the number of further levels to enter: a call with 2 looks at the children, their
    // children and one level below those. Window managers often put a window inside a frame of
    // their own, so looking at the root's direct children alone could miss it.
    if (!found && depth > 0) found = find_titled(display, children[i], title, depth - 1);
  }
  if (children) XFree(children);
  return found;
}

// The first entry of an X authority file: its protocol name and its data.
std::optional<std::pair<std::string, std::string>> first_authority(std::string_view file) {
  std::size_t at = 2;  // past the family
  // Each field is a two-byte length, high byte first, followed by that many bytes: 0x00 0x12 means
  // 18 bytes, and `at` moves on by 20. The casts to unsigned char keep a byte of 0x80 or more from
  // turning into a negative number. Both bounds are checked before reading, so an empty or cut-off
  // file ends in nullopt.
  auto field = [&]() -> std::optional<std::string> {
    if (at + 2 > file.size()) return std::nullopt;
    const std::size_t size =
        (static_cast<unsigned char>(file[at]) << 8) | static_cast<unsigned char>(file[at + 1]);
    at += 2;
    if (at + size > file.size()) return std::nullopt;
    std::string out(file.substr(at, size));
    at += size;
    return out;
  };
  // The order of these calls is the order in the file, since each one advances `at`. The address
  // and the number are read only to get past them.
  auto address = field();
  auto number = field();
  auto name = field();
  auto data = field();
  if (!address || !number || !name || !data) return std::nullopt;
  return std::pair{std::move(*name), std::move(*data)};
}

}  // namespace

std::string_view name_of(Framework framework) {
  return framework == Framework::fcitx5 ? "fcitx5" : "IBus";
}

// Both the daemon and its pinyin engine must be there, because the tests switch to that engine.
// With the error_code overloads a path that cannot be examined counts as absent instead of
// throwing.
bool InputMethodSession::installed(Framework framework) {
  std::error_code ec;
  if (framework == Framework::fcitx5)
    return fs::exists("/usr/bin/fcitx5", ec) &&
           fs::exists("/usr/lib/x86_64-linux-gnu/fcitx5/libpinyin.so", ec);
  return fs::exists("/usr/bin/ibus-daemon", ec) &&
         fs::exists("/usr/libexec/ibus-engine-libpinyin", ec);
}

std::expected<std::unique_ptr<InputMethodSession>, std::string> InputMethodSession::start(
    Options options) {
  // The session exists before anything is launched, so when launch() fails its destructor stops
  // what was already running and removes the folder.
  std::unique_ptr<InputMethodSession> session(new InputMethodSession(std::move(options)));
  if (auto launched = session->launch(); !launched) return std::unexpected(launched.error());
  return session;
}

std::string InputMethodSession::bus_address() const {
  return test_process::session_bus_address(dir_ / "bus");
}

std::map<std::string, std::optional<std::string>> InputMethodSession::client_env(
    std::optional<std::string> im_module) const {
  // The toolkit modules go by "fcitx", without the 5, which is why this differs from name_of().
  // XMODIFIERS then becomes "@im=fcitx".
  const std::string name = options_.framework == Framework::fcitx5 ? "fcitx" : "ibus";
  // A nullopt value marks a variable to be removed, not one to be left as inherited: IBUS_ADDRESS
  // is removed so that no client follows an address from outside the session. `im_module` replaces
  // only GTK_IM_MODULE, and an empty string given there is kept as an empty value. The memory
  // backend keeps GSettings from reading or writing the user's stored settings.
  std::map<std::string, std::optional<std::string>> env{
      {"HOME", (dir_ / "home").string()},
      {"XDG_CONFIG_HOME", (dir_ / "home/.config").string()},
      {"XDG_DATA_HOME", (dir_ / "home/.local/share").string()},
      {"XDG_CACHE_HOME", (dir_ / "home/.cache").string()},
      {"XDG_RUNTIME_DIR",
       options_.runtime_dir ? options_.runtime_dir->string() : (dir_ / "run").string()},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address()},
      {"DISPLAY", options_.x_display},
      {"XAUTHORITY", options_.xauthority ? std::optional<std::string>(options_.xauthority->string())
                                         : std::nullopt},
      {"WAYLAND_DISPLAY", options_.wayland_display},
      {"GTK_IM_MODULE", im_module ? *im_module : name},
      {"QT_IM_MODULE", name},
      {"XMODIFIERS", "@im=" + name},
      {"IBUS_ADDRESS", std::nullopt},
      {"GSETTINGS_BACKEND", "memory"},
      {"NO_AT_BRIDGE", "1"},
  };
  return env;
}

std::expected<void, std::string> InputMethodSession::launch() {
  // mkdtemp writes the final name into this array, so it must be writable and not a string
  // literal. `dir_` is set only after it succeeded; the destructor takes an empty `dir_` to mean
  // that there is nothing to remove.
  char pattern[] = "/tmp/kestovane-im-XXXXXX";
  if (!::mkdtemp(pattern)) return std::unexpected(test_process::errno_text("mkdtemp"));
  dir_ = pattern;
  std::error_code ec;
  for (const char* sub : {"home/.config/fcitx5", "home/.local/share", "home/.cache", "run", "bus"})
    fs::create_directories(dir_ / sub, ec);
  // XDG_RUNTIME_DIR is required to be accessible to its owner alone, and programs may complain
  // about or refuse a folder that is open to others.
  fs::permissions(dir_ / "run", fs::perms::owner_all, ec);
  auto bus = test_process::start_session_bus(dir_ / "bus");
  if (!bus) return std::unexpected("session bus: " + bus.error());
  // Stored at once, so that a failure in any later step still stops the bus.
  bus_pid_ = *bus;

  test_process::Env env;
  for (auto& [key, value] : client_env()) env[key] = value;
  // Meant for clients, not for the input method itself. Erasing the entry differs from setting it
  // to nullopt: the launcher script then has neither an export nor an unset line for it.
  env.erase("GTK_IM_MODULE");
  if (options_.framework == Framework::fcitx5) {
    // Has to be on disk before fcitx5 starts and reads its profile. The temporary stream is
    // closed, and so flushed, at the end of this statement.
    std::ofstream(dir_ / "home/.config/fcitx5/profile") << kFcitx5Profile;
    // Its clipboard history reads every new selection, as a clipboard manager does: the paste
    // path's answer to those is tested on its own, not here.
    std::string disabled = "clipboard";
    // Without any Wayland display to serve, the option becomes
    // "--disable=clipboard,wayland,waylandim".
    if (!options_.wayland_display && !options_.started_by_compositor)
      disabled += ",wayland,waylandim";
    const std::vector<std::string> command{"/usr/bin/fcitx5", "--disable=" + disabled};
    if (options_.started_by_compositor) {
      // The compositor's display and runtime folder stay as it gives them (its connection comes
      // as WAYLAND_SOCKET); the rest is the session's.
      std::ofstream script(launcher());
      script << "#!/bin/sh\n";
      for (const auto& [key, value] : env) {
        if (key == "WAYLAND_DISPLAY" || key == "XDG_RUNTIME_DIR" || key == "DISPLAY") continue;
        if (value)
          script << "export " << key << "='" << *value << "'\n";
        else
          script << "unset " << key << "\n";
      }
      // exec replaces the shell, so the process the compositor started becomes fcitx5 itself and
      // keeps the connection it inherited.
      script << "exec";
      for (const std::string& arg : command) script << " '" << arg << "'";
      script << "\n";
      // Closed before the script is made executable, so that its whole text is on disk by the time
      // anything can run it.
      script.close();
      fs::permissions(launcher(), fs::perms::owner_all, ec);
      // Nothing has been spawned here, so `group_` is not set and there is no wait: fcitx5 can
      // answer only after the compositor has run the script.
      return {};
    }
    auto pid = test_process::spawn(command, env, {}, true);
    if (!pid) return std::unexpected("fcitx5: " + pid.error());
    // Kept before the wait, so that a daemon which never answers is still stopped. The pid also
    // serves as the id of the group that the destructor stops.
    group_ = *pid;
    return wait_until_up();
  }
  auto pid = test_process::spawn(
      {"/usr/bin/ibus-daemon", "--panel=disable", "--emoji-extension=disable"}, env, {}, true);
  if (!pid) return std::unexpected("ibus-daemon: " + pid.error());
  group_ = *pid;
  const fs::path bus_dir = dir_ / "home/.config/ibus/bus";
  bool up = poll_until(
      [&] {
        // The folder may not exist until the daemon has written its address file. With `ec` that
        // gives an empty loop, and the poll tries again.
        for (const auto& entry : fs::directory_iterator(bus_dir, ec)) {
          std::string text = read_file(entry.path());
          auto at = text.find("IBUS_ADDRESS=");
          if (at == std::string::npos) continue;
          // 13 is the length of "IBUS_ADDRESS=". With the key at 40 and the line's end at 100,
          // this takes 47 characters from 53. Without a newline the count becomes huge and substr
          // stops at the end of the text.
          std::string address = text.substr(at + 13, text.find('\n', at) - at - 13);
          // An address in a file does not show that the daemon is serving yet, so only one that
          // answers a ping is kept for the later calls.
          auto reply = test_bus::call(address, "org.freedesktop.IBus", "/org/freedesktop/IBus",
                                      "org.freedesktop.DBus.Peer", "Ping", nullptr);
          if (!reply) continue;
          g_variant_unref(*reply);
          ibus_address_ = address;
          return true;
        }
        return false;
      },
      std::chrono::seconds(20));
  if (!up) return std::unexpected(std::string("ibus-daemon did not answer on its bus within 20 s"));
  return {};
}

// Any reply to State will do, whatever its value: it shows that fcitx5 owns its name on the bus
// and that its controller is up.
std::expected<void, std::string> InputMethodSession::wait_until_up() const {
  const std::string address = bus_address();
  bool up = poll_until(
      [&] {
        auto state = test_bus::call(address, "org.fcitx.Fcitx5", "/controller",
                                    "org.fcitx.Fcitx.Controller1", "State", nullptr);
        if (!state) return false;
        g_variant_unref(*state);
        return true;
      },
      std::chrono::seconds(20));
  if (!up) return std::unexpected(std::string("fcitx5 did not answer on its bus within 20 s"));
  return {};
}

// The daemon goes before the bus it is connected to, and the folder goes last because both
// processes keep files in it.
InputMethodSession::~InputMethodSession() {
  if (group_ > 0) test_process::stop_group(group_);
  if (bus_pid_ > 0) test_process::stop_process(bus_pid_);
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// Whether fcitx5's focused input context is the one window's of `frontend` ("dbus": the GTK
// module's own; "wayland_v2": the compositor's text input), with no other window's context left
// (one that just went away is dropped a moment later).
bool fcitx5_focus_on(const std::string& bus, std::string_view frontend, std::string& last) {
  auto info = string_reply(test_bus::call(bus, "org.fcitx.Fcitx5", "/controller",
                                          "org.fcitx.Fcitx.Controller1", "DebugInfo", nullptr),
                           "(s)");
  if (!info) {
    last = info.error();
    return false;
  }
  // The whole report is kept, so that a caller that gives up can show which contexts fcitx5 saw.
  last = *info;
  bool focused = false;
  int windows = 0;
  std::size_t at = 0;
  while (at < info->size()) {
    std::size_t end = info->find('\n', at);
    if (end == std::string::npos) end = info->size();
    std::string_view line(info->data() + at, end - at);
    if (line.find("frontend:dbus") != std::string_view::npos) ++windows;
    if (line.find("frontend:" + std::string(frontend)) != std::string_view::npos &&
        line.ends_with("focus:1"))
      focused = true;
    at = end + 1;
  }
  // Only "frontend:dbus" lines are counted, whichever frontend is asked for. Two such lines, one
  // of them focused, still give false until the context of the closed window is gone; a focused
  // "wayland_v2" context may stand beside one dbus context.
  return focused && windows <= 1;
}

std::expected<void, std::string> InputMethodSession::switch_to_composing(
    std::string_view frontend, const std::function<void()>& nudge) {
  // These are the names engine() reports once the switch has taken effect, not the name of the
  // framework.
  const std::string wanted = options_.framework == Framework::fcitx5 ? "pinyin" : "libpinyin";
  std::string last;
  if (options_.framework == Framework::fcitx5) {
    // Under load the toolkit module may create its context after the window's focus arrived and
    // leave it unfocused: the focus is given again, once a second.
    bool focused = false;
    // Up to ten rounds of about a second each. The first goes without a nudge, since the focus
    // normally arrives by itself; an empty `nudge` just makes the wait longer.
    for (int attempt = 0; attempt < 10 && !focused; ++attempt) {
      if (attempt > 0 && nudge) nudge();
      focused = poll_until([&] { return fcitx5_focus_on(bus_address(), frontend, last); },
                           std::chrono::seconds(1));
    }
    if (!focused)
      return std::unexpected("fcitx5 did not focus the window's input context: " + last);
  }
  // Asked again until it holds: a window's toolkit module connects to the input method a moment
  // after the window took the focus, and fcitx5 switches only the focused context.
  if (!poll_until(
          [&] {
            // Activate switches whichever context has the focus, hence the wait above, while IBus
            // is given one engine for all contexts and needs no such wait.
            auto reply = options_.framework == Framework::fcitx5
                             ? test_bus::call(bus_address(), "org.fcitx.Fcitx5", "/controller",
                                              "org.fcitx.Fcitx.Controller1", "Activate", nullptr)
                             : test_bus::call(ibus_address_, "org.freedesktop.IBus",
                                              "/org/freedesktop/IBus", "org.freedesktop.IBus",
                                              "SetGlobalEngine", g_variant_new("(s)", "libpinyin"));
            if (!reply) {
              last = reply.error();
              return false;
            }
            g_variant_unref(*reply);
            // A reply shows only that the request was accepted, so the engine is read back and
            // compared. `last` keeps the engine or the error seen last for the message on timeout.
            auto now = engine();
            last = now ? *now : now.error();
            return now && *now == wanted;
          },
          std::chrono::seconds(10)))
    return std::unexpected(std::string(name_of(options_.framework)) + " stayed at " + last);
  return {};
}

std::expected<std::string, std::string> InputMethodSession::engine() const {
  if (options_.framework == Framework::fcitx5) {
    auto state = string_reply(test_bus::call(bus_address(), "org.fcitx.Fcitx5", "/controller",
                                             "org.fcitx.Fcitx.Controller1", "State", nullptr),
                              "(i)");
    if (!state) return state;
    // "direct" is a normal result and not an error: any state other than 2 means that keys pass
    // through without composing.
    if (*state != "2") return std::string("direct");
    return string_reply(
        test_bus::call(bus_address(), "org.fcitx.Fcitx5", "/controller",
                       "org.fcitx.Fcitx.Controller1", "CurrentInputMethod", nullptr),
        "(s)");
  }
  auto reply = test_bus::call(ibus_address_, "org.freedesktop.IBus", "/org/freedesktop/IBus",
                              "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.freedesktop.IBus", "GlobalEngine"));
  if (!reply) return std::unexpected(reply.error());
  // The child has a reference of its own, so the reply can be dropped first.
  GVariant* value = g_variant_get_child_value(*reply, 0);
  g_variant_unref(*reply);
  // The property arrives wrapped in one or more variants. Each turn takes the inner value before
  // releasing the outer one, so exactly one reference is held when the loop ends.
  while (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  std::string name;
  // The engine's name is the third member, index 2. The container test comes first because only
  // containers may be asked for their children, and the count guards the index. A value of another
  // shape gives an empty name.
  if (g_variant_is_container(value) && g_variant_n_children(value) > 2) {
    GVariant* child = g_variant_get_child_value(value, 2);
    if (g_variant_is_of_type(child, G_VARIANT_TYPE_STRING))
      name = g_variant_get_string(child, nullptr);
    g_variant_unref(child);
  }
  g_variant_unref(value);
  return name;
}

std::expected<std::unique_ptr<ImeTargetWindow>, std::string> ImeTargetWindow::start(
    const InputMethodSession& session, const std::string& program, const std::string& title,
    Backend backend, std::optional<std::string> im_module,
    const std::map<std::string, std::optional<std::string>>& extra_env) {
  char pattern[] = "/tmp/kestovane-im-target-XXXXXX";
  if (!::mkdtemp(pattern)) return std::unexpected(test_process::errno_text("mkdtemp"));
  const fs::path dir = pattern;
  test_process::Env env;
  // Later assignments win: `extra_env` overrides the session's values, and GDK_BACKEND is set last
  // so that it always follows `backend`.
  for (auto& [key, value] : session.client_env(std::move(im_module))) env[key] = value;
  for (auto& [key, value] : extra_env) env[key] = value;
  env["GDK_BACKEND"] = backend == Backend::wayland ? "wayland" : "x11";
  // The program reports over this pipe that it has the focus. This side closes its own write end
  // right after the spawn; while that stayed open, a program that exited early would not show as
  // end of file. O_CLOEXEC keeps the ends from leaking into other children.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(test_process::errno_text("pipe"));
  auto pid = test_process::spawn(
      {program, "--output", (dir / "text").string(), "--preedit", (dir / "preedit").string(),
       "--focus-file", (dir / "focus").string(), "--title", title},
      env, {std::nullopt, fds[1], std::nullopt});
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(pid.error());
  }
  // Owns the process and the folder from here on, so returning an error below also stops the
  // program and removes its files.
  std::unique_ptr<ImeTargetWindow> window(new ImeTargetWindow(*pid, dir));
  window->title_ = title;
  window->program_ = program;
  window->env_ = env;
  window->wayland_ = backend == Backend::wayland;
  if (backend == Backend::x11) {
    auto display = env.find("DISPLAY");
    if (display != env.end()) window->x_display_ = display->second;
    auto authority = env.find("XAUTHORITY");
    if (authority != env.end()) window->xauthority_ = authority->second;
  }
  const std::string line = test_process::read_first_line(fds[0], std::chrono::seconds(10));
  ::close(fds[0]);
  // The line is compared with its newline, so an empty or cut-off one counts as failure too.
  if (line != "ready\n") return std::unexpected(program + " did not get the focus");
  return window;
}

void ImeTargetWindow::refocus() const {
  // Wayland has no request by which a client hands the focus to another window, so a second window
  // of the same program takes it for a moment.
  if (wayland_) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    auto pid = test_process::spawn({program_, "--title", title_ + " (away)"}, env_,
                                   {std::nullopt, fds[1], std::nullopt});
    ::close(fds[1]);
    if (pid) {
      // Closed once it has the focus (or could not get it): the focus goes back to this window.
      test_process::read_first_line(fds[0], std::chrono::seconds(10));
      test_process::stop_process(*pid);
    }
    ::close(fds[0]);
    return;
  }
  if (!x_display_) return;
  // A compositor's XWayland turns away clients without its cookie; this process's own
  // XAUTHORITY is not the session's.
  std::optional<std::pair<std::string, std::string>> cookie;
  // A missing or unreadable authority file yields no cookie, and the connection is then tried with
  // Xlib's default lookup.
  if (xauthority_) cookie = first_authority(read_file(*xauthority_));
  // This setting holds for the whole process, so it is in force only around XOpenDisplay.
  if (cookie)
    XSetAuthorization(cookie->first.data(), static_cast<int>(cookie->first.size()),
                      cookie->second.data(), static_cast<int>(cookie->second.size()));
  Display* display = XOpenDisplay(x_display_->c_str());
  if (cookie) XSetAuthorization(nullptr, 0, nullptr, 0);  // back to the default lookup
  if (!display) return;
  Window window = find_titled(display, DefaultRootWindow(display), title_, 2);
  if (window) {
    // Away and back: a window that holds the focus already would see no new focus event.
    XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
    // Xlib buffers requests; XSync sends them and waits until the server has handled them, so the
    // window really loses the focus before it is given back.
    XSync(display, False);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
  }
  XCloseDisplay(display);
}

// The program is stopped first, since it writes into the folder being removed.
ImeTargetWindow::~ImeTargetWindow() {
  test_process::stop_process(pid_);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string ImeTargetWindow::text() const {
  return read_file(dir_ / "text");
}

std::string ImeTargetWindow::preedit() const {
  return read_file(dir_ / "preedit");
}

// Before the program has written its focus file, this reads as not focused.
bool ImeTargetWindow::focused() const {
  return read_file(dir_ / "focus").starts_with("focused=1");
}

// Returns the last text read whether or not it matched, so the caller must compare it. If "abc"
// was expected and only "ab" came before the limit, the result is "ab", and a failing test can
// show it.
std::string ImeTargetWindow::wait_for(std::string_view expected,
                                      std::chrono::milliseconds limit) const {
  std::string now;
  poll_until(
      [&] {
        now = text();
        return now == expected;
      },
      limit);
  return now;
}

}  // namespace kestovane_platform::input_method_test
