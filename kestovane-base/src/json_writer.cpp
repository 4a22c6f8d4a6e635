// Writing JSON text.
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "kestovane_base/json.hpp"

namespace kestovane_base::json {

// ---------------------------------------------------------------------------------------------
// Writing

std::string dump_pretty(const Json& value) {
  // The replace handler writes U+FFFD for invalid UTF-8, so bad bytes in a string do not make the
  // dump throw.
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string dump_compact(const Json& value) {
  // An indent of -1 puts the whole value on one line.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {
std::expected<std::string, std::string> try_dump(const Json& value, int indent) {
  try {
    // The strict handler throws type_error on invalid UTF-8, which becomes an error value here;
    // other exceptions pass through.
    return value.dump(indent, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::type_error&) {
    return std::unexpected(std::string("string contains invalid UTF-8 characters"));
  }
}
}  // namespace

std::expected<std::string, std::string> try_dump_pretty(const Json& value) {
  return try_dump(value, 2);
}

std::expected<std::string, std::string> try_dump_compact(const Json& value) {
  return try_dump(value, -1);
}

Json f32(float value) {
  if (!std::isfinite(value)) return Json(nullptr);  // JSON has no such number; written as null
  char buf[64];
  // Writes the shortest decimal text that reads back as the same float, then parses it as a
  // double: 0.1f becomes 0.1, not 0.10000000149011612. The last byte of buf is kept for the
  // terminator strtod needs.
  auto res = std::to_chars(buf, buf + sizeof buf - 1, value);
  *res.ptr = '\0';
  return Json(std::strtod(buf, nullptr));
}

std::expected<Json, std::string> path_to_json(const std::filesystem::path& path) {
  const std::string& native = path.native();
  const auto* s = reinterpret_cast<const std::uint8_t*>(native.data());
  const auto n = static_cast<std::int32_t>(native.size());
  std::int32_t pos = 0;
  while (pos < n) {
    UChar32 c;
    U8_NEXT(s, pos, n, c);
    // U8_NEXT yields a negative value for an ill-formed sequence, so bad bytes are reported here
    // and not at a later dump.
    if (c < 0) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  }
  return Json(native);
}

}  // namespace kestovane_base::json
