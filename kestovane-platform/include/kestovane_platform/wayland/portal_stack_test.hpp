// Test support: the desktop's real RemoteDesktop portal on a headless mutter
// (mutter_test.hpp), as a GNOME user runs it: xdg-desktop-portal with its GNOME back end
// xdg-desktop-portal-gnome, on the desktop's private session bus, with a private bus standing
// in for the system bus the back end needs.
//
//   auto portal = RealPortal::start(*desktop, {.dialog_shown = [&] { return !window->focused();
//   }});
//   ... the client asks; the rig's "user" answers the back end's consent dialog ...
//   portal.value()->kill_portal();   // a crash; the next call starts it again (bus activation)
//
// The user answers every consent dialog the back end shows as a person would, with the mouse:
// pointer events through mutter's own org.gnome.Mutter.RemoteDesktop (which asks nobody) on
// the dialog's switch "Allow remote interaction" and its "Share" button, or on "Cancel". It
// learns that a dialog was asked for from the bus (the portal's Start call to the back end),
// and that it is on screen from `dialog_shown` (the focused window lost the focus to it), so
// that no click lands on another window.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestovane_platform/wayland/mutter_test.hpp"

namespace kestovane_platform::portal_stack_test {

class RealPortal {
 public:
  enum class Answer { Allow, Cancel };
  struct Options {
    // false: xdg-desktop-portal runs without a back end for RemoteDesktop (GNOME without
    // xdg-desktop-portal-gnome).
    bool back_end = true;
    Answer answer = Answer::Allow;
    // Whether the dialog is on screen now.
    std::function<bool()> dialog_shown = {};
  };

  // Starts the back end, waits (at most 15 s) until it owns its name, then starts the portal
  // through the bus and waits until it offers RemoteDesktop (or, without a back end, until it
  // owns its name).
  static std::expected<std::unique_ptr<RealPortal>, std::string> start(
      const mutter_test::HeadlessMutter& desktop, Options options);
  ~RealPortal();  // stops the user, the portal, the back end and the system bus
  RealPortal(const RealPortal&) = delete;
  RealPortal& operator=(const RealPortal&) = delete;

  void set_answer(Answer answer);
  // Dialogs asked for (the portal's Start calls to the back end), and dialogs answered (the
  // back end's replies to them).
  std::uint64_t asked() const { return seen_.asked; }
  std::uint64_t answered() const { return seen_.answered; }
  // The portal process ends (SIGKILL, as in a crash). The bus starts it again at the next call
  // to its name, as the user's session bus does; that one knows none of the earlier sessions.
  std::expected<void, std::string> kill_portal();
  // The portal's process id now (-1 while none owns its name).
  pid_t portal_pid() const;
  // The logs of the portal and its back end, for a failure's message.
  std::string logs() const;

  // What the bus showed of the dialogs (filled from the monitor's thread).
  struct Seen {
    std::atomic<std::uint64_t> asked{0};
    std::atomic<std::uint64_t> answered{0};
    std::mutex mutex;
    std::vector<std::pair<std::string, std::uint32_t>> starts;  // unanswered: sender, serial
  };

 private:
  RealPortal() = default;
  void run_user();
  void answer_dialog(std::uint64_t number);
  std::filesystem::path dir_;
  std::string bus_address_;
  std::string system_bus_address_;
  pid_t system_bus_pid_ = -1;
  pid_t back_end_pid_ = -1;
  Options options_;
  std::mutex answer_mutex_;
  Answer answer_ = Answer::Allow;
  void* monitor_ = nullptr;  // GDBusConnection watching for the back end's Start calls
  void* pointer_ = nullptr;  // GDBusConnection holding the user's mutter RemoteDesktop session
  std::string pointer_session_;
  Seen seen_;
  std::atomic<bool> stopping_{false};
  std::thread user_;
};

}  // namespace kestovane_platform::portal_stack_test
