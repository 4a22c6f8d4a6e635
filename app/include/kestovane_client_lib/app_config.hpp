// The application configuration compiled into the client: identity, the two windows, the
// icons, the self-updater's settings, the content security policy and the embedded pages.
#pragma once

#include <string_view>
#include <vector>

#include "kestovane_desktop/context.hpp"

namespace kestovane_client_lib {

inline constexpr std::string_view kProductName = "Kestovane";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "com.kestovane.client";

// Every page is served with this policy: only the app's own scheme, plus inline styles
// (React style props) and data: images.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self' data:; connect-src 'self'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

kestovane_desktop::Identity identity();
// `main` then `hud`.
std::vector<kestovane_desktop::WindowConfig> window_table();
kestovane_desktop::Context make_context();

// The embedded front end (generated at build time from ui/dist, or the placeholder page).
kestovane_desktop::AssetTable embedded_assets();
// The icons, by their paths under app/: the bundle icons "icons/32x32.png",
// "icons/128x128.png", "icons/128x128@2x.png", and the theme icons "icons/theme/dark.png" and
// "icons/theme/light.png".
kestovane_desktop::AssetTable embedded_icons();

}  // namespace kestovane_client_lib
