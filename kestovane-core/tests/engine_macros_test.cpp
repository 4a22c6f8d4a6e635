// The voice macro panel's operations on a real engine: the trial run by id, the sentence
// tester with every reply message, and the restored built-in table.
#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <string>
#include <vector>

#include "engine_control_support.hpp"
#include "kestovane_base/text.hpp"
#include "kestovane_core/macros.hpp"
#include "kestovane_platform/clipboard.hpp"
#include "kestovane_platform/keyboard.hpp"
#include "kestovane_platform/launcher.hpp"

namespace engine_test {
namespace {

using kestovane_core::macros::MacroTestResult;
using kestovane_core::macros::VoiceMacro;
using kestovane_input::macro_exec::KeyCombo;
using kestovane_input::macro_exec::MacroStep;
using kestovane_input::macro_exec::TypeText;
namespace kb = kestovane_platform::keyboard;

// Fixture whose engine gets a desktop made of the three fakes held below, so a test can run a
// macro through the engine and then read from the same keyboard object what was typed.
class MacroCommandsTest : public ControlTest {
 protected:
  // Builds an engine on the given macro table and master switch. The desktop factory reads the
  // fake members at the moment it is called, so a test that wants a fresh fake must assign it
  // before calling this. The pause handed to the desktop returns at once, so macro delays cost no
  // time here.
  void build_with(std::vector<VoiceMacro> table, bool enabled = true) {
    auto cfg = config();
    cfg.voice_macros = std::move(table);
    cfg.voice_macros_enabled = enabled;
    build(std::move(cfg), [this](engine::EngineOptions& o) {
      o.services.desktop = [this] {
        return kestovane_input::Desktop{keyboard_, clipboard_, launcher_,
                                        [](std::chrono::milliseconds) {}};
      };
    });
  }

  // One macro per situation: a plain match, a disabled macro, one without steps, one whose trigger
  // captures a word, and one that presses a key instead of typing text.
  static std::vector<VoiceMacro> table() {
    return {
        VoiceMacro{"say-hello", "问候", true, {"打个招呼"}, {TypeText{"hello"}}},
        VoiceMacro{"off", "关闭的宏", false, {"关闭的宏"}, {TypeText{"off"}}},
        VoiceMacro{"empty", "空宏", true, {"空宏"}, {}},
        VoiceMacro{"type-word", "输入词", true, {"输入{word}"}, {TypeText{"{word}"}}},
        VoiceMacro{"copy", "复制", true, {"复制一下"}, {KeyCombo{{}, "c"}}},
    };
  }

  // Rebuilds the text from the key-down unicode records; counting the key-up records too would
  // double characters. The UTF-16 units are gathered first and converted together, so a character
  // made of two units survives. It covers everything since keyboard_ was created, not just the
  // last run.
  std::string typed() const {
    std::u16string units;
    for (const auto& r : keyboard_->inserted())
      if (r.unicode() && !r.key_up()) units.push_back(static_cast<char16_t>(r.scan));
    return kestovane_base::text::utf16_to_utf8(units);
  }

  std::size_t success_logs() {
    std::size_t n = 0;
    for (const auto& l : logs()) n += l.level == "success";
    return n;
  }

