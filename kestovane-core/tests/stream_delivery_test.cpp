// Result delivery after the stream worker: dictation and voice macro outcomes, the HUD they
// take, driven through the recorder with real LC3 frames and the input doubles.
#include "stream_support.hpp"

namespace {

// The shared helpers are declared here, beside the other files' helpers of this unity batch,
// rather than only reached through the directive, which those would hide.
using namespace stream_test;
using stream_test::config_for;
using stream_test::expect_hidden_after;
using stream_test::has_log;
using stream_test::kName1;
using stream_test::utterance_packets;

// ---- delivery
// ------------------------------------------------------------------------------------

struct Delivered {
  // The method and note are the engine's stored diagnostics; the HUD has a note of its own, which
  // can differ.
  std::optional<std::string> method;
  std::optional<std::string> note;
  HudState hud;
  std::vector<LogEntry> logs;  // oldest first, those the delivery added
  std::uint64_t generation = 0;
};

// Runs deliver_result as if a recording had closed with HUD generation 10, then copies out what it
// changed. The same 10 is passed to the delivery, so a result that takes the HUD leaves generation
// 11.
Delivered deliver(Pipeline& p, TranscriptRecord t, bool macro_mode, DeliverySettings settings,
                  bool stale = false) {
  auto prepare = [stale](EngineInner& s) {
    s.hud.phase = HudPhase::Transcribing;
    s.hud_generation = 10;
    s.recorder_hud_generation = 10;
    // Clearing the log drops the engine's own start entry, so Delivered::logs holds only what the
    // delivery wrote.
    s.logs.clear();
    if (stale) {
      // A newer recording took the HUD after this one closed.
      s.hud_generation = 11;
      // The recorder's generation moving past 10 is what tells the delivery that a newer recording
      // owns the HUD. A change of hud_generation alone does not, as
      // AResultAfterARetranscriptionStillTakesTheHud shows.
      s.recorder_hud_generation = 11;
      s.hud.phase = HudPhase::Recording;
    }
  };
  async::block_on(p.runtime(), p.engine().write(std::move(prepare)));
  // The coroutine reads t and settings from the closure, not from its own frame, so they are moved
  // into the closure and handed over with it.
  auto run = [engine = p.engine(), t = std::move(t), macro_mode,
              settings = std::move(settings)]() -> boost::asio::awaitable<void> {
    co_await deliver_result(engine, t, "kestovane-x.wav", 10, macro_mode, settings);
  };
  async::block_on(p.runtime(), std::move(run));
  return p.read([](const EngineInner& s) {
    // The engine keeps its log newest first; the reverse iterators turn it round, so expected
    // entries can be listed in the order they were written.
    Delivered d{s.last_injection_method, s.last_injection_note, s.hud,
                std::vector<LogEntry>(s.logs.rbegin(), s.logs.rend()), s.hud_generation};
    return d;
  });
}

TranscriptRecord record(std::string status, std::string text = "",
                        std::optional<std::string> error = std::nullopt) {
  // The fixed 42 is the elapsed time that appears as "42 ms" in the expected messages.
  return TranscriptRecord{std::move(text), 1.0, 42, std::move(status), "m", "t", std::move(error)};
}

// Reduces the entries to level and message, so the tables need not state the rest of an entry.
std::vector<std::pair<std::string, std::string>> levels(const std::vector<LogEntry>& logs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : logs) out.emplace_back(e.level, e.message);
  return out;
}

