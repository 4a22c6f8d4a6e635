// The typed readers over the strict reader's values, and the texts of their errors.
#include <fmt/format.h>
#include <glib.h>
#include <unicode/utf8.h>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "json_internal.hpp"
#include "kestovane_base/text.hpp"

namespace kestovane_base::json {

namespace {

using detail::location_text;
using detail::NodeSpan;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Texts

std::string one_of(std::span<const std::string_view> names) {
  // An empty list gives an empty string, so the callers below test for that case first. Two names
  // are joined by "or"; three names a, b and c give "one of `a`, `b`, `c`".
  switch (names.size()) {
    case 0:
      return {};
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

std::string one_of(std::initializer_list<std::string_view> names) {
  // The span only borrows the list's backing array, which lives until the caller's full expression
  // ends. The returned string owns its text.
  return one_of(std::span<const std::string_view>(names.begin(), names.size()));
}

std::string missing_field_text(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}

std::string duplicate_field_text(std::string_view field) {
  // A duplicate key comes from the parsed text, so it goes through text::excerpt;
  // missing_field_text prints the name its caller passes as it stands.
  return fmt::format("duplicate field `{}`", text::excerpt(field));
}

std::string unknown_field_text(std::string_view field, std::span<const std::string_view> expected) {
  const std::string shown = text::excerpt(field);
  // one_of returns nothing for an empty list, which would leave the sentence ending in "expected",
  // so this case has its own words.
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", shown);
  return fmt::format("unknown field `{}`, expected {}", shown, one_of(expected));
}

std::string unknown_variant_text(std::string_view variant,
                                 std::span<const std::string_view> expected) {
  const std::string shown = text::excerpt(variant);
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", shown);
  return fmt::format("unknown variant `{}`, expected {}", shown, one_of(expected));
}

std::string invalid_length_text(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

namespace {

// Unicode's Grapheme_Extend property: the non-spacing and enclosing marks, and the few others
// PropList.txt lists as Other_Grapheme_Extend (those of them that are format characters are
// escaped anyway).
bool is_grapheme_extend(UChar32 c) {
  // The general category decides first; the table is searched only when the category does not
  // settle it.
  switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
      return true;
    default:
      break;
  }
  static constexpr std::pair<UChar32, UChar32> kOther[] = {
      {0x09BE, 0x09BE},   {0x09D7, 0x09D7},   {0x0B3E, 0x0B3E},   {0x0B57, 0x0B57},
      {0x0BBE, 0x0BBE},   {0x0BD7, 0x0BD7},   {0x0CC2, 0x0CC2},   {0x0CD5, 0x0CD6},
      {0x0D3E, 0x0D3E},   {0x0D57, 0x0D57},   {0x0DCF, 0x0DCF},   {0x0DDF, 0x0DDF},
      {0x1B35, 0x1B35},   {0x302E, 0x302F},   {0xFF9E, 0xFF9F},   {0x1133E, 0x1133E},
      {0x11357, 0x11357}, {0x114B0, 0x114B0}, {0x114BD, 0x114BD}, {0x115AF, 0x115AF},
      {0x11930, 0x11930}, {0x1D165, 0x1D165}, {0x1D16E, 0x1D172}};
  // Both ends of a range are included, so a single code point is written as a pair of equal
  // values.
  for (auto [first, last] : kOther)
    if (c >= first && c <= last) return true;
  return false;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  // U8_NEXT works with 32-bit signed offsets, so the length has to fit in one.
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t pos = 0;
  while (pos < n) {
    // U8_NEXT moves `pos` past the sequence, so its start is kept for copying or dumping the
    // original bytes.
    std::int32_t begin = pos;
    UChar32 c;
    // Gives a negative `c` for an ill-formed sequence, and moves `pos` forward by at least one
    // byte either way, so the loop ends.
    U8_NEXT(s, pos, n, c);
    if (c < 0) {
      // Not UTF-8 at all (cannot happen for text that parsed): show the bytes.
      for (std::int32_t k = begin; k < pos; ++k) out += fmt::format("\\x{:02x}", s[k]);
      // A negative `c` must not reach the category lookup below, which takes an unsigned code
      // point.
      continue;
    }
    // `continue` here belongs to the while loop: a character with a short escape is finished and
    // skips the category test.
    switch (c) {
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    bool escape = false;
    if (c >= 0x20 && c < 0x7f) {
      escape = false;
    } else {
      switch (g_unichar_type(static_cast<gunichar>(c))) {
        case G_UNICODE_CONTROL:
        case G_UNICODE_FORMAT:
        case G_UNICODE_SURROGATE:
        case G_UNICODE_PRIVATE_USE:
        case G_UNICODE_UNASSIGNED:
        case G_UNICODE_LINE_SEPARATOR:
        case G_UNICODE_PARAGRAPH_SEPARATOR:
        case G_UNICODE_SPACE_SEPARATOR:
          escape = true;
          break;
        default:
          escape = is_grapheme_extend(c);
      }
    }
    if (escape)
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else
      out.append(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(pos - begin)));
  }
  out += '"';
  return out;
}

std::string format_float_like_reader(double value) {
  // NaN and the infinities have no digits or exponent to take apart below. Zero also leaves early;
  // since -0.0 == 0.0, only signbit can tell the two apart.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double, at
  // most 17, so the buffer is ample. 1234.5 comes out as "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  // atoi accepts the sign and leading zeros, reading "+03" as 3, but needs a terminated string,
  // hence the copy.
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  // For 1234.5 the digits are 12345 and the exponent is 3, so k = 3 - 4 = -1 and kk = 5 - 1 = 4:
  // the point goes after the fourth digit.
  const int k = exponent - (length - 1);  // power of ten of the last digit
  const int kk = length + k;              // position of the decimal point
  // Whole numbers with up to 16 digits before the point are written out. 1e15 has k = 15 and kk =
  // 16 and gets 15 zeros and ".0"; 1e16 has kk = 17 and becomes "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00123 has digits 123 and kk = -2, so two zeros follow the point. The smallest power of ten
    // written this way is 0.00001 (kk = -4); 1e-6 has kk = -5 and keeps its exponent.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out += digits.substr(0, 1);
    out += '.';
    out += digits.substr(1);
    // kk - 1 is the scientific exponent again, now without plus sign or padding: 1.5e300 has kk =
    // 301 and prints as "1.5e300".
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// ValueRef

std::string ValueRef::unexpected() const {
  const Json& j = *value_;
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", j.get<bool>());
    // nlohmann's parser stores integers without a minus sign as unsigned and negative ones as
    // signed; the message words both alike.
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", j.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", j.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", format_float_like_reader(j.get<double>()));
    case Json::value_t::string:
      // The excerpt is taken before quoting, so shortening cannot cut through an escape or drop
      // the closing quote.
      return "string " + debug_quote(text::excerpt(j.get_ref<const std::string&>()));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
  }
  return "null";
}

std::optional<Position> ValueRef::end_position() const {
  // Without a table, or with a node the table does not list, there is no position and the messages
  // simply go without one. The lookup is by address, so a copy of a node is not found.
  if (!positions_) return std::nullopt;
  const auto* span = positions_->find(value_);
  if (!span) return std::nullopt;
  return positions_->position_of_index(span->end);
}

std::optional<Position> ValueRef::key_end_position(std::string_view key) const {
  if (!positions_ || !value_->is_object()) return std::nullopt;
  auto member = value_->find(key);
  if (member == value_->end()) return std::nullopt;
  // A member's span is filed under the address of its value, and the end of its key is stored in
  // that same span.
  const auto* span = positions_->find(&*member);
  if (!span) return std::nullopt;
  return positions_->position_of_index(span->key_end);
}

std::string ValueRef::location_suffix() const {
  auto p = end_position();
  return p ? location_text(*p) : std::string();
}

std::string ValueRef::at_end(std::string message) const {
  return std::move(message) + location_suffix();
}

std::string ValueRef::before_start(std::string message) const {
  if (!positions_) return message;
  const auto* span = positions_->find(value_);
  if (!span) return message;
  return std::move(message) + location_text(positions_->position_of_index(span->start));
}

std::string ValueRef::invalid_type(std::string_view expected) const {
  std::string message = fmt::format("invalid type: {}, expected {}", unexpected(), expected);
  // The strict reader names an array or object before consuming it.
  if (value_->is_array() || value_->is_object()) return before_start(std::move(message));
  return at_end(std::move(message));
}

std::string ValueRef::invalid_value(std::string_view expected) const {
  // For a value of the right type whose content is refused, such as a number out of range; the
  // location is its end, whatever its type.
  return at_end(fmt::format("invalid value: {}, expected {}", unexpected(), expected));
}

// ---------------------------------------------------------------------------------------------
// Scalar readers

namespace detail {

std::expected<bool, std::string> read_bool(ValueRef v) {
  if (!v->is_boolean()) return std::unexpected(v.invalid_type("a boolean"));
  return v->get<bool>();
}

std::expected<std::string, std::string> read_string(ValueRef v, std::string_view expected) {
  if (!v->is_string()) return std::unexpected(v.invalid_type(expected));
  return v->get<std::string>();
}

std::expected<std::filesystem::path, std::string> read_path(ValueRef v) {
  constexpr std::string_view kExpected = "path string";
  if (!v->is_string()) return std::unexpected(v.invalid_type(kExpected));
  const auto& s = v->get_ref<const std::string&>();
  if (s.find('\0') != std::string::npos) return std::unexpected(v.invalid_value(kExpected));
  return std::filesystem::path(s);
}

std::expected<std::uint64_t, std::string> read_unsigned(ValueRef v, std::uint64_t max,
                                                        std::string_view name) {
  // This test has to come first, because is_number_integer() is true for unsigned numbers too.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > max) return std::unexpected(v.invalid_value(name));
    return u;
  }
  if (v->is_number_integer()) {
    auto s = v->get<std::int64_t>();
    // The sign is tested before the cast, which would turn -1 into the largest 64-bit value.
    if (s < 0 || static_cast<std::uint64_t>(s) > max) return std::unexpected(v.invalid_value(name));
    return static_cast<std::uint64_t>(s);
  }
  // A float is a wrong type here even when it is whole: 1.0 is not read as 1.
  return std::unexpected(v.invalid_type(name));
}

std::expected<std::int64_t, std::string> read_signed(ValueRef v, std::int64_t min,
                                                     std::int64_t max, std::string_view name) {
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    // The cast relies on `max` being zero or more. A number that passes is at most `max`, so it
    // fits the signed result.
    if (u > static_cast<std::uint64_t>(max)) return std::unexpected(v.invalid_value(name));
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) {
    auto s = v->get<std::int64_t>();
    if (s < min || s > max) return std::unexpected(v.invalid_value(name));
    return s;
  }
  return std::unexpected(v.invalid_type(name));
}

std::expected<double, std::string> read_double(ValueRef v, std::string_view name) {
  // Integers are accepted as well; beyond 2^53 they may be rounded to a nearby double.
  if (v->is_number()) return v->get<double>();
  return std::unexpected(v.invalid_type(name));
}

std::string sequence_error(ValueRef v) { return v.invalid_type("a sequence"); }
std::string map_error(ValueRef v) { return v.invalid_type("a map"); }

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// ObjectReader

std::expected<ObjectReader, std::string> ObjectReader::open(ValueRef v, std::string_view expecting) {
  // The other methods count on this check: deny_unknown, for one, calls it.key(), which nlohmann
  // allows only on objects.
  if (!v->is_object()) return std::unexpected(v.invalid_type(expecting));
  return ObjectReader(v);
}

// A member whose value is null counts as present, and get() returns it too.
bool ObjectReader::has(std::string_view key) const { return v_->contains(key); }

std::optional<ValueRef> ObjectReader::get(std::string_view key) const {
  auto it = v_->find(key);
  if (it == v_->end()) return std::nullopt;
  // The child is made from the node inside the tree, since its position is looked up by address.
  return v_.child(*it);
}

std::expected<void, std::string> ObjectReader::deny_unknown(
    std::span<const std::string_view> known) const {
  // Stops at the first unknown key in the object's own iteration order, so one error is reported
  // even if several keys are unknown.
  for (auto it = v_->begin(); it != v_->end(); ++it) {
    const std::string& k = it.key();
    if (std::find(known.begin(), known.end(), std::string_view(k)) != known.end()) continue;
    std::string message = unknown_field_text(k, known);
    if (auto p = v_.key_end_position(k)) message += location_text(*p);
    return std::unexpected(std::move(message));
  }
  return {};
}

std::expected<void, std::string> ObjectReader::deny_unknown(
    std::initializer_list<std::string_view> known) const {
  return deny_unknown(std::span<const std::string_view>(known.begin(), known.size()));
}

std::string ObjectReader::missing_field(std::string_view key) const {
  // The location is the end of the object, since only there is it certain that the field will not
  // follow.
  return v_.at_end(missing_field_text(key));
}

std::string ObjectReader::duplicate_field(std::string_view key) const {
  std::string message = duplicate_field_text(key);
  if (auto p = v_.key_end_position(key)) message += location_text(*p);
  return message;
}

// ---------------------------------------------------------------------------------------------
// SeqReader

std::expected<SeqReader, std::string> SeqReader::open(ValueRef v, std::string_view expecting) {
  if (!v->is_array()) return std::unexpected(v.invalid_type(expecting));
  return SeqReader(v);
}

std::optional<ValueRef> SeqReader::next_value() {
  if (at_end()) return std::nullopt;
  // `index_` advances with each element handed out, so it is also the number taken so far, which
  // invalid_length and finish rely on.
  return v_.child((*v_)[index_++]);
}

std::string SeqReader::invalid_length(std::string_view expectation) const {
  return v_.at_end(invalid_length_text(index_, expectation));
}

std::expected<void, std::string> SeqReader::finish() const {
  // Meant to be called after the last wanted element has been taken; whatever is left is an error.
  if (at_end()) return {};
  if (v_.from_text()) {
    // The strict reader meets the surplus element where it expects the closing bracket.
    const Json& surplus = (*v_)[index_];
    // A span's start counts the bytes before the element, so one is added below to name its first
    // byte. In [1,2,3] with two elements taken, the 3 is at offset 5 and is reported at column 6.
    const auto* span = v_.positions()->find(&surplus);
    if (span)
      return std::unexpected("trailing characters" +
                             location_text(v_.positions()->position_of_index(span->start + 1)));
    return std::unexpected(std::string("trailing characters"));
  }
  // Here the length is that of the whole array, not the number taken: three elements with two read
  // give "invalid length 3".
  return std::unexpected(invalid_length_text(v_->size(), "fewer elements in array"));
}

}  // namespace kestovane_base::json
