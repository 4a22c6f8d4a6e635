// A first set-up step: starts the engine, stores AppState, builds a small tray, gives the app
// icon its theme, dresses the HUD window and makes closing the main window hide it. The
// command table is empty so far: every page command is answered as unknown.
#include "kestovane_client_lib/setup.hpp"

#include "kestovane_base/async_test.hpp"
#include "kestovane_client_lib/app_state.hpp"
#include "kestovane_client_lib/appearance.hpp"
#include "kestovane_client_lib/windows.hpp"

namespace kestovane_client_lib {

namespace async = kestovane_base::async;
using kestovane_core::engine::KestovaneEngine;
using kestovane_desktop::App;
using kestovane_desktop::MenuEntry;

kestovane_desktop::CommandTable make_command_table(async::Runtime&) {
  return {};
}

kestovane_desktop::Result setup(App& app, async::Runtime& runtime) {
  auto executor = runtime.executor();
  KestovaneEngine engine =
      async::block_on(runtime, [executor]() -> boost::asio::awaitable<KestovaneEngine> {
        co_return KestovaneEngine::start(executor);
      });
  app.manage(std::make_shared<AppState>(AppState{engine}));
  auto snapshot = async::block_on(runtime, engine.snapshot());

  kestovane_desktop::TraySpec tray;
  tray.id = appearance::kTrayId;
  tray.tooltip = "Kestovane 智能语音鼠标";
  tray.icon = app.default_window_icon();
  tray.menu_on_left_click = false;
  tray.menu = {MenuEntry::item("open", "打开 Kestovane 控制面板"),
               MenuEntry::item("quit", "退出 Kestovane")};
  tray.on_menu = [](App& a, const std::string& id) {
    if (id == "open") show_main_window(a.handle());
    if (id == "quit") a.exit(0);
  };
  tray.on_click = [](App& a, kestovane_desktop::TrayClick click) {
    if (click.button == kestovane_desktop::TrayClick::Button::Left &&
        click.state == kestovane_desktop::TrayClick::State::Up)
      show_main_window(a.handle());
  };
  if (auto made = app.create_tray(std::move(tray)); !made) return std::unexpected(made.error());

  appearance::sync_app_icon(app.handle(), snapshot.config.theme_mode);

  if (kestovane_desktop::Window* hud = app.window(kHudWindow)) {
    const kestovane_desktop::Rgba clear{0, 0, 0, 0};
    (void)hud->set_shadow(false);
    (void)hud->set_background_color(clear);
    (void)hud->set_webview_background_color(clear);
    (void)hud->set_always_on_top(true);
    (void)hud->set_visible_on_all_workspaces(true);
    position_hud_window(app, *hud);
  }
  if (kestovane_desktop::Window* main = app.window(kMainWindow)) {
    // Closing only hides: the client lives on in the tray.
    main->on_event([main](kestovane_desktop::WindowEvent& event) {
      if (auto* close = std::get_if<kestovane_desktop::WindowEvent::CloseRequested>(&event.kind)) {
        close->prevent = true;
        (void)main->hide();
      }
    });
  }
  return {};
}

}  // namespace kestovane_client_lib
