/*
 * Keeps the icons of the main window and the tray in step with the theme mode. sync_app_icon posts
 * a job to the application; there the mode is resolved to one of two embedded PNG files, which is
 * decoded once and set in both places. Failures end as warnings in the log and do not reach the
 * caller.
 */
#include "kestovane_client_lib/appearance.hpp"

#include "kestovane_base/log.hpp"
#include "kestovane_client_lib/app_config.hpp"
#include "kestovane_client_lib/windows.hpp"

namespace kestovane_client_lib::appearance {

namespace klog = kestovane_base::log;
using kestovane_core::config::ThemeMode;
using kestovane_desktop::App;

namespace {

constexpr std::string_view kTarget = "kestovane_client_lib::appearance";

std::span<const std::uint8_t> icon_file(std::string_view path) {
  const auto* asset = embedded_icons().find(path);
  // A path missing from the embedded icons gives an empty span, not an error.
  return asset != nullptr ? asset->data : std::span<const std::uint8_t>{};
}

}  // namespace

std::span<const std::uint8_t> dark_icon_png() {
  return icon_file("icons/theme/dark.png");
}
std::span<const std::uint8_t> light_icon_png() {
  return icon_file("icons/theme/light.png");
}

std::span<const std::uint8_t> icon_for(App& app, ThemeMode mode) {
  switch (mode) {
    case ThemeMode::Dark:
      return dark_icon_png();
    case ThemeMode::Light:
      return light_icon_png();
    case ThemeMode::System:
      break;
  }
  // Only a window that says it is light gets the light icon; no answer counts as dark.
  if (kestovane_desktop::Window* main = app.window(kMainWindow)) {
    auto theme = main->theme();
    if (theme && *theme == kestovane_desktop::Theme::Light) return light_icon_png();
  }
  return dark_icon_png();
}

kestovane_desktop::Result set_native_icon(App& app, std::span<const std::uint8_t> png) {
  // Decoded before anything is touched, so undecodable data leaves both icons as they were. A
  // failure on the window returns before the tray is reached, while a missing window or tray is
  // simply skipped.
  auto image = kestovane_desktop::Image::from_png(png);
  if (!image) return std::unexpected(image.error());
  if (kestovane_desktop::Window* main = app.window(kMainWindow)) {
    if (auto r = main->set_icon(*image); !r) return r;
  }
  kestovane_desktop::Tray* tray = app.tray_by_id(kTrayId);
  if (tray == nullptr) return {};
  return tray->set_icon(*image);
}

void sync_app_icon(const kestovane_desktop::AppHandle& app, ThemeMode mode) {
  // mode is captured by value because the job may run after this function has returned.
  auto posted = app->post([mode](App& a) {
    if (auto r = set_native_icon(a, icon_for(a, mode)); !r)
      klog::warn(kTarget, "更新应用图标失败: {}", r.error());
  });
  if (!posted) klog::warn(kTarget, "无法调度应用图标更新: {}", posted.error());
}

}  // namespace kestovane_client_lib::appearance
