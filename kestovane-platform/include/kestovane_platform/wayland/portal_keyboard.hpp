// Keys through the desktop's RemoteDesktop portal (org.freedesktop.portal.RemoteDesktop):
// GNOME on Wayland, which offers no virtual keyboard, and Plasma 6.
//
// The portal asks the user once ("Allow remote interaction"): at the first batch that needs
// keys, or earlier when the pages call `request_access`. The session is then held for the
// keyboard's life; one that ends (the portal restarted and forgot it) is opened again at the
// next batch, or when a key is refused, once, for the rest of that batch. Where the portal has
// persistence (version 2), the single-use restore token each start hands out is kept in a file only
// the user can read, so the next start of the client is let through without asking; the token is
// never logged.
//
// Characters are sent as key syms; the compositor drops a key sym its current layout lacks,
// so a character that is not on the layout (Chinese, say) is never sent: the batch stops
// before it as `Untypable` and the caller pastes the rest. Virtual keys (key combinations, the
// paste chord) are sent as the key codes the layout puts them on. The layout is read from the
// compositor (the Wayland seat's key map) for every batch. Each key call goes once the portal
// has answered the one before: the portal runs every call on a thread of its own and passes
// them on in whatever order those run, so keys sent ahead of their answers arrive reordered.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "kestovane_platform/keyboard.hpp"

namespace kestovane_platform::keyboard {

inline constexpr std::string_view kPortalRouteName = "RemoteDesktop portal";

class PortalKeyboard final : public Keyboard {
 public:
  struct Options {
    std::optional<std::string> bus_address;      // nullopt: the session bus
    std::optional<std::string> wayland_display;  // nullopt: $WAYLAND_DISPLAY
    // Where the restore token is kept; nullopt: "remote-desktop-token" in the client's data
    // folder. Created 0600.
    std::optional<std::filesystem::path> token_file;
    // How long the user is given to answer the consent dialog.
    std::chrono::milliseconds answer_limit = std::chrono::minutes(2);
    // After the user answered the dialog, how long its window is given to close and hand the
    // focus back before the first key: keys sent at once went to the closing dialog.
    std::chrono::milliseconds dialog_settle = std::chrono::milliseconds(300);
  };

  // What the probes show.
  enum class Consent {
    NotAsked,    // no session yet
    Granted,     // a session is held
    Refused,     // the user said no; asked again only through `request_access`
    Unanswered,  // the dialog was closed, or not answered in time; asked again at the next batch
    Lost,        // the session ended (closed by the desktop, the portal or the compositor gone)
  };

  PortalKeyboard();
  explicit PortalKeyboard(Options options);
  ~PortalKeyboard() override;  // closes the session
  PortalKeyboard(const PortalKeyboard&) = delete;
  PortalKeyboard& operator=(const PortalKeyboard&) = delete;

  std::size_t send_input(std::span<const KeyInput> records) override;
  SendReport send(std::span<const KeyInput> records) override;
  std::string route_name() const override { return std::string(kPortalRouteName); }

  // Asks the user now (also after a refusal) unless a session is held. The error names the
  // route.
  std::expected<void, std::string> request_access();
  Consent consent() const;
  // The user's task for the probes: empty while a session is held.
  std::string action() const;

  // The portal's interface version when the bus offers the RemoteDesktop portal with a
  // keyboard; otherwise a text naming the route. Asks the user nothing.
  static std::expected<std::uint32_t, std::string> probe(
      const std::optional<std::string>& bus_address);

  struct Impl;

 private:
  std::mutex mutex_;  // one batch or one request at a time
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestovane_platform::keyboard
