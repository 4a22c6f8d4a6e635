/*
 * Provides the text rules, records and starting content that voice macro matching builds on.
 * Triggers and spoken text pass through the same normalisation: a UTF-8 decoder that replaces bad
 * bytes feeds filters that drop noise characters and lower the case, so the two can be compared
 * byte for byte. Macros are read from and written to JSON as plain records. A list of them can be
 * passed to merge_missing_builtin_macros, which rewrites old launcher sequences in place and then
 * appends the table entries whose id is absent. No state is kept between calls.
 */
#include "kestovane_core/macros.hpp"

#include <algorithm>

#include "kestovane_base/text.hpp"
#include "macros_text.hpp"
#include "record_reader.hpp"

namespace kestovane_core::macros {

namespace json = kestovane_base::json;
namespace text = kestovane_base::text;
using json::Json;
using json::ValueRef;
using kestovane_input::macro_exec::Delay;
using kestovane_input::macro_exec::KeyCombo;
using kestovane_input::macro_exec::OpenApp;
using kestovane_input::macro_exec::TypeText;

// ---------------------------------------------------------------------------------------------
// Character helpers

namespace detail {

// Decodes the character at s[i] and moves i past it; i must be below s.size(). Malformed input
// yields U+FFFD and moves i by one byte only, so decoding picks up again at the next possible lead
// byte and a caller's loop always advances.
char32_t next_code_point_slow(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte gives the sequence length. Zero marks a byte that cannot start a multi-byte
  // sequence, such as a stray continuation byte 0x80..0xBF.
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The shift leaves just the payload bits of the lead byte. For E4 B8 AD, len is 3 and the mask
  // 0x0F, giving 4; the loop then makes 0x138 and finally 0x4E2D.
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms and surrogates are not characters.
  constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length, so C0 80 decodes to 0, falls below 0x80 and is refused. Accepting
  // it would give one character two spellings and break byte comparison.
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return c;
}

// Takes both the decoded character and its source bytes. For U+FFFD the bytes may be malformed, so
// the replacement character is encoded afresh and the output stays valid UTF-8; otherwise the
// bytes are lowered as text, which may produce more than one character.
void append_lower_slow(std::string& out, char32_t c, std::string_view bytes) {
  if (c == 0xFFFD) {
    text::append_utf8(out, c);
  } else {
    out += text::to_lower_full(bytes);
  }
}

// Appends to out without clearing it, which lets plain_triggers pack many compact forms into one
// buffer and remember each by offset and length. ASCII and common ideographs are handled inline;
// the rest goes through the decoder.
void append_compact(std::string& out, std::string_view input) {
  for (std::size_t i = 0; i < input.size();) {
    const auto byte = static_cast<unsigned char>(input[i]);
    if (byte < 0x80) {
      ++i;
      if (!is_noise(byte))
        out.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte));
      continue;
    }
    // U+4000..U+9FFF (lead bytes E4..E9): CJK ideographs, neither noise nor cased.
    if (byte >= 0xE4 && byte <= 0xE9 && i + 2 < input.size() &&
        (static_cast<unsigned char>(input[i + 1]) & 0xC0) == 0x80 &&
        (static_cast<unsigned char>(input[i + 2]) & 0xC0) == 0x80) {
      // The bytes can be copied undecoded: with lead bytes E4..E9 neither overlong forms nor
      // surrogates can occur, so two continuation bytes are enough to make the sequence valid.
      out.append(input.data() + i, 3);
      i += 3;
      continue;
    }
    // next_code_point moves i, so the start is kept to cut out the source bytes that append_lower
    // needs.
    const std::size_t start = i;
    const char32_t c = next_code_point(input, i);
    if (!is_noise(c)) append_lower(out, c, input.substr(start, i - start));
  }
}

std::string_view trim_ws(std::string_view s) {
  return text::trim_white_space(s);
}
std::string_view trim_start_ws(std::string_view s) {
  return text::trim_start_white_space(s);
}

}  // namespace detail

bool is_match_punctuation(char32_t code_point) {
  return detail::is_punct(code_point);
}

