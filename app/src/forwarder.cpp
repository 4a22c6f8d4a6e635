// The event forwarder: engine events become page events, tray updates, HUD-window
// visibility and icon changes, in the order the engine sent them.
#include "kestovane_client_lib/forwarder.hpp"

#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

#include "kestovane_base/log.hpp"
#include "kestovane_client_lib/appearance.hpp"
#include "kestovane_client_lib/windows.hpp"

namespace kestovane_client_lib {

namespace engine = kestovane_core::engine;
namespace klog = kestovane_base::log;
using engine::CoreEvent;
using kestovane_desktop::Json;

namespace {

// Whether `next` would change nothing of `held`, a recording's state, but its live readings
// (level, bars) while the timer, which the pages show in tenths of a second, stays on the
// same tenth. The engine sends a state every 40 ms of audio; each one a page is sent costs
// its web process a script run and a repaint (about 4 ms of CPU each without a GPU). Paced
// by the timer, the capsule and the overview's meter change ten times a second, the readings
// drawn at each change are the newest, and a state that changes anything else goes at once.
bool same_shown_tenth(const engine::HudState& held, const engine::HudState& next) {
  const auto tenth = [](double seconds) { return std::lround(seconds * 10.0); };
  return held.phase == engine::HudPhase::Recording && next.phase == held.phase &&
         next.visible == held.visible && next.mode == held.mode && next.text == held.text &&
         next.note == held.note && tenth(next.seconds) == tenth(held.seconds);
}

struct Forwarder {
  // Set for the handling of one event only (see run_event_forwarder).
  kestovane_desktop::AppHandle app;
  TrayMenu tray;
  kestovane_core::config::ThemeMode last_theme;
  std::shared_ptr<HudPages> pages;
  // Set when events were lost: the HUD events among them (a hide, most likely) never reached
  // the HUD window or its page, so the next snapshot's HUD state is forwarded as well.
  bool hud_stale = false;
  // The HUD state the HUD page holds, as sent; a state equal to it would change nothing
  // there. Forgotten when events were lost or a send failed, so that the next state is sent
  // whatever it is.
  std::optional<Json> hud_holds = std::nullopt;
  // The state `hud_holds` was made from.
  std::optional<engine::HudState> hud_sent = std::nullopt;

  // Window events that cannot be delivered are dropped: the page catches up with the next
  // snapshot.
  void to_main(std::string event, Json payload) const {
    (void)app->emit_to(kMainWindow, std::move(event), std::move(payload));
  }

