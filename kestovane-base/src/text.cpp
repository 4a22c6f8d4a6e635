// Text utilities. GLib supplies the case mappings; the UTF-8 walking uses ICU's header macros
// (no ICU library is linked) so that invalid input is handled the same way everywhere.
#include "kestovane_base/text.hpp"

#include <glib.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace kestovane_base::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at `pos` (advancing it); negative for an invalid sequence, which then
// covers its maximal ill-formed subpart.
UChar32 next_at(std::string_view s, std::int32_t& pos) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  UChar32 c;
  U8_NEXT(p, pos, static_cast<std::int32_t>(s.size()), c);
  return c;
}

bool continuation(std::string_view s, std::int32_t pos) {
  return (static_cast<unsigned char>(s[static_cast<std::size_t>(pos)]) & 0xC0) == 0x80;
}

// Decodes the code point that ends at `pos` (moving it to its start); negative, with `pos` one
// byte back, when the bytes before `pos` do not end in a well-formed sequence.
UChar32 prev_at(std::string_view s, std::int32_t& pos) {
  const std::int32_t end = pos;
  std::int32_t start = end - 1;
  // A sequence is at most four bytes: its lead byte and up to three continuation bytes.
  while (start > 0 && end - start < 4 && continuation(s, start)) --start;
  std::int32_t at = start;
  UChar32 c = next_at(s, at);
  if (c >= 0 && at == end) {
    pos = start;
    return c;
  }
  pos = end - 1;
  return -1;
}

enum class Case { lower, upper };

// Full case mapping of one code point without context and without the locale's rules.
void append_mapped(std::string& out, UChar32 c, Case which) {
  if (which == Case::lower) {
    // The one unconditional lower-case mapping to more than one code point.
    if (c == 0x0130) {
      out += "i\u0307";
      return;
    }
    append_utf8(out, static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(c))));
    return;
  }
  // GLib's full upper-case mapping (ß → SS). Its locale rules (Turkish, Lithuanian) concern
  // ASCII "i" and a dot after it only, and neither comes here alone.
  std::string one;
  append_utf8(one, static_cast<char32_t>(c));
  gchar* upper = g_utf8_strup(one.data(), static_cast<gssize>(one.size()));
  out += upper;
  g_free(upper);
}

std::string map_case(std::string_view text, Case which) {
  std::string out;
  out.reserve(text.size());
  std::int32_t pos = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  while (pos < n) {
    std::int32_t begin = pos;
    UChar32 c = next_at(text, pos);
    if (c < 0) {
      out.append(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(pos - begin)));
    } else if (c < 0x80) {
      char ch = static_cast<char>(c);
      out += which == Case::lower ? ascii_lower(ch)
                                  : (ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 32) : ch);
    } else {
      append_mapped(out, c, which);
    }
  }
  return out;
}

}  // namespace

bool is_white_space(char32_t code_point) {
  // The code points with Unicode's White_Space property (PropList.txt); the set has not
  // changed since U+180E left it in Unicode 6.3.
  if (code_point >= 0x2000 && code_point <= 0x200A) return true;
  switch (code_point) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string_view trim_start_white_space(std::string_view text) {
  std::int32_t pos = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  while (pos < n) {
    std::int32_t begin = pos;
    UChar32 c = next_at(text, pos);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) {
      pos = begin;
      break;
    }
  }
  return text.substr(static_cast<std::size_t>(pos));
}

std::string_view trim_end_white_space(std::string_view text) {
  auto pos = static_cast<std::int32_t>(text.size());
  while (pos > 0) {
    std::int32_t end = pos;
    UChar32 c = prev_at(text, pos);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) {
      pos = end;
      break;
    }
  }
  return text.substr(0, static_cast<std::size_t>(pos));
}

std::string_view trim_white_space(std::string_view text) {
  return trim_end_white_space(trim_start_white_space(text));
}

std::string to_lower_full(std::string_view text) { return map_case(text, Case::lower); }
std::string without_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (auto cp : CodePoints(text)) {
    const char32_t c = cp.value;
    const bool control = (c < 0x20 && c != U'\t' && c != U'\n' && c != U'\r') ||
                         (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
                         (c >= 0x2066 && c <= 0x2069);
    if (!control) append_utf8(out, c);
  }
  return out;
}

std::string to_upper_full(std::string_view text) { return map_case(text, Case::upper); }

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return from_code_points(to_code_points(bytes));
}

bool is_valid_utf8(std::string_view bytes) {
  std::int32_t pos = 0;
  const auto n = static_cast<std::int32_t>(bytes.size());
  while (pos < n)
    if (next_at(bytes, pos) < 0) return false;
  return true;
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))
    code_point = kReplacement;
  std::uint8_t buf[4];
  std::int32_t len = 0;
  U8_APPEND_UNSAFE(buf, len, static_cast<UChar32>(code_point));
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::int32_t pos = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  while (pos < n) {
    UChar32 c = next_at(text, pos);
    if (c < 0) c = static_cast<UChar32>(kReplacement);
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::optional<std::u16string> utf8_to_utf16_strict(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  return utf8_to_utf16(text);
}

namespace {
// Walks UTF-16; lone surrogates come back as negative values.
template <typename F>
void for_each_utf16(std::u16string_view units, F&& f) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (U16_IS_LEAD(u) && i + 1 < units.size() && U16_IS_TRAIL(units[i + 1])) {
      f(static_cast<std::int64_t>(U16_GET_SUPPLEMENTARY(u, units[i + 1])));
      ++i;
    } else if (U16_IS_SURROGATE(u)) {
      f(-1);
    } else {
      f(static_cast<std::int64_t>(u));
    }
  }
}
}  // namespace

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for_each_utf16(units, [&](std::int64_t c) {
    append_utf8(out, c < 0 ? kReplacement : static_cast<char32_t>(c));
  });
  return out;
}

std::optional<std::string> utf16_to_utf8_strict(std::u16string_view units) {
  bool bad = false;
  for_each_utf16(units, [&](std::int64_t c) { bad |= c < 0; });
  if (bad) return std::nullopt;
  return utf16_to_utf8(units);
}

std::u32string to_code_points(std::string_view text) {
  std::u32string out;
  for (auto cp : CodePoints(text)) out.push_back(cp.value);
  return out;
}

std::string from_code_points(std::u32string_view code_points) {
  std::string out;
  for (char32_t c : code_points) append_utf8(out, c);
  return out;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (auto it = CodePoints(text).begin(), end = CodePoints(text).end(); it != end; ++it) ++count;
  return count;
}

CodePoints::iterator::iterator(std::string_view text, std::size_t offset) : text_(text) {
  current_.offset = offset;
  decode();
}

void CodePoints::iterator::decode() {
  if (current_.offset >= text_.size()) {
    current_ = CodePoint{0, text_.size(), 0};
    return;
  }
  auto pos = static_cast<std::int32_t>(current_.offset);
  UChar32 c = next_at(text_, pos);
  current_.value = c < 0 ? kReplacement : static_cast<char32_t>(c);
  current_.length = static_cast<std::size_t>(pos) - current_.offset;
}

CodePoints::iterator& CodePoints::iterator::operator++() {
  current_.offset += current_.length;
  decode();
  return *this;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string ascii_to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_to_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

bool ends_with_ignore_ascii_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         equals_ignore_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

int compare_ignore_ascii_case(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(ascii_lower(a[i]));
    auto y = static_cast<unsigned char>(ascii_lower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string_view truncate_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes so that no sequence is cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string excerpt(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  return std::string(truncate_at_char_boundary(text, max_bytes)) + "…";
}

}  // namespace kestovane_base::text
