// The set-up step against the framework's double: what it stores, builds and asks of the two
// windows, and the main window's behaviour afterwards.
#include <gtest/gtest.h>

#include <algorithm>

#include "client_test_support.hpp"
#include "kestovane_client_lib/app_state.hpp"

namespace client_test {
namespace {

using kestovane_core::config::ThemeMode;
using kestovane_desktop::WindowEvent;

// Fixture for the set-up step. The double that start() leaves in fake_ is replaced before set-up
// runs, so requests, events, windows and the tray read through fake_ afterwards belong to the new
// double alone.
class SetupTest : public ClientTest {
 protected:
  // Hands back set-up's own result so that a test can stop on failure before it looks up windows
  // or the tray.
  kestovane_desktop::Result run_setup(kestovane_core::config::AppConfig cfg) {
    start(std::move(cfg));
    // A fresh application: set-up stores AppState itself.
    fake_ = FakeDesktop::create(client_context());
    // The command table has to be given to the new double, since the one it replaced is gone; the
    // get_snapshot call in the first test depends on it.
    fake_->set_commands(kestovane_client_lib::make_command_table(rt_));
    const engine::KestovaneEngine e = engine();
    // The factory captures its own copy of the engine handle, so it doesn't refer back to a local
    // of this function.
    return kestovane_client_lib::setup_with(*fake_, rt_, [e] { return e; });
  }
};

TEST_F(SetupTest, StoresStateBuildsTrayAndDressesTheHud) {
  ASSERT_TRUE(run_setup(config()));
  ASSERT_NE(fake_->state<kestovane_client_lib::AppState>(), nullptr);
  auto* tray = fake_->fake_tray("kestovane-tray");
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->item("status")->text, "鼠标 · 未连接");
  auto hud = requests_of("hud.");
  // Guards the begin() + 5 below, which would run past the end of a shorter list. Requests after
  // the fifth are left open.
  ASSERT_GE(hud.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(hud.begin(), hud.begin() + 5),
            (std::vector<std::string>{"hud.set_shadow(false)", "hud.set_background_color(0,0,0,0)",
                                      "hud.set_webview_background_color(0,0,0,0)",
                                      "hud.set_always_on_top(true)",
                                      "hud.set_visible_on_all_workspaces(true)"}));
  auto* hud_window = fake_->fake_window("hud");
  // Dressing the HUD must not show it.
  EXPECT_FALSE(hud_window->visible);
  // The close, page-load and theme tests below deliver their events through this handler.
  EXPECT_TRUE(fake_->fake_window("main")->has_event_handler());
  // The icon is themed on the main thread.
  fake_->run_posted();
  EXPECT_FALSE(requests_of("main.set_icon").empty());
  // Commands now find the engine.
  EXPECT_TRUE(call("get_snapshot"));
}

TEST_F(SetupTest, ForwarderSeesWhatFollowsSetUp) {
  ASSERT_TRUE(run_setup(config()));
  engine().send_event(engine::CoreEvent{engine::CoreEvent::RecordingsChanged{}});
  // Events arrive from another thread, so the test polls instead of reading at once. Index 0 also
  // requires that set-up emits nothing ahead of this event.
  ASSERT_TRUE(kestovane_base::test_support::eventually([&] { return !fake_->events().empty(); }));
  EXPECT_EQ(fake_->events()[0].event, "kestovane:recordings-changed");
}

// The recognizer's warm-up (the permission probe after it) waits for the main window's page;
// a reload later does not repeat it.
TEST_F(SetupTest, TheModelCheckWaitsForTheMainPage) {
  auto cfg = config();
  // Without this precondition the zero count below would hold even if set-up ignored the page.
  ASSERT_TRUE(engine::wants_model_check(cfg));
  ASSERT_TRUE(run_setup(cfg));
  auto* main = fake_->fake_window("main");
  EXPECT_EQ(probes_->load(), 0);
  main->deliver(WindowEvent{WindowEvent::PageLoaded{}});
  // The second load stands for a reload. Both are delivered before the count is awaited.
  main->deliver(WindowEvent{WindowEvent::PageLoaded{}});
  EXPECT_TRUE(kestovane_base::test_support::eventually([&] { return probes_->load() >= 1; }));
  EXPECT_EQ(probes_->load(), 1);
}

// Can't use run_setup: that creates its own double, and the failure must be scripted on the new
// double before set-up reaches the tray. The error text has to come back unchanged.
TEST_F(SetupTest, TrayFailureFailsSetUp) {
  start();
  fake_ = FakeDesktop::create(client_context());
  fake_->fail("app.create_tray", "no tray host");
  const engine::KestovaneEngine e = engine();
  EXPECT_EQ(kestovane_client_lib::setup_with(*fake_, rt_, [e] { return e; }),
            std::unexpected(std::string("no tray host")));
}

TEST_F(SetupTest, ClosingTheMainWindowHidesIt) {
  ASSERT_TRUE(run_setup(config()));
  auto* main = fake_->fake_window("main");
  ASSERT_TRUE(main->show());
  auto delivered = main->deliver(WindowEvent{WindowEvent::CloseRequested{}});
  // The handler answers through the event itself: deliver() returns it with prevent set, which
  // keeps the window alive so that the tray can show it again.
  EXPECT_TRUE(std::get<WindowEvent::CloseRequested>(delivered.kind).prevent);
  EXPECT_FALSE(main->visible);
  // The tray's open item brings it back.
  fake_->fake_tray("kestovane-tray")->click_item("open");
  fake_->run_posted();
  EXPECT_TRUE(main->visible);
}

// The main window's showing and hiding reach the forwarder: closed, its page misses the HUD
// states; opened from the tray, it gets the current one.
TEST_F(SetupTest, AClosedMainWindowGetsTheHudStateWhenOpenedAgain) {
  ASSERT_TRUE(run_setup(config()));
  auto* main = fake_->fake_window("main");
  ASSERT_TRUE(main->visible);
  main->deliver(WindowEvent{WindowEvent::CloseRequested{}});
  ASSERT_FALSE(main->visible);
  engine::HudState hud;
  hud.visible = true;
  hud.phase = engine::HudPhase::Recording;
  hud.seconds = 4;
  engine().send_event(engine::CoreEvent{engine::CoreEvent::Hud{hud}});
  engine().send_event(engine::CoreEvent{engine::CoreEvent::RecordingsChanged{}});
  // Events compare by target, name and payload, so the same HUD state sent to the other window
  // counts separately.
  const EmittedEvent to_main{"main", "kestovane:hud", hud.to_json()};
  auto sent = [&](const EmittedEvent& e) {
    // Takes one local list so that begin and end belong to the same container.
    const auto all = fake_->events();
    return std::count(all.begin(), all.end(), e);
  };
  // RecordingsChanged was sent after the HUD state and serves as a marker: once it is the last
  // event, the HUD state has been dealt with, and a count of zero for the main window means it was
  // skipped and isn't merely late.
  ASSERT_TRUE(kestovane_base::test_support::eventually([&] {
    const auto all = fake_->events();
    return !all.empty() && all.back().event == "kestovane:recordings-changed";
  }));
  EXPECT_EQ(sent(EmittedEvent{"hud", "kestovane:hud", hud.to_json()}), 1);
  EXPECT_EQ(sent(to_main), 0);
  fake_->fake_tray("kestovane-tray")->click_item("open");
  fake_->run_posted();
  EXPECT_TRUE(main->visible);
  // Exactly one: opening the window sends the state it missed, once.
  EXPECT_EQ(sent(to_main), 1);
}

// Each case runs set-up again on a fresh double, so no icon request or theme carries over to the
// next.
TEST_F(SetupTest, DesktopThemeChangeMovesTheIconOnlyForTheSystemSetting) {
  struct Case {
    ThemeMode setting;
    bool icon_changes;
  };
  for (const Case& c : {Case{ThemeMode::System, true}, Case{ThemeMode::Light, false},
                        Case{ThemeMode::Dark, false}}) {
    SCOPED_TRACE(std::string(kestovane_core::config::theme_mode_name(c.setting)));
    auto cfg = config();
    cfg.theme_mode = c.setting;
    ASSERT_TRUE(run_setup(cfg));
    auto* main = fake_->fake_window("main");
    // Runs the icon work that set-up itself posted, then clears the record, so that what is
    // counted below comes from the theme change alone.
    fake_->run_posted();
    fake_->clear_requests();
    // The window's own answer is made to agree with the event, so the outcome is the same
    // whichever of the two is read.
    main->scripted_theme = kestovane_desktop::Theme::Dark;
    main->deliver(WindowEvent{WindowEvent::ThemeChanged{kestovane_desktop::Theme::Dark}});
    if (c.icon_changes) {
      // The handler's work reaches the main thread through a task, so the test waits for the post
      // before running it.
      ASSERT_TRUE(fake_->wait_for_posted());
      fake_->run_posted();
      EXPECT_EQ(requests_of("main.set_icon").size(), 1u);
    } else {
      // The task ends after its one snapshot without posting anything.
      EXPECT_FALSE(fake_->wait_for_posted(std::chrono::milliseconds(200)));
      EXPECT_TRUE(requests_of("main.set_icon").empty());
    }
  }
}

}  // namespace
}  // namespace client_test
