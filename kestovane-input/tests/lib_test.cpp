#include "kestovane_input/lib.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace json = kestovane_base::json;
using kestovane_input::InjectionMode;

TEST(InjectionModeJson, FourNamesExactly) {
  const std::pair<const char*, InjectionMode> names[] = {
      {"native_ime", InjectionMode::NativeIme},
      {"auto_paste_restore", InjectionMode::AutoPasteRestore},
      {"auto_paste_keep_clipboard", InjectionMode::AutoPasteKeepClipboard},
      {"clipboard_only", InjectionMode::ClipboardOnly},
  };
  for (const auto& [name, mode] : names) {
    EXPECT_EQ(kestovane_input::to_json(mode), json::Json(name));
    EXPECT_EQ(json::read<InjectionMode>(json::Json(name)), mode);
  }
  EXPECT_EQ(kestovane_input::injection_mode_display_name(InjectionMode::AutoPasteKeepClipboard),
            "AutoPasteKeepClipboard");
  EXPECT_EQ(json::read<InjectionMode>(json::Json("ClipboardOnly")).error(),
            "unknown variant `ClipboardOnly`, expected one of `native_ime`, `auto_paste_restore`, "
            "`auto_paste_keep_clipboard`, `clipboard_only`");
  EXPECT_EQ(json::read<InjectionMode>(json::Json(1)).error(),
            "invalid type: integer `1`, expected variant identifier");
}

// Delivery, the clipboard and the probes, on the platform doubles.
#include <chrono>
#include <vector>

#include "kestovane_base/log.hpp"
#include "kestovane_input/hid_monitor.hpp"
#include "kestovane_input/ime.hpp"
#include "kestovane_input/windows.hpp"

namespace kb = kestovane_platform::keyboard;
namespace cb = kestovane_platform::clipboard;
namespace kl = kestovane_platform::launcher;
using kestovane_input::Desktop;
using kestovane_input::InjectionOutcome;
using kestovane_input::InputError;
using kestovane_input::windows::Input;

namespace {

struct TextDoubles {
  std::shared_ptr<kb::FakeKeyboard> keyboard = std::make_shared<kb::FakeKeyboard>();
  std::shared_ptr<cb::FakeClipboard> clipboard = std::make_shared<cb::FakeClipboard>();
  std::shared_ptr<kl::FakeLauncher> launcher = std::make_shared<kl::FakeLauncher>();
  std::vector<std::chrono::milliseconds> sleeps;
  Desktop desktop() {
    return Desktop{keyboard, clipboard, launcher,
                   [this](std::chrono::milliseconds d) { sleeps.push_back(d); }};
  }
};

// The paste chord: Ctrl and V, then Ctrl up on its own once the target took the paste.
const std::vector<std::vector<Input>> kCtrlV = {
    {{0x11, 0, 0, 0, 0}, {0x56, 0, 0, 0, 0}, {0x56, 0, 2, 0, 0}}, {{0x11, 0, 2, 0, 0}}};

Input unit_down(std::uint16_t unit) {
  return Input{0, unit, 0x0004, 0, 0};
}
Input unit_up(std::uint16_t unit) {
  return Input{0, unit, 0x0006, 0, 0};
}

}  // namespace

