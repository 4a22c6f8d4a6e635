// The set-up step: engine, managed state, the forwarder's reader, the first snapshot, the
// tray, the two long-lived shell tasks, the icon and the two windows' dressing.
#include "kestovane_client_lib/setup.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include "kestovane_base/async_test.hpp"
#include "kestovane_base/log.hpp"
#include "kestovane_client_lib/app_state.hpp"
#include "kestovane_client_lib/appearance.hpp"
#include "kestovane_client_lib/forwarder.hpp"
#include "kestovane_client_lib/tray.hpp"
#include "kestovane_client_lib/windows.hpp"
#include "kestovane_core/engine_firmware.hpp"

namespace kestovane_client_lib {

namespace async = kestovane_base::async;
namespace klog = kestovane_base::log;
using kestovane_core::config::ThemeMode;
using kestovane_core::engine::KestovaneEngine;
using kestovane_desktop::App;

namespace {

// The start's stages, as debug records: the client benchmark shows where the start goes by them.
constexpr std::string_view kSetupTarget = "kestovane_client_lib::setup";

void dress_hud(App& app, kestovane_desktop::Window& hud) {
  const kestovane_desktop::Rgba clear{0, 0, 0, 0};
  (void)hud.set_shadow(false);
  (void)hud.set_background_color(clear);
  (void)hud.set_webview_background_color(clear);
  (void)hud.set_always_on_top(true);
  (void)hud.set_visible_on_all_workspaces(true);
  position_hud_window(app, hud);
}

// The start's model check waits for the main window's page: on two cores the recognizer's
// start would take the CPU the page's boot needs. A page that has not loaded by then does not
// hold it back any longer.
constexpr std::chrono::seconds kModelCheckWait{10};

// The start's model check, run once: at the main page's first load or at the wait's end,
// whichever comes first.
class ModelCheckOnce {
 public:
  explicit ModelCheckOnce(KestovaneEngine engine) : engine_(std::move(engine)) {}
  void run() {
    if (done_.exchange(true)) return;
    klog::debug(kSetupTarget, "model check started");
    engine_.check_local_model();
  }

 private:
  KestovaneEngine engine_;
  std::atomic<bool> done_{false};
};

void handle_main_events(kestovane_desktop::Window& main, kestovane_desktop::AppHandle app,
                        KestovaneEngine engine, std::shared_ptr<HudPages> pages,
                        std::shared_ptr<ModelCheckOnce> model_check) {
  kestovane_desktop::Window* window = &main;
  // The window belongs to the application: a weak handle keeps it from owning its owner.
  std::weak_ptr<App> weak = app;
  main.on_event([window, weak, engine, pages, model_check](kestovane_desktop::WindowEvent& event) {
    using kestovane_desktop::WindowEvent;
    if (std::holds_alternative<WindowEvent::PageLoaded>(event.kind)) {
      model_check->run();
    } else if (std::holds_alternative<WindowEvent::Shown>(event.kind)) {
      if (auto app = weak.lock()) pages->main_window_shown(*app);
    } else if (std::holds_alternative<WindowEvent::Hidden>(event.kind)) {
      pages->main_window_hidden();
    } else if (auto* close = std::get_if<WindowEvent::CloseRequested>(&event.kind)) {
      // Closing only hides: the client lives on in the tray.
      close->prevent = true;
      (void)window->hide();
    } else if (std::holds_alternative<WindowEvent::ThemeChanged>(event.kind)) {
      // Only a "system" setting follows the desktop's theme.
      (void)async::spawn(engine.executor(), [engine, weak]() -> boost::asio::awaitable<void> {
        const auto snapshot = co_await engine.snapshot();
        if (snapshot.config.theme_mode != ThemeMode::System) co_return;
        if (auto app = weak.lock()) appearance::sync_app_icon(app, ThemeMode::System);
      });
    }
  });
}

}  // namespace

kestovane_desktop::Result setup_with(App& app, async::Runtime& runtime, EngineStarter start) {
  // 1, 2: the engine, reachable for the page commands. Its start reads the settings, and with
  // them the keyring, which may prompt: on the blocking pool, never on an io thread.
  KestovaneEngine engine =
      async::block_on(runtime, [start]() -> boost::asio::awaitable<KestovaneEngine> {
        co_return co_await async::spawn_blocking(start);
      });
  klog::debug(kSetupTarget, "engine started");
  app.manage(std::make_shared<AppState>(AppState{engine}));
  // 3, 4: subscribed first, so no event after the snapshot escapes the forwarder.
  auto events = engine.subscribe();
  const auto snapshot = async::block_on(runtime, engine.snapshot());
  // 5
  auto tray = TrayMenu::install(app, snapshot);
  if (!tray) return std::unexpected(std::move(tray).error());
  klog::debug(kSetupTarget, "first snapshot taken, tray installed");
  // 6, 7: the main window's visibility is read here, on the main thread, and followed from
  // its events from step 10 on; nothing can show or hide it in between.
  kestovane_desktop::Window* main = app.window(kMainWindow);
  auto main_shown = main != nullptr ? main->is_visible() : kestovane_desktop::Expected<bool>(false);
  // A window that cannot say counts as shown: its page then gets every state rather than none.
  auto pages = std::make_shared<HudPages>(!main_shown || *main_shown);
  (void)async::spawn(engine.executor(), kestovane_core::engine::send_install_heartbeat(engine));
  (void)async::spawn(engine.executor(), run_event_forwarder(app.handle(), std::move(events), *tray,
                                                            snapshot.config.theme_mode, pages));
  // 8
  appearance::sync_app_icon(app.handle(), snapshot.config.theme_mode);
  // 9, 10
  if (kestovane_desktop::Window* hud = app.window(kHudWindow)) dress_hud(app, *hud);
  auto model_check = std::make_shared<ModelCheckOnce>(engine);
  (void)async::spawn(engine.executor(), [model_check]() -> boost::asio::awaitable<void> {
    co_await async::sleep_for(kModelCheckWait);
    model_check->run();
  });
  if (main != nullptr) {
    handle_main_events(*main, app.handle(), engine, std::move(pages), std::move(model_check));
  }
  return {};
}

kestovane_desktop::Result setup(App& app, async::Runtime& runtime) {
  auto executor = runtime.executor();
  return setup_with(app, runtime, [executor] {
    return KestovaneEngine::start(executor, {}, KestovaneEngine::ModelCheck::OnRequest);
  });
}

}  // namespace kestovane_client_lib
