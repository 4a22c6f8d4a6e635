// The strict JSON reader: the three readers agree, every value of a document has its place,
// and what was read writes back to text that reads as the same value.
#include <cstdint>
#include <functional>

#include "fuzz_support.hpp"
#include "kestovane_base/json.hpp"

namespace json = kestovane_base::json;
using kestovane_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kestovane_fuzz::text_of(data, size);
  auto doc = json::Document::parse(text);
  auto strict = json::parse_strict(text);
  auto lenient = json::parse(text);
  check(doc.has_value() == strict.has_value(), "Document::parse and parse_strict disagree");
  if (!doc) {
    check(doc.error() == strict.error(), "Document::parse and parse_strict give other errors");
    return 0;
  }
  check(lenient.has_value() && *lenient == doc->root(), "parse disagrees with parse_strict");

  // Depth is bounded by the reader, so this walk may recurse.
  std::function<void(const json::Json&)> walk = [&](const json::Json& value) {
    check(doc->end_of(value).has_value(), "a value of the document has no position");
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) walk(it.value());
      if (!value.empty())
        check(doc->ref().child(value).key_end_position(value.begin().key()).has_value(),
              "a key of the document has no position");
    } else if (value.is_array()) {
      for (const auto& element : value) walk(element);
    }
  };
  walk(doc->root());

  auto again = json::parse_strict(json::dump_compact(doc->root()));
  check(again.has_value() && *again == doc->root(), "written value does not read back");
  return 0;
}