TEST(UnicodeText, TwoRecordsPerUtf16Unit) {
  using kestovane_input::windows::unicode_text_inputs;
  struct Case {
    std::string text;
    std::vector<Input> records;
  };
  const Case cases[] = {
      {"ab", {unit_down('a'), unit_up('a'), unit_down('b'), unit_up('b')}},
      {"\xF0\x9F\x98\x80",
       {unit_down(0xD83D), unit_up(0xD83D), unit_down(0xDE00), unit_up(0xDE00)}},  // U+1F600
      {"\n\t ",
       {unit_down(0x0A), unit_up(0x0A), unit_down(0x09), unit_up(0x09), unit_down(0x20),
        unit_up(0x20)}},
      {"你", {unit_down(0x4F60), unit_up(0x4F60)}},
      // A byte that is no UTF-8 (and so a lone surrogate half) goes out as U+FFFD.
      {"a\xED\xA0\x80",
       {unit_down('a'), unit_up('a'), unit_down(0xFFFD), unit_up(0xFFFD), unit_down(0xFFFD),
        unit_up(0xFFFD), unit_down(0xFFFD), unit_up(0xFFFD)}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_text_inputs(c.text), c.records) << c.text;
  EXPECT_EQ(unicode_text_inputs(std::string(10000, 'x')).size(), 20000u);
}

TEST(InjectText, EachModeDeliversAsDescribed) {
  struct Case {
    InjectionMode mode;
    InjectionOutcome outcome;
    std::size_t batches;
    std::optional<std::string> clipboard_after;
    std::vector<std::chrono::milliseconds> sleeps;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {InjectionMode::NativeIme, {std::nullopt, true, false}, 1, "before", {}},
      {InjectionMode::AutoPasteRestore, {std::nullopt, true, false}, 1, "before", {}},
      {InjectionMode::AutoPasteKeepClipboard,
       {std::nullopt, true, true},
       2,
       "你好 ab",
       {milliseconds(35)}},
      {InjectionMode::ClipboardOnly, {"已复制到剪贴板", false, true}, 0, "你好 ab", {}},
  };
  for (const auto& c : cases) {
    TextDoubles d;
    d.clipboard->put("before");
    auto outcome = kestovane_input::inject_text("你好 ab", c.mode, d.desktop());
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(*outcome, c.outcome);
    EXPECT_EQ(d.keyboard->batches().size(), c.batches);
    EXPECT_EQ(d.clipboard->contents(), c.clipboard_after);
    EXPECT_EQ(d.sleeps, c.sleeps);
  }
  // The paste path sends exactly Ctrl+V after the copy, Ctrl coming up on its own.
  TextDoubles d;
  ASSERT_TRUE(
      kestovane_input::inject_text("x", InjectionMode::AutoPasteKeepClipboard, d.desktop()));
  EXPECT_EQ(d.keyboard->batches(), kCtrlV);
}

TEST(InjectText, EmptyTextTouchesNothingInAnyMode) {
  for (auto mode : {InjectionMode::NativeIme, InjectionMode::AutoPasteRestore,
                    InjectionMode::AutoPasteKeepClipboard, InjectionMode::ClipboardOnly}) {
    TextDoubles d;
    auto outcome = kestovane_input::inject_text("", mode, d.desktop());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (InjectionOutcome{"识别结果为空", false, false}));
    EXPECT_TRUE(d.keyboard->batches().empty());
    EXPECT_EQ(d.clipboard->set_calls() + d.clipboard->get_calls(), 0u);
  }
}

TEST(InjectText, FailuresCarryTheirTexts) {
  {  // a partial batch fails, and the unit whose key-down went through is sent up; what did
     // not arrive is kept on the clipboard, and the outcome does not say delivered
    kestovane_base::log::CaptureForTests log;
    TextDoubles d;
    d.keyboard->script_accepts({3});
    auto outcome = kestovane_input::inject_text("abc", InjectionMode::NativeIme, d.desktop());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome,
              (InjectionOutcome{"未能上屏（X11 XTest: the keys were not all sent），已保留在剪贴板",
                                false, true}));
    EXPECT_EQ(d.clipboard->contents(), "c");
    EXPECT_EQ(d.keyboard->inserted(),
              (std::vector<Input>{unit_down('a'), unit_up('a'), unit_down('b'), unit_up('b')}));
    EXPECT_TRUE(log.contains(kestovane_base::log::Level::warn, "kestovane_input",
                             "text not delivered (X11 XTest: the keys were not all sent); kept in "
                             "clipboard"));
  }
  for (auto mode : {InjectionMode::ClipboardOnly, InjectionMode::AutoPasteKeepClipboard}) {
    TextDoubles d;
    d.clipboard->fail_with("another program kept the CLIPBOARD selection");
    auto outcome = kestovane_input::inject_text("abc", mode, d.desktop());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
              InputError::clipboard("another program kept the CLIPBOARD selection"));
    EXPECT_EQ(outcome.error().display(),
              "clipboard unavailable: another program kept the CLIPBOARD selection");
    EXPECT_TRUE(d.keyboard->batches().empty());
  }
}

