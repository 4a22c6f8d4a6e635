// The settings record in both forms (object and positional array), and a page's patch over
// a valid record.
#include <cstdint>

#include "fuzz_support.hpp"
#include "kestovane_core/config.hpp"

namespace json = kestovane_base::json;
using kestovane_core::config::AppConfig;

namespace {
// Built on the first call and then shared as const, so a patch from one input cannot carry over
// into the next.
const AppConfig& base_record() {
  static const AppConfig record = [] {
    AppConfig c;
    c.recordings_dir = "/rec";
    c.asr = kestovane_asr::AsrConfig::default_with_dirs("/models", std::nullopt);
    c.install_id = "0123456789abcdef0123456789abcdef";
    return c;
  }();
  return record;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kestovane_fuzz::text_of(data, size);
  // Text that is no record, or a record that cannot be written, skips the comparison without
  // failing.
  if (auto record = AppConfig::from_json_str(text)) {
    if (auto written = record->to_json_pretty())
      kestovane_fuzz::check_round_trip(
          *record, [&](const AppConfig&) { return *written; },
          [](const std::string& t) { return AppConfig::from_json_str(t); },
          "settings record does not read back");
  }
  // Tried even when the text also read as a whole record. The outcome is dropped, so a refused
  // patch is fine and only a crash or sanitizer report counts.
  if (auto patch = json::parse_strict(text)) (void)base_record().patched(*patch);
  return 0;
}
