// Performing macro steps: key combinations, typed text, launches and pauses; and the WeChat
// dictation shortcut.
#include <algorithm>
#include <array>
#include <optional>

#include "kestovane_base/log.hpp"
#include "kestovane_base/text.hpp"
#include "kestovane_input/macro_exec.hpp"
#include "kestovane_input/windows.hpp"

namespace kestovane_input::macro_exec {

namespace keyboard = kestovane_platform::keyboard;
namespace klog = kestovane_base::log;
using kestovane_input::windows::Input;
using kestovane_input::windows::KEYEVENTF_EXTENDEDKEY;
using kestovane_input::windows::KEYEVENTF_KEYUP;

namespace {

constexpr std::string_view kTarget = "kestovane_input::macro_exec";
// The pause between two neighbouring steps when neither is a Delay.
constexpr auto kStepGap = std::chrono::milliseconds(25);
// How long a combo's modifiers stay down after its main key (see simulate_key_combo): the input
// method gives a key back within milliseconds; this leaves room for a loaded machine.
constexpr auto kComboHold = std::chrono::milliseconds(100);
// A longer Delay is shortened, not refused: 60000 ms pauses for 10000.
constexpr std::uint64_t kDelayCapMs = 10000;

constexpr std::uint16_t VK_LWIN = 0x5B;
constexpr std::uint16_t VK_LCONTROL = 0xA2;
constexpr std::string_view kWechatFailure = "Windows 无法发送微信输入法的 Ctrl + Win 快捷键";

struct Alias {
  std::string_view alias;
  std::string_view name;
};
// Searched from the top by normalize_key_name after lowering, so ASCII letters in an alias must be
// lower case. Each name on the right has to be one that main_key knows, or the alias would end in
// an unsupported-key error.
constexpr std::array<Alias, 25> kKeyAliases{{
    {"return", "enter"},
    {"回车", "enter"},
    {"ret", "enter"},
    {"cr", "enter"},
    {"esc", "escape"},
    {"del", "delete"},
    {"forwarddelete", "delete"},
    {"forward_delete", "delete"},
    {"bs", "backspace"},
    {"back", "backspace"},
    {"cmd", "win"},
    {"command", "win"},
    {"meta", "win"},
    {"super", "win"},
    {"win", "win"},
    {"spacebar", "space"},
    {"空格", "space"},
    {"pgup", "pageup"},
    {"page_up", "pageup"},
    {"pgdn", "pagedown"},
    {"page_down", "pagedown"},
    {"arrowup", "up"},
    {"arrowdown", "down"},
    {"arrowleft", "left"},
    {"arrowright", "right"},
}};

// A virtual key together with whether its records need the extended-key flag, which Windows uses
// to tell the arrow and navigation keys from those of the numeric keypad.
struct Key {
  std::uint16_t vk;
  bool extended;
};

struct NamedKey {
  std::string_view name;
  Key key;
};
// F1 to F9 are missing because main_key computes them. "plus" and "equal" give the same key; no
// Shift is added for "plus".
constexpr std::array<NamedKey, 21> kNamedKeys{{
    {"f10", {0x79, false}},     {"f11", {0x7A, false}},       {"f12", {0x7B, false}},
    {"tab", {0x09, false}},     {"enter", {0x0D, false}},     {"space", {0x20, false}},
    {"escape", {0x1B, false}},  {"backspace", {0x08, false}}, {"plus", {0xBB, false}},
    {"equal", {0xBB, false}},   {"minus", {0xBD, false}},     {"up", {0x26, true}},
    {"down", {0x28, true}},     {"left", {0x25, true}},       {"right", {0x27, true}},
    {"home", {0x24, true}},     {"end", {0x23, true}},        {"pageup", {0x21, true}},
    {"pagedown", {0x22, true}}, {"delete", {0x2E, true}},     {"win", {VK_LWIN, true}},
}};

// Expects a name already passed through normalize_key_name; an upper-case "C" is not found. "c"
// gives 0x41 + 2 = 0x43 and "7" gives 0x37.
std::optional<Key> main_key(std::string_view name) {
  if (name.size() == 1) {
    char c = name[0];
    if (c >= 'a' && c <= 'z') return Key{static_cast<std::uint16_t>(0x41 + (c - 'a')), false};
    if (c >= '0' && c <= '9') return Key{static_cast<std::uint16_t>(0x30 + (c - '0')), false};
    // These virtual keys carry these characters on a US layout; another layout may place other
    // characters on them.
    switch (c) {
      case '\'':
        return Key{0xDE, false};
      case ',':
        return Key{0xBC, false};
      case '-':
        return Key{0xBD, false};
      case '.':
        return Key{0xBE, false};
      case '/':
        return Key{0xBF, false};
      case ';':
        return Key{0xBA, false};
      case '=':
        return Key{0xBB, false};
      case '[':
        return Key{0xDB, false};
      case '\\':
        return Key{0xDC, false};
      case ']':
        return Key{0xDD, false};
      case '`':
        return Key{0xC0, false};
      default:
        return std::nullopt;
    }
  }
  // "f5" gives 0x70 + 4 = 0x74. "f10" has three characters and so goes to the table, while "f0" is
  // found nowhere.
  if (name.size() == 2 && name[0] == 'f' && name[1] >= '1' && name[1] <= '9')
    return Key{static_cast<std::uint16_t>(0x70 + (name[1] - '1')), false};
  for (const auto& named : kNamedKeys) {
    if (named.name == name) return named.key;
  }
  return std::nullopt;
}

// Ctrl, Alt and Shift use the codes that name no side, while Cmd is the left Windows key.
Key modifier_key(KeyModifier modifier) {
  switch (modifier) {
    case KeyModifier::Cmd:
      return {VK_LWIN, true};
    case KeyModifier::Ctrl:
      return {0x11, false};
    case KeyModifier::Alt:
      return {0x12, false};
    case KeyModifier::Shift:
      return {0x10, false};
  }
  return {0, false};
}

Input key_down(Key key) {
  return Input{key.vk, 0, key.extended ? KEYEVENTF_EXTENDEDKEY : 0u, 0, 0};
}
// Carries the same extended flag as the press, so both records describe the same physical key.
Input key_up(Key key) {
  return Input{key.vk, 0, (key.extended ? KEYEVENTF_EXTENDEDKEY : 0u) | KEYEVENTF_KEYUP, 0, 0};
}

}  // namespace

std::string normalize_key_name(std::string_view name) {
  // Trimming would turn a lone space into an empty name, which simulate_key_combo takes as no main
  // key.
  if (name == " ") return "space";
  // " Return " becomes "return" and then "enter". A name without an alias comes back trimmed and
  // lowered, and is judged later by main_key.
  std::string trimmed =
      kestovane_base::text::ascii_to_lower(kestovane_base::text::trim_white_space(name));
  for (const auto& alias : kKeyAliases) {
    if (alias.alias == trimmed) return std::string(alias.name);
  }
  return trimmed;
}

namespace windows {

std::expected<void, InputError> simulate_key_combo(std::span<const KeyModifier> modifiers,
                                                   std::string_view key) {
  return simulate_key_combo(modifiers, key, *keyboard::current());
}

std::expected<void, InputError> simulate_key_combo(std::span<const KeyModifier> modifiers,
                                                   std::string_view key, keyboard::Keyboard& kb,
                                                   const std::function<void()>& hold) {
  // A modifier given twice is pressed once, in the place where it first appeared.
  std::vector<KeyModifier> unique;
  for (KeyModifier m : modifiers) {
    if (std::find(unique.begin(), unique.end(), m) == unique.end()) unique.push_back(m);
  }
  // The key is looked up before any record is sent, so an unsupported name leaves no modifier
  // down. An empty key is allowed and means the modifiers alone.
  std::optional<Key> main;
  if (!key.empty()) {
    main = main_key(key);
    if (!main)
      return std::unexpected(InputError::key_simulation("不支持的按键名: " + std::string(key)));
  }
  // For Ctrl, Shift and "s" the records are Ctrl down, Shift down, S down, S up; `ups` then holds
  // Shift up, Ctrl up, the reverse of the press order.
  std::vector<Input> records;
  for (KeyModifier m : unique) records.push_back(key_down(modifier_key(m)));
  if (main) {
    records.push_back(key_down(*main));
    records.push_back(key_up(*main));
  }
  std::vector<Input> ups;
  for (auto it = unique.rbegin(); it != unique.rend(); ++it)
    ups.push_back(key_up(modifier_key(*it)));
  if (records.empty() && ups.empty())
    return std::unexpected(InputError::key_simulation("快捷键配置为空"));
  const auto failed = [] {
    return std::unexpected(InputError::key_simulation("Windows SendInput 快捷键注入失败"));
  };
  // A hold matters only when a main key has come up while modifiers are still down; otherwise
  // everything goes out as one batch below.
  if (hold && main && !ups.empty()) {
    // A first batch that stops short comes up whole, modifiers included.
    if (kestovane_input::windows::send_input_releasing(kb, records) != records.size())
      return failed();
    hold();
    if (kestovane_input::windows::send_input_releasing(kb, ups) != ups.size()) return failed();
    return {};
  }
  // One call carries the whole combo, so a send that stops short can be released as a whole.
  records.insert(records.end(), ups.begin(), ups.end());
  if (kestovane_input::windows::send_input_releasing(kb, records) != records.size())
    return failed();
  return {};
}

std::expected<void, InputError> wechat_shortcut(bool down) {
  return wechat_shortcut(down, *keyboard::current());
}

std::expected<void, InputError> wechat_shortcut(bool down, keyboard::Keyboard& kb) {
  // The left Ctrl key in particular, unlike modifier_key, whose Ctrl names no side.
  const Key ctrl{VK_LCONTROL, false};
  const Key win{VK_LWIN, true};
  // The release runs backwards, Win before Ctrl, so that Win goes down and comes up while Ctrl is
  // held.
  std::array<Input, 2> records = down ? std::array<Input, 2>{key_down(ctrl), key_down(win)}
                                      : std::array<Input, 2>{key_up(win), key_up(ctrl)};
  // After a press that took only Ctrl, Ctrl is sent up again before the error returns.
  if (kestovane_input::windows::send_input_releasing(kb, records) < records.size())
    return std::unexpected(InputError::key_simulation(std::string(kWechatFailure)));
  return {};
}

}  // namespace windows

std::expected<void, InputError> execute_macro_steps(std::span<const MacroStep> steps) {
  return execute_macro_steps(steps, Desktop::current());
}

// Runs the steps in order and ends at the first one that fails; what earlier steps did is not
// undone.
std::expected<void, InputError> execute_macro_steps(std::span<const MacroStep> steps,
                                                    const Desktop& desktop, std::stop_token stop) {
  // Only desktop.pause is given the stop token. During a plain sleep a stop request goes unnoticed
  // until the check before the next step.
  auto pause = [&](std::chrono::milliseconds d) {
    if (desktop.pause)
      desktop.pause(d, stop);
    else
      desktop.sleep(d);
  };
  auto stopped = [] {
    return std::unexpected(InputError::key_simulation(std::string(MACRO_STOPPED_TEXT)));
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const MacroStep& step = steps[i];
    // Checked before each step, not after the last, so a stop that arrives during the final step
    // does not turn a finished macro into an error.
    if (stop.stop_requested()) return stopped();
    if (const auto* combo = step.get_if<KeyCombo>()) {
      // The key is normalised here because the combo function passes it straight to main_key. The
      // last argument keeps the modifiers down for kComboHold, by the same pause as the other
      // waits.
      auto done = windows::simulate_key_combo(combo->modifiers, normalize_key_name(combo->key),
                                              *desktop.keyboard, [&] { pause(kComboHold); });
      if (!done) return done;
    } else if (const auto* typed = step.get_if<TypeText>()) {
      if (!typed->text.empty()) {
        // Always typed, whatever the delivery setting: the clipboard is used only for what the
        // route cannot type, and put back.
        auto outcome = inject_text(typed->text, InjectionMode::AutoPasteRestore, desktop);
        // Two kinds of failure: an error from the injection itself, and an outcome saying that the
        // text did not go in, whose message is used if it has one.
        if (!outcome) return std::unexpected(outcome.error());
        if (!outcome->pasted)
          return std::unexpected(
              InputError::key_simulation(outcome->message.value_or("无法向当前焦点应用输入文本")));
      }
    } else if (const auto* app = step.get_if<OpenApp>()) {
      auto done = open_application(app->app, desktop);
      if (!done) return done;
    } else if (const auto* delay = step.get_if<Delay>()) {
      if (delay->ms > 0) pause(std::chrono::milliseconds(std::min(delay->ms, kDelayCapMs)));
    }
    bool next_exists = i + 1 < steps.size();
    // A Delay on either side replaces the gap. In combo, text, Delay, combo only the first pair
    // gets the 25 ms.
    if (next_exists && !step.is<Delay>() && !steps[i + 1].is<Delay>()) pause(kStepGap);
  }
  return {};
}

std::expected<WechatShortcut, InputError> WechatShortcut::press() {
  return press(keyboard::current());
}

// The keyboard must not be null. The guard is made only after a successful press, so a failed one
// leaves nothing to release.
std::expected<WechatShortcut, InputError> WechatShortcut::press(
    std::shared_ptr<keyboard::Keyboard> kb) {
  auto done = windows::wechat_shortcut(true, *kb);
  if (!done) return std::unexpected(done.error());
  return WechatShortcut(std::move(kb));
}

// Takes the guard by value, so the caller gives it up whatever the result. Clearing held_ after
// success keeps the destructor from sending a second release.
std::expected<void, InputError> WechatShortcut::release(WechatShortcut shortcut) {
  auto done = windows::wechat_shortcut(false, *shortcut.keyboard_);
  if (done) shortcut.held_ = false;
  return done;  // a guard still held sends the release once more as it goes
}

// The source's held_ is cleared as it is read, so only one of the two guards will send the
// release.
WechatShortcut::WechatShortcut(WechatShortcut&& other) noexcept
    : keyboard_(std::move(other.keyboard_)), held_(std::exchange(other.held_, false)) {}

WechatShortcut& WechatShortcut::operator=(WechatShortcut&& other) noexcept {
  if (this != &other) {
    // Must come before keyboard_ is replaced, as the release has to go to the keyboard that took
    // the press. The self-check above keeps a guard moved onto itself from letting go of its keys.
    release_if_held();
    keyboard_ = std::move(other.keyboard_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

WechatShortcut::~WechatShortcut() {
  release_if_held();
}

// Does nothing for a guard that was moved from or already released. held_ is cleared before the
// send, so there is one try; the destructor has no way to return an error, so a failure is only
// logged.
void WechatShortcut::release_if_held() {
  if (!held_ || !keyboard_) return;
  held_ = false;
  auto done = windows::wechat_shortcut(false, *keyboard_);
  if (!done) klog::warn(kTarget, "释放微信输入法听写快捷键失败: {}", done.error().display());
}

}  // namespace kestovane_input::macro_exec
