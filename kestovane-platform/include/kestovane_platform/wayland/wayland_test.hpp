// Test support: a private headless Wayland compositor (sway, with XWayland) and GTK 3 target
// windows on it, native or XWayland, that record what they receive. Each compositor has its
// own runtime folder and socket, so tests can run side by side.
//
// sway refuses to run as root: when the tests run as root it runs under an unprivileged id that
// has no account; root clients can still use its socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovane_platform::wayland_test {

// Where a test's clients find a desktop: what to put in their environment.
struct Desktop {
  std::filesystem::path runtime_dir;     // XDG_RUNTIME_DIR
  std::string wayland_display;           // WAYLAND_DISPLAY: the socket's full path
  std::optional<std::string> x_display;  // DISPLAY of its XWayland, when it has one
  // XAUTHORITY for its XWayland: the rig gives XWayland a cookie of its own (started by the
  // compositor with no access control set up, it would turn every client away).
  std::optional<std::filesystem::path> xauthority;
};

class SwayServer {
 public:
  struct Options {
    bool xwayland = true;
  };
  // Starts sway headless (pixman renderer, one 1280x800 output) and waits (at most 10 s) for
  // its socket and, with XWayland, for its X display's name.
  static std::expected<SwayServer, std::string> start(Options options);
  static std::expected<SwayServer, std::string> start() { return start(Options{}); }

  SwayServer(SwayServer&& other) noexcept;
  SwayServer& operator=(SwayServer&&) = delete;
  SwayServer(const SwayServer&) = delete;
  ~SwayServer();  // stops sway by its process id and removes the runtime folder

  const Desktop& desktop() const { return desktop_; }
  // Runs swaymsg with `args` against this sway; its output.
  std::expected<std::string, std::string> message(const std::vector<std::string>& args) const;
  // Gives the keyboard focus to the window titled `title`.
  std::expected<void, std::string> focus(std::string_view title) const;
  // Ends the compositor now (tests of a compositor that went away).
  void stop();

 private:
  SwayServer(pid_t pid, Desktop desktop) : pid_(pid), desktop_(std::move(desktop)) {}
  pid_t pid_ = -1;
  Desktop desktop_;
};

// Headless kwin (virtual back end, no XWayland) with its own bus and KDE service cache. KDE offers
// its fake input only to programs whose installed desktop file lists it: `fake_input_for` are
// the executables given one.
class KwinServer {
 public:
  struct Options {
    std::vector<std::filesystem::path> fake_input_for;
    // The input method kwin starts (--inputmethod) and offers zwp_input_method_v1 to, alone;
    // it ends with kwin.
    std::optional<std::filesystem::path> input_method = std::nullopt;
  };
  // Starts kwin (a copy of its binary: the installed one carries a file capability that cannot
  // be used here) and waits (at most 15 s) for its socket.
  static std::expected<KwinServer, std::string> start(Options options);

  KwinServer(KwinServer&& other) noexcept;
  KwinServer& operator=(KwinServer&&) = delete;
  KwinServer(const KwinServer&) = delete;
  ~KwinServer();  // ends kwin's process group (kwin may crash on SIGTERM: its exit is ignored)

  const Desktop& desktop() const { return desktop_; }
  void stop();

 private:
  KwinServer(pid_t group, Desktop desktop) : group_(group), desktop_(std::move(desktop)) {}
  pid_t group_ = -1;
  Desktop desktop_;
};

// The tests' target window (tests/tools/target_window.cpp, kestovane_target_window): a GTK 3
// text view that writes everything it holds to a file after each change.
class TargetWindow {
 public:
  enum class Backend { Wayland, X11 };
  // Starts `program` on `desktop` with GDK_BACKEND `backend`, titled `title`, and waits (at most
  // 10 s) until it holds the keyboard focus. `extra` goes on its command line.
  static std::expected<TargetWindow, std::string> start(const Desktop& desktop, Backend backend,
                                                        const std::string& program,
                                                        const std::string& title,
                                                        std::filesystem::path output,
                                                        const std::vector<std::string>& extra = {});
  TargetWindow(TargetWindow&& other) noexcept;
  TargetWindow& operator=(TargetWindow&&) = delete;
  TargetWindow(const TargetWindow&) = delete;
  ~TargetWindow();

  std::string text() const;
  // Whether it holds the keyboard focus now (a dialog of another program takes it while shown).
  bool focused() const;
  // Waits until the window holds exactly `expected`, at most `limit`; returns what it holds by
  // then.
  std::string wait_for(std::string_view expected,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  TargetWindow(pid_t pid, std::filesystem::path output) : pid_(pid), output_(std::move(output)) {}
  pid_t pid_ = -1;
  std::filesystem::path output_;
};

}  // namespace kestovane_platform::wayland_test