TEST(InjectText, PasteThatCannotBeSentKeepsTheTextOnTheClipboard) {
  kestovane_base::log::CaptureForTests log;
  TextDoubles d;
  d.keyboard->script_accepts({2});  // Ctrl and V down, neither up
  auto outcome =
      kestovane_input::inject_text("hi", InjectionMode::AutoPasteKeepClipboard, d.desktop());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (InjectionOutcome{"自动粘贴不可用（key simulation failed: X11 XTest: the "
                                        "keys were not all sent），已保留在剪贴板",
                                        false, true}));
  EXPECT_EQ(d.clipboard->contents(), "hi");
  EXPECT_EQ(log.records_for("kestovane_input").size(), 1u);
  EXPECT_TRUE(log.contains(
      kestovane_base::log::Level::warn, "kestovane_input",
      "auto-paste unavailable (key simulation failed: X11 XTest: the keys were not all "
      "sent); text kept in clipboard"));
  // Nothing is left held down: V, then Ctrl, come up in a second batch.
  auto batches = d.keyboard->batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1], (std::vector<Input>{{0x56, 0, 2, 0, 0}, {0x11, 0, 2, 0, 0}}));
}

namespace {

// A route that types ASCII only (as KDE's fake input): a batch stops before anything else.
class AsciiKeyboard final : public kb::Keyboard {
 public:
  std::size_t send_input(std::span<const Input> records) override { return send(records).inserted; }
  kb::SendReport send(std::span<const Input> records) override {
    batches.emplace_back(records.begin(), records.end());
    kb::SendReport report;
    for (; report.inserted < records.size(); ++report.inserted) {
      const Input& r = records[report.inserted];
      if (r.unicode() && r.scan > 0x7F) {
        report.stop = kb::SendReport::Stop::Untypable;
        break;
      }
    }
    return report;
  }
  std::string route_name() const override { return "KDE fake input"; }
  std::vector<std::vector<Input>> batches;
};

// A clipboard that keeps every type, and says whether the paste was read.
class TypedClipboard final : public cb::Clipboard {
 public:
  std::expected<void, std::string> set_text(std::string_view text) override {
    items = {{"text/plain;charset=utf-8", std::string(text)}};
    ours = true;
    return {};
  }
  std::expected<std::optional<std::string>, std::string> get_text() override {
    if (items.empty()) return std::nullopt;
    return items.front().second;
  }
  std::expected<cb::Snapshot, std::string> snapshot() override {
    if (snapshot_failure) return std::unexpected(*snapshot_failure);
    return cb::Snapshot{items};
  }
  std::expected<void, std::string> restore(const cb::Snapshot& s) override {
    items = s.items;
    ours = false;
    ++restores;
    return {};
  }
  void expect_paste() override {
    pasted.push_back(items.front().second);
    if (on_expect_paste) on_expect_paste();
  }
  std::optional<bool> wait_taken(std::chrono::milliseconds limit) override {
    if (on_wait_taken) on_wait_taken(limit);
    if (replaced_by_user) {
      items = {{"text/plain", "the user's copy"}};
      ours = false;
    }
    return taken;
  }
  bool holds_ours() override { return ours; }

  std::vector<std::pair<std::string, std::string>> items;
  std::optional<std::string> snapshot_failure;
  std::function<void()> on_expect_paste;
  std::function<void(std::chrono::milliseconds)> on_wait_taken;
  bool ours = false;
  std::optional<bool> taken = true;
  bool replaced_by_user = false;
  int restores = 0;
  std::vector<std::string> pasted;
};

}  // namespace

