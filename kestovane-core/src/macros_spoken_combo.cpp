/*
 * Turns a spoken phrase that names a shortcut, such as "按ctrl加c", into a macro with a single
 * KeyCombo step. The phrase is stripped of punctuation and lowered, a leading press verb is
 * removed, and modifiers are peeled off the front one by one along with the separators after them.
 * What is left must be one key as a whole, or there is no result. match_voice_macro calls this
 * after the exact and template stages, and an empty result lets it go on to chained macros. The
 * tables are constant and nothing is kept between calls.
 */
#include <algorithm>
#include <array>
#include <utility>

#include "kestovane_base/text.hpp"
#include "kestovane_core/macros.hpp"
#include "macros_text.hpp"

namespace kestovane_core::macros {

namespace text = kestovane_base::text;
using kestovane_input::macro_exec::KeyCombo;

namespace {

// Searched in this order: a longer alias comes before the one it begins with.
constexpr std::array<std::pair<std::string_view, KeyModifier>, 20> kModifierAliases{{
    {"command", KeyModifier::Cmd},  {"cmd", KeyModifier::Cmd},      {"windows", KeyModifier::Cmd},
    {"win", KeyModifier::Cmd},      {"super", KeyModifier::Cmd},    {"meta", KeyModifier::Cmd},
    {"命令键", KeyModifier::Cmd},   {"命令", KeyModifier::Cmd},     {"苹果键", KeyModifier::Cmd},
    {"花键", KeyModifier::Cmd},     {"control", KeyModifier::Ctrl}, {"ctrl", KeyModifier::Ctrl},
    {"控制键", KeyModifier::Ctrl},  {"控制", KeyModifier::Ctrl},    {"option", KeyModifier::Alt},
    {"opt", KeyModifier::Alt},      {"alt", KeyModifier::Alt},      {"shift", KeyModifier::Shift},
    {"上档键", KeyModifier::Shift}, {"上档", KeyModifier::Shift},
}};

// Looked up by equality; no alias occurs twice.
constexpr std::array<std::pair<std::string_view, std::string_view>, 98> kKeyAliases{{
    {"backspace", "backspace"},
    {"退格键", "backspace"},
    {"退格", "backspace"},
    {"删除键", "backspace"},
    {"删除", "backspace"},
    {"forwarddelete", "delete"},
    {"forward_delete", "delete"},
    {"delete", "delete"},
    {"del", "delete"},
    {"向后删除", "delete"},
    {"pagedown", "pagedown"},
    {"page down", "pagedown"},
    {"下一页", "pagedown"},
    {"下翻页", "pagedown"},
    {"pageup", "pageup"},
    {"page up", "pageup"},
    {"上一页", "pageup"},
    {"上翻页", "pageup"},
    {"spacebar", "space"},
    {"space", "space"},
    {"空格键", "space"},
    {"空格", "space"},
    {"escape", "escape"},
    {"esc", "escape"},
    {"退出键", "escape"},
    {"return", "enter"},
    {"enter", "enter"},
    {"回车键", "enter"},
    {"回车", "enter"},
    {"换行键", "enter"},
    {"换行", "enter"},
    {"right", "right"},
    {"方向右", "right"},
    {"向右", "right"},
    {"右键", "right"},
    {"右", "right"},
    {"down", "down"},
    {"方向下", "down"},
    {"向下", "down"},
    {"下键", "down"},
    {"下", "down"},
    {"left", "left"},
    {"方向左", "left"},
    {"向左", "left"},
    {"左键", "left"},
    {"左", "left"},
    {"up", "up"},
    {"方向上", "up"},
    {"向上", "up"},
    {"上键", "up"},
    {"上", "up"},
    {"home", "home"},
    {"end", "end"},
    {"tab键", "tab"},
    {"tab", "tab"},
    {"制表符", "tab"},
    {"制表键", "tab"},
    {"制表", "tab"},
    {"f1", "f1"},
    {"f2", "f2"},
    {"f3", "f3"},
    {"f4", "f4"},
    {"f5", "f5"},
    {"f6", "f6"},
    {"f7", "f7"},
    {"f8", "f8"},
    {"f9", "f9"},
    {"f10", "f10"},
    {"f11", "f11"},
    {"f12", "f12"},
    {"左中括号", "["},
    {"左括号", "["},
    {"右中括号", "]"},
    {"右括号", "]"},
    {"反引号", "`"},
    {"波浪号", "`"},
    {"加号", "="},
    {"等号", "="},
    {"equal", "="},
    {"plus", "="},
    {"减号", "-"},
    {"minus", "-"},
    {"斜杠", "/"},
    {"slash", "/"},
    {"分号", ";"},
    {"逗号", ","},
    {"句号", "."},
    {"dot", "."},
    {"零", "0"},
    {"一", "1"},
    {"二", "2"},
    {"三", "3"},
    {"四", "4"},
    {"五", "5"},
    {"六", "6"},
    {"七", "7"},
    {"八", "8"},
    {"九", "9"},
}};

// Display names for keys whose identifier does not read well in upper case. Keys not listed fall
// back to that in key_label, so "f5" shows as "F5" and "c" as "C".
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kKeyLabels{{
    {"up", "\u2191"},
    {"down", "\u2193"},
    {"left", "\u2190"},
    {"right", "\u2192"},
    {"tab", "Tab"},
    {"end", "End"},
    {"home", "Home"},
    {"enter", "Enter"},
    {"space", "Space"},
    {"escape", "Esc"},
    {"delete", "Delete"},
    {"pageup", "PageUp"},
    {"pagedown", "PageDown"},
    {"backspace", "Backspace"},
}};

// Used only for the displayed name; the step itself carries the KeyModifier values.
std::string_view modifier_label(KeyModifier m) {
  switch (m) {
    case KeyModifier::Cmd:
      return "\u2318";
    case KeyModifier::Ctrl:
      return "Ctrl";
    case KeyModifier::Alt:
      return "\u2325";
    case KeyModifier::Shift:
      return "\u21e7";
  }
  return {};
}

std::string key_label(std::string_view key) {
  for (const auto& [name, label] : kKeyLabels)
    if (name == key) return std::string(label);
  return text::ascii_to_upper(key);
}

// Compares the whole phrase, never a prefix, so table order has no effect here. The returned view
// points at a string literal and stays valid after the phrase is gone.
std::optional<std::string_view> key_alias(std::string_view phrase) {
  for (const auto& [alias, key] : kKeyAliases)
    if (alias == phrase) return key;
  return std::nullopt;
}

bool is_ascii(std::string_view s) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass the
  // comparison as ASCII.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// "f" and one or two digits.
bool is_short_function_name(std::string_view s) {
  return (s.size() == 2 || s.size() == 3) && s[0] == 'f' &&
         std::all_of(s.begin() + 1, s.end(), is_ascii_digit);
}

// An ASCII alias glued to more letters ("superman") is a word of its own, unless what follows
// is plainly a key or another modifier ("ctrla", "altf4", "ctrlshifts", "cmdspace").
bool alias_counts(std::string_view alias, std::string_view after) {
  // Only an ASCII alias directly followed by an ASCII letter is in doubt. A space, a separator, a
  // digit or a Chinese character already ends the word.
  if (after.empty() || !is_ascii(alias) || !is_ascii_letter(after.front())) return true;
  if (after.size() == 1 || is_short_function_name(after)) return true;
  // A prefix is enough here, because the caller's next round examines that modifier itself:
  // "ctrlshifts" passes on "shift", and then "shift" passes on the single letter "s". For
  // "superman" the remainder "man" fits none of the tests, so "super" is refused.
  for (const auto& [other, modifier] : kModifierAliases)
    if (is_ascii(other) && after.starts_with(other)) return true;
  return key_alias(after).has_value();
}

// Drops whatever joins a modifier to the next part: spaces, plus and minus signs and the spoken
// plus, in any mixture. "+ 加 c" becomes "c". The result is a view into the same text.
std::string_view skip_separators(std::string_view s) {
  s = detail::trim_start_ws(s);
  while (true) {
    while (!s.empty()) {
      if (s.front() == '+' || s.front() == '-') {
        s.remove_prefix(1);
      } else if (s.starts_with("\uff0b")) {
        s.remove_prefix(std::string_view("\uff0b").size());
      } else {
        auto trimmed = detail::trim_start_ws(s);
        // An unchanged size means there was neither a sign nor white space to remove, which ends
        // the inner loop.
        if (trimmed.size() == s.size()) break;
        s = trimmed;
      }
    }
    // The spoken plus; "加号" is the name of a key and stays.
    if (s.starts_with("加上")) {
      // The longer word has to be tested first. Taking only "加" from "加上c" would leave "上c", which
      // is not a key.
      s = detail::trim_start_ws(s.substr(std::string_view("加上").size()));
    } else if (s.starts_with("加") && !s.starts_with("加号")) {
      s = detail::trim_start_ws(s.substr(std::string_view("加").size()));
    } else {
      return s;
    }
  }
}

std::optional<std::string> lookup_key(std::string_view phrase) {
  if (auto key = key_alias(phrase)) return std::string(*key);
  // Expects text already in lower case. Other single signs, such as a comma, are reached only by
  // their spoken names in the alias table.
  if (phrase.size() == 1) {
    const char c = phrase.front();
    if (is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '/' || c == '=' || c == '[' ||
        c == ']' || c == '\\' || c == '`')
      return std::string(1, c);
  }
  return std::nullopt;
}

std::string_view trim_trailing_key_word(std::string_view s) {
  constexpr std::string_view kKeyWord = "键";
  while (s.ends_with(kKeyWord)) s.remove_suffix(kKeyWord.size());
  return s;
}

// Tests the resolved key, not the phrase. The size check keeps the letter "f" from counting, since
// all_of over no digits would be true.
bool is_function_key(std::string_view key) {
  return key.size() >= 2 && key[0] == 'f' &&
         std::all_of(key.begin() + 1, key.end(), is_ascii_digit);
}

}  // namespace

std::optional<ResolvedVoiceMacro> parse_spoken_key_combo(std::string_view input) {
  const std::string trimmed = trim_outer_noise(input);
  std::string phrase;
  phrase.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size();) {
    const std::size_t start = i;
    const char32_t c = detail::next_code_point(trimmed, i);
    // Only punctuation goes; other characters stay, unlike in normalize_compact, because aliases
    // such as "page down" contain a space.
    if (detail::is_punct(c)) continue;
    detail::append_lower(phrase, c, std::string_view(trimmed).substr(start, i - start));
  }

