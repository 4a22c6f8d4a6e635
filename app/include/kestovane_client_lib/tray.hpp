// The tray menu: the mouse's state and battery, the dictation route of the SW1 key, the HUD
// switch, reconnect, open and quit. Built once by the set-up step, brought in line with every
// engine snapshot by the event forwarder; its clicks change the settings through the engine.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "kestovane_core/engine.hpp"
#include "kestovane_desktop/app.hpp"

namespace kestovane_client_lib {

inline constexpr std::string_view kTrayTooltip = "Kestovane 智能语音鼠标";
inline constexpr std::string_view kConfigErrorEvent = "kestovane:config-error";

// What a snapshot makes of the menu.
struct TrayView {
  // "local_sense_voice", "open_ai_compatible", "wechat" or "disabled".
  std::string mode;
  std::string status_line;
  bool hud_checked = false;
  bool operator==(const TrayView&) const = default;
};

TrayView tray_view(const kestovane_core::engine::AppSnapshot& snapshot);

// The menu as created, with the view applied.
std::vector<kestovane_desktop::MenuEntry> tray_menu_entries(const TrayView& view);

// Handles of the items that change after creation; every copy reaches the same items.
class TrayMenu {
 public:
  static constexpr std::array<std::string_view, 4> kModeIds = {
      "local_sense_voice", "open_ai_compatible", "wechat", "disabled"};
  static constexpr std::string_view kStatusId = "status";
  static constexpr std::string_view kHudId = "hud";

  // Main thread: creates the menu and the tray icon from the first snapshot. The framework's
  // error when any creation fails.
  static kestovane_desktop::Expected<TrayMenu> install(
      kestovane_desktop::App& app, const kestovane_core::engine::AppSnapshot& snapshot);

  // Any thread: brings the menu in line with the snapshot on the main thread.
  void sync(const kestovane_desktop::AppHandle& app,
            const kestovane_core::engine::AppSnapshot& snapshot) const;
  // Main thread: the same, at once. Failed item updates are skipped.
  void apply(kestovane_desktop::App& app, const TrayView& view) const;

  // Main thread: a click on the item `id` (a check item's mark already toggled).
  void action(kestovane_desktop::App& app, std::string_view id) const;

 private:
  std::string tray_id_;
};

}  // namespace kestovane_client_lib