// What the route cannot type goes through the clipboard and the paste chord; the earlier
// clipboard (every type) comes back once the target took the paste, only while it still holds
// our text; where the paste was not taken, the outcome says not delivered and keeps the text.
// Where no read can be seen, or the earlier clipboard could not be saved, the dictation stays
// on the clipboard: a restore the target might paste instead of it is never risked.
TEST(InjectText, UntypableRestIsPastedAndTheClipboardPutBack) {
  const std::vector<std::pair<std::string, std::string>> earlier{
      {"text/html", "<i>x</i>"}, {"image/png", std::string("\x89PNG\0", 5)}};
  struct Case {
    const char* name;
    std::optional<bool> taken;
    bool replaced_by_user;
    InjectionOutcome outcome;
    bool restored;
    std::optional<std::string> snapshot_failure = std::nullopt;
  };
  const Case cases[] = {
      {"taken", true, false, {std::nullopt, true, false}, true},
      {"copied over meanwhile", true, true, {std::nullopt, true, false}, false},
      {"not taken",
       false,
       false,
       {"未能上屏（KDE fake input: the focused window did not take the paste），已保留在剪贴板",
        false, true},
       false},
      {"no read can be seen", std::nullopt, false, {std::nullopt, true, true}, false},
      {"earlier clipboard past a limit",
       true,
       false,
       {std::nullopt, true, true},
       false,
       "the clipboard offers 40 types, more than 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keyboard = std::make_shared<AsciiKeyboard>();
    auto clipboard = std::make_shared<TypedClipboard>();
    clipboard->items = earlier;
    clipboard->taken = c.taken;
    clipboard->replaced_by_user = c.replaced_by_user;
    clipboard->snapshot_failure = c.snapshot_failure;
    // The paste is expected after the typed part and before the chord.
    std::vector<std::size_t> batches_when_expected;
    clipboard->on_expect_paste = [&] { batches_when_expected.push_back(keyboard->batches.size()); };
    kestovane_base::log::CaptureForTests log;
    std::vector<std::chrono::milliseconds> sleeps;
    Desktop desktop{keyboard, clipboard, std::make_shared<kl::FakeLauncher>(),
                    [&](std::chrono::milliseconds d) { sleeps.push_back(d); }};
    auto outcome =
        kestovane_input::inject_text("ok 你好 end", InjectionMode::AutoPasteRestore, desktop);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(*outcome, c.outcome);
    EXPECT_EQ(clipboard->pasted, std::vector<std::string>{"你好 end"});
    ASSERT_EQ(keyboard->batches.size(), 3u);  // "ok " typed, then Ctrl+V, then Ctrl up
    EXPECT_EQ(keyboard->batches[1].front().vk, 0x11);
    EXPECT_EQ(clipboard->restores, c.restored ? 1 : 0);
    if (c.restored) {
      EXPECT_EQ(clipboard->items, earlier);
    }
    if (c.outcome.clipboard) {
      EXPECT_EQ(clipboard->items.front().second, "你好 end");
    }
    EXPECT_EQ(batches_when_expected, std::vector<std::size_t>{1});
    if (c.snapshot_failure) {
      EXPECT_TRUE(log.contains(kestovane_base::log::Level::warn, "kestovane_input",
                               "the clipboard could not be saved before the paste (" +
                                   *c.snapshot_failure + "); it will not be put back"));
    }
  }
}

// Ctrl stays down until the target has taken the paste, and at most half a second: a compositor
// that passes keys through its input method (kwin with fcitx5 as its own) sends the window the
// modifier state ahead of the keys, so a Ctrl released with the V would be up before the V
// arrives. A paste not taken in that time is waited for on with Ctrl up; a Ctrl that cannot be
// released after a paste that was not seen taken is no delivery.
TEST(InjectText, CtrlStaysDownUntilThePasteIsTaken) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::optional<bool> taken;
    std::vector<std::size_t> accepts;  // of the keyboard's batches
    bool delivered;
    std::vector<milliseconds> waits;  // for the read, with the batches sent by then
    std::vector<std::size_t> batches_then;
  };
  const Case cases[] = {
      {"taken", true, {}, true, {milliseconds(500)}, {1}},
      {"not taken", false, {}, false, {milliseconds(500), milliseconds(2500)}, {1, 2}},
      {"Ctrl stuck, taken", true, {3, 0}, true, {milliseconds(500)}, {1}},
      {"Ctrl stuck, unseen", std::nullopt, {3, 0}, false, {milliseconds(500)}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keyboard = std::make_shared<kb::FakeKeyboard>();
    if (!c.accepts.empty()) keyboard->script_accepts(c.accepts);
    auto clipboard = std::make_shared<TypedClipboard>();
    clipboard->taken = c.taken;
    std::vector<milliseconds> waits;
    std::vector<std::size_t> batches_then;
    clipboard->on_wait_taken = [&](milliseconds limit) {
      waits.push_back(limit);
      batches_then.push_back(keyboard->batches().size());
    };
    Desktop desktop{keyboard, clipboard, std::make_shared<kl::FakeLauncher>(), [](milliseconds) {}};
    auto outcome =
        kestovane_input::inject_text("x", InjectionMode::AutoPasteKeepClipboard, desktop);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->pasted, c.delivered);
    EXPECT_TRUE(outcome->clipboard);
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(batches_then, c.batches_then);
    EXPECT_EQ(keyboard->batches(), kCtrlV);  // Ctrl is always asked to come up
  }
}

