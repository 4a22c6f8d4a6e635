// The application's build-time configuration: identity, the windows created before set-up,
// the icons, the updater's settings, the content security policy and the embedded pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestovane_desktop {

struct Identity {
  std::string product_name;
  std::string version;
  // Reverse-DNS name; also the single-instance name on the session bus.
  std::string identifier;
};

// Sizes in logical pixels.
struct WindowConfig {
  std::string label;
  // Page under the app's own scheme, e.g. "index.html" or "index.html#/hud".
  std::string page;
  std::string title;
  std::uint32_t width = 800;
  std::uint32_t height = 600;
  std::optional<std::uint32_t> min_width;
  std::optional<std::uint32_t> min_height;
  bool centered = false;
  bool resizable = true;
  bool decorations = true;
  bool shadow = true;
  // An RGBA visual and a transparent web-view background. On an X screen without a
  // compositor, where the transparent pixels would show black, the window is shaped to the
  // pixels it draws.
  bool transparent = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  // Takes the keyboard focus when shown, and can be focused at all.
  bool focusable = true;
  bool visible = true;
  // A small panel above every window that the application places itself and that never takes
  // the keyboard focus (the HUD); on Wayland it needs the compositor's layer shell (gtk.hpp).
  bool overlay_panel = false;
};

// One file of the embedded front end, addressed by its path below the scheme's root
// ("index.html", "assets/index-abc.js").
struct Asset {
  std::string_view path;
  std::span<const std::uint8_t> data;
};

struct AssetTable {
  std::span<const Asset> assets;
  const Asset* find(std::string_view path) const {
    for (const Asset& a : assets)
      if (a.path == path) return &a;
    return nullptr;
  }
};

// The self-updater's section of the configuration.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  // Minisign public key (base64 line or whole key file); empty: updates are refused.
  std::string pubkey;
  bool require_signed_version = true;
};

struct Context {
  Identity identity;
  // Created in this order when the application is built, before the set-up hook runs.
  std::vector<WindowConfig> windows;
  // PNG of the default window icon; also the tray's first image.
  std::span<const std::uint8_t> default_icon_png;
  UpdaterSettings updater;
  // Sent with every page of the app's scheme.
  std::string content_security_policy;
  AssetTable assets;
};

}  // namespace kestovane_desktop