  std::string_view rest = phrase;
  // At most one verb is removed, longer ones first: taking only "按" from "按下ctrl c" would leave
  // "下ctrl c", which starts with no modifier.
  if (rest.starts_with("按下")) {
    rest.remove_prefix(std::string_view("按下").size());
  } else if (rest.starts_with("按一下")) {
    rest.remove_prefix(std::string_view("按一下").size());
  } else if (rest.starts_with("按") || rest.starts_with("敲")) {
    // One length serves both verbs, as each is a single character of three UTF-8 bytes.
    rest.remove_prefix(std::string_view("按").size());
  }
  rest = detail::trim_ws(rest);

  std::vector<KeyModifier> combo;
  // Each round takes one modifier and restarts at the top of the table; rest gets shorter every
  // time, so the loop ends. "ctrl加shift加s" gives Ctrl, then Shift, and leaves "s".
  for (bool taken = true; taken;) {
    taken = false;
    for (const auto& [alias, modifier] : kModifierAliases) {
      if (!rest.starts_with(alias)) continue;
      const auto after = rest.substr(alias.size());
      if (!alias_counts(alias, after)) continue;
      // A repeated modifier is consumed but stored once, and the spoken order is kept for the
      // name.
      if (std::find(combo.begin(), combo.end(), modifier) == combo.end()) combo.push_back(modifier);
      rest = skip_separators(after);
      taken = true;
      break;
    }
  }
  if (rest.empty()) return std::nullopt;

