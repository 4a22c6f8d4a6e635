// The tray menu: created once from the first snapshot, kept in line with the engine's
// snapshots, and its clicks turned into settings patches and connection commands.
#include "kestovane_client_lib/tray.hpp"

#include <fmt/format.h>

#include <utility>

#include "kestovane_base/async.hpp"
#include "kestovane_client_lib/app_state.hpp"
#include "kestovane_client_lib/appearance.hpp"
#include "kestovane_client_lib/windows.hpp"

namespace kestovane_client_lib {

namespace async = kestovane_base::async;
namespace ke = kestovane_core::engine;
using kestovane_desktop::App;
using kestovane_desktop::Json;
using kestovane_desktop::MenuEntry;

namespace {

// Any status without a case of its own reads as not connected, so the tray line has a word for
// each value.
std::string_view status_word(ke::ConnectionStatus status) {
  switch (status) {
    case ke::ConnectionStatus::Ota:
      return "固件更新中";
    case ke::ConnectionStatus::Connecting:
      return "连接中";
    case ke::ConnectionStatus::Recording:
      return "录音中";
    case ke::ConnectionStatus::Connected:
      return "已连接";
    default:
      return "未连接";
  }
}

}  // namespace

// Works from the snapshot alone. install() and sync() both go through it, so the menu's first
// state and its later updates follow the same rules.
TrayView tray_view(const ke::AppSnapshot& snapshot) {
  TrayView view;
  const auto& cfg = snapshot.config;
  // The WeChat flag wins over the stored provider: with the flag set and provider "disabled", the
  // mode is "wechat". The string must equal one of the menu's mode ids, or no mode gets a mark.
  view.mode = cfg.wechat_dictation
                  ? std::string("wechat")
                  : std::string(kestovane_asr::provider_json_name(cfg.asr.provider));
  const std::string_view word = status_word(snapshot.connection_status);
  // The battery is shown only while connected or recording, even if the snapshot carries a reading
  // in another state. Connected at 80 gives "鼠标 · 已连接 · 80%"; connecting with the same reading
  // gives "鼠标 · 连接中".
  const bool linked = snapshot.connection_status == ke::ConnectionStatus::Connected ||
                      snapshot.connection_status == ke::ConnectionStatus::Recording;
  if (linked && snapshot.mouse_status && snapshot.mouse_status->battery_percent) {
    view.status_line = fmt::format("鼠标 · {} · {}%", word,
                                   static_cast<unsigned>(*snapshot.mouse_status->battery_percent));
  } else {
    view.status_line = fmt::format("鼠标 · {}", word);
  }
  view.hud_checked = cfg.show_hud_on_record;
  return view;
}

// The ids given here are the ones action() compares and apply() addresses, so an id has to change
// in all of these places together.
std::vector<MenuEntry> tray_menu_entries(const TrayView& view) {
  // The ids differ, so at most one mode is marked; a mode that matches none leaves them all
  // unmarked.
  auto mode = [&view](std::string_view id, std::string text) {
    return MenuEntry::check(std::string(id), std::move(text), view.mode == id);
  };
  return {
      MenuEntry::item(std::string(TrayMenu::kStatusId), view.status_line, /*enabled=*/false),
      MenuEntry::submenu(
          "", "SW1 听写方式",
          {mode("local_sense_voice", "本地离线识别"), mode("open_ai_compatible", "云端识别"),
           mode("wechat", "微信输入法"), mode("disabled", "仅保存录音")}),
      MenuEntry::check(std::string(TrayMenu::kHudId), "录音时显示悬浮条", view.hud_checked),
      MenuEntry::separator(),
      MenuEntry::item("open", "打开 Kestovane 控制面板"),
      MenuEntry::item("reconnect", "重新连接鼠标"),
      MenuEntry::item("quit", "退出 Kestovane"),
  };
}

kestovane_desktop::Expected<TrayMenu> TrayMenu::install(App& app, const ke::AppSnapshot& snapshot) {
  TrayMenu menu;
  menu.tray_id_ = appearance::kTrayId;
  kestovane_desktop::TraySpec spec;
  spec.id = menu.tray_id_;
  spec.tooltip = std::string(kTrayTooltip);
  spec.icon = app.default_window_icon();
  // The menu is built with the first snapshot's state already applied.
  spec.menu = tray_menu_entries(tray_view(snapshot));
  // The left button is kept free for on_click, which opens the main window.
  spec.menu_on_left_click = false;
  // The callback keeps its own copy of menu, so tray_id_ has to be set before this line; a copy
  // taken earlier would look up an unset id.
  spec.on_menu = [menu](App& a, const std::string& id) { menu.action(a, id); };
  // Acts on the release alone, so one press and release asks for the window once.
  spec.on_click = [](App& a, kestovane_desktop::TrayClick click) {
    if (click.button == kestovane_desktop::TrayClick::Button::Left &&
        click.state == kestovane_desktop::TrayClick::State::Up)
      show_main_window(a.handle());
  };
  auto made = app.create_tray(std::move(spec));
  if (!made) return std::unexpected(std::move(made).error());
  return menu;
}

// Looks the tray up by id at each call instead of keeping a pointer; without a tray it does
// nothing.
void TrayMenu::apply(App& app, const TrayView& view) const {
  kestovane_desktop::Tray* tray = app.tray_by_id(tray_id_);
  if (!tray) return;
  (void)tray->set_item_text(kStatusId, view.status_line);
  // Each mode item is written, not just the chosen one: that clears the old mark and also undoes a
  // toggle made by a click.
  for (std::string_view id : kModeIds) (void)tray->set_item_checked(id, view.mode == id);
  (void)tray->set_item_checked(kHudId, view.hud_checked);
}

// The view is worked out on the calling thread and travels by value with a copy of this object, so
// neither the snapshot nor the TrayMenu has to outlive the call.
void TrayMenu::sync(const kestovane_desktop::AppHandle& app,
                    const ke::AppSnapshot& snapshot) const {
  (void)app->post([self = *this, view = tray_view(snapshot)](App& a) { self.apply(a, view); });
}

namespace {

// The task of one settings change from the menu. A refusal puts the marks back to the stored
// settings (undoing the click's toggle), brings the main window forward and tells its page.
// The application is held weakly across the waits: a task must not own it (its windows may only
// be destroyed on the main thread).
boost::asio::awaitable<void> apply_patch(ke::KestovaneEngine engine, Json patch, TrayMenu menu,
                                         std::weak_ptr<App> weak) {
  auto patched = co_await engine.patch_config(std::move(patch));
  // Success: the engine's own snapshot event brings the menu and the pages along.
  if (patched) co_return;
  // Read after the refusal, so the marks go back to what is stored now, including changes that
  // arrived while the patch was waiting.
  const ke::AppSnapshot stored = co_await engine.snapshot();
  // Locked after the last co_await, so no strong reference is held across a suspension.
  auto app = weak.lock();
  if (!app) co_return;
  menu.sync(app, stored);
  show_main_window(app);
  (void)app->emit_to(kMainWindow, std::string(kConfigErrorEvent), Json(patched.error()));
}

}  // namespace

// Returns without waiting for the engine: settings changes and reconnects run as tasks on its
// executor. An id that matches no branch is ignored.
void TrayMenu::action(App& app, std::string_view id) const {
  // Without the state, settings changes and reconnecting do nothing, while opening the window and
  // quitting still work.
  auto state = app.state<AppState>();
  auto patch = [&](Json body) {
    if (!state) return;
    (void)async::spawn(state->engine.executor(),
                       apply_patch(state->engine, std::move(body), *this, app.weak_from_this()));
  };
  if (id == kHudId) {
    kestovane_desktop::Tray* tray = app.tray_by_id(tray_id_);
    if (!tray) return;
    // The click has already toggled the mark, so its present value is the wanted setting and is
    // sent as it is, not negated. If it cannot be read, no patch is sent.
    auto checked = tray->is_item_checked(kHudId);
    if (!checked) return;
    patch(Json{{"show_hud_on_record", *checked}});
  } else if (id == "wechat") {
    // The patch does not name the provider; the flag alone makes tray_view() report "wechat".
    patch(Json{{"wechat_dictation", true}});
  } else if (id == "local_sense_voice" || id == "open_ai_compatible" || id == "disabled") {
    // The flag has to be cleared along with the provider, or tray_view() would go on marking
    // WeChat. Choosing "disabled" sends wechat_dictation false and asr.provider "disabled".
    patch(Json{{"wechat_dictation", false}, {"asr", Json{{"provider", std::string(id)}}}});
  } else if (id == "reconnect") {
    if (!state) return;
    (void)async::spawn(state->engine.executor(),
                       [engine = state->engine]() -> boost::asio::awaitable<void> {
                         // The disconnect is awaited to its end before the new connection is asked
                         // for.
                         co_await engine.disconnect();
                         co_await engine.connect();
                       });
  } else if (id == "open") {
    show_main_window(app.handle());
  } else if (id == "quit") {
    app.exit(0);
  }
}

}  // namespace kestovane_client_lib
