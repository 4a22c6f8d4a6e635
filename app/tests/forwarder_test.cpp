// The event forwarder: every row of its table with its target window, the theme tracking,
// HUD states for a hidden main window, and a reader that fell behind.
#include "kestovane_client_lib/forwarder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "client_test_support.hpp"
#include "kestovane_base/log.hpp"
#include "kestovane_client_lib/tray.hpp"

namespace client_test {
namespace {

using namespace std::chrono_literals;
using engine::CoreEvent;
using kestovane_core::config::ThemeMode;
using kestovane_desktop::WindowEvent;

class ForwarderTest : public ClientTest {
 protected:
  void forward(ThemeMode last_theme = ThemeMode::System) {
    start();
    auto snapshot = async::block_on(rt_, engine().snapshot());
    auto tray = kestovane_client_lib::TrayMenu::install(*fake_, snapshot);
    ASSERT_TRUE(tray);
    reader_ = engine().subscribe();
    tray_ = *tray;
    last_theme_ = last_theme;
    // The main window's events reach the HUD's bookkeeping as set-up wires them.
    auto* main = fake_->fake_window("main");
    pages_ = std::make_shared<kestovane_client_lib::HudPages>(main->visible);
    main->on_event([pages = pages_, app = fake_.get()](WindowEvent& e) {
      if (std::holds_alternative<WindowEvent::Shown>(e.kind)) pages->main_window_shown(*app);
      if (std::holds_alternative<WindowEvent::Hidden>(e.kind)) pages->main_window_hidden();
    });
  }
  // Starts the task with the reader made in forward() (events sent meanwhile are waiting).
  void run_forwarder() {
    task_ = rt_.spawn(kestovane_client_lib::run_event_forwarder(fake_->handle(), std::move(reader_),
                                                                *tray_, last_theme_, pages_));
  }
  std::shared_ptr<const engine::AppSnapshot> snapshot_with(ThemeMode theme) {
    auto snap = async::block_on(rt_, engine().snapshot());
    snap.config.theme_mode = theme;
    return std::make_shared<const engine::AppSnapshot>(std::move(snap));
  }
  // Waits until `n` page events were emitted.
  std::vector<EmittedEvent> events(std::size_t n) {
    EXPECT_TRUE(kestovane_base::test_support::eventually([&] {
      return fake_->events().size() >= n;
    })) << fake_->events().size();
    return fake_->events();
  }
  void TearDown() override {
    task_.abort();
    ClientTest::TearDown();
  }

