// Macro steps on the platform doubles: key names, key-combination records, step order and
// pauses, and the WeChat shortcut guard.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>
#include <vector>

#include "kestovane_base/log.hpp"
#include "kestovane_input/macro_exec.hpp"
#include "kestovane_input/windows.hpp"

namespace kb = kestovane_platform::keyboard;
using namespace kestovane_input::macro_exec;
using kestovane_input::Desktop;
using kestovane_input::InputError;
using kestovane_input::windows::Input;
using std::chrono::milliseconds;

namespace {

// Fields stand in the order key code, scan code, flags, time, extra info. Flag 1 marks an extended
// key, so dn(0x5B, true) is {0x5B, 0, 1, 0, 0}.
Input dn(std::uint16_t vk, bool extended = false) {
  return Input{vk, 0, extended ? 1u : 0u, 0, 0};
}
// Flag 2 means key up and combines with the extended flag 1, so releasing an extended key carries
// 3. A release without the extended bit would not equal the expected record of an extended key.
Input up(std::uint16_t vk, bool extended = false) {
  return Input{vk, 0, extended ? 3u : 2u, 0, 0};
}

// Bundles the fakes behind shared pointers, so a test can still read what they recorded after a
// Desktop has taken its own references to them.
struct Doubles {
  std::shared_ptr<kb::FakeKeyboard> keyboard = std::make_shared<kb::FakeKeyboard>();
  std::shared_ptr<kestovane_platform::clipboard::FakeClipboard> clipboard =
      std::make_shared<kestovane_platform::clipboard::FakeClipboard>();
  std::shared_ptr<kestovane_platform::launcher::FakeLauncher> launcher =
      std::make_shared<kestovane_platform::launcher::FakeLauncher>();
  // Keyboard batches and pauses in the order they happened.
  std::vector<std::string> timeline;
  // The pause lambda keeps a pointer to this object, so the Doubles must stay in place and outlive
  // the Desktop it hands out.
  Desktop desktop() {
    // This pause takes only the duration. Tests that care about the stop token assign a
    // two-argument pause to the returned Desktop instead.
    return Desktop{keyboard, clipboard, launcher, [this](milliseconds d) {
                     // Nothing sleeps here: the length is only written down, so a case with a ten
                     // second pause finishes at once.
                     timeline.push_back("sleep " + std::to_string(d.count()));
                   }};
  }
};

}  // namespace