std::string normalize_compact(std::string_view input) {
  std::string out;
  // The input size is only a starting capacity. A single malformed byte can become the three bytes
  // of U+FFFD, so the result may be longer than the input.
  out.reserve(input.size());
  detail::append_compact(out, input);
  return out;
}

// Removes noise at both ends but keeps case and inner noise as they were, unlike
// normalize_compact. match_template relies on this to return captured text as it was spoken.
std::string trim_outer_noise(std::string_view input) {
  std::size_t begin = 0;
  while (begin < input.size()) {
    std::size_t next = begin;
    if (!detail::is_noise(detail::next_code_point(input, next))) break;
    begin = next;
  }
  // UTF-8 is decoded forwards, so the end is found by scanning on and recording the position after
  // each character that is not noise. If the whole input is noise, end stays equal to begin and
  // the result is empty.
  std::size_t end = begin;
  for (std::size_t i = begin; i < input.size();) {
    if (!detail::is_noise(detail::next_code_point(input, i))) end = i;
  }
  return std::string(input.substr(begin, end - begin));
}

// ---------------------------------------------------------------------------------------------
// Records

Json VoiceMacro::to_json() const {
  return json::ObjectBuilder(5)
      .add("id", id)
      .add("name", name)
      .add("enabled", enabled)
      .add("triggers", triggers)
      .add("steps", kestovane_input::macro_exec::steps_to_json(steps))
      .take();
}

// Accepts two layouts, an object read by field name and an array read by position. A value of
// another kind gives an error that names the expected type.
std::expected<VoiceMacro, std::string> VoiceMacro::from_json(ValueRef value) {
  VoiceMacro m;
  if (value->is_object()) {
    const kestovane_core::detail::Field fields[] = {
        kestovane_core::detail::field("id", true, m.id),
        kestovane_core::detail::field("name", true, m.name),
        kestovane_core::detail::field("enabled", true, m.enabled),
        kestovane_core::detail::field("triggers", true, m.triggers),
        kestovane_core::detail::field("steps", true, m.steps),
    };
    KV_TRY_VOID(kestovane_core::detail::read_fields(value, fields));
    return m;
  }
  // The array has no names, so the reads must stay in the order id, name, enabled, triggers,
  // steps. Swapping two of them would put a value into the wrong field or fail on its type.
  if (value->is_array()) {
    constexpr std::string_view kLength = "struct VoiceMacro with 5 elements";
    json::SeqReader seq(value);
    KV_TRY(m.id, seq.next<std::string>(kLength));
    KV_TRY(m.name, seq.next<std::string>(kLength));
    KV_TRY(m.enabled, seq.next<bool>(kLength));
    KV_TRY(m.triggers, seq.next<std::vector<std::string>>(kLength));
    KV_TRY(m.steps, seq.next<std::vector<MacroStep>>(kLength));
    KV_TRY_VOID(seq.finish());
    return m;
  }
  return std::unexpected(value.invalid_type("struct VoiceMacro"));
}

std::expected<VoiceMacro, std::string> VoiceMacro::from_json_str(std::string_view text) {
  return json::read_text<VoiceMacro>(text);
}

Json MacroTestResult::to_json() const {
  // An absent value is written as null instead of being left out, so the output has the same keys
  // whether or not a macro matched.
  auto optional_text = [](const std::optional<std::string>& v) -> Json {
    return v ? Json(*v) : Json(nullptr);
  };
  Json out = Json::object();
  out["matched"] = matched;
  out["executed"] = executed;
  out["macro_id"] = optional_text(macro_id);
  out["macro_name"] = optional_text(macro_name);
  out["matched_trigger"] = optional_text(matched_trigger);
  out["resolved_steps"] = kestovane_input::macro_exec::steps_to_json(resolved_steps);
  out["message"] = message;
  return out;
}

std::string MacroTestResult::to_json_string() const {
  return json::dump_compact(to_json());
}

// ---------------------------------------------------------------------------------------------
// Built-in table

