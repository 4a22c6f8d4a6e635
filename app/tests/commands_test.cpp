// The page command table and the device, settings and HUD commands, on a real engine behind
// the framework's double.
#include "kestovane_client_lib/commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "client_test_support.hpp"
#include "kestovane_client_lib/app_update.hpp"

namespace client_test {
namespace {

using namespace std::chrono_literals;
using kestovane_client_lib::kCommandNames;
namespace desktop = kestovane_desktop;

class CommandsTest : public ClientTest {};

TEST_F(CommandsTest, TableHoldsExactlyTheThirtyOneNames) {
  start();
  auto table = kestovane_client_lib::make_command_table(rt_);
  // Both lists are sorted because the order does not matter, but duplicates still count. A new
  // command has to be added to kCommandNames as well as to the table.
  std::vector<std::string> expected(kCommandNames.begin(), kCommandNames.end());
  std::sort(expected.begin(), expected.end());
  auto names = table.names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, expected);
}

TEST_F(CommandsTest, NamesMatchExactly) {
  start();
  // Names are not trimmed, case-folded or converted between spellings, and the empty name gets the
  // same refusal as the others.
  for (std::string name : {"Get_Snapshot", "get_snapshot ", "getSnapshot", "get-snapshot", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(name), std::unexpected(desktop::unknown_command_text(name)));
  }
}

TEST_F(CommandsTest, ArgumentsAreCheckedBeforeTheHandlerRuns) {
  start();
  // Each row sets either missing or mistyped. A key that is present with null, such as macroId,
  // counts as mistyped and not as missing. Keys must match in spelling, so firmware_path does not
  // stand in for firmwarePath. A gain of 300 fails here because it does not fit in 8 bits.
  struct Case {
    std::string command;
    Json args;
    std::string missing;  // the key reported missing, else a mistyped one
    std::string mistyped;
  };
  const std::vector<Case> cases = {
      {"touchpad_gain", Json{{"address", "AA"}, {"gain", "9"}}, "", "gain"},
      {"touchpad_gain", Json{{"address", "AA"}, {"gain", 300}}, "", "gain"},
      {"touchpad_gain", Json{{"gain", 2}}, "address", ""},
      {"retranscribe_recording", Json{{"name", "kestovane-a.wav"}}, "autoPaste", ""},
      {"retranscribe_recording", Json{{"name", "kestovane-a.wav"}, {"autoPaste", "yes"}}, "",
       "autoPaste"},
      {"delete_recording", Json::object(), "name", ""},
      {"copy_text", Json{{"text", 5}}, "", "text"},
      {"patch_config", Json{{"patch", Json::array({1})}}, "", "patch"},
      {"patch_config", Json::object(), "patch", ""},
      {"update_config", Json::object(), "config", ""},
      {"update_config", Json{{"config", "x"}}, "", "config"},
      {"start_ble_ota", Json{{"firmware_path", "/x.bin"}}, "firmwarePath", ""},
      {"execute_voice_macro", Json{{"macroId", Json()}}, "", "macroId"},
      {"test_voice_macro_utterance", Json{{"utterance", "打个招呼"}}, "execute", ""},
      {"check_firmware_update", Json{{"product", 1}}, "", "product"},
      {"start_cloud_firmware_update", Json::object(), "product", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r);
    if (!c.missing.empty()) {
      EXPECT_EQ(r.error(), desktop::missing_argument_text(c.command, c.missing));
    } else {
      // Built with an empty reason and cut by one character, so the start of the text is compared
      // while the wording of the reason stays open.
      const std::string prefix = desktop::invalid_argument_text(c.command, c.mistyped, "");
      EXPECT_TRUE(r.error().starts_with(prefix.substr(0, prefix.size() - 1))) << r.error();
    }
  }
  // Nothing ran: no log entry beyond the engine's first, no settings saved.
  EXPECT_EQ(logs().size(), 1u);
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(CommandsTest, GainNineReachesTheHandlerButNotAsText) {
  start();
  // 9 fits in 8 bits, so it passes the argument check and is refused by the handler's own range
  // rule. The text "9" is stopped earlier and must therefore give a different error.
  EXPECT_EQ(call("touchpad_gain", Json{{"address", "AA"}, {"gain", 9}}),
            std::unexpected(std::string("指针倍率须在 0.5× 至 4× 之间")));
  auto as_text = call("touchpad_gain", Json{{"address", "AA"}, {"gain", "9"}});
  ASSERT_FALSE(as_text);
  EXPECT_NE(as_text.error(), "指针倍率须在 0.5× 至 4× 之间");
}

TEST_F(CommandsTest, RequestsBeforeSetUpAreRefused) {
  start();
  // The new double has the command table but no AppState, as if a page had called before set-up
  // was done. The command is found, and the refusal comes from the state it lacks.
  fake_ = FakeDesktop::create(client_context());
  fake_->set_commands(kestovane_client_lib::make_command_table(rt_));
  EXPECT_EQ(call("get_snapshot"), std::unexpected(std::string("客户端尚未就绪")));
}

TEST_F(CommandsTest, CommandsWithoutArgumentsIgnoreTheArgumentObject) {
  start();
  for (const char* name : {"open_accessibility_settings", "open_input_monitoring_settings"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(name, Json{{"extra", 1}}), Json());
    EXPECT_EQ(call(name, Json()), Json());
  }
}

TEST_F(CommandsTest, NoReplyCarriesTheStoredCloudKey) {
  auto cfg = config();
  cfg.asr.cloud_api_key = "sk-very-secret-key";
  start(cfg);
  // These replies are built from the engine's state and settings, where the key could slip
  // through.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"get_snapshot", Json::object()},
      {"patch_config", Json{{"patch", Json{{"show_hud_on_record", false}}}}},
      {"clear_logs", Json::object()},
      {"reset_default_macros", Json::object()},
      {"get_hud_view", Json::object()},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    auto r = call(name, args);
    ASSERT_TRUE(r) << r.error();
    // Searches the whole reply and not just the key's field, so a copy in a log entry would be
    // caught as well.
    EXPECT_EQ(r->dump().find("sk-very-secret-key"), std::string::npos);
  }
  // A record read from a reply and sent back whole keeps the stored key.
  auto snap = call("get_snapshot");
  ASSERT_TRUE(snap);
  Json back = (*snap)["config"];
  // The mask doubles as the sign for "unchanged": sent back as it is, it keeps sk-very-secret-key,
  // while any other text such as sk-new below is stored as the new key. Without this rule, a page
  // that saves the settings it was given would overwrite the key with asterisks.
  EXPECT_EQ(back["asr"]["cloud_api_key"], "********");
  back["theme_mode"] = "dark";
  auto replaced = call("update_config", Json{{"config", back}});
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(replaced->dump().find("sk-very-secret-key"), std::string::npos);
  // Read from the engine itself, because the replies show just the mask.
  EXPECT_EQ(read([](const engine::EngineInner& s) { return s.config.asr.cloud_api_key; }),
            "sk-very-secret-key");
  EXPECT_EQ(read([](const engine::EngineInner& s) { return s.config.theme_mode; }),
            kestovane_core::config::ThemeMode::Dark);
  // A new key replaces it.
  back["asr"]["cloud_api_key"] = "sk-new";
  ASSERT_TRUE(call("update_config", Json{{"config", back}}));
  EXPECT_EQ(read([](const engine::EngineInner& s) { return s.config.asr.cloud_api_key; }),
            "sk-new");
}

TEST_F(CommandsTest, SnapshotRefreshesProbesAtMostOncePerWindow) {
  start();
  // The engine starts with probes a minute old: the first call refreshes them.
  ASSERT_TRUE(call("get_snapshot"));
  // The probes run once at time 0. Calls at 0 and 1500 ms reuse that result, and the call at 1501
  // ms runs them again, which makes two. The window then starts anew, so 900 ms later the count is
  // still two.
  const int before = probes_->load();
  EXPECT_EQ(before, 1);
  ASSERT_TRUE(call("get_snapshot"));
  EXPECT_EQ(probes_->load(), before);
  clock_.advance(1500ms);  // 1.5 s itself still counts as fresh
  ASSERT_TRUE(call("get_snapshot"));
  EXPECT_EQ(probes_->load(), before);
  clock_.advance(1ms);
  ASSERT_TRUE(call("get_snapshot"));
  EXPECT_EQ(probes_->load(), before + 1);
  clock_.advance(900ms);
  ASSERT_TRUE(call("get_snapshot"));
  EXPECT_EQ(probes_->load(), before + 1);
}

// ---- touchpad

class TouchpadTest : public ClientTest {
 protected:
  // Makes a connected mouse by writing the engine's state directly. There is no real link: the
  // test keeps the receiving end and plays the link itself.
  void connect(std::string address, bool supports, bool paused = false, bool with_sender = true) {
    auto [tx, rx] = kestovane_transport::touchpad_channel();
    requests_.emplace(std::move(rx));
    write([=, tx = std::move(tx)](engine::EngineInner& s) mutable {
      s.device = kestovane_transport::ConnectedDeviceInfo{};
      s.device->name = "Mouse";
      s.device->address = address;
      s.device->supports_touchpad_gain = supports;
      s.audio_paused = paused;
      // Without a sender the state looks like a mouse whose session has gone: the device is still
      // listed, but nobody takes requests.
      if (with_sender) s.touchpad_tx = std::move(tx);
    });
  }
  // Calls the function behind the command directly, so the test sees its plain result. It runs as
  // a task, which leaves the test free to answer as the link meanwhile; an empty gain asks for the
  // current value.
  async::JoinHandle<std::expected<std::uint8_t, std::string>> ask(
      std::string address, std::optional<std::uint8_t> gain) {
    return rt_.spawn(kestovane_client_lib::touchpad_gain(engine(), std::move(address), gain));
  }
  // Filled by connect. Resetting it closes the link's end of the queue.
  std::optional<kestovane_transport::TouchpadReceiver> requests_;
};

TEST_F(TouchpadTest, RefusalTable) {
  struct Case {
    std::string name;
    bool connected;
    std::string device_address;
    bool supports;
    bool paused;
    bool with_sender;
    std::string asked_address;
    std::optional<std::uint8_t> gain;
    std::string error;
  };
  const std::string range = "指针倍率须在 0.5× 至 4× 之间";
  // The first two rows show that the range is checked before the connection: gain 0 and gain 9
  // give the range text although no mouse is there. Addresses are compared letter for letter, and
  // a mouse paused by firmware work is treated like one that is not connected.
  const std::vector<Case> cases = {
      {"gain 0 without a mouse", false, "", false, false, false, "AA:BB", 0, range},
      {"gain 9 without a mouse", false, "", false, false, false, "AA:BB", 9, range},
      {"no mouse", false, "", true, false, true, "AA:BB", 3, "请先连接鼠标"},
      {"other mouse", true, "AA:BB", true, false, true, "AA:BC", 3, "请先连接鼠标"},
      {"letter case differs", true, "AA:BB:CC", true, false, true, "aa:bb:cc", std::nullopt,
       "请先连接鼠标"},
      {"paused by firmware work", true, "AA:BB", true, true, true, "AA:BB", 3, "请先连接鼠标"},
      {"old firmware", true, "AA:BB", false, false, true, "AA:BB", 3, "请先更新鼠标固件"},
      {"no session sender", true, "AA:BB", true, false, false, "AA:BB", 3, "鼠标已断开"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts anew for each row, so the device of the row before does not carry over.
    start();
    if (c.connected) connect(c.device_address, c.supports, c.paused, c.with_sender);
    auto r = async::block_on(rt_, ask(c.asked_address, c.gain).join());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::unexpected(c.error));
    // Nothing was queued.
    if (requests_) {
      // A refusal must come before the request is queued; otherwise the mouse could still change
      // its gain after the user has seen an error.
      EXPECT_FALSE(requests_->try_recv());
    }
  }
}

TEST_F(TouchpadTest, LinkAnswers) {
  start();
  connect("AA:BB", true);
  // A write carries the step; a read only the flag.
  auto h = ask("AA:BB", 5);
  std::optional<kestovane_transport::TouchpadRequest> req;
  // The request is sent from a runtime thread, so it may not be there yet and has to be polled
  // for.
  ASSERT_TRUE(kestovane_base::test_support::eventually([&] {
    auto got = requests_->try_recv();
    if (got) req.emplace(std::move(*got));
    return req.has_value();
  }));
  EXPECT_TRUE(req->write);
  EXPECT_EQ(req->value, 5);
  (void)req->reply.send(std::uint8_t{5});
  // The answer is the value the link reports, passed on as it came.
  EXPECT_EQ(async::block_on(rt_, h.join()).value(), std::uint8_t{5});

  auto read = ask("AA:BB", std::nullopt);
  // Emptied first, because the wait below ends as soon as req holds something and would otherwise
  // end at once with the request just answered.
  req.reset();
  ASSERT_TRUE(kestovane_base::test_support::eventually([&] {
    auto got = requests_->try_recv();
    if (got) req.emplace(std::move(*got));
    return req.has_value();
  }));
  EXPECT_FALSE(req->write);
  (void)req->reply.send(std::unexpected(std::string("touchpad busy")));
  // An error from the link reaches the caller word for word.
  EXPECT_EQ(async::block_on(rt_, read.join()).value(),
            std::unexpected(std::string("touchpad busy")));

  // The link drops the reply end without answering.
  auto dropped = ask("AA:BB", 2);
  req.reset();
  ASSERT_TRUE(kestovane_base::test_support::eventually([&] {
    auto got = requests_->try_recv();
    if (got) req.emplace(std::move(*got));
    return req.has_value();
  }));
  // Destroys the request together with its reply end, which the waiting caller notices at once,
  // without the timeout.
  req.reset();
  EXPECT_EQ(async::block_on(rt_, dropped.join()).value(),
            std::unexpected(std::string("鼠标已断开")));
}

TEST_F(TouchpadTest, LinkThatNeverAnswersTimesOutAfterTenSeconds) {
  start();
  connect("AA:BB", true);
  auto h = ask("AA:BB", 4);
  // The timeout has to be set on the test clock before the clock moves. If the clock moved first,
  // the limit would count from the later time and the steps below would not reach it.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // One millisecond short of the limit the request is still open; the next step makes exactly
  // 10000 ms and ends it.
  clock_.advance(9999ms);
  EXPECT_FALSE(h.is_finished());
  clock_.advance(1ms);
  EXPECT_EQ(async::block_on(rt_, h.join()).value(),
            std::unexpected(std::string("鼠标设置请求超时")));
}

TEST_F(TouchpadTest, FullAndClosedQueues) {
  start();
  connect("AA:BB", true);
  // Four wait in the session's queue; the fifth is refused at once.
  std::vector<async::JoinHandle<std::expected<std::uint8_t, std::string>>> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(ask("AA:BB", 1));
  // Each waiting request sleeps on its own timeout, so four sleepers show that the four are in the
  // queue. Asking for the fifth earlier could find a place still free.
  ASSERT_TRUE(clock_.wait_for_sleepers(4));
  EXPECT_EQ(async::block_on(rt_, ask("AA:BB", 1).join()).value(),
            std::unexpected(std::string("no available capacity")));
  // Ends the tasks, which would otherwise wait for replies or timeouts that do not come in this
  // test.
  for (auto& w : waiting) w.abort();
  // The link has let its end go.
  requests_.reset();
  // The queue was full a moment ago, yet a closed one is reported as closed and not as full.
  EXPECT_EQ(async::block_on(rt_, ask("AA:BB", 1).join()).value(),
            std::unexpected(std::string("channel closed")));
}

// ---- settings, HUD, log

TEST_F(CommandsTest, ClearLogsLeavesOneEntry) {
  start();
  write([](engine::EngineInner& s) {
    // Puts ten entries in the log first, so the single one left cannot be the engine's first entry
    // alone.
    for (int i = 0; i < 10; ++i) s.push_log("warn", "x");
  });
  auto r = call("clear_logs");
  ASSERT_TRUE(r) << r.error();
  // The note about clearing is written after the old entries are gone, so the log ends with one
  // entry and not with none.
  ASSERT_EQ((*r)["logs"].size(), 1u);
  EXPECT_EQ((*r)["logs"][0]["level"], "info");
  EXPECT_EQ((*r)["logs"][0]["message"], "运行日志已清空");
  EXPECT_EQ(drain_events(), std::vector<std::string>{"snapshot"});
}

TEST_F(CommandsTest, DismissHudVoidsAnEarlierHide) {
  start();
  const std::uint64_t generation = write([](engine::EngineInner& s) {
    // The scheduled hide carries generation 7. dismiss_hud raises the number to 8, so when the
    // hide wakes after 850 ms it no longer matches and does nothing.
    s.hud_generation = 7;
    s.hud.visible = true;
    s.hud.phase = engine::HudPhase::Done;
    s.hud.text = "你好";
    return s.hud_generation;
  });
  auto hide = engine().schedule_hud_hide(generation, 850ms);
  ASSERT_EQ(call("dismiss_hud"), Json());
  auto after = hud();
  EXPECT_FALSE(after.visible);
  EXPECT_EQ(after.phase, engine::HudPhase::Idle);
  // Dismissing changes the visibility and the phase but leaves the text.
  EXPECT_EQ(after.text, "你好");
  EXPECT_EQ(read([](const engine::EngineInner& s) { return s.hud_generation; }), 8u);
  EXPECT_EQ(drain_events(), std::vector<std::string>{"hud"});
  // The window itself is hidden by work posted to the main thread, which the double runs when told
  // to.
  fake_->run_posted();
  EXPECT_EQ(requests_of("hud."), std::vector<std::string>{"hud.hide"});

  // Something shows the HUD again in a finished phase: the old hide must leave it alone.
  write([](engine::EngineInner& s) {
    // The phase is set back to Done on purpose: a hide that looked at the phase alone would go
    // through, so the generation is what must stop it.
    s.hud.visible = true;
    s.hud.phase = engine::HudPhase::Done;
  });
  // The hide has to run to its end before the check; otherwise the HUD would look visible just
  // because the task had not woken yet.
  clock_.advance(850ms);
  (void)async::block_on(rt_, hide.join());
  EXPECT_TRUE(hud().visible);
}

TEST_F(CommandsTest, HudViewIsThePairOfStateAndTheme) {
  auto cfg = config();
  cfg.theme_mode = kestovane_core::config::ThemeMode::Light;
  start(cfg);
  auto r = call("get_hud_view", Json::object(), "hud");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->is_array());
  // The page takes the two parts by position, state first and theme second, so their order is part
  // of the reply.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], hud().to_json());
  EXPECT_EQ((*r)[1], "light");
}