  std::optional<std::string> key;
  const auto k0 = detail::trim_ws(rest);
  if (!k0.empty()) key = lookup_key(k0);
  // The phrase is tried whole first because "退出键" is an alias while "退出" is not. Only then is the
  // trailing word cut, which turns "c键" into "c".
  if (!key) {
    const auto k1 = detail::trim_ws(trim_trailing_key_word(rest));
    if (!k1.empty()) key = lookup_key(k1);
  }
  // Ordinary text that happens to begin with a modifier word ends here, since its remainder is not
  // a key.
  if (!key) return std::nullopt;
  // A bare key is left to the macros ("回车"); only function keys stand alone.
  if (combo.empty() && !is_function_key(*key)) return std::nullopt;

  std::string name = "快捷键 ";
  for (auto m : combo) {
    name += modifier_label(m);
    name += " + ";
  }
  name += key_label(*key);

  ResolvedVoiceMacro out;
  out.id = "spoken-combo";
  out.name = std::move(name);
  // Reports what was actually said, with its case and punctuation, not the cleaned phrase.
  out.matched_trigger = std::string(text::trim_white_space(input));
  // combo and key are moved from here, so the name has to be built before this line.
  out.steps = {KeyCombo{std::move(combo), std::move(*key)}};
  return out;
}

}  // namespace kestovane_core::macros