TEST(Delivery, AResultAfterARetranscriptionStillTakesTheHud) {
  // The recording closed with generation 10; a re-transcription then showed its own result
  // (11). No newer recording came, so the dictation and the macro results are shown.
  for (const bool macro_mode : {false, true}) {
    SCOPED_TRACE(macro_mode ? "macro" : "dictation");
    TempDir dir("stream");
    // No worker is spawned: these tests call deliver_result directly, so nothing else competes for
    // the HUD or the log.
    Pipeline p(PipelineOptions{.config = config_for(dir, recognizer(dir.path(), false)),
                               .start_wechat = {},
                               .spawn_worker = false});
    async::block_on(p.runtime(), p.engine().write([](EngineInner& s) {
      // Only the recorder's generation equals the 10 passed below. If the delivery compared
      // hud_generation instead, the 11 would make it give up the HUD.
      s.recorder_hud_generation = 10;
      s.hud_generation = 11;
      s.hud.phase = HudPhase::Done;
      s.hud.text = "re-transcribed";
    }));
    auto run = [engine = p.engine(), macro_mode]() -> boost::asio::awaitable<void> {
      DeliverySettings settings;
      // With macros off the macro run needs no table: it ends in the Error phase but still shows
      // the recognized text, which is enough to see who has the HUD.
      settings.voice_macros_enabled = false;
      co_await deliver_result(engine, record("done", "你好"), "kestovane-x.wav", 10, macro_mode,
                              settings);
    };
    async::block_on(p.runtime(), std::move(run));
    const auto [hud, generation] =
        p.read([](const EngineInner& s) { return std::pair(s.hud, s.hud_generation); });
    EXPECT_EQ(hud.text, "你好");
    EXPECT_EQ(hud.mode, macro_mode ? HudMode::Macro : HudMode::Voice);
    EXPECT_EQ(hud.phase, macro_mode ? HudPhase::Error : HudPhase::Done);
    // The delivery takes the next number after the re-transcription's 11, not after its own 10.
    EXPECT_EQ(generation, 12u);
    // Events reach the log through a separate collector, so they may lag behind the engine's
    // state.
    ASSERT_TRUE(eventually([&] { return !p.events()->huds().empty(); }));
    EXPECT_EQ(p.events()->huds().back().text, "你好");
  }
}