// One blank is a key of its own and becomes "space", while two blanks trim to an empty name.
// Trimming covers the ideographic space U+3000 too, but lowering leaves "Ä" as it is. A name
// without an alias passes through, even "insert", which simulate_key_combo refuses later.
TEST(NormalizeKeyName, TrimsLowersAndMapsAliases) {
  const std::pair<const char*, const char*> cases[] = {
      {" Enter ", "enter"},
      {"回车", "enter"},
      {"ESC", "escape"},
      {"Page_Up", "pageup"},
      {" ", "space"},
      {"  ", ""},
      {"空格", "space"},
      {"Return", "enter"},
      {"CMD", "win"},
      {"super", "win"},
      {"Forward_Delete", "delete"},
      {"BS", "backspace"},
      {"PgDn", "pagedown"},
      {"ArrowLeft", "left"},
      {"\u3000Tab\t", "tab"},
      {"F5", "f5"},
      {"Ä", "Ä"},
      {"insert", "insert"},
      {"", ""},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(normalize_key_name(name), expected) << name;
}

// Modifiers go down in the order given, then the key goes down and up, then the modifiers come up
// in reverse. A repeated modifier is pressed once, so Ctrl, Shift, Ctrl with "t" gives six
// records, not eight. That merging stops at the main key: Cmd with "win" presses 0x5B twice.
// "plus" and "=" share 0xBB, and no Shift is added for either.
TEST(KeyCombo, RecordsOfOneBatch) {
  using M = KeyModifier;
  struct Case {
    std::vector<M> modifiers;
    std::string key;
    std::vector<Input> records;
  };
  const Case cases[] = {
      {{M::Ctrl, M::Shift, M::Ctrl},
       "t",
       {dn(0x11), dn(0x10), dn(0x54), up(0x54), up(0x10), up(0x11)}},
      {{M::Shift}, "a", {dn(0x10), dn(0x41), up(0x41), up(0x10)}},
      {{M::Cmd}, "", {dn(0x5B, true), up(0x5B, true)}},
      {{M::Cmd}, "win", {dn(0x5B, true), dn(0x5B, true), up(0x5B, true), up(0x5B, true)}},
      {{M::Alt}, "f4", {dn(0x12), dn(0x73), up(0x73), up(0x12)}},
      {{}, "f12", {dn(0x7B), up(0x7B)}},
      {{}, "9", {dn(0x39), up(0x39)}},
      {{}, "enter", {dn(0x0D), up(0x0D)}},
      {{}, "up", {dn(0x26, true), up(0x26, true)}},
      {{}, "pagedown", {dn(0x22, true), up(0x22, true)}},
      {{}, "delete", {dn(0x2E, true), up(0x2E, true)}},
      {{M::Ctrl}, "plus", {dn(0x11), dn(0xBB), up(0xBB), up(0x11)}},
      {{M::Ctrl}, "=", {dn(0x11), dn(0xBB), up(0xBB), up(0x11)}},
      {{}, "minus", {dn(0xBD), up(0xBD)}},
      {{}, "'", {dn(0xDE), up(0xDE)}},
      {{}, "`", {dn(0xC0), up(0xC0)}},
      {{}, "\\", {dn(0xDC), up(0xDC)}},
      {{}, "/", {dn(0xBF), up(0xBF)}},
  };
  for (const auto& c : cases) {
    // A new keyboard for each case, since batches() accumulates and the comparison expects exactly
    // one.
    kb::FakeKeyboard keyboard;
    ASSERT_TRUE(windows::simulate_key_combo(c.modifiers, c.key, keyboard)) << c.key;
    EXPECT_EQ(keyboard.batches(), std::vector<std::vector<Input>>{c.records}) << c.key;
  }
}

// With a hold, the modifiers come up in a batch of their own after it; a combo without a main
// key or without modifiers stays one batch, and no hold runs.
TEST(KeyCombo, AHoldKeepsTheModifiersDownAfterTheKey) {
  using M = KeyModifier;
  // The expected batches are listed whole, so a modifier released too early, inside the first
  // batch, fails the comparison just as a missing release does.
  struct Case {
    std::vector<M> modifiers;
    std::string key;
    std::vector<std::vector<Input>> batches;
    int holds;
  };
  const Case cases[] = {
      {{M::Ctrl, M::Shift},
       "t",
       {{dn(0x11), dn(0x10), dn(0x54), up(0x54)}, {up(0x10), up(0x11)}},
       1},
      {{M::Cmd}, "", {{dn(0x5B, true), up(0x5B, true)}}, 0},
      {{}, "f12", {{dn(0x7B), up(0x7B)}}, 0},
  };
  for (const auto& c : cases) {
    kb::FakeKeyboard keyboard;
    // Gets one entry per call of the hold, holding the number of batches sent by then. Its size is
    // therefore the number of holds, and its first entry shows when the hold ran.
    std::vector<std::size_t> batches_at_hold;
    ASSERT_TRUE(kestovane_input::macro_exec::windows::simulate_key_combo(
        c.modifiers, c.key, keyboard,
        [&] { batches_at_hold.push_back(keyboard.batches().size()); }))
        << c.key;
    EXPECT_EQ(keyboard.batches(), c.batches) << c.key;
    EXPECT_EQ(batches_at_hold.size(), static_cast<std::size_t>(c.holds)) << c.key;
    if (c.holds) {
      // One batch at the hold means the key was already down and up while the modifiers' release
      // had not been sent.
      EXPECT_EQ(batches_at_hold.front(), 1u) << c.key;
    }
  }
}

// The key name is resolved before anything is sent, so an unknown name cannot leave a modifier
// pressed. Names must match whole and in lower case: "backspaces" is not taken for "backspace",
// and the function keys accept "f12" but not "f13".
TEST(KeyCombo, RefusalsSendNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"insert", "不支持的按键名: insert"},
      {"f13", "不支持的按键名: f13"},
      {"A", "不支持的按键名: A"},  // normalising is the caller's step
      {"backspaces", "不支持的按键名: backspaces"},
      {"numpad1", "不支持的按键名: numpad1"},
  };
  for (const auto& [key, message] : cases) {
    kb::FakeKeyboard keyboard;
    // Ctrl is passed along so that a modifier sent ahead of the name check would show up as a
    // batch.
    std::vector<KeyModifier> ctrl{KeyModifier::Ctrl};
    auto done = windows::simulate_key_combo(ctrl, key, keyboard);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), InputError::key_simulation(message));
    EXPECT_TRUE(keyboard.batches().empty());
  }
  kb::FakeKeyboard keyboard;
  // Neither modifier nor key is an error, unlike Cmd with an empty key, which is a valid press of
  // Cmd alone. display() puts the "key simulation failed: " prefix before the bare message.
  auto empty = windows::simulate_key_combo({}, "", keyboard);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "key simulation failed: 快捷键配置为空");
  EXPECT_TRUE(keyboard.batches().empty());
}