// A line break or a tab from a recognizer would be typed as the Return or Tab key, which a
// terminal takes as a command: such a text is pasted whole, in every mode that types.
TEST(InjectText, LineBreaksAndTabsArePastedNeverTyped) {
  for (auto mode : {InjectionMode::NativeIme, InjectionMode::AutoPasteRestore}) {
    for (std::string text : {"echo hi\ntouch FILE\n", "a\tb", "第一行\r\n第二行"}) {
      SCOPED_TRACE(text);
      TextDoubles d;
      d.clipboard->put("earlier");
      auto outcome = kestovane_input::inject_text(text, mode, d.desktop());
      ASSERT_TRUE(outcome) << outcome.error().display();
      // The double cannot tell whether the target read it: the dictation stays.
      EXPECT_EQ(*outcome, (InjectionOutcome{std::nullopt, true, true}));
      EXPECT_EQ(d.keyboard->batches(), kCtrlV);
      EXPECT_EQ(d.clipboard->contents(), text);
    }
  }
}

// While an input method composes typed keys, the typing modes paste the whole text and put the
// earlier clipboard back; the paste modes never ask it; in direct input the text is typed.
TEST(InjectText, TypingModesPasteAroundAComposingInputMethod) {
  namespace im = kestovane_platform::input_method;
  const std::vector<std::pair<std::string, std::string>> earlier{{"text/plain", "earlier"}};
  const std::string text = "打开 GitHub 页面";
  struct Case {
    InjectionMode mode;
    std::optional<im::Composing> composing;
    std::size_t asked;
    bool typed;   // key records carrying the text were sent
    bool pasted;  // the text went through the clipboard and Ctrl+V
  };
  const im::Composing pinyin{"fcitx5", "pinyin"};
  const Case cases[] = {
      {InjectionMode::NativeIme, pinyin, 1, false, true},
      {InjectionMode::AutoPasteRestore, pinyin, 1, false, true},
      {InjectionMode::AutoPasteKeepClipboard, pinyin, 0, false, true},
      {InjectionMode::NativeIme, std::nullopt, 1, true, false},
      {InjectionMode::AutoPasteRestore, std::nullopt, 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kestovane_input::injection_mode_display_name(c.mode)) +
                 (c.composing ? " composing" : " direct"));
    auto keyboard = std::make_shared<kb::FakeKeyboard>();
    auto clipboard = std::make_shared<TypedClipboard>();
    clipboard->items = earlier;
    clipboard->taken = true;
    auto input_method = std::make_shared<im::FakeInputMethod>();
    input_method->set(c.composing);
    Desktop desktop{keyboard,
                    clipboard,
                    std::make_shared<kl::FakeLauncher>(),
                    [](std::chrono::milliseconds) {},
                    {},
                    input_method};
    auto outcome = kestovane_input::inject_text(text, c.mode, desktop);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_TRUE(outcome->pasted);
    EXPECT_EQ(input_method->asked(), c.asked);
    bool unicode_sent = false;
    for (const Input& record : keyboard->inserted()) unicode_sent |= record.unicode();
    EXPECT_EQ(unicode_sent, c.typed);
    EXPECT_EQ(clipboard->pasted,
              c.pasted ? std::vector<std::string>{text} : std::vector<std::string>{});
    if (c.mode != InjectionMode::AutoPasteKeepClipboard) {
      EXPECT_EQ(clipboard->items, earlier);  // put back, or never touched
    }
  }
}

