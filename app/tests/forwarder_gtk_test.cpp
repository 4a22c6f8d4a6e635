// The event forwarder on the real windows and the real pages: a reader that fell behind and
// lost the HUD's hide still hides the HUD window and updates its page; a hidden main window's
// page gets no HUD states, and the current one as soon as GTK shows the window again.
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

// The client's windows on GTK, with a "report" command through which the pages' probes put
// what they see in `mail`.
auto build_reporting(const kestovane_base::test_support::TempDir& dir,
                     kestovane_desktop::gtk_test::Mailbox& mail) {
  kestovane_desktop::CommandTable commands;
  commands.now("report", kestovane_desktop::Args<std::string, Json>{{"key", "value"}},
               [&mail](kestovane_desktop::Invocation, std::string key,
                       Json value) -> kestovane_desktop::CommandResult {
                 mail.put(key, std::move(value));
                 return Json(nullptr);
               });
  kestovane_desktop::Builder builder;
  builder.invoke_handler(std::move(commands));
  return std::move(builder).build(
      make_context(),
      kestovane_desktop::gtk::backend(kestovane_desktop::gtk_test::test_options(dir)));
}

TEST(ForwarderOnGtk, ALostHideIsMadeUpByTheNextSnapshot) {
  kestovane_desktop::gtk_test::display();
  kestovane_base::test_support::TempDir dir("forwarder-gtk");
  kestovane_desktop::gtk_test::Mailbox mail;
  auto built = build_reporting(dir, mail);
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

    auto task = rt.spawn(run_event_forwarder(app, std::move(reader), TrayMenu{},
                                             snapshot->config.theme_mode,
                                             std::make_shared<HudPages>(true)));
    EXPECT_TRUE(wait_for(false, "done"));
    task.abort();
  });
}

TEST(ForwarderOnGtk, AHiddenMainPageGetsTheCurrentHudStateWhenShown) {
  kestovane_desktop::gtk_test::display();
  kestovane_base::test_support::TempDir dir("forwarder-gtk-main");
  kestovane_desktop::gtk_test::Mailbox mail;
  auto built = build_reporting(dir, mail);
  ASSERT_TRUE(built) << built.error();
  async::Runtime rt;

  kestovane_desktop::gtk_test::run_scenario(**built, [&](AppHandle app) {
    // The main window's visibility reaches the bookkeeping as set-up wires it.
    auto pages = kestovane_desktop::gtk_test::on_main(app, [](App& a) {
      auto* main = a.window(kMainWindow);
      auto shown = main->is_visible();
      auto pages = std::make_shared<HudPages>(shown && *shown);
      std::weak_ptr<App> weak = a.handle();
      main->on_event([pages, weak](kestovane_desktop::WindowEvent& e) {
        using kestovane_desktop::WindowEvent;
        if (std::holds_alternative<WindowEvent::Hidden>(e.kind)) pages->main_window_hidden();
        if (std::holds_alternative<WindowEvent::Shown>(e.kind))
          if (auto app = weak.lock()) pages->main_window_shown(*app);
      });
      return pages;
    });
    // The main page reports every HUD state its bridge delivers, and that it listens.
    auto probe = [&] {
      return kestovane_desktop::gtk_test::on_main(app, [](App& a) {
        return kestovane_desktop::gtk::run_script(
                   a, std::string(kMainWindow),
                   "if (window.__kestovane && !window.__hudProbe) { window.__hudProbe = true;"
                   " window.__kestovane.listen('kestovane:hud', (h) =>"
                   " window.__kestovane.invoke('report', {key: 'main-hud', value: h}));"
                   " window.__kestovane.invoke('report', {key: 'probe', value: true}); }")
            .has_value();
      });
    };
    ASSERT_TRUE(eventually([&] { return probe() && mail.count("probe") > 0; },
                           std::chrono::seconds(30), std::chrono::milliseconds(100)));
    auto set_main_shown = [&](bool shown) {
      return kestovane_desktop::gtk_test::on_main(app, [shown](App& a) {
        auto* main = a.window(kMainWindow);
        return (shown ? main->show() : main->hide()).has_value();
      });
    };
    ASSERT_TRUE(set_main_shown(false));

    auto events = async::broadcast<CoreEvent>(engine::kEventCapacity);
    auto task = rt.spawn(run_event_forwarder(app, events.subscribe(), TrayMenu{},
                                             kestovane_core::config::ThemeMode::System, pages));
    engine::HudState first;
    first.visible = true;
    first.phase = engine::HudPhase::Recording;
    first.seconds = 1;
    engine::HudState last = first;
    last.seconds = 2;
    (void)events.send(CoreEvent{CoreEvent::Hud{first}});
    (void)events.send(CoreEvent{CoreEvent::Hud{last}});
    // The HUD page has shown the last state, and the main page was sent none.
    ASSERT_TRUE(eventually(
        [&] {
          std::size_t before = mail.count("timer");
          (void)kestovane_desktop::gtk_test::on_main(app, [](App& a) {
            return kestovane_desktop::gtk::run_script(
                       a, std::string(kHudWindow),
                       "window.__kestovane && window.__kestovane.invoke('report', {key: 'timer', "
                       "value: (document.querySelector('.hud-timer') || {}).textContent || ''})")
                .has_value();
          });
          auto seen = mail.wait("timer", before + 1, std::chrono::seconds(5));
          return seen && seen->get<std::string>() == "2.0s";
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50)));
    // A script run after the page's last HUD delivery would have been queued behind it.
    ASSERT_TRUE(probe());
    std::size_t probes = mail.count("probe");
    (void)kestovane_desktop::gtk_test::on_main(app, [](App& a) {
      return kestovane_desktop::gtk::run_script(
                 a, std::string(kMainWindow),
                 "window.__kestovane.invoke('report', {key: 'probe', value: true})")
          .has_value();
    });
    ASSERT_TRUE(mail.wait("probe", probes + 1, std::chrono::seconds(30)));
    EXPECT_EQ(mail.count("main-hud"), 0u);

    // Shown again, by GTK's own show: the main page gets the state it missed, once.
    ASSERT_TRUE(set_main_shown(true));
    auto got = mail.wait("main-hud", 1, std::chrono::seconds(30));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, last.to_json());
    task.abort();
  });
}

}  // namespace
}  // namespace kestovane_client_lib