TEST_F(CommandsTest, NativeImeFailsWithThePlatformText) {
  start();
  EXPECT_EQ(call("enable_native_ime"),
            std::unexpected(std::string("当前平台暂未提供原生 IME 安装")));
  // The engine's first entry is still the only one: this refusal goes to the caller and is not
  // logged.
  EXPECT_EQ(logs().size(), 1u);
}

// The overview asks the desktop again (after a refusal, say): the route's answer, then the
// probes run again, so the reply and the snapshot's banner show the state after the dialog.
TEST_F(CommandsTest, RequestInputAccessAsksAgainAndProbesTheAnswer) {
  // Stands in for the desktop's permission dialog. The request and the probes share it, so the
  // user's answer decides what the next probe reports; the mutex is there because the two may run
  // on different threads.
  struct Portal {
    std::mutex mutex;
    std::vector<std::expected<void, std::string>> answers;  // the user's, in order
    int asked = 0;
    std::optional<bool> granted;  // what the probes see
  };
  auto portal = std::make_shared<Portal>();
  portal->answers = {std::unexpected(std::string("RemoteDesktop portal: the user refused input access")),
                     {}};
  portal->granted = false;
  start(config(), [portal](kestovane_core::engine::EngineOptions& o) {
    o.services.request_input_access = [portal]() -> std::expected<void, std::string> {
      std::lock_guard lock(portal->mutex);
      // Takes the answers in order: refused first, granted second. A third request would throw
      // from at, so an extra dialog does not go unnoticed.
      auto answer = portal->answers.at(static_cast<std::size_t>(portal->asked++));
      portal->granted = answer.has_value();
      return answer;
    };
    // Replaces the counting probe that start has set, since this change is applied after it;
    // probes_ stays unused in this test.
    o.services.check_permissions = [portal] {
      std::lock_guard lock(portal->mutex);
      kestovane_input::PermissionStatus status;
      status.platform = "linux";
      status.input_route = "RemoteDesktop portal";
      status.portal_input_granted = portal->granted;
      status.accessibility_granted = portal->granted.value_or(false);
      status.action = status.accessibility_granted ? "" : "允许远程交互";
      return status;
    };
  });

  auto refused = call("request_input_access");
  // A refusal returns the portal's text as the error, and the same text goes to the log with a
  // prefix.
  EXPECT_EQ(refused, std::unexpected(std::string("RemoteDesktop portal: the user refused input access")));
  EXPECT_TRUE(has_log("warn", "未获得输入权限: RemoteDesktop portal: the user refused input access"));
  auto snapshot = call("get_snapshot");
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ((*snapshot)["permissions"]["portal_input_granted"], false);

  // The extra key shows that this command, too, ignores its argument object.
  auto granted = call("request_input_access", Json{{"extra", 1}});
  ASSERT_TRUE(granted) << granted.error();
  // The reply holds the permissions as probed after the answer. Values kept from the snapshot
  // above would still say false.
  EXPECT_EQ((*granted)["portal_input_granted"], true);
  EXPECT_EQ((*granted)["accessibility_granted"], true);
  EXPECT_EQ((*granted)["action"], "");
  EXPECT_TRUE(has_log("success", "桌面已允许输入文字"));
  // The test clock has not moved since the last snapshot, so its age alone would not renew the
  // probes. The granted state shows here because the request itself stored the new result.
  snapshot = call("get_snapshot");
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ((*snapshot)["permissions"]["accessibility_granted"], true);
  // Two requests, two dialogs: taking a snapshot probes the permissions but must not ask the user.
  EXPECT_EQ(portal->asked, 2);
}