TEST(InjectText, ProcessWideBackEndsCanBeReplaced) {
  auto keyboard = std::make_shared<kb::FakeKeyboard>();
  auto clipboard = std::make_shared<cb::FakeClipboard>();
  kb::ScopedOverride use_keyboard(keyboard);
  cb::ScopedOverride use_clipboard(clipboard);
  ASSERT_TRUE(kestovane_input::inject_text("a", InjectionMode::AutoPasteRestore));
  ASSERT_TRUE(kestovane_input::copy_to_clipboard("copied"));
  EXPECT_EQ(keyboard->inserted().size(), 2u);
  EXPECT_EQ(clipboard->contents(), "copied");
}

TEST(Probes, ReportTheSessionsRoute) {
  namespace route = kestovane_platform::input_route;
  route::Route virtual_keyboard;
  virtual_keyboard.name = "Wayland virtual keyboard";
  route::Route portal;
  portal.name = "RemoteDesktop portal";
  portal.status = [] { return route::RouteStatus{false, "在系统弹窗中允许远程交互"}; };
  EXPECT_EQ(kestovane_input::to_json(kestovane_input::permission_status(&virtual_keyboard, {})),
            json::Json::parse(R"({"platform":"linux","accessibility_granted":true,
              "input_monitoring_granted":true,
              "detail":"Wayland virtual keyboard：可在当前焦点应用中输入文字",
              "input_route":"Wayland virtual keyboard","portal_input_granted":null,"action":""})"));
  auto refused = kestovane_input::permission_status(&portal, {});
  EXPECT_FALSE(refused.accessibility_granted);
  EXPECT_EQ(refused.portal_input_granted, std::optional<bool>(false));
  EXPECT_EQ(refused.detail, "RemoteDesktop portal：在系统弹窗中允许远程交互");
  auto none = kestovane_input::permission_status(nullptr, {"X11 XTest: no X display ($DISPLAY)"});
  EXPECT_FALSE(none.accessibility_granted);
  EXPECT_EQ(none.input_route, "");
  EXPECT_EQ(none.detail, "没有可用的文字输入途径；X11 XTest: no X display ($DISPLAY)");
  EXPECT_FALSE(none.action.empty());
  EXPECT_TRUE(kestovane_input::prompt_accessibility_if_missing_throttled());

  kestovane_input::ImeBridge bridge;
  EXPECT_EQ(bridge.status(), kestovane_input::ImeStatus{});
  EXPECT_FALSE(bridge.begin_composition(7));
  EXPECT_EQ(json::dump_compact(kestovane_input::to_json(bridge.status())),
            R"({"supported":false,"installed":false,"registered":false,"enabled":false,)"
            R"("connected":false,"active":false,"detail":"当前平台暂使用系统事件注入"})");
  auto ime = kestovane_input::ime::platform::register_and_enable_ime();
  ASSERT_FALSE(ime);
  EXPECT_EQ(ime.error(), "当前平台暂未提供原生 IME 安装");
}

TEST(HidMonitor, GivesUpItsSenderAndProducesNothing) {
  auto [sender, receiver] =
      kestovane_base::async::unbounded_channel<kestovane_input::MouseInputEvent>();
  [[maybe_unused]] auto handle = kestovane_input::HidMonitorHandle::start(std::move(sender));
  auto next = receiver.try_recv();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), kestovane_base::async::TryRecvError::Closed);
}

TEST(MouseInputEventJson, TaggedByKind) {
  using kestovane_input::MouseInputEvent;
  const std::pair<MouseInputEvent, const char*> cases[] = {
      {kestovane_input::MouseMotion{3, -1}, R"({"kind":"motion","dx":3,"dy":-1})"},
      {kestovane_input::MouseButton{"sw1", true},
       R"({"kind":"button","channel":"sw1","pressed":true})"},
      {kestovane_input::MouseScroll{-120}, R"({"kind":"scroll","delta":-120})"},
      {kestovane_input::MouseReset{}, R"({"kind":"reset"})"},
  };
  for (const auto& [event, expected] : cases)
    EXPECT_EQ(json::dump_compact(event.to_json()), expected);
}