// Ctrl+Shift+T is six records: Ctrl down, Shift down, T down, T up, Shift up, Ctrl up. The
// accepted count tells which keys are still held. After 3 all of them are, so T, Shift and Ctrl
// are released; after 4 T is already up, so only Shift and Ctrl follow. Releases run in reverse
// order of the presses.
TEST(KeyCombo, PartialBatchReleasesWhatWentDown) {
  struct Case {
    std::size_t accepted;
    std::vector<Input> release;  // the second batch; none when nothing is held
  };
  const Case cases[] = {
      {0, {}},
      {1, {up(0x11)}},
      {3, {up(0x54), up(0x10), up(0x11)}},
      {4, {up(0x10), up(0x11)}},
      {5, {up(0x11)}},
  };
  for (const auto& c : cases) {
    kb::FakeKeyboard keyboard;
    // Scripts the answer to the first batch only.
    keyboard.script_accepts({c.accepted});
    std::vector<KeyModifier> mods{KeyModifier::Ctrl, KeyModifier::Shift};
    auto done = windows::simulate_key_combo(mods, "t", keyboard);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "Windows SendInput 快捷键注入失败");
    auto batches = keyboard.batches();
    // The fake records a batch even when it accepts none of it, so zero accepted still counts as
    // one batch. The size is asserted first because batches[1] is read below.
    ASSERT_EQ(batches.size(), c.release.empty() ? 1u : 2u) << c.accepted;
    // With nothing accepted no key is down, and a release batch would be wrong, so there is
    // nothing further to compare.
    if (!c.release.empty()) {
      EXPECT_EQ(batches[1], c.release) << c.accepted;
    }
  }
}

// Neighbouring steps are 25 ms apart unless a Delay stands between them, which replaces that gap;
// Delay{0} thus removes it without a pause of its own. A Delay is capped at 10000 ms, so 60000 is
// cut to that. Ctrl+C, "x", Ctrl+V gives keys, sleep 100, keys, sleep 25, keys, sleep 25, keys,
// sleep 100, keys.
TEST(ExecuteMacroSteps, OrderAndPauses) {
  using Steps = std::vector<MacroStep>;
  const KeyCombo ctrl_a{{KeyModifier::Ctrl}, "a"};
  const KeyCombo ctrl_c{{KeyModifier::Ctrl}, "c"};
  const KeyCombo ctrl_v{{KeyModifier::Ctrl}, "v"};
  struct Case {
    Steps steps;
    std::vector<std::string> timeline;
  };
  // A combo with modifiers: the modifiers come up in a batch of their own, 100 ms after the key.
  const std::vector<std::string> combo{"keys", "sleep 100", "keys"};
  // Takes the first list by value and extends that copy, so the shared combo list can be used
  // several times in one expected timeline.
  auto then = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {{}, {}},
      {{ctrl_a, Delay{50}, KeyCombo{{}, "backspace"}}, then(combo, {"sleep 50", "keys"})},
      {{ctrl_c, ctrl_v}, then(then(combo, {"sleep 25"}), combo)},
      {{ctrl_c, Delay{0}, ctrl_v}, then(combo, combo)},
      {{Delay{60000}}, {"sleep 10000"}},
      {{TypeText{""}, ctrl_c}, then({"sleep 25"}, combo)},  // an empty text still counts as a step
      {{ctrl_c, TypeText{"x"}, ctrl_v}, then(then(combo, {"sleep 25", "keys", "sleep 25"}), combo)},
  };
  for (const auto& c : cases) {
    Doubles d;
    auto desktop = d.desktop();
    // Keyboard batches join the timeline as they happen.
    struct Marking final : kb::Keyboard {
      Doubles& d;
      explicit Marking(Doubles& doubles) : d(doubles) {}
      std::size_t send_input(std::span<const Input> records) override {
        d.timeline.push_back("keys");
        // Passing on the fake's count matters: a smaller number than was sent would read as a
        // failed injection and end the macro.
        return d.keyboard->send_input(records);
      }
    };
    // Replaced before the run, so each batch passes through the marker and still reaches
    // d.keyboard.
    desktop.keyboard = std::make_shared<Marking>(d);
    ASSERT_TRUE(execute_macro_steps(c.steps, desktop));
    EXPECT_EQ(d.timeline, c.timeline);
  }
}

