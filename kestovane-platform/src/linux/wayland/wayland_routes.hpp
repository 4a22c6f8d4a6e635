// The Wayland routes (internal to the platform library).
#pragma once

#include <expected>
#include <string>

#include "kestovane_platform/input_route.hpp"

namespace kestovane_platform::input_route {

// wlroots: zwp_virtual_keyboard_manager_v1 for the keys, data-control for the clipboard.
std::expected<Route, std::string> make_virtual_keyboard_route(const Session& session);
// KDE: org_kde_kwin_fake_input for key codes, data-control for the clipboard.
std::expected<Route, std::string> make_fake_input_route(const Session& session);

}  // namespace kestovane_platform::input_route
