// The event forwarder: the one reader that turns engine events into page events, tray
// updates, HUD-window visibility and icon changes, in the order the engine sent them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "kestovane_base/async.hpp"
#include "kestovane_client_lib/tray.hpp"
#include "kestovane_core/config.hpp"
#include "kestovane_core/engine.hpp"
#include "kestovane_desktop/app.hpp"

namespace kestovane_client_lib {

inline constexpr std::string_view kForwarderLogTarget = "kestovane_client_lib::forwarder";

// The HUD state each page was last sent, and whether the main window is shown. HUD states
// reach the HUD page always and the main page only while its window is shown: a hidden page
// would spend a script run and a render on every level update for nothing. When the main
// window is shown again, the state it missed follows at once.
//
// Shared by the forwarder (on the runtime) and the main window's events (on the main thread).
// Every send that changes what the main page holds is made under one lock, so a state sent
// on a show can never overtake, or be overtaken by, the forwarder's.
class HudPages {
 public:
  // `main_shown`: whether the main window is shown now (read on the main thread).
  explicit HudPages(bool main_shown) : main_shown_(main_shown) {}
  HudPages(const HudPages&) = delete;
  HudPages& operator=(const HudPages&) = delete;

  // Main thread, from the main window's Shown and Hidden events.
  void main_window_shown(kestovane_desktop::App& app);
  void main_window_hidden();

  // -- the forwarder's side
  // A new HUD state: sent to the main page when its window is shown and the page holds
  // another.
  void hud(kestovane_desktop::App& app, const kestovane_desktop::Json& state);
  // A snapshot for the main page, which takes the HUD state it carries.
  void snapshot(kestovane_desktop::App& app, kestovane_desktop::Json snapshot,
                kestovane_desktop::Json hud);
  // Events were lost: neither the current state nor what the page holds is known.
  void forget();

 private:
  // Under `m_`: sends `state` to the main page unless it holds it already.
  void send_locked(kestovane_desktop::App& app, const kestovane_desktop::Json& state);

  std::mutex m_;
  bool main_shown_;
  // The newest HUD state the forwarder handled.
  std::optional<kestovane_desktop::Json> current_;
  // What the main page holds, as sent; unknown after a failed send or a loss.
  std::optional<kestovane_desktop::Json> main_holds_;
};

// Reads `events` until the broadcast closes. `last_theme` starts as the theme setting of the
// snapshot that set-up took; a snapshot with another setting changes the icon and tells the
// HUD page. HUD states go to the HUD page, and through `pages` to the main page; a state
// equal to the one a page was last sent does not go to that page (for the HUD window it goes
// no further than the visibility check), nor does a recording's state that changes only the
// live readings (level, bars) while the timer stays on the tenth of a second last sent; after
// a loss or a failed send the next one is sent.
// A reader that fell behind logs "event forwarder lagged by {} events; continuing"
// and goes on with what is still held. It holds the application only while it handles one
// event, and ends once the application is gone or its event loop has ended.
boost::asio::awaitable<void> run_event_forwarder(
    kestovane_desktop::AppHandle app,
    kestovane_base::async::BroadcastReceiver<kestovane_core::engine::CoreEvent> events,
    TrayMenu tray, kestovane_core::config::ThemeMode last_theme, std::shared_ptr<HudPages> pages);

}  // namespace kestovane_client_lib