// Text goes out as Unicode input: key code 0, the UTF-16 unit in the scan field, flag 4 for down
// and 6 for up. 好 is U+597D, a single unit, hence two records.
TEST(ExecuteMacroSteps, TextIsTypedAndTheClipboardLeftAlone) {
  Doubles d;
  d.clipboard->put("mine");
  const std::vector<MacroStep> steps{TypeText{"好"}};
  ASSERT_TRUE(execute_macro_steps(steps, d.desktop()));
  EXPECT_EQ(d.keyboard->inserted(),
            (std::vector<Input>{{0, 0x597D, 4, 0, 0}, {0, 0x597D, 6, 0, 0}}));
  EXPECT_EQ(d.clipboard->contents(), "mine");
  // Equal contents alone would also pass if the text had been pasted and the old contents
  // restored; zero set calls rules that out. The put() above is not counted as one.
  EXPECT_EQ(d.clipboard->set_calls(), 0u);
}

// Later steps must not run once one fails, which the batch counts show: "a" is sent, "insert" is
// refused, and "b" never follows, leaving 1. In the text case the keyboard takes both records of
// "a" but just 1 of the text, so typing fails. The "{app}" template is refused before any key is
// sent.
TEST(ExecuteMacroSteps, FirstFailureStopsTheMacro) {
  struct Case {
    std::vector<MacroStep> steps;
    std::vector<std::size_t> accepts;
    std::string error;
    std::size_t batches;  // what reached the keyboard
  };
  const Case cases[] = {
      {{KeyCombo{{}, "a"}, KeyCombo{{}, "insert"}, KeyCombo{{}, "b"}},
       {},
       "key simulation failed: 不支持的按键名: insert",
       1},
      {{KeyCombo{{}, "a"}, TypeText{"xy"}, KeyCombo{{}, "b"}},
       {2, 1},
       "key simulation failed: 未能上屏（X11 XTest: the keys were not all sent），已保留在剪贴板",
       3},
      {{OpenApp{"{app}"}, KeyCombo{{}, "a"}},
       {},
       "key simulation failed: 该指令为通配模板，请通过语音说出具体应用名称（例如「打开微信」）",
       0},
      {{KeyCombo{{}, ""}}, {}, "key simulation failed: 快捷键配置为空", 0},
  };
  for (const auto& c : cases) {
    Doubles d;
    // An empty list leaves the fake accepting whole batches, so those cases fail for their own
    // reasons and not at the keyboard.
    d.keyboard->script_accepts(c.accepts);
    auto done = execute_macro_steps(c.steps, d.desktop());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), c.error);
    EXPECT_EQ(d.keyboard->batches().size(), c.batches) << c.error;
  }
}