  async::BroadcastReceiver<CoreEvent> reader_;
  std::optional<kestovane_client_lib::TrayMenu> tray_;
  ThemeMode last_theme_ = ThemeMode::System;
  std::shared_ptr<kestovane_client_lib::HudPages> pages_;
  async::JoinHandle<void> task_;
};

TEST_F(ForwarderTest, EveryRowReachesItsTarget) {
  forward();
  run_forwarder();
  engine::HudState hud;
  hud.visible = true;
  hud.phase = engine::HudPhase::Recording;
  kestovane_transport::OtaProgress ota{};
  kestovane_core::update::FirmwareUpdateStatus firmware;
  firmware.product = "mouse_fw";
  firmware.phase = "checking";
  auto snap = snapshot_with(ThemeMode::System);

  engine().send_event(CoreEvent{CoreEvent::Snapshot{snap}});
  engine().send_event(CoreEvent{CoreEvent::Hud{hud}});
  engine().send_event(CoreEvent{CoreEvent::RecordingsChanged{}});
  engine().send_event(CoreEvent{CoreEvent::OtaProgress{ota}});
  engine().send_event(CoreEvent{CoreEvent::ModelProgress{65, "D"}});
  engine().send_event(CoreEvent{CoreEvent::FirmwareUpdate{firmware}});

  const auto got = events(7);
  const std::vector<EmittedEvent> expected = {
      {"main", "kestovane:snapshot", snap->to_json().value()},
      {"hud", "kestovane:hud", hud.to_json()},
      {"main", "kestovane:hud", hud.to_json()},
      {"main", "kestovane:recordings-changed", Json()},
      {"main", "kestovane:ota-progress", Json(ota)},
      {"main", "kestovane:model-progress", Json{{"percent", 65}, {"detail", "D"}}},
      {"main", "kestovane:firmware-update", firmware.to_json()},
  };
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(got[3].payload.is_null());
  EXPECT_TRUE(got[5].payload["percent"].is_number_integer());

  // The HUD state shows the HUD window (placed, then shown) on the main thread.
  fake_->run_posted();
  auto hud_requests = requests_of("hud.");
  ASSERT_FALSE(hud_requests.empty());
  EXPECT_EQ(hud_requests.back(), "hud.show");
}

TEST_F(ForwarderTest, HudPageGetsHudAndThemeButNeverSnapshots) {
  forward(ThemeMode::System);
  run_forwarder();
  engine::HudState hud;
  engine().send_event(CoreEvent{CoreEvent::Snapshot{snapshot_with(ThemeMode::Dark)}});
  engine().send_event(CoreEvent{CoreEvent::Hud{hud}});
  engine().send_event(CoreEvent{CoreEvent::Snapshot{snapshot_with(ThemeMode::Dark)}});
  // The main page has the HUD state with the first snapshot already: it is sent none.
  const auto got = events(4);
  std::vector<std::string> for_hud;
  for (const auto& e : got) {
    EXPECT_TRUE(e.target);
    if (e.target == "hud") for_hud.push_back(e.event);
  }
  EXPECT_EQ(for_hud, (std::vector<std::string>{"kestovane:theme", "kestovane:hud"}));
}

TEST_F(ForwarderTest, ThemeIsSentOnceOnAChangeAndNotOnARepeat) {
  struct Case {
    std::string name;
    ThemeMode start;
    std::vector<ThemeMode> snapshots;
    std::vector<std::string> themes_sent;
  };
  const std::vector<Case> cases = {
      {"system to dark, then dark again",
       ThemeMode::System,
       {ThemeMode::Dark, ThemeMode::Dark},
       {"dark"}},
      {"unchanged since set-up", ThemeMode::Light, {ThemeMode::Light}, {}},
      {"back and forth",
       ThemeMode::System,
       {ThemeMode::Light, ThemeMode::System, ThemeMode::System},
       {"light", "system"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forward(c.start);
    run_forwarder();
    for (ThemeMode t : c.snapshots)
      engine().send_event(CoreEvent{CoreEvent::Snapshot{snapshot_with(t)}});
    const auto got = events(c.snapshots.size() + c.themes_sent.size());
    std::vector<std::string> themes;
    for (const auto& e : got) {
      if (e.event == "kestovane:theme") {
        EXPECT_EQ(e.target, std::optional<std::string>("hud"));
        themes.push_back(e.payload.get<std::string>());
      }
    }
    EXPECT_EQ(themes, c.themes_sent);
    // Each change also themes the icon, on the main thread.
    fake_->clear_requests();
    fake_->run_posted();
    EXPECT_EQ(requests_of("main.set_icon").size(), c.themes_sent.size());
    task_.abort();
  }
}

TEST_F(ForwarderTest, OneLagWarningThenForwardingGoesOn) {
  kestovane_base::log::CaptureForTests log;
  forward();
  // 300 events wait unread: the broadcast keeps 256.
  for (int i = 0; i < 300; ++i) engine().send_event(CoreEvent{CoreEvent::RecordingsChanged{}});
  run_forwarder();
  events(256);
  engine().send_event(CoreEvent{CoreEvent::ModelProgress{1, "after"}});
  const auto got = events(257);
  EXPECT_EQ(got.size(), 257u);
  EXPECT_EQ(got.back().event, "kestovane:model-progress");
  EXPECT_EQ(log.count_exact("event forwarder lagged by 44 events; continuing"), 1u);
  std::size_t warnings = 0;
  for (const auto& r : log.records_for(kestovane_client_lib::kForwarderLogTarget))
    warnings += r.level == kestovane_base::log::Level::warn;
  EXPECT_EQ(warnings, 1u);
}

// The HUD's hide among the lost events: the next snapshot's HUD state hides the window and
// reaches the HUD page, once (the main page has it with the snapshot); without a loss
// snapshots never touch the HUD.
TEST_F(ForwarderTest, AfterALagTheNextSnapshotBringsTheHudInLine) {
  forward();
  fake_->fake_window("hud")->visible = true;
  engine::HudState hidden;
  hidden.visible = false;
  hidden.phase = engine::HudPhase::Done;
  hidden.text = "你好";
  auto snap = snapshot_with(ThemeMode::System);
  auto with_hud = std::make_shared<engine::AppSnapshot>(*snap);
  with_hud->hud = hidden;
  // The hide is the oldest of 300 unread events: the broadcast keeps the newest 256.
  engine().send_event(CoreEvent{CoreEvent::Hud{hidden}});
  for (int i = 0; i < 299; ++i) engine().send_event(CoreEvent{CoreEvent::RecordingsChanged{}});
  engine().send_event(CoreEvent{CoreEvent::Snapshot{with_hud}});
  engine().send_event(CoreEvent{CoreEvent::Snapshot{with_hud}});
  run_forwarder();
  // 254 of the fillers, the two snapshots and the HUD state between them.
  const auto got = events(257);
  ASSERT_EQ(got.size(), 257u);
  std::vector<EmittedEvent> tail(got.end() - 3, got.end());
  const std::vector<EmittedEvent> expected = {
      {"main", "kestovane:snapshot", with_hud->to_json().value()},
      {"hud", "kestovane:hud", hidden.to_json()},
      {"main", "kestovane:snapshot", with_hud->to_json().value()},
  };
  EXPECT_EQ(tail, expected);
  fake_->run_posted();
  EXPECT_FALSE(fake_->fake_window("hud")->visible);
  EXPECT_EQ(requests_of("hud.hide").size(), 1u);
}

// A HUD state after the loss already brings the HUD in line: the snapshot adds nothing.
TEST_F(ForwarderTest, AHudStateAfterALagNeedsNoSnapshot) {
  forward();
  for (int i = 0; i < 300; ++i) engine().send_event(CoreEvent{CoreEvent::RecordingsChanged{}});
  engine::HudState live;
  live.visible = true;
  live.phase = engine::HudPhase::Recording;
  engine().send_event(CoreEvent{CoreEvent::Hud{live}});
  engine().send_event(CoreEvent{CoreEvent::Snapshot{snapshot_with(ThemeMode::System)}});
  run_forwarder();
  events(257);
  // One more event marks the end of what the snapshot could have caused.
  engine().send_event(CoreEvent{CoreEvent::ModelProgress{4, "after"}});
  const auto got = events(258);
  ASSERT_EQ(got.size(), 258u);
  std::map<std::string, std::size_t> huds;
  for (const auto& e : got)
    if (e.event == "kestovane:hud") ++huds[e.target.value_or("every window")];
  EXPECT_EQ(huds, (std::map<std::string, std::size_t>{{"hud", 1}, {"main", 1}}));
  EXPECT_EQ(got[256].event, "kestovane:snapshot");
}

// The HUD states window `target` was sent, once a marker sent after them has come through.
std::vector<Json> huds_sent(const std::vector<EmittedEvent>& got, std::string_view target) {
  std::vector<Json> out;
  for (const auto& e : got)
    if (e.event == "kestovane:hud" && e.target == target) out.push_back(e.payload);
  return out;
}

TEST_F(ForwarderTest, AHudStateEqualToTheOneLastSentGoesNoFurther) {
  engine::HudState a;
  a.visible = true;
  a.phase = engine::HudPhase::Recording;
  a.seconds = 0.5;
  engine::HudState b = a;
  b.level = 0.25;
  b.seconds = 0.64;
  engine::HudState a_hidden = a;
  a_hidden.visible = false;
  struct Case {
    std::string name;
    std::vector<engine::HudState> states;
    std::vector<engine::HudState> sent;
  };
  const std::vector<Case> cases = {
      {"repeats dropped, a return to an earlier state sent", {a, a, b, b, b, a}, {a, b, a}},
      {"only the visibility differs", {a, a_hidden, a_hidden, a}, {a, a_hidden, a}},
      {"the first state is sent", {b}, {b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forward();
    run_forwarder();
    for (const auto& h : c.states) engine().send_event(CoreEvent{CoreEvent::Hud{h}});
    engine().send_event(CoreEvent{CoreEvent::ModelProgress{9, "marker"}});
    const auto got = events(2 * c.sent.size() + 1);
    ASSERT_EQ(got.back().event, "kestovane:model-progress");
    std::vector<Json> expected;
    for (const auto& h : c.sent) expected.push_back(h.to_json());
    EXPECT_EQ(huds_sent(got, "hud"), expected);
    EXPECT_EQ(huds_sent(got, "main"), expected);
    task_.abort();
  }
}

// While recording, a state that moves only the live readings goes to the pages when the
// timer, shown in tenths of a second, moves on; any other change goes at once.
TEST_F(ForwarderTest, LiveReadingsGoOutWithEachTenthOfTheTimer) {
  engine::HudState held;
  held.visible = true;
  held.phase = engine::HudPhase::Recording;
  held.seconds = 0.40;
  held.level = 0.1;
  held.waveform.back() = 0.1f;
  const auto with = [&](auto change) {
    engine::HudState h = held;
    h.level = 0.8;
    h.waveform.back() = 0.8f;
    change(h);
    return h;
  };
  struct Case {
    std::string name;
    engine::HudState next;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"new readings, the same tenth", with([](auto& h) { h.seconds = 0.44; }), false},
      {"new readings, the next tenth", with([](auto& h) { h.seconds = 0.48; }), true},
      {"the recording ends", with([](auto& h) { h.phase = engine::HudPhase::Transcribing; }), true},
      {"a note", with([](auto& h) { h.note = "无线丢包"; }), true},
      {"another mode", with([](auto& h) { h.mode = engine::HudMode::Macro; }), true},
      {"hidden", with([](auto& h) { h.visible = false; }), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forward();
    run_forwarder();
    engine().send_event(CoreEvent{CoreEvent::Hud{held}});
    engine().send_event(CoreEvent{CoreEvent::Hud{c.next}});
    engine().send_event(CoreEvent{CoreEvent::ModelProgress{9, "marker"}});
    const auto got = events(c.sent ? 5 : 3);
    ASSERT_EQ(got.back().event, "kestovane:model-progress");
    std::vector<Json> expected{held.to_json()};
    if (c.sent) expected.push_back(c.next.to_json());
    EXPECT_EQ(huds_sent(got, "hud"), expected);
    EXPECT_EQ(huds_sent(got, "main"), expected);
    task_.abort();
  }

  // The engine's steps of 40 ms: every tenth the timer passes is shown once, with the
  // readings of the state that reached it.
  forward();
  run_forwarder();
  std::vector<engine::HudState> steps;
  for (int frames = 4; frames <= 40; frames += 4) {
    engine::HudState h = held;
    h.seconds = frames * 0.01;
    h.level = static_cast<float>(frames) / 40.0f;
    steps.push_back(h);
    engine().send_event(CoreEvent{CoreEvent::Hud{h}});
  }
  engine().send_event(CoreEvent{CoreEvent::ModelProgress{9, "marker"}});
  std::vector<std::string> timers;
  std::vector<Json> expected;
  for (const auto& h : steps)
    if (timers.empty() || fmt::format("{:.1f}", h.seconds) != timers.back()) {
      timers.push_back(fmt::format("{:.1f}", h.seconds));
      expected.push_back(h.to_json());
    }
  EXPECT_EQ(timers, (std::vector<std::string>{"0.0", "0.1", "0.2", "0.3", "0.4"}));
  EXPECT_EQ(huds_sent(events(2 * expected.size() + 1), "hud"), expected);
  task_.abort();

  // Outside a recording every change goes: the pacing is for the readings only.
  forward();
  run_forwarder();
  engine::HudState idle = held;
  idle.phase = engine::HudPhase::Idle;
  engine::HudState idle_level = idle;
  idle_level.level = 0.8;
  engine().send_event(CoreEvent{CoreEvent::Hud{idle}});
  engine().send_event(CoreEvent{CoreEvent::Hud{idle_level}});
  engine().send_event(CoreEvent{CoreEvent::ModelProgress{9, "marker"}});
  EXPECT_EQ(huds_sent(events(5), "hud"), (std::vector<Json>{idle.to_json(), idle_level.to_json()}));
  task_.abort();

  // A refused send holds nothing back: the next reading goes even within the same tenth.
  forward();
  run_forwarder();
  fake_->fail("app.emit", "window gone");
  engine().send_event(CoreEvent{CoreEvent::Hud{held}});
  ASSERT_TRUE(kestovane_base::test_support::eventually(
      [&] { return fake_->refused_events().size() >= 2; }));
  fake_->clear_failures();
  const auto same_tenth = with([](auto& h) { h.seconds = 0.44; });
  engine().send_event(CoreEvent{CoreEvent::Hud{same_tenth}});
  EXPECT_EQ(huds_sent(events(2), "hud"), std::vector<Json>{same_tenth.to_json()});
}

// A repeat still brings the HUD window in line: something else may have hidden it since.
TEST_F(ForwarderTest, ARepeatedHudStateStillShowsAWindowHiddenMeanwhile) {
  forward();
  run_forwarder();
  engine::HudState shown;
  shown.visible = true;
  shown.phase = engine::HudPhase::Recording;
  engine().send_event(CoreEvent{CoreEvent::Hud{shown}});
  events(2);
  ASSERT_TRUE(fake_->wait_for_posted());
  fake_->run_posted();
  ASSERT_TRUE(fake_->fake_window("hud")->visible);
  fake_->fake_window("hud")->visible = false;
  engine().send_event(CoreEvent{CoreEvent::Hud{shown}});
  engine().send_event(CoreEvent{CoreEvent::ModelProgress{9, "marker"}});
  const auto got = events(3);
  EXPECT_EQ(huds_sent(got, "hud").size(), 1u);
  fake_->run_posted();
  EXPECT_TRUE(fake_->fake_window("hud")->visible);
}

// Whenever a page may hold another state than the one last sent, the next state is sent even
// if it equals that one.
TEST_F(ForwarderTest, AHudStateIsSentAgainWhenAPageMayHoldAnother) {
  engine::HudState a;
  a.visible = true;
  a.phase = engine::HudPhase::Recording;
  engine::HudState older = a;
  older.seconds = 3;

  // A send that failed: no page may have it.
  forward();
  run_forwarder();
  fake_->fail("app.emit", "window gone");
  engine().send_event(CoreEvent{CoreEvent::Hud{a}});
  // Both pages' emits were refused (the liveness post comes before them, so waiting for it
  // would not do).
  ASSERT_TRUE(kestovane_base::test_support::eventually(
      [&] { return fake_->refused_events().size() >= 2; }));
  fake_->clear_failures();
  engine().send_event(CoreEvent{CoreEvent::Hud{a}});
  const auto after_failure = events(2);
  EXPECT_EQ(huds_sent(after_failure, "hud"), std::vector<Json>{a.to_json()});
  EXPECT_EQ(huds_sent(after_failure, "main"), std::vector<Json>{a.to_json()});
  task_.abort();

  // A snapshot gave the main page another HUD state; the HUD page still holds the first.
  forward();
  run_forwarder();
  auto snap = std::make_shared<engine::AppSnapshot>(*snapshot_with(ThemeMode::System));
  snap->hud = older;
  engine().send_event(CoreEvent{CoreEvent::Hud{a}});
  engine().send_event(CoreEvent{CoreEvent::Snapshot{snap}});
  engine().send_event(CoreEvent{CoreEvent::Hud{a}});
  engine().send_event(CoreEvent{CoreEvent::ModelProgress{9, "marker"}});
  const auto after_snapshot = events(5);
  ASSERT_EQ(after_snapshot.back().event, "kestovane:model-progress");
  EXPECT_EQ(huds_sent(after_snapshot, "main"), (std::vector<Json>{a.to_json(), a.to_json()}));
  EXPECT_EQ(huds_sent(after_snapshot, "hud"), std::vector<Json>{a.to_json()});
  task_.abort();

  // After a loss the snapshot's state is sent to the HUD page (the main page has it with the
  // snapshot), and then counts as the one both hold.
  forward();
  for (int i = 0; i < 300; ++i) engine().send_event(CoreEvent{CoreEvent::RecordingsChanged{}});
  snap->hud = a;
  engine().send_event(CoreEvent{CoreEvent::Snapshot{snap}});
  engine().send_event(CoreEvent{CoreEvent::Hud{a}});
  engine().send_event(CoreEvent{CoreEvent::ModelProgress{9, "marker"}});
  run_forwarder();
  // The newest 256 are kept: 253 fillers, the snapshot (with the HUD state it brings), the
  // repeat and the marker.
  const auto got = events(256);
  ASSERT_EQ(got.back().event, "kestovane:model-progress");
  EXPECT_EQ(huds_sent(got, "hud"), std::vector<Json>{a.to_json()});
  EXPECT_EQ(huds_sent(got, "main"), std::vector<Json>{});
}

// While the main window is hidden its page is sent no HUD state; the HUD page gets every
// change. Shown again, the main page gets the current state at once, and only if it holds
// another.
TEST_F(ForwarderTest, AHiddenMainWindowGetsTheCurrentHudStateOnlyWhenShown) {
  engine::HudState a;
  a.visible = true;
  a.phase = engine::HudPhase::Recording;
  engine::HudState b = a;
  b.level = 0.5;
  b.seconds = 0.5;
  engine::HudState c = b;
  c.seconds = 1;
  forward();
  auto* main = fake_->fake_window("main");
  ASSERT_TRUE(main->hide());
  run_forwarder();
  std::size_t markers = 0;
  // Every event the forwarder was sent so far, once it has handled them.
  auto settled = [&] {
    engine().send_event(CoreEvent{CoreEvent::ModelProgress{9, "marker"}});
    ++markers;
    EXPECT_TRUE(kestovane_base::test_support::eventually([&] {
      std::size_t seen = 0;
      for (const auto& e : fake_->events()) seen += e.event == "kestovane:model-progress";
      return seen == markers;
    }));
    return fake_->events();
  };
  for (const auto& h : {a, b, b, c}) engine().send_event(CoreEvent{CoreEvent::Hud{h}});
  auto got = settled();
  EXPECT_EQ(huds_sent(got, "hud"), (std::vector<Json>{a.to_json(), b.to_json(), c.to_json()}));
  EXPECT_EQ(huds_sent(got, "main"), std::vector<Json>{});

  // The platform says the window is shown (on the main thread, here the test's).
  ASSERT_TRUE(main->show());
  EXPECT_EQ(fake_->events().back(), (EmittedEvent{"main", "kestovane:hud", c.to_json()}));
  // From now on it gets the changes, and a repeat goes to neither page.
  engine().send_event(CoreEvent{CoreEvent::Hud{c}});
  engine().send_event(CoreEvent{CoreEvent::Hud{a}});
  got = settled();
  EXPECT_EQ(huds_sent(got, "main"), (std::vector<Json>{c.to_json(), a.to_json()}));
  EXPECT_EQ(huds_sent(got, "hud"),
            (std::vector<Json>{a.to_json(), b.to_json(), c.to_json(), a.to_json()}));

  // Hidden and shown again with nothing changed meanwhile: nothing to send.
  ASSERT_TRUE(main->hide());
  ASSERT_TRUE(main->show());
  EXPECT_EQ(huds_sent(settled(), "main").size(), 2u);

  // A snapshot while hidden gives the page its own (older) state: the show brings the current.
  ASSERT_TRUE(main->hide());
  auto snap = std::make_shared<engine::AppSnapshot>(*snapshot_with(ThemeMode::System));
  snap->hud = b;
  engine().send_event(CoreEvent{CoreEvent::Snapshot{snap}});
  (void)settled();
  ASSERT_TRUE(main->show());
  EXPECT_EQ(fake_->events().back(), (EmittedEvent{"main", "kestovane:hud", a.to_json()}));
}

TEST_F(ForwarderTest, FailedDeliveriesAreSkipped) {
  forward();
  run_forwarder();
  fake_->fail("app.emit", "window gone");
  engine().send_event(CoreEvent{CoreEvent::RecordingsChanged{}});
  const engine::HudState hud;
  engine().send_event(CoreEvent{CoreEvent::Hud{hud}});
  // Both events were handled (each refused) before emitting works again.
  const std::vector<EmittedEvent> refused = {
      {"main", "kestovane:recordings-changed", Json()},
      {"hud", "kestovane:hud", hud.to_json()},
      {"main", "kestovane:hud", hud.to_json()},
  };
  ASSERT_TRUE(kestovane_base::test_support::eventually(
      [&] { return fake_->refused_events().size() >= refused.size(); }));
  EXPECT_EQ(fake_->refused_events(), refused);
  fake_->clear_failures();
  // The forwarder goes on, and the refused HUD state is not counted as held: a repeat is sent.
  engine().send_event(CoreEvent{CoreEvent::ModelProgress{2, "x"}});
  engine().send_event(CoreEvent{CoreEvent::Hud{hud}});
  const auto got = events(3);
  EXPECT_EQ(got, (std::vector<EmittedEvent>{
                     {"main", "kestovane:model-progress", Json{{"percent", 2}, {"detail", "x"}}},
                     {"hud", "kestovane:hud", hud.to_json()},
                     {"main", "kestovane:hud", hud.to_json()},
                 }));
}

TEST_F(ForwarderTest, HoldsTheApplicationOnlyWhileHandlingAnEvent) {
  // The application's windows may only be destroyed on the main thread, so the long-lived task
  // must never end up with its last handle.
  forward();
  run_forwarder();
  std::weak_ptr<FakeDesktop> weak = fake_;
  engine().send_event(CoreEvent{CoreEvent::RecordingsChanged{}});
  events(1);
  // The emit is recorded while the event is still being handled: the handle goes right after.
  ASSERT_TRUE(kestovane_base::test_support::eventually([&] { return weak.use_count() == 1; }));
  fake_.reset();
  EXPECT_TRUE(weak.expired());
  engine().send_event(CoreEvent{CoreEvent::RecordingsChanged{}});
  EXPECT_TRUE(async::block_on(rt_, task_.join()));
}

TEST_F(ForwarderTest, EndsOnceTheEventLoopHasEnded) {
  forward();
  run_forwarder();
  fake_->fail("app.post", "the event loop has ended");
  engine().send_event(CoreEvent{CoreEvent::ModelProgress{3, "late"}});
  EXPECT_TRUE(async::block_on(rt_, task_.join()));
  EXPECT_TRUE(fake_->events().empty());
}

}  // namespace
}  // namespace client_test
