// Test support: a headless Wayland compositor with XWayland, started and stopped by one test.
// Each compositor gets a folder of its own (its XDG_RUNTIME_DIR, mode 0700), a private session
// bus, a 1280 × 800 output and its own X display; it is stopped by its process group (the
// compositor and the XWayland it started), so tests can run side by side.
//
//   sway    wlroots: virtual keyboard, data control, layer shell. sway refuses to run as root,
//           so under root it runs as the unprivileged id 65534 (root clients still connect).
//   mutter  GNOME's compositor: no layer shell, no virtual keyboard.
//   kwin    KDE's compositor, from a copy of its binary: the installed one carries a file
//           capability, and starting it fails with "Operation not permitted" where the
//           process may not gain capabilities (containers, CI).
//
//   auto sway = HeadlessCompositor::start(Compositor::sway);     // expected<unique_ptr, text>
//   auto env = sway.value()->client_env(ClientBackend::wayland);  // for a GTK client
//   auto tree = sway.value()->swaymsg({"-t", "get_tree"});
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovane_platform::compositor_test {

enum class Compositor { sway, mutter, kwin };
std::string_view name_of(Compositor c);

// How a GTK client of the compositor opens its display.
enum class ClientBackend { wayland, x11 };

class HeadlessCompositor {
 public:
  // Starts the compositor and waits (at most 20 s) until its Wayland socket accepts and its
  // XWayland display is known. Fails with the reason (not installed, ended early, ...).
  static std::expected<std::unique_ptr<HeadlessCompositor>, std::string> start(Compositor kind);
  // Whether this machine has the compositor's program at all (a test skips when not).
  static bool installed(Compositor kind);
  ~HeadlessCompositor();  // stops the process group, then the bus, and removes the folder
  HeadlessCompositor(const HeadlessCompositor&) = delete;
  HeadlessCompositor& operator=(const HeadlessCompositor&) = delete;

  Compositor kind() const { return kind_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  // The socket's name in runtime_dir() (WAYLAND_DISPLAY), and its whole path.
  const std::string& wayland_display() const { return wayland_display_; }
  std::filesystem::path wayland_socket() const { return runtime_dir_ / wayland_display_; }
  // ":<n>" of the compositor's XWayland, and its authority file ("" when it uses none).
  const std::string& x11_display() const { return x11_display_; }
  const std::string& xauthority() const { return xauthority_; }
  // "unix:path=..." of the private session bus the compositor and its clients share.
  std::string bus_address() const;
  // Whether the compositor is still running.
  bool running() const;

  // The environment for a client process: the runtime folder, the bus, the Wayland socket and
  // the X display, with GDK_BACKEND chosen by `backend`. A value of nullopt removes the
  // variable.
  std::map<std::string, std::optional<std::string>> client_env(ClientBackend backend) const;
  // Sets the same variables in this process (for a GTK client running inside the test).
  void apply_to_this_process(ClientBackend backend) const;

  // sway only: swaymsg with these arguments against this compositor; its standard output.
  std::expected<std::string, std::string> swaymsg(const std::vector<std::string>& args) const;
  // sway only: the output's pixels through grim, as rows of RGB bytes.
  struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
  };
  std::expected<Screenshot, std::string> screenshot() const;
  // kwin only: the windows kwin manages, layer-shell panels included, as a KWin script sees
  // them (read back from kwin's log).
  struct WindowGeometry {
    std::string caption;
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::expected<std::vector<WindowGeometry>, std::string> kwin_windows() const;

 private:
  HeadlessCompositor(Compositor kind, std::filesystem::path dir);
  std::expected<void, std::string> launch();

  Compositor kind_;
  std::filesystem::path dir_;  // ours: runtime folder, bus, configuration
  std::filesystem::path runtime_dir_;
  std::string wayland_display_;
  std::string x11_display_;
  std::string xauthority_;
  std::string swaysock_;
  pid_t pid_ = -1;
  mutable int scripts_ = 0;
  std::shared_ptr<void> bus_;  // the private session bus, stopped after the compositor
};

// The test suite's GTK 3 entry window (tests/tools/entry_window.c, built as
// kestovane_entry_window) as a client of a compositor: native Wayland or through XWayland.
class EntryWindow {
 public:
  // Starts `program` and waits (at most 10 s) until the window holds the keyboard focus.
  static std::expected<std::unique_ptr<EntryWindow>, std::string> start(
      const HeadlessCompositor& compositor, ClientBackend backend, const std::string& program,
      const std::string& title);
  ~EntryWindow();  // stops the window by its process id
  EntryWindow(const EntryWindow&) = delete;
  EntryWindow& operator=(const EntryWindow&) = delete;

  struct State {
    bool focused = false;  // its toplevel holds the keyboard focus
    int focus_lost = 0;    // times it lost the focus since it started
    std::string text;      // what the entry holds
  };
  // The window's own view, after a round trip to its compositor.
  std::expected<State, std::string> state();

 private:
  EntryWindow(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  std::expected<std::string, std::string> read_line(int timeout_ms);
  pid_t pid_;
  int in_;
  int out_;
  std::string buffered_;
};

}  // namespace kestovane_platform::compositor_test