  // Shared with the desktop the factory returns, which is how the test sees the input the engine
  // produced.
  std::shared_ptr<kb::FakeKeyboard> keyboard_ = std::make_shared<kb::FakeKeyboard>();
  std::shared_ptr<kestovane_platform::clipboard::FakeClipboard> clipboard_ =
      std::make_shared<kestovane_platform::clipboard::FakeClipboard>();
  std::shared_ptr<kestovane_platform::launcher::FakeLauncher> launcher_ =
      std::make_shared<kestovane_platform::launcher::FakeLauncher>();
};

// Runs every case with the master switch off, so the two successful cases also show that a trial
// run by id ignores it.
TEST_F(MacroCommandsTest, ExecuteByIdTable) {
  struct Case {
    std::string id;
    std::expected<std::string, std::string> reply;
    std::string typed;
    std::string log_name;
  };
  const std::vector<Case> cases = {
      // A disabled macro runs all the same on a trial run.
      {"off", "已执行语音宏「关闭的宏」", "off", "关闭的宏"},
      // Stored steps run as they stand: the placeholder is typed literally.
      {"type-word", "已执行语音宏「输入词」", "{word}", "输入词"},
      {"nobody", std::unexpected("未找到语音宏: nobody"), "", ""},
      // Ids compare byte for byte.
      {"Say-Hello", std::unexpected("未找到语音宏: Say-Hello"), "", ""},
      {"empty", std::unexpected("语音宏「空宏」未配置任何动作步骤"), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    build_with(table(), /*enabled=*/false);
    // The keyboard is kept across the cases, so its records pile up. Reading from this index
    // leaves out earlier text: without it the "type-word" case would yield "off{word}" instead of
    // "{word}".
    const std::size_t before = keyboard_->inserted().size();
    auto reply = run(engine().execute_macro_by_id(c.id));
    EXPECT_EQ(reply, c.reply);
    std::u16string units;
    const auto inserted = keyboard_->inserted();
    for (std::size_t i = before; i < inserted.size(); ++i)
      if (inserted[i].unicode() && !inserted[i].key_up())
        units.push_back(static_cast<char16_t>(inserted[i].scan));
    // The count is exact because each case builds its engine anew and starts without the previous
    // case's success entry.
    EXPECT_EQ(kestovane_base::text::utf16_to_utf8(units), c.typed);
    // A run adds one success entry and one snapshot; a refusal adds neither.
    EXPECT_EQ(success_logs(), reply ? 1u : 0u);
    EXPECT_EQ(drain_events(),
              reply ? std::vector<std::string>{"snapshot"} : std::vector<std::string>{});
    if (reply) {
      EXPECT_EQ(logs().front().message, "手动触发语音宏 [" + c.log_name + "]");
    }
  }
}

// Both ways of running a macro, by id and by sentence, must pass on the same kind of error when a
// step fails, and neither may leave a success entry or a snapshot event.
TEST_F(MacroCommandsTest, FailingStepGivesTheRunnersTextAndLogsNothing) {
  build_with(table());
  keyboard_->script_accepts({0, 0, 0, 0});
  auto reply = run(engine().execute_macro_by_id("copy"));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("key simulation failed: ")) << reply.error();
  EXPECT_EQ(success_logs(), 0u);
  EXPECT_TRUE(drain_events().empty());

  // Scripted again so the second run meets the same refusals, whatever the first one used up.
  keyboard_->script_accepts({0, 0, 0, 0});
  auto tested = run(engine().test_macro_utterance("复制一下", true));
  ASSERT_FALSE(tested);
  EXPECT_TRUE(tested.error().starts_with("key simulation failed: ")) << tested.error();
  EXPECT_EQ(success_logs(), 0u);
  EXPECT_TRUE(drain_events().empty());
}

// Quit while a trial run waits in its pauses: shutdown stops it at once (the real pause wakes
// on the stop) and its key step never reaches the focused window; nor does a later run.
TEST_F(MacroCommandsTest, ShutdownStopsAMacroInItsPauseAndNoStepActsAfterIt) {
  using kestovane_input::macro_exec::Delay;
  auto cfg = config();
  // Two delays before the key: if a stop merely cut the first pause short and the run went on, the
  // second pause would raise the counter to 2 and the key would reach the keyboard.
  cfg.voice_macros = {
      VoiceMacro{"slow", "慢宏", true, {"慢宏"}, {Delay{10000}, Delay{10000}, KeyCombo{{}, "a"}}}};
  // Atomic because the macro's pause raises it on an executor thread while the test polls it.
  std::atomic<int> pauses{0};
  build(std::move(cfg), [this, &pauses](engine::EngineOptions& o) {
    o.services.desktop = [this, &pauses] {
      kestovane_input::Desktop d{keyboard_, clipboard_, launcher_,
                                 [](std::chrono::milliseconds) {}};
      // Replaces the instant pause with the real stoppable one. It counts before waiting, so a
      // value of 1 means the run has reached its first pause.
      d.pause = [&pauses](std::chrono::milliseconds ms, std::stop_token stop) {
        ++pauses;
        kestovane_input::pause_until_stopped(ms, std::move(stop));
      };
      return d;
    };
  });
  // Spawned rather than run, since the test thread must stay free to call shutdown while the macro
  // waits.
  auto trial = async::spawn(rt_.executor(), engine().execute_macro_by_id("slow"));
  // Without this wait, shutdown could come before the macro starts, and the test would no longer
  // cover a stop in mid-pause.
  ASSERT_TRUE(kestovane_base::test_support::eventually([&] { return pauses.load() == 1; }));
  run(engine().shutdown());
  auto reply = trial.join_blocking();  // twenty seconds if the pause did not wake
  // Two layers: the outer result says the task itself finished, the inner one is the macro's own
  // reply, here an error.
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error(), "key simulation failed: 语音宏已中止");
  EXPECT_EQ(pauses.load(), 1);
  EXPECT_TRUE(keyboard_->inserted().empty());
  EXPECT_EQ(success_logs(), 0u);

