// Text delivery on Wayland compositors: keyboards and a clipboard that reach every window of
// the session, native or XWayland, whichever has the focus.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestovane_platform/clipboard.hpp"
#include "kestovane_platform/keyboard.hpp"

namespace kestovane_platform::wayland {

// A keyboard of the compositor's own seat, fed by this process.
//
// VirtualKeyboard (`zwp_virtual_keyboard_manager_v1`, wlroots): the keymap is the seat's
// layout plus the batch's other characters at key codes the layout leaves free, so any
// character can be typed. One device is kept for the session (a seat that gains a keyboard
// loses the first keys sent to it); a batch that needs other characters gets a new device with
// the new keymap (XWayland follows a keymap change on the same device only after a while).
//
// FakeInput (`org_kde_kwin_fake_input`, KDE): key codes of the compositor's own layout, so only
// the characters it holds; a batch stops (SendReport::Stop::Untypable) before any other one.
//
// Every batch ends with a round trip: the compositor has taken the keys when `send` says so.
// The connection opens when the keyboard is made and again after it was lost.
class WaylandKeyboard final : public keyboard::Keyboard {
 public:
  enum class Protocol { VirtualKeyboard, FakeInput };
  struct Timing {
    // Before the first keys of a device that is new to the seat: clients bind their keyboard
    // once the seat says it has one.
    std::chrono::milliseconds first_device_settle{250};
    // Before the first keys of a device with a new keymap (XWayland reads the keymap late).
    std::chrono::milliseconds new_keymap_settle{60};
  };

  // `display` nullopt: $WAYLAND_DISPLAY. Fails (a text naming the route) when the compositor
  // cannot be reached or does not offer the protocol.
  static std::expected<std::shared_ptr<WaylandKeyboard>, std::string> open(
      Protocol protocol, std::optional<std::string> display, Timing timing);
  static std::expected<std::shared_ptr<WaylandKeyboard>, std::string> open(
      Protocol protocol, std::optional<std::string> display = std::nullopt) {
    return open(protocol, std::move(display), Timing{});
  }
  ~WaylandKeyboard() override;
  WaylandKeyboard(const WaylandKeyboard&) = delete;
  WaylandKeyboard& operator=(const WaylandKeyboard&) = delete;

  std::size_t send_input(std::span<const keyboard::KeyInput> records) override;
  keyboard::SendReport send(std::span<const keyboard::KeyInput> records) override;
  std::string route_name() const override;

  struct State;

 private:
  WaylandKeyboard(Protocol protocol, std::optional<std::string> display, Timing timing);
  std::mutex mutex_;
  Protocol protocol_;
  std::optional<std::string> display_;
  Timing timing_;
  std::unique_ptr<State> state_;
};

// The seat's clipboard through data-control, which works without the keyboard focus: what it
// sets is what every window pastes, native or XWayland. The standard protocol
// (`ext_data_control_manager_v1`) where the compositor offers it, else wlroots' own
// (`zwlr_data_control_manager_v1`). A thread of its own serves the text while the clipboard
// holds it.
class DataControlClipboard final : public clipboard::Clipboard {
 public:
  enum class Protocol { Ext, Wlr };

  static std::expected<std::shared_ptr<DataControlClipboard>, std::string> open(
      std::optional<std::string> display = std::nullopt,
      std::chrono::milliseconds reply_timeout = std::chrono::seconds(2));
  ~DataControlClipboard() override;
  DataControlClipboard(const DataControlClipboard&) = delete;
  DataControlClipboard& operator=(const DataControlClipboard&) = delete;

  std::expected<void, std::string> set_text(std::string_view text) override;
  std::expected<std::optional<std::string>, std::string> get_text() override;
  std::expected<clipboard::Snapshot, std::string> snapshot() override;
  std::expected<void, std::string> restore(const clipboard::Snapshot& snapshot) override;
  void expect_paste() override;
  // True once a program has read the text since `expect_paste`; which program, data-control
  // does not say.
  std::optional<bool> wait_taken(std::chrono::milliseconds timeout) override;
  std::expected<bool, std::string> restore_if_ours(const clipboard::Snapshot& snapshot) override;
  bool holds_ours() override;
  // The protocol the compositor serves this clipboard through.
  Protocol protocol() const;

  struct Server;

 private:
  explicit DataControlClipboard(std::shared_ptr<Server> server);
  std::shared_ptr<Server> server_;
  std::thread thread_;
};

// The data-control protocol among the compositor's globals (`interfaces`): the standard one
// where offered, else wlroots'; nullopt when neither is.
std::optional<DataControlClipboard::Protocol> choose_data_control(
    const std::vector<std::string>& interfaces);

}  // namespace kestovane_platform::wayland
