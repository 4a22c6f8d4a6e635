// The event forwarder on the real windows and the real HUD page: a reader that fell behind
// and lost the HUD's hide still hides the HUD window and updates its page.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "gtk_harness.hpp"
#include "kestovane_base/async.hpp"
#include "kestovane_base/test_support.hpp"
#include "kestovane_client_lib/app_config.hpp"
#include "kestovane_client_lib/forwarder.hpp"
#include "kestovane_client_lib/windows.hpp"

namespace kestovane_client_lib {
namespace {

namespace async = kestovane_base::async;
namespace engine = kestovane_core::engine;
using engine::CoreEvent;
using kestovane_base::test_support::eventually;
using kestovane_desktop::App;
using kestovane_desktop::AppHandle;
using kestovane_desktop::Json;

bool hud_window_visible(const AppHandle& app) {
  return kestovane_desktop::gtk_test::on_main(app, [](App& a) {
    auto* hud = a.window(kHudWindow);
    auto shown = hud != nullptr ? hud->is_visible() : kestovane_desktop::Expected<bool>(false);
    return shown && *shown;
  });
}

TEST(ForwarderOnGtk, ALostHideIsMadeUpByTheNextSnapshot) {
  kestovane_desktop::gtk_test::display();
  kestovane_base::test_support::TempDir dir("forwarder-gtk");
  kestovane_desktop::gtk_test::Mailbox mail;
  kestovane_desktop::CommandTable commands;
  commands.now("report", kestovane_desktop::Args<std::string, Json>{{"key", "value"}},
               [&mail](kestovane_desktop::Invocation, std::string key,
                       Json value) -> kestovane_desktop::CommandResult {
                 mail.put(key, std::move(value));
                 return Json(nullptr);
               });
  kestovane_desktop::Builder builder;
  builder.invoke_handler(std::move(commands));
  auto built = std::move(builder).build(
      make_context(),
      kestovane_desktop::gtk::backend(kestovane_desktop::gtk_test::test_options(dir)));
  ASSERT_TRUE(built) << built.error();
  async::Runtime rt;

  kestovane_desktop::gtk_test::run_scenario(**built, [&](AppHandle app) {
    // The capsule's classes as the HUD page shows them now.
    std::size_t asked = 0;
    auto capsule = [&]() -> std::string {
      ++asked;
      (void)kestovane_desktop::gtk_test::on_main(app, [](App& a) {
        return kestovane_desktop::gtk::run_script(
                   a, std::string(kHudWindow),
                   "window.__kestovane && window.__kestovane.invoke('report', {key: 'capsule', "
                   "value: (document.querySelector('.hud-capsule') || {}).className || ''})")
            .has_value();
      });
      auto seen = mail.wait("capsule", asked, std::chrono::seconds(5));
      if (!seen) {
        asked = mail.count("capsule");
        return {};
      }
      return seen->get<std::string>();
    };
    auto wait_for = [&](bool visible, std::string_view phase) {
      return eventually(
          [&] {
            return hud_window_visible(app) == visible &&
                   capsule().find(std::string("phase-") + std::string(phase)) != std::string::npos;
          },
          std::chrono::seconds(30), std::chrono::milliseconds(50));
    };

    // A recording is on screen.
    engine::HudState recording;
    recording.visible = true;
    recording.phase = engine::HudPhase::Recording;
    sync_hud_window(app, true);
    ASSERT_TRUE(app->emit_all("kestovane:hud", recording.to_json()));
    ASSERT_TRUE(wait_for(true, "recording"));

    // Its hide is the oldest of 300 events the forwarder has not read; a snapshot follows.
    auto events = async::broadcast<CoreEvent>(engine::kEventCapacity);
    auto reader = events.subscribe();
    engine::HudState done;
    done.visible = false;
    done.phase = engine::HudPhase::Done;
    (void)events.send(CoreEvent{CoreEvent::Hud{done}});
    for (int i = 0; i < 299; ++i) (void)events.send(CoreEvent{CoreEvent::RecordingsChanged{}});
    auto snapshot = std::make_shared<engine::AppSnapshot>();
    snapshot->hud = done;
    (void)events.send(CoreEvent{CoreEvent::Snapshot{snapshot}});

    auto task = rt.spawn(
        run_event_forwarder(app, std::move(reader), TrayMenu{}, snapshot->config.theme_mode));
    EXPECT_TRUE(wait_for(false, "done"));
    task.abort();
  });
}

}  // namespace
}  // namespace kestovane_client_lib