  auto later = run(engine().execute_macro_by_id("slow"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "key simulation failed: 语音宏已中止");
  // Still 1: a run begun after shutdown ends before its first pause.
  EXPECT_EQ(pauses.load(), 1);
  EXPECT_TRUE(keyboard_->inserted().empty());
}

TEST_F(MacroCommandsTest, TesterMessageTable) {
  struct Case {
    std::string name;
    bool enabled;
    std::string utterance;
    bool execute;
    MacroTestResult reply;
    std::string typed;
  };
  auto result = [](bool matched, bool executed, std::optional<std::string> id,
                   std::optional<std::string> name, std::optional<std::string> trigger,
                   std::vector<MacroStep> steps, std::string message) {
    return MacroTestResult{matched,           executed,           std::move(id),
                           std::move(name),   std::move(trigger), std::move(steps),
                           std::move(message)};
  };
  // A sentence that matches nothing is still a successful reply with matched false. In the
  // template case "输入苹果" fits "输入{word}", so the returned step holds "苹果" while the trigger keeps
  // its placeholder; a run by id types "{word}" literally.
  const std::vector<Case> cases = {
      {"switched off, execute ignored", false, "打个招呼", true,
       result(false, false, {}, {}, {}, {}, "语音宏总开关当前已关闭"), ""},
      {"no match, outer spaces trimmed", true, "  随便说说\u3000", false,
       result(false, false, {}, {}, {}, {}, "未匹配到语音宏指令：「随便说说」"), ""},
      {"no match with execute", true, "随便说说", true,
       result(false, false, {}, {}, {}, {}, "未匹配到语音宏指令：「随便说说」"), ""},
      {"match, dry run", true, "打个招呼", false,
       result(true, false, "say-hello", "问候", "打个招呼", {TypeText{"hello"}},
              "匹配成功：「问候」（触发词：打个招呼）"),
       ""},
      {"match, executed", true, " 打个招呼 ", true,
       result(true, true, "say-hello", "问候", "打个招呼", {TypeText{"hello"}},
              "已匹配并执行「问候」（触发词：打个招呼）"),
       "hello"},
      {"template resolves the placeholder", true, "输入苹果", true,
       result(true, true, "type-word", "输入词", "输入{word}", {TypeText{"苹果"}},
              "已匹配并执行「输入词」（触发词：输入{word}）"),
       "苹果"},
      {"a disabled macro does not match", true, "关闭的宏", false,
       result(false, false, {}, {}, {}, {}, "未匹配到语音宏指令：「关闭的宏」"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new keyboard for each case, set before the build, lets typed() return this case's text
    // alone.
    keyboard_ = std::make_shared<kb::FakeKeyboard>();
    build_with(table(), c.enabled);
    auto reply = run(engine().test_macro_utterance(c.utterance, c.execute));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->to_json(), c.reply.to_json());
    EXPECT_EQ(typed(), c.typed);
    // A dry run that matches is treated like a miss here: no success entry, no snapshot and
    // nothing typed.
    EXPECT_EQ(success_logs(), c.reply.executed ? 1u : 0u);
    EXPECT_EQ(drain_events(),
              c.reply.executed ? std::vector<std::string>{"snapshot"} : std::vector<std::string>{});
  }
}

// The entry quotes the sentence without its outer spaces, and its wording differs from that of a
// run by id.
TEST_F(MacroCommandsTest, ExecutedTestLogsTheTrimmedSentence) {
  build_with(table());
  ASSERT_TRUE(run(engine().test_macro_utterance("  打个招呼 ", true)));
  EXPECT_EQ(logs().front().level, "success");
  EXPECT_EQ(logs().front().message, "模拟语音宏已执行 [问候] ← 「打个招呼」");
}

TEST_F(MacroCommandsTest, ResetRestoresTheBuiltInTable) {
  build_with(table(), /*enabled=*/false);
  // The old version number, like the custom table and the switch turned off above, gives the reset
  // something to change, so the checks below cannot pass on values that were already there.
  write([](engine::EngineInner& s) { s.config.macro_preset_version = 1; });
  auto snap = run(engine().reset_default_macros());
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->config.voice_macros, kestovane_core::macros::default_voice_macros());
  EXPECT_EQ(snap->config.macro_preset_version, 3u);
  EXPECT_TRUE(snap->config.voice_macros_enabled);
  // Stored too, not only replied.
  auto stored = kestovane_core::config::AppConfig::load_or_default();
  // Loaded through the config's own loader rather than taken from the engine's state, so it checks
  // what was saved.
  EXPECT_EQ(stored.voice_macros, kestovane_core::macros::default_voice_macros());
  EXPECT_TRUE(stored.voice_macros_enabled);
}

}  // namespace
}  // namespace engine_test
