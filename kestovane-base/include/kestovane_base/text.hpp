// Text utilities over UTF-8 (ICU underneath).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovane_base::text {

// Removes every leading and trailing code point with the Unicode White_Space property
// (ASCII space, tab, CR, LF, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000, ...). Inner characters stay. Invalid UTF-8 bytes are not white space.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);

// True for a code point with the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// `text` with the characters that act rather than show taken out: C0 controls other than
// tab, line feed and carriage return, DEL, the C1 controls, and the bidirectional embeddings,
// overrides and isolates (U+202A..U+202E, U+2066..U+2069). For text that comes from outside
// (a recognizer's answer) and is then typed or shown. Invalid UTF-8 bytes become U+FFFD.
std::string without_control_characters(std::string_view text);

// Full lower-case mapping, code point by code point (no context, no locale), like a per-char
// to_lowercase: "İ" → "i̇" (U+0069 U+0307), "ΑΣ" → "ασ" (no final sigma). Invalid UTF-8 bytes
// are kept as they are.
std::string to_lower_full(std::string_view text);
// Per code point full upper-case mapping ("ß" → "SS").
std::string to_upper_full(std::string_view text);

bool is_valid_utf8(std::string_view bytes);
// The bytes as UTF-8 text, invalid sequences as U+FFFD (output of other programs).
std::string lossy_utf8(std::string_view bytes);

// UTF-8 → UTF-16 code units. Invalid sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
// UTF-16 → UTF-8. Lone surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);
// Strict variants: nullopt on invalid input.
std::optional<std::u16string> utf8_to_utf16_strict(std::string_view text);
std::optional<std::string> utf16_to_utf8_strict(std::u16string_view units);

// UTF-8 → code points (invalid bytes become U+FFFD) and back.
std::u32string to_code_points(std::string_view text);
std::string from_code_points(std::u32string_view code_points);
// Appends the UTF-8 encoding of one code point (invalid ones as U+FFFD).
void append_utf8(std::string& out, char32_t code_point);
// Number of code points (invalid bytes count one each).
std::size_t code_point_count(std::string_view text);

// Iterates code points of UTF-8 text: `for (auto cp : text::CodePoints(s))`; each item has the
// code point (U+FFFD for an invalid byte), its byte offset and byte length.
struct CodePoint {
  char32_t value;
  std::size_t offset;
  std::size_t length;
};
class CodePoints {
 public:
  explicit CodePoints(std::string_view text) : text_(text) {}
  class iterator {
   public:
    using value_type = CodePoint;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(std::string_view text, std::size_t offset);
    CodePoint operator*() const { return current_; }
    iterator& operator++();
    iterator operator++(int) {
      auto copy = *this;
      ++*this;
      return copy;
    }
    bool operator==(const iterator& other) const { return current_.offset == other.current_.offset; }

   private:
    void decode();
    std::string_view text_;
    CodePoint current_{0, 0, 0};
  };
  iterator begin() const { return iterator(text_, 0); }
  iterator end() const { return iterator(text_, text_.size()); }

 private:
  std::string_view text_;
};

// ASCII-only case folding helpers (other bytes compared as they are).
char ascii_lower(char c);
std::string ascii_to_lower(std::string_view text);
std::string ascii_to_upper(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);
bool ends_with_ignore_ascii_case(std::string_view text, std::string_view suffix);
// <0, 0, >0 like strcmp, after ASCII lower-casing.
int compare_ignore_ascii_case(std::string_view a, std::string_view b);

// Longest prefix of `text` of at most `max_bytes` bytes that ends on a code point boundary.
std::string_view truncate_at_char_boundary(std::string_view text, std::size_t max_bytes);

// How much of an outside value an error text repeats.
inline constexpr std::size_t kExcerptBytes = 64;
// `text` itself when it has at most `max_bytes` bytes, else its longest prefix within
// `max_bytes` that ends on a code point boundary followed by "…": for error texts that repeat
// a value, which may be megabytes long, and end up in the pages' notices.
std::string excerpt(std::string_view text, std::size_t max_bytes = kExcerptBytes);

}  // namespace kestovane_base::text