VoiceMacro key_macro(std::string_view id, std::string_view name, std::vector<std::string> triggers,
                     std::vector<KeyModifier> modifiers, std::string_view key) {
  // Built-in macros made here start enabled and hold exactly one step, a key combination; an empty
  // modifier list means the key is pressed alone.
  return VoiceMacro{std::string(id),
                    std::string(name),
                    true,
                    std::move(triggers),
                    {KeyCombo{std::move(modifiers), std::string(key)}}};
}

// Saved lists are compared with this table by id alone, so changing an id makes
// merge_missing_builtin_macros add the entry again beside the old one. Order counts when macros
// share a trigger, because the exact match takes the first enabled one. A placeholder such as
// {app} must have the same name in trigger and step, since substitute_steps fills it in by name.
// Each call builds a new vector, so callers may move entries out of it.
std::vector<VoiceMacro> default_voice_macros() {
  return {
      key_macro("builtin-copy", "复制", {"复制", "拷贝", "copy"}, {KeyModifier::Ctrl}, "c"),
      key_macro("builtin-paste", "粘贴", {"粘贴", "粘帖", "paste"}, {KeyModifier::Ctrl}, "v"),
      key_macro("builtin-paste-plain", "纯文本粘贴", {"纯文本粘贴", "无格式粘贴"},
                {KeyModifier::Ctrl, KeyModifier::Shift}, "v"),
      key_macro("builtin-cut", "剪切", {"剪切", "剪贴", "cut"}, {KeyModifier::Ctrl}, "x"),
      key_macro("builtin-select-all", "全选", {"全选", "全部选中", "全选内容", "select all"},
                {KeyModifier::Ctrl}, "a"),
      VoiceMacro{"builtin-clear-all",
                 "全选删除 / 清空",
                 true,
                 {"全选删除", "全部删除", "清空", "清空内容", "全部删掉"},
                 {KeyCombo{{KeyModifier::Ctrl}, "a"}, Delay{50}, KeyCombo{{}, "backspace"}}},
      key_macro("builtin-undo", "撤销", {"撤销", "撤回", "undo"}, {KeyModifier::Ctrl}, "z"),
      key_macro("builtin-redo", "重做 / 恢复", {"重做", "恢复", "取消撤销", "redo"},
                {KeyModifier::Ctrl}, "y"),
      key_macro("builtin-save", "保存", {"保存", "存盘", "save"}, {KeyModifier::Ctrl}, "s"),
      key_macro("builtin-save-as", "另存为", {"另存为", "save as"},
                {KeyModifier::Ctrl, KeyModifier::Shift}, "s"),
      key_macro("builtin-find", "查找 / 搜索", {"查找", "搜索", "页内查找", "页内搜索", "find"},
                {KeyModifier::Ctrl}, "f"),
      key_macro("builtin-replace", "查找替换", {"替换", "查找替换", "replace"}, {KeyModifier::Ctrl},
                "h"),
      key_macro("builtin-print", "打印", {"打印", "print"}, {KeyModifier::Ctrl}, "p"),
      key_macro("builtin-bold", "加粗", {"加粗", "粗体", "bold"}, {KeyModifier::Ctrl}, "b"),
      key_macro("builtin-italic", "斜体", {"斜体", "italic"}, {KeyModifier::Ctrl}, "i"),
      key_macro("builtin-underline", "下划线", {"下划线", "underline"}, {KeyModifier::Ctrl}, "u"),
      key_macro("builtin-backspace", "删除 / 退格", {"删除", "删掉", "退格", "回退", "backspace"},
                {}, "backspace"),
      key_macro("builtin-forward-delete", "向后删除", {"向后删除", "删除后面", "delete"}, {},
                "delete"),
      key_macro("builtin-enter", "回车 / 发送", {"回车", "换行", "确认", "确定", "发送", "enter"},
                {}, "enter"),
      key_macro("builtin-space", "空格 / 播放暂停", {"空格", "播放", "暂停", "space"}, {}, "space"),
      key_macro("builtin-escape", "取消 / ESC", {"取消", "esc", "退出选择"}, {}, "escape"),
      key_macro("builtin-tab", "缩进 / Tab", {"缩进", "跳格", "tab"}, {}, "tab"),
      key_macro("builtin-shift-tab", "取消缩进", {"取消缩进", "反缩进", "shift tab"},
                {KeyModifier::Shift}, "tab"),
      key_macro("builtin-up", "向上 / 上键", {"向上", "上移", "上键", "方向上"}, {}, "up"),
      key_macro("builtin-down", "向下 / 下键", {"向下", "下移", "下键", "方向下"}, {}, "down"),
      key_macro("builtin-left", "向左 / 左键", {"向左", "左移", "左键", "方向左"}, {}, "left"),
      key_macro("builtin-right", "向右 / 右键", {"向右", "右移", "右键", "方向右"}, {}, "right"),
      key_macro("builtin-page-up", "上一页", {"上一页", "向上翻页", "上翻页", "page up"}, {},
                "pageup"),
      key_macro("builtin-page-down", "下一页", {"下一页", "向下翻页", "下翻页", "page down"}, {},
                "pagedown"),
      key_macro("builtin-top", "回到顶部", {"回到顶部", "跳到顶部", "最上面", "home"},
                {KeyModifier::Ctrl}, "home"),
      key_macro("builtin-bottom", "回到底部", {"回到底部", "跳到底部", "最下面", "end"},
                {KeyModifier::Ctrl}, "end"),
      key_macro("builtin-new", "新建", {"新建", "新建窗口", "new"}, {KeyModifier::Ctrl}, "n"),
      key_macro("builtin-new-tab", "新建标签页", {"新建标签", "新建标签页", "新标签", "new tab"},
                {KeyModifier::Ctrl}, "t"),
      key_macro("builtin-close", "关闭窗口 / 标签",
                {"关闭", "关闭标签", "关闭标签页", "关闭窗口", "关闭页面", "close"},
                {KeyModifier::Ctrl}, "w"),
      key_macro("builtin-reopen-tab", "恢复关闭的标签", {"恢复标签", "恢复页面", "重新打开标签"},
                {KeyModifier::Ctrl, KeyModifier::Shift}, "t"),
      key_macro("builtin-refresh", "刷新", {"刷新", "刷新页面", "刷新网页", "refresh", "reload"},
                {KeyModifier::Ctrl}, "r"),
      key_macro("builtin-hard-refresh", "强制刷新", {"强制刷新", "强刷"},
                {KeyModifier::Ctrl, KeyModifier::Shift}, "r"),
      key_macro("builtin-quit", "退出应用", {"退出", "退出应用", "退出软件", "quit"},
                {KeyModifier::Alt}, "f4"),
      key_macro("builtin-minimize", "最小化窗口", {"最小化", "最小化窗口", "收起窗口"},
                {KeyModifier::Cmd}, "down"),
      key_macro("builtin-hide", "隐藏窗口", {"隐藏", "隐藏窗口", "隐藏应用"}, {KeyModifier::Cmd},
                "d"),
      key_macro("builtin-switch-app", "切换应用", {"切换应用", "切换窗口", "切屏"},
                {KeyModifier::Alt}, "tab"),
      key_macro("builtin-next-tab", "下一个标签页", {"下一个标签", "下一个标签页", "右标签"},
                {KeyModifier::Ctrl}, "tab"),
      key_macro("builtin-prev-tab", "上一个标签页", {"上一个标签", "上一个标签页", "左标签"},
                {KeyModifier::Ctrl, KeyModifier::Shift}, "tab"),
      key_macro("builtin-zoom-in", "放大", {"放大", "字体放大", "zoom in"}, {KeyModifier::Ctrl},
                "="),
      key_macro("builtin-zoom-out", "缩小", {"缩小", "字体缩小", "zoom out"}, {KeyModifier::Ctrl},
                "-"),
      key_macro("builtin-zoom-reset", "还原缩放", {"还原缩放", "重置缩放", "默认大小"},
                {KeyModifier::Ctrl}, "0"),
      key_macro("builtin-fullscreen", "切换全屏", {"全屏", "退出全屏", "切换全屏", "fullscreen"},
                {}, "f11"),
      key_macro("builtin-back", "后退", {"后退", "返回上一页"}, {KeyModifier::Alt}, "left"),
      key_macro("builtin-forward", "前进", {"前进", "前进一页"}, {KeyModifier::Alt}, "right"),
      VoiceMacro{
          "builtin-open-wechat", "打开微信", true, {"打开微信", "启动微信"}, {OpenApp{"微信"}}},
      VoiceMacro{"builtin-open-any-app",
                 "打开任意应用（通配模板）",
                 true,
                 {"打开{app}", "启动{app}"},
                 {OpenApp{"{app}"}}},
      key_macro("builtin-spotlight", "聚焦搜索", {"聚焦", "聚焦搜索", "搜索应用", "spotlight"}, {},
                "win"),
      key_macro("builtin-screenshot", "区域截屏",
                {"截屏", "截图", "区域截屏", "区域截图", "screenshot"},
                {KeyModifier::Cmd, KeyModifier::Shift}, "s"),
      key_macro("builtin-screenshot-full", "全屏截图", {"全屏截图", "全屏截屏"},
                {KeyModifier::Cmd, KeyModifier::Shift}, "s"),
      key_macro("builtin-emoji", "表情面板", {"表情", "打开表情", "emoji"}, {KeyModifier::Cmd},
                "."),
      key_macro("builtin-lock-screen", "锁屏", {"锁屏", "锁定屏幕"}, {KeyModifier::Cmd}, "l"),
  };
}