TEST(Delivery, DictationOutcomes) {
  struct Case {
    std::string name;
    TranscriptRecord t;
    InjectionMode mode;
    // Prepares the input doubles before the delivery; null leaves them working.
    // script_accepts({0}) makes the keyboard take none of the keys in the first batch.
    std::function<void(FakeDesktop&)> fault;
    std::string method;
    // A failed record without an error text gets the generic 转写失败 as its note, and the log puts
    // its usual prefix before that, so the words appear twice there.
    std::optional<std::string> note;
    HudPhase phase;
    std::string hud_text;
    // Oldest first. When text ends up on the clipboard instead of being typed, the warning comes
    // before the success entry, because recognition itself did succeed.
    std::vector<std::pair<std::string, std::string>> logs;
    std::string typed;
    std::optional<std::string> stored = std::nullopt;  // the record's text, else as recognized
  };
  // In the first case five characters go: Escape, BackSpace, Delete, U+202E and U+2066. The "[2J"
  // after the Escape is ordinary text and stays, which leaves "a[2Jbc" for the keyboard, the HUD,
  // the log and the stored record alike.
  const std::vector<Case> cases = {
      // A recognizer's control characters would be typed as keys (Escape, BackSpace): they
      // are taken out, and so are bidirectional overrides.
      {"control characters",
       record("done", "a\x1b[2J\b\x7f\u202Eb\u2066c"),
       InjectionMode::AutoPasteRestore,
       nullptr,
       "AutoPasteRestore (pasted=true, clip=false)",
       "已输入到当前应用",
       HudPhase::Done,
       "a[2Jbc",
       {{"success", "流式定稿 (42 ms): a[2Jbc"}},
       "a[2Jbc",
       "a[2Jbc"},
      {"typed",
       record("done", "你好"),
       InjectionMode::AutoPasteRestore,
       nullptr,
       "AutoPasteRestore (pasted=true, clip=false)",
       "已输入到当前应用",
       HudPhase::Done,
       "你好",
       {{"success", "流式定稿 (42 ms): 你好"}},
       "你好"},
      {"clipboard only",
       record("done", "hi"),
       InjectionMode::ClipboardOnly,
       nullptr,
       "ClipboardOnly (pasted=false, clip=true)",
       "已复制到剪贴板",
       HudPhase::Done,
       "hi",
       {{"warn", "语音转写完成但未直接上屏: 已复制到剪贴板"}, {"success", "流式定稿 (42 ms): hi"}},
       ""},
      // Nothing typed: not delivered, and the text is kept on the clipboard.
      {"keys refused",
       record("done", "hi"),
       InjectionMode::AutoPasteRestore,
       [](FakeDesktop& d) { d.keyboard->script_accepts({0}); },
       "AutoPasteRestore (pasted=false, clip=true)",
       "未能上屏（X11 XTest: the keys were not all sent），已保留在剪贴板",
       HudPhase::Done,
       "hi",
       {{"warn",
         "语音转写完成但未直接上屏: 未能上屏（X11 XTest: the keys were not all "
         "sent），已保留在剪贴板"},
        {"success", "流式定稿 (42 ms): hi"}},
       ""},
      {"silent",
       record("empty"),
       InjectionMode::AutoPasteRestore,
       nullptr,
       "Skipped",
       "未检测到有效语音",
       HudPhase::Done,
       "",
       {{"info", "录音为静音，已跳过输入"}},
       ""},
      {"failed",
       record("failed", "", "recognizer gone"),
       InjectionMode::AutoPasteRestore,
       nullptr,
       "Skipped",
       "recognizer gone",
       HudPhase::Error,
       "",
       {{"error", "转写失败: recognizer gone"}},
       ""},
      {"failed without text",
       record("failed"),
       InjectionMode::AutoPasteRestore,
       nullptr,
       "Skipped",
       "转写失败",
       HudPhase::Error,
       "",
       {{"error", "转写失败: 转写失败"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory and pipeline per case, so a note, a log entry or typed text of one case
    // cannot satisfy the next.
    TempDir dir("delivery");
    Pipeline p(PipelineOptions{.config = engine_test::fixed_config(dir.path()),
                               .start_wechat = {},
                               .spawn_worker = false});
    if (c.fault) c.fault(p.desktop);
    auto d =
        deliver(p, c.t, false,
                DeliverySettings{
                    .injection_mode = c.mode, .voice_macros_enabled = true, .voice_macros = {}});
    EXPECT_EQ(d.method, c.method);
    EXPECT_EQ(d.hud.phase, c.phase);
    EXPECT_EQ(d.hud.text, c.hud_text);
    // One step up from 10 in each case: silent and failed results take the HUD too, to show why
    // nothing was typed.
    EXPECT_EQ(d.generation, 11u);
    EXPECT_EQ(p.desktop.typed(), c.typed);
    if (c.note) {
      EXPECT_EQ(d.hud.note, c.note);
      EXPECT_EQ(levels(d.logs), c.logs);
    } else {
      ASSERT_TRUE(d.hud.note);
      EXPECT_EQ(d.hud.note->rfind("自动上屏失败: key simulation failed", 0), 0u) << *d.hud.note;
      EXPECT_EQ(d.note, d.hud.note);
      ASSERT_EQ(d.logs.size(), 2u);
      EXPECT_EQ(d.logs[0].message, "语音转写完成但未直接上屏: " + *d.hud.note);
    }
    // at() throws if the delivery stored nothing, so a missing record also fails the test.
    auto cached =
        p.read([](const EngineInner& s) { return s.transcript_cache.at("kestovane-x.wav"); });
    // The expected record is the one passed in, with only the text replaced where cleaning changed
    // it; time, model, status and error must come through unchanged.
    auto stored = c.t;
    if (c.stored) stored.text = *c.stored;
    EXPECT_EQ(cached, stored);
  }
}

TEST(Delivery, LateResultLeavesTheHudToTheNewerRecording) {
  for (bool macro : {false, true}) {
    SCOPED_TRACE(macro ? "macro" : "dictation");
    async::TestClock clock;
    TempDir dir("delivery");
    Pipeline p(PipelineOptions{.config = engine_test::fixed_config(dir.path()),
                               .start_wechat = {},
                               .spawn_worker = false});
    // Macros are off, so the macro run ends as an ignored command and types nothing, while the
    // dictation run types its text.
    auto d = deliver(p, record("done", "你好"), macro,
                     DeliverySettings{.injection_mode = InjectionMode::AutoPasteRestore,
                                      .voice_macros_enabled = false,
                                      .voice_macros = {}},
                     /*stale=*/true);
    // Still delivered, logged and stored...
    EXPECT_EQ(p.desktop.typed(), macro ? "" : "你好");
    EXPECT_FALSE(d.logs.empty());
    EXPECT_TRUE(p.read(
        [](const EngineInner& s) { return s.transcript_cache.contains("kestovane-x.wav"); }));
    // ...but the HUD stays the newer recording's, and no hide touches it.
    EXPECT_EQ(d.generation, 11u);
    EXPECT_EQ(d.hud.phase, HudPhase::Recording);
    EXPECT_EQ(d.hud.text, "");
    // The set-up writes the state directly and announces nothing, so any HUD event here would come
    // from the late result.
    EXPECT_TRUE(p.events()->huds().empty());
    // Moves test time on and leaves some real time, to give a hide scheduled by mistake its chance
    // to run before the phase is checked.
    clock.advance(std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(hud_of(p).phase, HudPhase::Recording);
  }
}

kestovane_core::macros::VoiceMacro macro_of(
    std::string name, std::string trigger,
    std::vector<kestovane_input::macro_exec::MacroStep> steps) {
  return kestovane_core::macros::VoiceMacro{
      .id = "m-" + name, .name = name, .enabled = true, .triggers = {trigger}, .steps = steps};
}

TEST(Delivery, VoiceMacroOutcomes) {
  using kestovane_input::macro_exec::KeyCombo;
  using kestovane_input::macro_exec::KeyModifier;
  using kestovane_input::macro_exec::MacroStep;
  // One macro that presses Ctrl+C and one without steps, which tells "matched and ran" apart from
  // "pressed keys".
  const std::vector<kestovane_core::macros::VoiceMacro> table = {
      macro_of("复制", "复制", {MacroStep{KeyCombo{{KeyModifier::Ctrl}, "c"}}}),
      macro_of("空宏", "什么也不做", {}),
  };
  struct Case {
    std::string name;
    TranscriptRecord t;
    // The switch for voice macros as a whole; the macros in the table are themselves enabled in
    // each case.
    bool enabled;
    std::function<void(FakeDesktop&)> fault;
    HudPhase phase;
    // The macro's name when one ran, otherwise the recognized text. In the first case 复制。 still
    // matches the trigger 复制, so the closing full stop does not count.
    std::string hud_text;
    std::string note;
    std::pair<std::string, std::string> log;
    std::chrono::milliseconds hide;
    // Whether the keyboard should have received anything. The macro without steps reports success
    // with this false.
    bool keys;
  };
  const std::vector<Case> cases = {
      {"runs",
       record("done", "复制。"),
       true,
       nullptr,
       HudPhase::Done,
       "复制",
       "已执行 · 复制",
       {"success", "语音宏已执行 [复制] ← 「复制。」(42 ms)"},
       kHideAfterMacro,
       true},
      {"empty steps",
       record("done", "什么也不做"),
       true,
       nullptr,
       HudPhase::Done,
       "空宏",
       "已执行 · 空宏",
       {"success", "语音宏已执行 [空宏] ← 「什么也不做」(42 ms)"},
       kHideAfterMacro,
       false},
      {"switched off",
       record("done", "复制"),
       false,
       nullptr,
       HudPhase::Error,
       "复制",
       "语音宏已停用",
       {"warn", "语音宏已停用，已忽略 SW2 指令「复制」"},
       kHideAfterFailure,
       false},
      {"no match",
       record("done", "打开窗户"),
       true,
       nullptr,
       HudPhase::Error,
       "打开窗户",
       "未匹配宏: 打开窗户",
       {"warn", "未匹配到语音宏指令: 「打开窗户」"},
       kHideAfterFailure,
       false},
      {"silent",
       record("empty"),
       true,
       nullptr,
       HudPhase::Error,
       "",
       "未检测到语音指令",
       {"info", "SW2 语音宏录音为静音，已忽略"},
       kHideAfterFailure,
       false},
      {"recognition failed",
       record("failed", "", "boom"),
       true,
       nullptr,
       HudPhase::Error,
       "",
       "boom",
       {"error", "SW2 语音宏转写失败: boom"},
       kHideAfterFailure,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    async::TestClock clock;
    TempDir dir("delivery");
    Pipeline p(PipelineOptions{.config = engine_test::fixed_config(dir.path()),
                               .start_wechat = {},
                               .spawn_worker = false});
    // The clipboard-only mode concerns dictated text; the first case shows that a macro's keys are
    // sent regardless.
    auto d = deliver(p, c.t, true,
                     DeliverySettings{.injection_mode = InjectionMode::ClipboardOnly,
                                      .voice_macros_enabled = c.enabled,
                                      .voice_macros = table});
    // The method stays the same for silent and failed macro recordings, where dictation would
    // report "Skipped".
    EXPECT_EQ(d.method, "VoiceMacro (SW2)");
    EXPECT_EQ(d.note, c.note);
    EXPECT_EQ(d.hud.mode, HudMode::Macro);
    EXPECT_EQ(d.hud.phase, c.phase);
    EXPECT_EQ(d.hud.text, c.hud_text);
    EXPECT_EQ(d.hud.note, c.note);
    EXPECT_EQ(levels(d.logs), (std::vector<std::pair<std::string, std::string>>{c.log}));
    EXPECT_EQ(!p.desktop.keyboard->inserted().empty(), c.keys);
    // Comes last because it moves the clock and ends with the HUD hidden, after which the phase
    // checks above would no longer hold.
    expect_hidden_after(p, clock, c.hide);
  }
}

TEST(Delivery, FailingMacroStepEndsTheMacro) {
  using kestovane_input::macro_exec::KeyCombo;
  using kestovane_input::macro_exec::KeyModifier;
  using kestovane_input::macro_exec::MacroStep;
  TempDir dir("delivery");
  Pipeline p(PipelineOptions{
      .config = engine_test::fixed_config(dir.path()), .start_wechat = {}, .spawn_worker = false});
  // The first batch is refused whole, so the very first step fails.
  p.desktop.keyboard->script_accepts({0});
  auto d =
      deliver(p, record("done", "复制"), true,
              DeliverySettings{
                  .injection_mode = InjectionMode::ClipboardOnly,
                  .voice_macros_enabled = true,
                  .voice_macros = {macro_of("复制", "复制",
                                            {MacroStep{KeyCombo{{KeyModifier::Ctrl}, "c"}},
                                             MacroStep{KeyCombo{{KeyModifier::Ctrl}, "v"}}})}});
  EXPECT_EQ(d.hud.phase, HudPhase::Error);
  ASSERT_TRUE(d.note);
  // rfind with position 0 is a prefix test. The reason that follows comes from the keyboard code,
  // so its wording is not pinned here.
  EXPECT_EQ(d.note->rfind("执行失败: ", 0), 0u);
  ASSERT_EQ(d.logs.size(), 1u);
  EXPECT_EQ(d.logs[0].level, "error");
  // Cuts the prefix off the note and expects the rest in the log, so both give the same reason.
  EXPECT_EQ(d.logs[0].message,
            "语音宏执行失败 [复制]: " + d.note->substr(std::string("执行失败: ").size()));
  // The second combination never ran.
  EXPECT_EQ(p.desktop.keyboard->batches().size(), 1u);
}

}  // namespace
