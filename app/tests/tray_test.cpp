// The tray menu: what a snapshot makes of it, its layout, and every click.
#include "kestovane_client_lib/tray.hpp"

#include <gtest/gtest.h>

#include "client_test_support.hpp"

namespace client_test {
namespace {

using kestovane_client_lib::TrayMenu;
using kestovane_client_lib::TrayView;
using kestovane_desktop::MenuEntry;
using Status = engine::ConnectionStatus;
using Provider = kestovane_asr::AsrProvider;

// Covers tray_view on its own, with no tray or engine: which mode is marked, the status text and
// the HUD mark. The percentage appears for Connected and Recording; Connecting, Checking and Ota
// drop a known battery, so Connecting at 87 reads only "鼠标 · 连接中".
TEST(TrayViewTest, SyncCases) {
  struct Case {
    std::string name;
    Status status;
    // Empty means the snapshot carries no mouse status at all, not a status without a battery
    // value.
    std::optional<std::uint8_t> battery;
    bool wechat;
    Provider provider;
    bool hud;
    TrayView view;
  };
  const std::vector<Case> cases = {
      {"wechat wins over the provider",
       Status::Connected,
       std::nullopt,
       true,
       Provider::LocalSenseVoice,
       true,
       {"wechat", "鼠标 · 已连接", true}},
      {"connected with battery",
       Status::Connected,
       87,
       false,
       Provider::OpenAiCompatible,
       false,
       {"open_ai_compatible", "鼠标 · 已连接 · 87%", false}},
      {"recording with battery",
       Status::Recording,
       5,
       false,
       Provider::Disabled,
       true,
       {"disabled", "鼠标 · 录音中 · 5%", true}},
      {"connecting hides a known battery",
       Status::Connecting,
       87,
       false,
       Provider::LocalSenseVoice,
       true,
       {"local_sense_voice", "鼠标 · 连接中", true}},
      {"checking reads as not connected",
       Status::Checking,
       50,
       false,
       Provider::LocalSenseVoice,
       true,
       {"local_sense_voice", "鼠标 · 未连接", true}},
      {"firmware update",
       Status::Ota,
       50,
       false,
       Provider::LocalSenseVoice,
       true,
       {"local_sense_voice", "鼠标 · 固件更新中", true}},
      {"disconnected",
       Status::Disconnected,
       std::nullopt,
       false,
       Provider::LocalSenseVoice,
       true,
       {"local_sense_voice", "鼠标 · 未连接", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine::AppSnapshot snap;
    snap.connection_status = c.status;
    // mouse_status is optional and must be given a value before its battery field can be set.
    if (c.battery) {
      snap.mouse_status = kestovane_protocol::status::MouseStatus{};
      snap.mouse_status->battery_percent = c.battery;
    }
    snap.config.wechat_dictation = c.wechat;
    snap.config.asr.provider = c.provider;
    snap.config.show_hud_on_record = c.hud;
    EXPECT_EQ(kestovane_client_lib::tray_view(snap), c.view);
  }
}

// Fixture that installs the tray directly from an engine snapshot, without the set-up step. The
// test thread plays the main thread: clicks are made here, and work posted to the main thread runs
// only when a test calls run_posted or settle.
class TrayTest : public ClientTest {
 protected:
  // ASSERT macros need a void function, and a failure here leaves only this helper, not the
  // calling test. start() must come first, as it provides the engine and the double used below.
  void install(kestovane_core::config::AppConfig cfg) {
    start(std::move(cfg));
    auto snapshot = async::block_on(rt_, engine().snapshot());
    auto made = TrayMenu::install(*fake_, snapshot);
    ASSERT_TRUE(made) << made.error();
    menu_ = *made;
    tray_ = fake_->fake_tray("kestovane-tray");
    ASSERT_NE(tray_, nullptr);
  }
  void install() { install(config()); }

  // The five check marks by id. The map sorts its keys, so comparisons don't depend on menu order;
  // the order is checked separately.
  std::map<std::string, bool> marks() const {
    std::map<std::string, bool> out;
    for (const char* id : {"local_sense_voice", "open_ai_compatible", "wechat", "disabled", "hud"})
      out[id] = tray_->item(id)->checked;
    return out;
  }
  // Loads the settings afresh instead of asking the engine, so a patch held only in memory would
  // be noticed.
  kestovane_core::config::AppConfig stored() const {
    return kestovane_core::config::AppConfig::load_or_default();
  }
  // Runs main-thread work until `done` holds.
  bool settle(const std::function<bool()>& done) {
    // Posted work is run on every poll. A plain wait would never end when the condition depends on
    // something only the main thread does.
    return kestovane_base::test_support::eventually([&] {
      fake_->run_posted();
      return done();
    });
  }

  // Empty until install() has succeeded.
  std::optional<TrayMenu> menu_;
  // Borrowed from fake_ and null before install(); it must not be used once fake_ is replaced.
  kestovane_desktop::testing::FakeTray* tray_ = nullptr;
};

TEST_F(TrayTest, MenuInItsOrderAndTexts) {
  install();
  EXPECT_EQ(tray_->tooltip(), "Kestovane 智能语音鼠标");
  // A left click is kept for the icon's own handler, which opens the main window.
  EXPECT_FALSE(tray_->menu_on_left_click());
  const auto& menu = tray_->menu();
  // Stops the test before the fixed indexes below could run past the end.
  ASSERT_EQ(menu.size(), 7u);
  EXPECT_EQ(menu[0].id, "status");
  EXPECT_EQ(menu[0].text, "鼠标 · 未连接");
  // The status line only informs, so it can't be clicked.
  EXPECT_FALSE(menu[0].enabled);
  EXPECT_EQ(menu[1].kind, MenuEntry::Kind::Submenu);
  EXPECT_EQ(menu[1].text, "SW1 听写方式");
  // The ids are the ones that tray_view returns and clicks are sent to, so id and text are checked
  // together with their order.
  std::vector<std::pair<std::string, std::string>> modes;
  for (const auto& e : menu[1].children) {
    EXPECT_EQ(e.kind, MenuEntry::Kind::Check);
    modes.emplace_back(e.id, e.text);
  }
  EXPECT_EQ(modes,
            (std::vector<std::pair<std::string, std::string>>{{"local_sense_voice", "本地离线识别"},
                                                              {"open_ai_compatible", "云端识别"},
                                                              {"wechat", "微信输入法"},
                                                              {"disabled", "仅保存录音"}}));
  EXPECT_EQ(menu[2].id, "hud");
  EXPECT_EQ(menu[2].text, "录音时显示悬浮条");
  EXPECT_EQ(menu[3].kind, MenuEntry::Kind::Separator);
  EXPECT_EQ(std::make_pair(menu[4].id, menu[4].text),
            std::make_pair(std::string("open"), std::string("打开 Kestovane 控制面板")));
  EXPECT_EQ(std::make_pair(menu[5].id, menu[5].text),
            std::make_pair(std::string("reconnect"), std::string("重新连接鼠标")));
  EXPECT_EQ(std::make_pair(menu[6].id, menu[6].text),
            std::make_pair(std::string("quit"), std::string("退出 Kestovane")));
  // The first snapshot is applied: defaults are the local recognizer with the HUD on.
  EXPECT_EQ(marks(), (std::map<std::string, bool>{{"local_sense_voice", true},
                                                  {"open_ai_compatible", false},
                                                  {"wechat", false},
                                                  {"disabled", false},
                                                  {"hud", true}}));
}

// Here the failure can be scripted on the double from start(), since install is called on that
// same one.
TEST_F(TrayTest, InstallFailureIsReturned) {
  start();
  fake_->fail("app.create_tray", "no tray host");
  auto snapshot = async::block_on(rt_, engine().snapshot());
  EXPECT_EQ(TrayMenu::install(*fake_, snapshot), std::unexpected(std::string("no tray host")));
}

// The cases run in sequence on one engine and depend on their order. The default is the local
// recognizer, so starting with "disabled" makes every click a real change. "wechat" leaves the
// provider as it was, hence Disabled again, and the next click must both clear wechat and set the
// provider.
TEST_F(TrayTest, ModeClicksPatchTheSettings) {
  struct Case {
    std::string id;
    bool wechat;
    Provider provider;
  };
  const std::vector<Case> cases = {
      {"disabled", false, Provider::Disabled},
      {"wechat", true, Provider::Disabled},
      {"open_ai_compatible", false, Provider::OpenAiCompatible},
      {"local_sense_voice", false, Provider::LocalSenseVoice},
  };
  install();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    tray_->click_item(c.id);
    // Both values are awaited together, because a mode is the pair of them; wechat alone doesn't
    // tell the provider modes apart.
    ASSERT_TRUE(settle([&] {
      const auto cfg = read([](const engine::EngineInner& s) { return s.config; });
      return cfg.wechat_dictation == c.wechat && cfg.asr.provider == c.provider;
    }));
    // Read without another wait: the settings must already be saved by the time the engine shows
    // the new values.
    EXPECT_EQ(stored().wechat_dictation, c.wechat);
    EXPECT_EQ(stored().asr.provider, c.provider);
  }
}

TEST_F(TrayTest, HudClickPatchesTheNewMark) {
  install();
  tray_->click_item("hud");  // on → off
  // The first change has to land before the second click. The value starts out true, so the second
  // wait could otherwise be met by the state before either patch.
  ASSERT_TRUE(settle([&] {
    return !read([](const engine::EngineInner& s) { return s.config.show_hud_on_record; });
  }));
  tray_->click_item("hud");
  ASSERT_TRUE(settle([&] {
    return read([](const engine::EngineInner& s) { return s.config.show_hud_on_record; });
  }));
}

TEST_F(TrayTest, RefusedPatchRestoresTheMarksAndTellsTheMainWindow) {
  install();
  // Kept so that the restored marks can be compared as a whole, including the mode that was
  // checked before the click.
  const auto before = marks();
  // The settings file cannot be replaced: a folder stands at its path.
  fs::create_directories(settings_file() / "blocker");
  tray_->click_item("wechat");
  EXPECT_TRUE(tray_->item("wechat")->checked);  // the click's own toggle
  ASSERT_TRUE(settle([&] {
    for (const auto& e : fake_->events())
      if (e.event == "kestovane:config-error") return true;
    return false;
  }));
  // A separate wait, since the marks may be put back in posted work that runs after the event was
  // sent.
  ASSERT_TRUE(settle([&] { return marks() == before; }));
  const auto events = fake_->events();
  // One refusal gives one event, with the message as a plain non-empty string for the main window.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, std::optional<std::string>("main"));
  EXPECT_TRUE(events[0].payload.is_string());
  EXPECT_FALSE(events[0].payload.get<std::string>().empty());
  auto* main = fake_->fake_window("main");
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  // The engine must not keep a setting that could not be saved.
  EXPECT_FALSE(read([](const engine::EngineInner& s) { return s.config.wechat_dictation; }));
}

TEST_F(TrayTest, SyncFollowsSnapshots) {
  install();
  // The changes below touch only this copy; the engine still has its own state, so the menu can
  // follow nothing but what sync is given.
  auto snap = async::block_on(rt_, engine().snapshot());
  snap.connection_status = Status::Connected;
  snap.mouse_status = kestovane_protocol::status::MouseStatus{};
  snap.mouse_status->battery_percent = 87;
  snap.config.wechat_dictation = true;
  snap.config.show_hud_on_record = false;
  // sync only posts the update. The texts and marks change when the main thread's work runs.
  menu_->sync(fake_->handle(), snap);
  fake_->run_posted();
  EXPECT_EQ(tray_->item("status")->text, "鼠标 · 已连接 · 87%");
  // The snapshot's provider is still the local recognizer, yet only wechat is marked, as it wins
  // over the provider.
  EXPECT_EQ(marks(), (std::map<std::string, bool>{{"local_sense_voice", false},
                                                  {"open_ai_compatible", false},
                                                  {"wechat", true},
                                                  {"disabled", false},
                                                  {"hud", false}}));
}

TEST_F(TrayTest, OpenQuitAndTheIconClick) {
  install();
  auto* main = fake_->fake_window("main");
  main->visible = false;
  main->minimized = true;
  // A click reaches the handler as a press and a release; only the release may open the window.
  // Posted work is run after the press too, so a window shown too early would be noticed.
  tray_->click_icon(
      {kestovane_desktop::TrayClick::Button::Left, kestovane_desktop::TrayClick::State::Down});
  fake_->run_posted();
  EXPECT_FALSE(main->visible);
  tray_->click_icon(
      {kestovane_desktop::TrayClick::Button::Left, kestovane_desktop::TrayClick::State::Up});
  fake_->run_posted();
  EXPECT_TRUE(main->visible);
  // Opening must undo minimizing as well as hiding, which is why both were set above.
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);

  main->visible = false;
  tray_->click_item("open");
  fake_->run_posted();
  EXPECT_TRUE(main->visible);

  EXPECT_FALSE(fake_->exit_code());
  tray_->click_item("quit");
  // Quit takes effect within the click, with no posted work to run. The exit code is empty until
  // then.
  EXPECT_EQ(fake_->exit_code(), 0);
}

TEST_F(TrayTest, ReconnectStopsAndStartsTheLink) {
  install();
  tray_->click_item("reconnect");
  // Waits without running posted work, so reconnecting must not depend on the main thread. Only
  // the start is counted here.
  ASSERT_TRUE(kestovane_base::test_support::eventually([&] { return link_.starts() == 1; }));
}

}  // namespace
}  // namespace client_test