// The stop is looked at before the first step and again after a pause, so a stop during the first
// of two long delays keeps the second from starting. The 25 ms gap between two keys counts as a
// pause too: "a" goes out, the stop arrives in the gap, and "b" stays unsent.
TEST(ExecuteMacroSteps, AStopEndsTheMacroBeforeItsNextStep) {
  const KeyCombo a{{}, "a"};
  const KeyCombo b{{}, "b"};
  struct Case {
    const char* name;
    std::vector<MacroStep> steps;
    int stop_at_pause;  // the pause (from 1) during which the stop comes; 0: before the start
    std::vector<std::string> timeline;
  };
  const Case cases[] = {
      {"two long pauses, then a key", {Delay{10000}, Delay{10000}, a}, 1, {"pause 10000"}},
      {"during the second pause",
       {Delay{10000}, Delay{10000}, a},
       2,
       {"pause 10000", "pause 10000"}},
      {"between two keys", {a, b}, 1, {"keys", "pause 25"}},
      {"before the start", {a, Delay{10}, b}, 0, {}},
  };
  for (const auto& c : cases) {
    Doubles d;
    std::stop_source stop;
    if (c.stop_at_pause == 0) stop.request_stop();
    auto desktop = d.desktop();
    int pauses = 0;
    // Replaces the recording pause with one that also sees the stop token. It returns immediately,
    // so after a stop the macro itself has to notice the token and end.
    desktop.pause = [&](milliseconds ms, std::stop_token token) {
      d.timeline.push_back("pause " + std::to_string(ms.count()));
      // The stop arrives while the macro waits, as from another thread.
      if (++pauses == c.stop_at_pause) stop.request_stop();
      // Shows that the pause gets a token tied to the caller's stop source: it reads false up to
      // the chosen pause and true from there on.
      EXPECT_EQ(token.stop_requested(), pauses >= c.stop_at_pause) << c.name;
    };
    struct Marking final : kb::Keyboard {
      Doubles& d;
      explicit Marking(Doubles& doubles) : d(doubles) {}
      std::size_t send_input(std::span<const Input> records) override {
        d.timeline.push_back("keys");
        return d.keyboard->send_input(records);
      }
    };
    desktop.keyboard = std::make_shared<Marking>(d);
    auto done = execute_macro_steps(c.steps, desktop, stop.get_token());
    ASSERT_FALSE(done) << c.name;
    // A stop is reported as an error, in the same form as a failed key, so a caller cannot mistake
    // an aborted macro for a finished one.
    EXPECT_EQ(done.error().display(), "key simulation failed: 语音宏已中止") << c.name;
    EXPECT_EQ(d.timeline, c.timeline) << c.name;
  }
}

// A token that is never triggered changes neither order nor lengths: 25 ms between the keys, no
// gap before the Delay, and 60000 cut to 10000.
TEST(ExecuteMacroSteps, WithoutAStopEveryStepRunsAndPausesGoThroughThePause) {
  Doubles d;
  auto desktop = d.desktop();
  desktop.pause = [&](milliseconds ms, std::stop_token) {
    d.timeline.push_back("pause " + std::to_string(ms.count()));
  };
  std::stop_source never;
  const std::vector<MacroStep> steps{KeyCombo{{}, "a"}, KeyCombo{{}, "b"}, Delay{60000}};
  ASSERT_TRUE(execute_macro_steps(steps, desktop, never.get_token()));
  EXPECT_EQ(d.timeline, (std::vector<std::string>{"pause 25", "pause 10000"}));
  EXPECT_EQ(d.keyboard->batches().size(), 2u);
}

// The real pause: a stop from another thread wakes it at once, whatever is left of it.
TEST(PauseUntilStopped, AStopWakesTheWait) {
  std::stop_source stop;
  std::atomic<bool> waiting{false};
  std::thread sleeper([&] {
    // Set just before the wait begins, so the stop may land slightly ahead of the wait or during
    // it. Both must end it.
    waiting = true;
    kestovane_input::pause_until_stopped(std::chrono::hours(1), stop.get_token());
  });
  while (!waiting) std::this_thread::yield();
  stop.request_stop();
  sleeper.join();  // an hour if the stop did not reach the wait

  // Already stopped: no wait at all; a short pause without a stop runs out by itself.
  kestovane_input::pause_until_stopped(std::chrono::hours(1), stop.get_token());
  kestovane_input::pause_until_stopped(milliseconds(1), std::stop_source().get_token());
}

