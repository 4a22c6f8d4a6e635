// Test support: a GNOME desktop without a screen for tests that deliver text on Wayland. A
// headless mutter (one virtual monitor, XWayland) on a private session bus, in a runtime
// folder of its own (0700), so tests can run side by side. mutter's own
// org.gnome.Mutter.RemoteDesktop on that bus takes keys without asking anyone.
//
//   auto desktop = HeadlessMutter::start();                         // expected<unique_ptr, text>
//   auto window = desktop.value()->open_text_window(program, dir / "out", true);
//   ... deliver keys ...
//   window.value()->wait_for("Hello");                             // wayland_test::TargetWindow
//
// The desktop has a keyboard from the start (a RemoteDesktop device the rig holds), as a real
// one has: a seat that gains its first keyboard while keys arrive loses the first of them.
//
// `PortalStandin` adds a stand-in of the RemoteDesktop portal (tests/tools/portal_standin.py)
// to that bus, which asks nobody: the test scripts the user's answer, and the keys it is given
// go on to mutter.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovane_platform/wayland/wayland_test.hpp"

namespace kestovane_platform::mutter_test {

// Variables for a client of the desktop (nullopt removes one).
using Env = std::map<std::string, std::optional<std::string>>;

// The tests' target window, as on the other rigs (kestovane_platform/wayland_test.hpp).
using TextWindow = wayland_test::TargetWindow;

class HeadlessMutter {
 public:
  // Starts the bus and mutter, and waits (at most 20 s) for its Wayland socket, its XWayland
  // display and its RemoteDesktop service.
  static std::expected<std::unique_ptr<HeadlessMutter>, std::string> start();
  ~HeadlessMutter();  // stops mutter and the bus by their process ids, removes the folder
  HeadlessMutter(const HeadlessMutter&) = delete;
  HeadlessMutter& operator=(const HeadlessMutter&) = delete;

  // "unix:path=…" of the private session bus.
  const std::string& bus_address() const { return bus_address_; }
  const std::filesystem::path& runtime_dir() const { return dir_; }
  const std::string& wayland_display() const { return wayland_display_; }  // socket name
  const std::string& x_display() const { return x_display_; }              // ":N" of XWayland
  std::string xauthority() const;
  // XDG_RUNTIME_DIR, WAYLAND_DISPLAY, DISPLAY, XAUTHORITY, DBUS_SESSION_BUS_ADDRESS.
  Env client_env() const;
  // Where the rigs' target windows find this desktop.
  wayland_test::Desktop desktop() const;

  // Starts `program` (the target window) with GDK_BACKEND wayland (`native`) or x11, and waits
  // (at most 10 s) until it holds the keyboard focus.
  std::expected<std::unique_ptr<TextWindow>, std::string> open_text_window(
      const std::string& program, const std::filesystem::path& output, bool native) const;

  // Ends the compositor (the bus stays), as when the desktop session crashes.
  void stop_compositor();
  pid_t compositor_pid() const { return mutter_pid_; }

 private:
  HeadlessMutter() = default;
  std::filesystem::path dir_;
  std::string bus_address_;
  std::string wayland_display_;
  std::string x_display_;
  pid_t bus_pid_ = -1;
  pid_t mutter_pid_ = -1;
  void* keyboard_holder_ = nullptr;  // GDBusConnection holding the seat's keyboard
};

// The RemoteDesktop portal stand-in on a desktop's bus (org.freedesktop.portal.Desktop).
class PortalStandin {
 public:
  struct Options {
    std::uint32_t version = 2;  // 1: no persistence (xdg-desktop-portal 1.16)
    // The user's answer to the consent dialog: "grant", "refuse" or "ignore" (never answers).
    std::string answer = "grant";
  };
  static std::expected<std::unique_ptr<PortalStandin>, std::string> start(
      const HeadlessMutter& desktop, Options options);
  ~PortalStandin();  // stops the stand-in by its process id
  PortalStandin(const PortalStandin&) = delete;
  PortalStandin& operator=(const PortalStandin&) = delete;

  // What the stand-in saw, as counts: "dialogs" (Start calls that asked the user),
  // "restored" (Start calls that a valid restore token let through without asking), "keys"
  // (Notify calls forwarded), "stale_token" (restore tokens offered that were not valid).
  std::map<std::string, std::uint64_t> stats() const;
  std::uint64_t stat(const std::string& name) const;
  // Changes the user's answer for the dialogs from now on.
  std::expected<void, std::string> set_answer(const std::string& answer);
  // After `after_keys` more keys, every session is forgotten without a signal, as by a portal
  // that restarted: the next key is refused with "Invalid session".
  std::expected<void, std::string> forget_sessions(std::uint32_t after_keys);
  // The desktop closes every session (the user stopped sharing from the top bar).
  std::expected<void, std::string> close_sessions();
  // The portal leaves the bus (killed).
  void stop();

 private:
  PortalStandin() = default;
  std::expected<std::string, std::string> control(const std::string& method,
                                                  const std::string& argument) const;
  std::string bus_address_;
  pid_t pid_ = -1;
};

}  // namespace kestovane_platform::mutter_test
