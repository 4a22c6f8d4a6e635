// The event forwarder: the one reader that turns engine events into page events, tray
// updates, HUD-window visibility and icon changes, in the order the engine sent them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "kestovane_base/async.hpp"
#include "kestovane_client_lib/tray.hpp"
#include "kestovane_core/config.hpp"
#include "kestovane_core/engine.hpp"
#include "kestovane_desktop/app.hpp"

namespace kestovane_client_lib {

inline constexpr std::string_view kForwarderLogTarget = "kestovane_client_lib::forwarder";

// Reads `events` until the broadcast closes. `last_theme` starts as the theme setting of the
// snapshot that set-up took; a snapshot with another setting changes the icon and tells the
// HUD page. A HUD state equal to the one the pages were last sent goes no further than the HUD
// window's visibility check; after a loss or a failed send the next one is sent. A reader
// that fell behind logs "event forwarder lagged by {} events; continuing"
// and goes on with what is still held. It holds the application only while it handles one
// event, and ends once the application is gone or its event loop has ended.
boost::asio::awaitable<void> run_event_forwarder(
    kestovane_desktop::AppHandle app,
    kestovane_base::async::BroadcastReceiver<kestovane_core::engine::CoreEvent> events,
    TrayMenu tray, kestovane_core::config::ThemeMode last_theme);

}  // namespace kestovane_client_lib
