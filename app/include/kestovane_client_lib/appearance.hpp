// The app icon follows the theme setting: the main window's icon and the tray icon.
#pragma once

#include <cstdint>
#include <span>

#include "kestovane_core/config.hpp"
#include "kestovane_desktop/app.hpp"

namespace kestovane_client_lib::appearance {

inline constexpr const char* kTrayId = "kestovane-tray";

// The two embedded 256 x 256 RGBA icons.
std::span<const std::uint8_t> dark_icon_png();
std::span<const std::uint8_t> light_icon_png();

// Any thread: schedules the icon update on the main thread and returns. A failed scheduling
// logs "无法调度应用图标更新: {}"; a failed update logs "更新应用图标失败: {}".
void sync_app_icon(const kestovane_desktop::AppHandle& app, kestovane_core::config::ThemeMode mode);

// Main thread: "dark" and "light" pick their icon; "system" asks window `main` for its theme,
// and only a light answer gives the light icon.
std::span<const std::uint8_t> icon_for(kestovane_desktop::App& app,
                                       kestovane_core::config::ThemeMode mode);

// Main thread: decodes the PNG, sets it on window `main` (when it exists), then on the tray
// icon `kestovane-tray` (when it exists). The first failure is returned.
kestovane_desktop::Result set_native_icon(kestovane_desktop::App& app,
                                          std::span<const std::uint8_t> png);

}  // namespace kestovane_client_lib::appearance
