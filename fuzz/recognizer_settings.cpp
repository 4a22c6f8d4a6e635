// The recognizer settings record.
#include <cstdint>

#include "fuzz_support.hpp"
#include "kestovane_asr/lib.hpp"

using kestovane_asr::AsrConfig;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto record = AsrConfig::from_json_str(kestovane_fuzz::text_of(data, size));
  if (!record) return 0;
  // A record that cannot be written is skipped, not reported. The text is written once, here, so
  // the writer lambda ignores its argument and returns a copy of it.
  if (auto written = record->to_json_string())
    kestovane_fuzz::check_round_trip(
        *record, [&](const AsrConfig&) { return *written; },
        [](const std::string& t) { return AsrConfig::from_json_str(t); },
        "recognizer settings do not read back");
  return 0;
}