TEST_F(CommandsTest, CopyTextGoesToTheClipboard) {
  start();
  EXPECT_EQ(call("copy_text", Json{{"text", "复制我"}}), Json());
  EXPECT_EQ(clipboard_->contents(), "复制我");
  // Makes the next copy fail. The prefix checked below is the command's own text, and what follows
  // it is left open.
  clipboard_->fail_with("no owner");
  auto r = call("copy_text", Json{{"text", "x"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("clipboard unavailable: ")) << r.error();
}

TEST_F(CommandsTest, PatchConfigRefusesUnknownKeysAndChangesNothing) {
  start();
  auto r = call("patch_config", Json{{"patch", Json{{"no_such_key", 1}}}});
  ASSERT_FALSE(r);
  // The refusal comes before saving, so no settings file may appear.
  EXPECT_FALSE(fs::exists(settings_file()));
  auto ok = call("patch_config", Json{{"patch", Json{{"theme_mode", "dark"}}}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["config"]["theme_mode"], "dark");
}

// A value of megabytes where the settings expect a name: refused with the reader's reason and
// only the value's start, so the text fits a notice.
TEST_F(CommandsTest, HugeValuesAreRefusedWithAShortText) {
  start();
  // 5 MiB of one letter. The errors may repeat the first 64 characters followed by an ellipsis, as
  // built in the next line.
  const std::string huge(5 * 1024 * 1024, 'x');
  const std::string shown = std::string(64, 'x') + "…";
  // A macro that is valid apart from its step type, so the reader gets down to the nested value
  // and has to shorten it there as well.
  const Json macros = Json::array({Json{{"id", "m"},
                                        {"name", "m"},
                                        {"enabled", true},
                                        {"triggers", Json::array({"打开"})},
                                        {"steps", Json::array({Json{{"type", huge}}})}}});
  // The long value stands in turn for a setting, a nested step type, a key and the whole record,
  // since each is refused with a text of its own.
  struct Case {
    std::string command;
    Json args;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {"patch_config", Json{{"patch", Json{{"theme_mode", huge}}}},
       "unknown variant `" + shown + "`"},
      {"patch_config", Json{{"patch", Json{{"voice_macros", macros}}}},
       "unknown variant `" + shown + "`"},
      {"patch_config", Json{{"patch", Json{{huge, 1}}}}, "未知配置字段 " + shown},
      {"update_config", Json{{"config", huge}},
       "invalid type: string \"" + shown + "\", expected struct AppConfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.starts);
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().find(c.starts) != std::string::npos) << r.error().substr(0, 400);
    // Counted in bytes, not characters: the ellipsis and each Chinese character take three in
    // UTF-8.
    EXPECT_LT(r.error().size(), 300u);
  }
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(CommandsTest, MacroCommandsReplyThroughTheBridge) {
  auto cfg = config();
  // The id "hello" finds the macro, its name 问候 appears in the replies, and 打个招呼 is the phrase
  // that triggers it.
  cfg.voice_macros = {kestovane_core::macros::VoiceMacro{
      "hello", "问候", true, {"打个招呼"}, {kestovane_input::macro_exec::TypeText{"hi"}}}};
  start(cfg);
  EXPECT_EQ(call("execute_voice_macro", Json{{"macroId", "hello"}}), Json("已执行语音宏「问候」"));
  EXPECT_EQ(call("execute_voice_macro", Json{{"macroId", "nope"}}),
            std::unexpected(std::string("未找到语音宏: nope")));
  // With execute false the phrase is just matched, and the reply names the macro and the trigger
  // that fitted.
  auto tested =
      call("test_voice_macro_utterance", Json{{"utterance", "打个招呼"}, {"execute", false}});
  ASSERT_TRUE(tested);
  EXPECT_EQ((*tested)["matched"], true);
  EXPECT_EQ((*tested)["message"], "匹配成功：「问候」（触发词：打个招呼）");
  // The custom macro is replaced by the defaults, not added to them, so the size equals that of
  // the default list. The preset version is written as a number and has to follow when the presets
  // get a new one.
  auto reset = call("reset_default_macros");
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ((*reset)["config"]["macro_preset_version"], 3);
  EXPECT_EQ((*reset)["config"]["voice_macros"].size(),
            kestovane_core::macros::default_voice_macros().size());
}

// The self-update and cable commands reach their own modules through the table: the vendor's
// page through the application's opener, and a build without an update key refuses before any
// request.
TEST_F(CommandsTest, UpdateAndCableCommandsReachTheirModules) {
  start();
  // The double records the address instead of opening a browser. The command itself answers with
  // null.
  EXPECT_EQ(call("open_wechat_driver_page"), Json(nullptr));
  ASSERT_EQ(fake_->opened_urls().size(), 1u);
  EXPECT_TRUE(fake_->opened_urls()[0].ends_with("/Cable/")) << fake_->opened_urls()[0];

  // Both update commands must give this same refusal, so installing is stopped by the lack of a
  // key even when no check came before it.
  const auto refused = std::unexpected(std::string(kestovane_client_lib::NO_PUBKEY_TEXT));
  EXPECT_EQ(call("check_app_update"), refused);
  EXPECT_EQ(call("install_app_update"), refused);
}

}  // namespace
}  // namespace client_test
