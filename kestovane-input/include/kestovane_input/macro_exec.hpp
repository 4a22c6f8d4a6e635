// Voice macro steps: the record of one step and the modifier keys a key combination holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestovane_base/json.hpp"
#include "kestovane_input/lib.hpp"

namespace kestovane_input::macro_exec {

// On Windows `Cmd` is the left Windows key.
enum class KeyModifier { Cmd, Ctrl, Alt, Shift };

// "cmd", "ctrl", "alt", "shift".
std::string_view key_modifier_name(KeyModifier modifier);

kestovane_base::json::Json to_json(KeyModifier modifier);
// The lower-case name exactly, or the one-member object form {"ctrl": null}.
std::expected<KeyModifier, std::string> from_json(kestovane_base::json::ValueRef value,
                                                  kestovane_base::json::Tag<KeyModifier>);

// Press `key` with `modifiers` held. Order and duplicates are kept as given; the key name is
// not normalised here.
struct KeyCombo {
  std::vector<KeyModifier> modifiers;
  std::string key;
  bool operator==(const KeyCombo&) const = default;
};
struct TypeText {
  std::string text;
  bool operator==(const TypeText&) const = default;
};
struct OpenApp {
  std::string app;
  bool operator==(const OpenApp&) const = default;
};
struct Delay {
  std::uint64_t ms = 0;
  bool operator==(const Delay&) const = default;
};

// One step of a voice macro. JSON: an object tagged by "type" ("key_combo", "type_text",
// "open_app", "delay") with the variant's fields beside the tag.
struct MacroStep : std::variant<KeyCombo, TypeText, OpenApp, Delay> {
  using KeyCombo = macro_exec::KeyCombo;
  using TypeText = macro_exec::TypeText;
  using OpenApp = macro_exec::OpenApp;
  using Delay = macro_exec::Delay;
  using variant::variant;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(*this);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(this);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(this);
  }

  // "type" first, then the fields in declaration order; `modifiers` always written.
  kestovane_base::json::Json to_json() const;
  // Reads the tagged object (the tag may stand anywhere; unknown members are dropped) and
  // the positional form ["key_combo", [modifiers], "key"]. Errors are the reader's texts.
  static std::expected<MacroStep, std::string> from_json(kestovane_base::json::ValueRef value);
  static std::expected<MacroStep, std::string> from_json_str(std::string_view text);
};

kestovane_base::json::Json steps_to_json(const std::vector<MacroStep>& steps);

// What a macro stopped before its end gives (as `InputError::KeySimulation`).
inline constexpr std::string_view MACRO_STOPPED_TEXT = "语音宏已中止";

// Performs the steps in order: key combinations, typed text (always typed as key events, the
// clipboard is left alone), application launches and pauses (at most 10 s each); 25 ms
// between two steps unless one of them is a pause. The first failure ends the run with its
// error; the steps before it stay done. Blocking: run it on the pool for blocking calls.
// `stop` is looked at before every step and cuts a pause short (through `Desktop::pause`);
// once it is requested no further step runs and the result is MACRO_STOPPED_TEXT.
std::expected<void, InputError> execute_macro_steps(std::span<const MacroStep> steps);
std::expected<void, InputError> execute_macro_steps(std::span<const MacroStep> steps,
                                                    const Desktop& desktop,
                                                    std::stop_token stop = {});

// A key name as a step holds it → the name the key tables use: " " → "space"; white space
// trimmed, ASCII letters lower-cased, aliases ("回车", "esc", "pgup", ...) mapped.
std::string normalize_key_name(std::string_view name);

// Launching an application named in the user's words.
// The name without the white space and the quotation, stop and bracket marks at its ends.
std::string clean_app_query(std::string_view name);
// The cleaned name first, then the names of the alias groups whose keys hold its key,
// without repeats (judged ignoring ASCII case).
std::vector<std::string> app_name_candidates(std::string_view cleaned);
// White space, "-" and "_" removed, the rest fully lower-cased.
std::string normalize_app_key(std::string_view name);
// Cleans the name and launches it; "应用名称为空", the template text, or
// "未找到应用「{}」" as `InputError::KeySimulation`.
std::expected<void, InputError> open_application(std::string_view app);
std::expected<void, InputError> open_application(std::string_view app, const Desktop& desktop);

namespace windows {

// Modifiers (repeats dropped) down in order, the main key down and up, the modifiers up in
// reverse order, as one batch. `key` is a normalised name; "" presses the modifiers alone.
// With `hold`, a combo of modifiers and a main key goes as two batches, `hold` run between the
// main key's release and the modifiers': a compositor that hands the keys to its input method
// first (kwin with fcitx5 as its own) sends the window the modifier state at once and the keys
// only once the input method gave them back, so modifiers released at once would be up before
// the key arrives.
std::expected<void, InputError> simulate_key_combo(std::span<const KeyModifier> modifiers,
                                                   std::string_view key);
std::expected<void, InputError> simulate_key_combo(std::span<const KeyModifier> modifiers,
                                                   std::string_view key,
                                                   kestovane_platform::keyboard::Keyboard& keyboard,
                                                   const std::function<void()>& hold = {});

// The WeChat dictation shortcut: left Ctrl and the left Windows key down (`down` true), or
// both up in reverse order.
std::expected<void, InputError> wechat_shortcut(bool down);
std::expected<void, InputError> wechat_shortcut(bool down,
                                                kestovane_platform::keyboard::Keyboard& keyboard);

// The launch of a cleaned, non-empty name: an existing path or URL, the best desktop entry
// by file name and Name, the entries by Name, GenericName and Keywords, then each candidate
// as a desktop-entry id. Never a shell, never a search of PATH.
std::expected<void, InputError> open_application(std::string_view cleaned, const Desktop& desktop);

}  // namespace windows

// Holds the WeChat dictation shortcut down from `press` to `release`; a guard dropped while
// the keys are still down releases them (a failure there is only logged). Move-only.
class WechatShortcut {
 public:
  static std::expected<WechatShortcut, InputError> press();
  static std::expected<WechatShortcut, InputError> press(
      std::shared_ptr<kestovane_platform::keyboard::Keyboard> keyboard);

  // Sends the release whatever the state; on failure the guard stays held, so its drop
  // sends the release once more.
  static std::expected<void, InputError> release(WechatShortcut shortcut);

  WechatShortcut(WechatShortcut&& other) noexcept;
  WechatShortcut& operator=(WechatShortcut&& other) noexcept;
  WechatShortcut(const WechatShortcut&) = delete;
  WechatShortcut& operator=(const WechatShortcut&) = delete;
  ~WechatShortcut();

  bool held() const { return held_; }

 private:
  explicit WechatShortcut(std::shared_ptr<kestovane_platform::keyboard::Keyboard> keyboard)
      : keyboard_(std::move(keyboard)), held_(true) {}
  void release_if_held();

  std::shared_ptr<kestovane_platform::keyboard::Keyboard> keyboard_;
  bool held_ = false;
};

}  // namespace kestovane_input::macro_exec

namespace kestovane_input {
using macro_exec::WechatShortcut;
}  // namespace kestovane_input