// ---------------------------------------------------------------------------------------------
// Preset upgrade

namespace {

// The old way to open an application: the launcher key, the name typed, Enter.
std::optional<std::string> launcher_app_name(const std::vector<MacroStep>& steps) {
  // The pattern needs at least the launcher key, the typed name and Enter; up to two further
  // steps, such as delays, may stand between them. Other lengths are left as custom sequences.
  if (steps.size() < 3 || steps.size() > 5) return std::nullopt;
  const auto* first = steps.front().get_if<KeyCombo>();
  if (!first) return std::nullopt;
  // The modifier list must be exactly one Cmd. Another modifier beside it makes a different
  // shortcut, and the macro is then not rewritten.
  const bool cmd_space = first->modifiers == std::vector<KeyModifier>{KeyModifier::Cmd} &&
                         text::equals_ignore_ascii_case(first->key, "space");
  const bool bare_win =
      first->modifiers.empty() && text::equals_ignore_ascii_case(first->key, "win");
  if (!cmd_space && !bare_win) return std::nullopt;
  const auto* last = steps.back().get_if<KeyCombo>();
  if (!last || !last->modifiers.empty() || !text::equals_ignore_ascii_case(last->key, "enter"))
    return std::nullopt;
  // The first typed text that is not blank is the name. Launcher key, Delay, TypeText " 微信 " and
  // Enter make four steps and yield "微信"; with only blank text there is no name and the macro
  // stays unchanged.
  for (const auto& step : steps) {
    if (const auto* typed = step.get_if<TypeText>()) {
      auto name = text::trim_white_space(typed->text);
      if (!name.empty()) return std::string(name);
    }
  }
  return std::nullopt;
}

}  // namespace

// Changes the list in place and may be run again without further effect: a rewritten macro has one
// step, too few for the launcher pattern, and an added built-in is found by its id the next time.
void merge_missing_builtin_macros(std::vector<VoiceMacro>& macros) {
  for (auto& m : macros) {
    // This applies to every macro, not just those with a built-in id. The name is an owned string,
    // so it survives when the assignment destroys the steps it was read from. A typed "{app}"
    // passes through as it is and is still filled in at match time.
    if (auto app = launcher_app_name(m.steps)) m.steps = {OpenApp{std::move(*app)}};
  }
  for (auto& builtin : default_voice_macros()) {
    const bool present = std::any_of(macros.begin(), macros.end(),
                                     [&](const VoiceMacro& m) { return m.id == builtin.id; });
    // New entries go to the end, so existing macros keep precedence when triggers are equal. A
    // macro with a built-in id is kept with its own triggers and enabled flag, while one that was
    // removed from the list comes back.
    if (!present) macros.push_back(std::move(builtin));
  }
}

}  // namespace kestovane_core::macros