  void operator()(const CoreEvent::Snapshot& e) {
    const engine::AppSnapshot& snap = *e.snapshot;
    tray.sync(app, snap);
    if (snap.config.theme_mode != last_theme) {
      last_theme = snap.config.theme_mode;
      appearance::sync_app_icon(app, last_theme);
      (void)app->emit_to(kHudWindow, "kestovane:theme",
                         kestovane_core::config::to_json(last_theme));
    }
    if (auto json = snap.to_json()) pages->snapshot(*app, std::move(*json), snap.hud.to_json());
    if (hud_stale) {
      hud_stale = false;
      sync_hud_window(app, snap.hud.visible);
      send_hud(snap.hud, snap.hud.to_json());
    }
  }
  // Returns whether the HUD page was sent `state`, written as `payload` (it held another).
  bool send_hud(const engine::HudState& state, const Json& payload) {
    bool sent = false;
    if (!hud_holds || *hud_holds != payload) {
      sent = true;
      if (app->emit_to(kHudWindow, "kestovane:hud", payload)) {
        hud_holds = payload;
        hud_sent = state;
      } else {
        hud_holds.reset();
      }
    }
    pages->hud(*app, payload);
    return sent;
  }
  void operator()(const CoreEvent::Hud& e) {
    // A whole HUD state: after it the window and the pages are in line again by themselves,
    // and a snapshot read before it was sent would carry an older one.
    hud_stale = false;
    // The window is brought in line even for a repeated state: it may have been hidden or
    // shown meanwhile by other means, and the check costs only a look on the main thread.
    sync_hud_window(app, e.hud.visible);
    // The wall-clock time the event leaves, read before and written after, so that the record
    // costs the pages nothing; the client benchmark pairs it with the HUD page's DOM updates.
    // A repeat (the same state announced again, a level update with the same reading) goes
    // to no page: it would cost each a script run and a render for nothing. Nor does a new
    // reading within the tenth of a second the pages show already.
    using std::chrono::microseconds;
    const auto sent = std::chrono::system_clock::now().time_since_epoch();
    const Json payload = e.hud.to_json();
    if (hud_holds && hud_sent && *hud_holds != payload && same_shown_tenth(*hud_sent, e.hud))
      return;
    if (send_hud(e.hud, payload))
      klog::debug(kForwarderLogTarget, "hud event sent at {} us (seconds {})",
                  std::chrono::duration_cast<microseconds>(sent).count(), e.hud.seconds);
  }
  void operator()(const CoreEvent::MouseInput& e) const {
    to_main("kestovane:mouse-input", e.event.to_json());
  }
  void operator()(const CoreEvent::RecordingsChanged&) const {
    to_main("kestovane:recordings-changed", Json());
  }
  void operator()(const CoreEvent::OtaProgress& e) const {
    to_main("kestovane:ota-progress", Json(e.progress));
  }
  void operator()(const CoreEvent::ModelProgress& e) const {
    Json payload = Json::object();
    payload["percent"] = static_cast<unsigned>(e.percent);
    payload["detail"] = e.detail;
    to_main("kestovane:model-progress", std::move(payload));
  }
  void operator()(const CoreEvent::FirmwareUpdate& e) const {
    to_main("kestovane:firmware-update", e.status.to_json());
  }
};

}  // namespace

void HudPages::send_locked(kestovane_desktop::App& app, const Json& state) {
  if (main_holds_ && *main_holds_ == state) return;
  if (app.emit_to(kMainWindow, "kestovane:hud", state))
    main_holds_ = state;
  else
    main_holds_.reset();
}

void HudPages::main_window_shown(kestovane_desktop::App& app) {
  std::lock_guard lk(m_);
  main_shown_ = true;
  if (current_) send_locked(app, *current_);
}

void HudPages::main_window_hidden() {
  std::lock_guard lk(m_);
  main_shown_ = false;
}

void HudPages::hud(kestovane_desktop::App& app, const Json& state) {
  std::lock_guard lk(m_);
  current_ = state;
  if (main_shown_) send_locked(app, state);
}

void HudPages::snapshot(kestovane_desktop::App& app, Json snapshot, Json hud) {
  std::lock_guard lk(m_);
  // The page takes the snapshot's HUD state, whatever it held.
  if (app.emit_to(kMainWindow, "kestovane:snapshot", std::move(snapshot)))
    main_holds_ = std::move(hud);
  else
    main_holds_.reset();
}

void HudPages::forget() {
  std::lock_guard lk(m_);
  current_.reset();
  main_holds_.reset();
}

boost::asio::awaitable<void> run_event_forwarder(
    kestovane_desktop::AppHandle app, kestovane_base::async::BroadcastReceiver<CoreEvent> events,
    TrayMenu tray, kestovane_core::config::ThemeMode last_theme, std::shared_ptr<HudPages> pages) {
  // The task lives as long as the engine, which outlives the windows: it must never hold the
  // last handle of the application, whose windows may only be destroyed on the main thread.
  std::weak_ptr<kestovane_desktop::App> weak = app;
  app.reset();
  Forwarder forward{nullptr, std::move(tray), last_theme, std::move(pages)};
  while (true) {
    auto event = co_await events.recv();
    if (event) {
      forward.app = weak.lock();
      if (!forward.app) co_return;
      // Once the loop has ended the application is about to be destroyed on the main thread:
      // stop here, so that the handle released last cannot be this task's.
      if (!forward.app->post([](kestovane_desktop::App&) {})) co_return;
      std::visit(forward, event->kind);
      forward.app.reset();
    } else if (event.error().is_lagged()) {
      // What was lost is not replayed; the next snapshot brings the pages up to date, the HUD
      // window and the HUD page (which sees no snapshots) included.
      klog::warn(kForwarderLogTarget, "event forwarder lagged by {} events; continuing",
                 event.error().count);
      forward.hud_stale = true;
      forward.hud_holds.reset();
      forward.hud_sent.reset();
      forward.pages->forget();
    } else {
      co_return;
    }
  }
}

}  // namespace kestovane_client_lib