// A macro on the real pause, stopped from another thread while it waits: the key never goes.
TEST(ExecuteMacroSteps, ARealPauseWakesOnTheStopAndTheKeyIsNeverSent) {
  Doubles d;
  auto desktop = d.desktop();
  std::stop_source stop;
  std::atomic<bool> pausing{false};
  desktop.pause = [&](milliseconds ms, std::stop_token token) {
    pausing = true;
    // Forwards to the real wait, so both the waking and the macro's check afterwards are exercised
    // together.
    kestovane_input::pause_until_stopped(ms, std::move(token));
  };
  const std::vector<MacroStep> steps{Delay{10000}, Delay{10000}, KeyCombo{{}, "a"}};
  // Starts out holding success, so the failure asserted below can only come from the macro's own
  // result.
  std::expected<void, InputError> done;
  std::thread runner([&] { done = execute_macro_steps(steps, desktop, stop.get_token()); });
  while (!pausing) std::this_thread::yield();
  stop.request_stop();
  // The join must come before done is read, because the other thread writes it without a lock.
  runner.join();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "语音宏已中止");
  EXPECT_TRUE(d.keyboard->batches().empty());
}

// The guard presses left Ctrl, 0xA2, and then Win, and releases them in reverse. Key combinations
// use the general Ctrl code 0x11 instead, so the two sets of records are not interchangeable.
TEST(WechatShortcut, PressReleaseAndDrop) {
  const std::vector<Input> press{dn(0xA2), dn(0x5B, true)};
  const std::vector<Input> release{up(0x5B, true), up(0xA2)};
  {  // press then release: nothing more when the guard goes
    auto keyboard = std::make_shared<kb::FakeKeyboard>();
    auto guard = WechatShortcut::press(keyboard);
    ASSERT_TRUE(guard);
    EXPECT_TRUE(guard->held());
    ASSERT_TRUE(WechatShortcut::release(std::move(*guard)));
    EXPECT_EQ(keyboard->batches(), (std::vector<std::vector<Input>>{press, release}));
  }
  {  // dropped while held: released once
    auto keyboard = std::make_shared<kb::FakeKeyboard>();
    { auto guard = WechatShortcut::press(keyboard); }
    EXPECT_EQ(keyboard->batches(), (std::vector<std::vector<Input>>{press, release}));
  }
  {  // moved: the release follows the guard, not the moved-from shell
    auto keyboard = std::make_shared<kb::FakeKeyboard>();
    std::optional<WechatShortcut> holder;
    {
      auto guard = WechatShortcut::press(keyboard);
      ASSERT_TRUE(guard);
      holder.emplace(std::move(*guard));
    }
    // The inner guard has been destroyed by now, moved from. A second batch here would mean the
    // empty shell had released keys that the holder still owns.
    EXPECT_EQ(keyboard->batches().size(), 1u);
    holder.reset();
    EXPECT_EQ(keyboard->batches(), (std::vector<std::vector<Input>>{press, release}));
  }
}

// The shortcut is two records, so any smaller accepted count is a failure. Press and release
// report it with the same text.
TEST(WechatShortcut, FailuresRollBackAndRetryOnce) {
  const std::string text = "key simulation failed: Windows 无法发送微信输入法的 Ctrl + Win 快捷键";
  {  // only Ctrl went down: exactly one more event, Ctrl up
    auto keyboard = std::make_shared<kb::FakeKeyboard>();
    keyboard->script_accepts({1});
    auto guard = WechatShortcut::press(keyboard);
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().display(), text);
    auto batches = keyboard->batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[1], std::vector<Input>{up(0xA2)});
  }
  {  // nothing went down: nothing to roll back
    auto keyboard = std::make_shared<kb::FakeKeyboard>();
    keyboard->script_accepts({0});
    EXPECT_FALSE(WechatShortcut::press(keyboard));
    EXPECT_EQ(keyboard->batches().size(), 1u);
  }
  {  // a failed release is sent once more by the drop; a failure there is only logged
    kestovane_base::log::CaptureForTests log;
    auto keyboard = std::make_shared<kb::FakeKeyboard>();
    // One count per batch: the press is taken whole, the release gets 1 of 2 records and fails,
    // and the second attempt gets none.
    keyboard->script_accepts({2, 1, 0});
    auto guard = WechatShortcut::press(keyboard);
    ASSERT_TRUE(guard);
    auto released = WechatShortcut::release(std::move(*guard));
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error().display(), text);
    // The third batch is already there while the local guard is still in scope, so the second
    // attempt happens within the release call. Its failure causes no fourth batch.
    EXPECT_EQ(keyboard->batches().size(), 3u);
    EXPECT_TRUE(log.contains(kestovane_base::log::Level::warn, "kestovane_input::macro_exec",
                             "释放微信输入法听写快捷键失败: " + text));
  }
}
