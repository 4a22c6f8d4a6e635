// Test support: a real input method (fcitx5 with pinyin, or IBus with libpinyin) on a test's
// own display, and GTK 3 target windows that type through it. Each session has its own HOME and
// XDG folders and a private session bus; the input method is stopped with everything it started.
//
//   auto im = InputMethodSession::start({.framework = Framework::fcitx5, .x_display = ":5"});
//   auto window = ImeTargetWindow::start(**im, KESTOVANE_TARGET_WINDOW, "target");
//   im.value()->switch_to_composing();   // pinyin for the focused window
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestovane_platform::input_method_test {

enum class Framework { fcitx5, ibus };
std::string_view name_of(Framework framework);

class InputMethodSession {
 public:
  struct Options {
    Framework framework = Framework::fcitx5;
    // The X display it serves (XIM, the GTK module's X11 side), and its authority file.
    std::optional<std::string> x_display = std::nullopt;
    std::optional<std::filesystem::path> xauthority = std::nullopt;
    // The compositor whose clients it serves (WAYLAND_DISPLAY: a socket's name in
    // `runtime_dir`, or its path) and the compositor's runtime folder. fcitx5 also serves it as
    // its Wayland input method; IBus names its address file after it, as clients look it up.
    std::optional<std::string> wayland_display = std::nullopt;
    std::optional<std::filesystem::path> runtime_dir = std::nullopt;
    // fcitx5 only: the compositor starts it as its own input method (kwin's --inputmethod)
    // with `launcher()`, in the compositor's environment and with its Wayland connection; the
    // session only prepares it, and `wait_until_up` waits for it.
    bool started_by_compositor = false;
  };
  // Starts the bus and the input method, and waits (at most 20 s) until it answers there.
  static std::expected<std::unique_ptr<InputMethodSession>, std::string> start(Options options);
  // The command a compositor runs to start this session's input method
  // (`started_by_compositor`): a script that gives it the session's folders and bus.
  std::filesystem::path launcher() const { return dir_ / "launch-input-method"; }
  // Waits (at most 20 s) until the input method answers on the session's bus.
  std::expected<void, std::string> wait_until_up() const;
  // Whether this machine has the input method's programs and the pinyin engine.
  static bool installed(Framework framework);
  ~InputMethodSession();  // stops the input method's process group, then the bus
  InputMethodSession(const InputMethodSession&) = delete;
  InputMethodSession& operator=(const InputMethodSession&) = delete;

  Framework framework() const { return options_.framework; }
  // The private session bus ("unix:path=...").
  std::string bus_address() const;
  // IBus's own bus, from the address file ibus-daemon wrote (IBus only).
  const std::string& ibus_address() const { return ibus_address_; }
  // The environment of a GTK client that types through this input method: the folders, the
  // bus, the display, GTK_IM_MODULE (`im_module`, by default the framework's own) and
  // XMODIFIERS. nullopt removes a variable.
  std::map<std::string, std::optional<std::string>> client_env(
      std::optional<std::string> im_module = std::nullopt) const;

  // Pinyin for the focused window (fcitx5: its controller's Activate; IBus: the global engine
  // libpinyin), through the input method's own bus interface; waits until it says so. fcitx5
  // switches only the focused input context: first it waits until that is the window's, of
  // `frontend` ("dbus" for fcitx5's GTK module, "wayland_v2" for GTK's Wayland module),
  // calling `nudge` (e.g. the window's `refocus`) each second it is not.
  std::expected<void, std::string> switch_to_composing(std::string_view frontend = "dbus",
                                                       const std::function<void()>& nudge = {});
  // The input method's engine as it reports it now: fcitx5 "pinyin" while active for the focused
  // window and "direct" otherwise; IBus its global engine's name.
  std::expected<std::string, std::string> engine() const;

 private:
  explicit InputMethodSession(Options options) : options_(std::move(options)) {}
  std::expected<void, std::string> launch();

  Options options_;
  std::filesystem::path dir_;  // ours: HOME, the XDG folders, the bus
  pid_t bus_pid_ = -1;
  pid_t group_ = -1;
  std::string ibus_address_;
};

// The tests' target window (tests/tools/target_window.cpp) with a text view, as a client of an
// input method session: what it holds and the composition it shows, each in a file.
class ImeTargetWindow {
 public:
  enum class Backend { x11, wayland };
  // Starts `program` with the session's client environment and waits (at most 10 s) until it
  // holds the keyboard focus.
  static std::expected<std::unique_ptr<ImeTargetWindow>, std::string> start(
      const InputMethodSession& session, const std::string& program, const std::string& title,
      Backend backend = Backend::x11, std::optional<std::string> im_module = std::nullopt,
      const std::map<std::string, std::optional<std::string>>& extra_env = {});
  ~ImeTargetWindow();  // stops the window by its process id
  ImeTargetWindow(const ImeTargetWindow&) = delete;
  ImeTargetWindow& operator=(const ImeTargetWindow&) = delete;

  std::string text() const;
  std::string preedit() const;
  // Whether it holds the keyboard focus now (a dialog of another program takes it while shown).
  bool focused() const;
  // Takes the keyboard focus away from the window and gives it back. X11 and XWayland (with the
  // session's XAUTHORITY): through the X server. Native Wayland, where only the compositor gives
  // the focus: another window shows for a moment (a GTK toplevel takes the focus when shown, on
  // sway and kwin) and closes, and the compositor gives the focus back.
  void refocus() const;
  // Waits until the window holds exactly `expected`, at most `limit`; what it holds by then.
  std::string wait_for(std::string_view expected,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  ImeTargetWindow(pid_t pid, std::filesystem::path dir) : pid_(pid), dir_(std::move(dir)) {}
  pid_t pid_ = -1;
  std::filesystem::path dir_;
  std::string title_;
  std::optional<std::string> x_display_;
  std::optional<std::string> xauthority_;
  // For a native window's refocus: the program and its environment.
  std::string program_;
  std::map<std::string, std::optional<std::string>> env_;
  bool wayland_ = false;
};

}  // namespace kestovane_platform::input_method_test
