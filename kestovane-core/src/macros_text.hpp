// Character helpers shared by the matcher stages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestovane_core::macros::detail {

// Unicode White_Space.
constexpr bool is_ws(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

constexpr bool is_punct(char32_t c) {
  switch (c) {
    case U'!':
    case U'"':
    case U'\'':
    case U'(':
    case U')':
    case U',':
    case U'.':
    case U':':
    case U';':
    case U'?':
    case 0x2014:
    case 0x2018:
    case 0x2019:
    case 0x201C:
    case 0x201D:
    case 0x2026:
    case 0x3001:
    case 0x3002:
    case 0x300A:
    case 0x300B:
    case 0x3010:
    case 0x3011:
    case 0xFF01:
    case 0xFF08:
    case 0xFF09:
    case 0xFF0C:
    case 0xFF1A:
    case 0xFF1B:
    case 0xFF1F:
      return true;
    default:
      return false;
  }
}

constexpr bool is_noise(char32_t c) {
  return is_ws(c) || is_punct(c);
}

// Code points without any lower-case mapping that spoken Chinese text is made of; the
// matcher skips the Unicode tables for them.
constexpr bool has_no_lower_mapping(char32_t c) {
  return (c >= 0x3000 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x3FFFF);
}

char32_t next_code_point_slow(std::string_view s, std::size_t& i);
void append_lower_slow(std::string& out, char32_t c, std::string_view bytes);

// Decodes the code point at `i` and moves past it; an invalid byte reads as U+FFFD.
inline char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  return next_code_point_slow(s, i);
}

// Appends the full lower-case mapping of `c` (whose UTF-8 bytes are `bytes`).
inline void append_lower(std::string& out, char32_t c, std::string_view bytes) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
  } else if (has_no_lower_mapping(c)) {
    out.append(bytes);
  } else {
    append_lower_slow(out, c, bytes);
  }
}

// Appends the compact form of `input` (see normalize_compact).
void append_compact(std::string& out, std::string_view input);

// Characters of valid UTF-8 (every compact form is).
inline std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string_view trim_ws(std::string_view s);
std::string_view trim_start_ws(std::string_view s);

}  // namespace kestovane_core::macros::detail
