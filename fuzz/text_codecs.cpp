// Base64 and the UTF-8 / UTF-16 conversions, on the same bytes each way.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "kestovane_base/digest.hpp"
#include "kestovane_base/text.hpp"

namespace digest = kestovane_base::digest;
namespace text = kestovane_base::text;
using kestovane_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = kestovane_fuzz::text_of(data, size);

  // Only canonical Base64 decodes, so what decodes encodes back to the same text.
  if (auto decoded = digest::base64_decode(bytes))
    check(digest::base64_encode(*decoded) == bytes, "decoded Base64 does not encode back");
  const std::vector<std::uint8_t> raw(data, data + size);
  auto back = digest::base64_decode(digest::base64_encode(raw));
  check(back.has_value() && *back == raw, "encoded Base64 does not decode back");

  // UTF-8 to UTF-16: the strict conversion succeeds exactly on valid UTF-8, and returns.
  const bool valid = text::is_valid_utf8(bytes);
  auto units = text::utf8_to_utf16_strict(bytes);
  check(units.has_value() == valid, "strict UTF-8 conversion disagrees with is_valid_utf8");
  if (units)
    check(text::utf16_to_utf8_strict(*units) == std::string(bytes), "UTF-8 does not return");
  check(text::is_valid_utf8(text::utf16_to_utf8(text::utf8_to_utf16(bytes))),
        "lenient UTF-8 round trip is not UTF-8");

  // The bytes as UTF-16 code units.
  std::u16string u16(size / 2, u'\0');
  if (!u16.empty()) std::memcpy(u16.data(), data, u16.size() * 2);
  if (auto utf8 = text::utf16_to_utf8_strict(u16))
    check(text::utf8_to_utf16_strict(*utf8) == u16, "UTF-16 does not return");
  check(text::is_valid_utf8(text::utf16_to_utf8(u16)), "lenient UTF-16 conversion is not UTF-8");
  return 0;
}
