// A transcript file.
#include <cstdint>

#include "fuzz_support.hpp"
#include "kestovane_asr/lib.hpp"

using kestovane_asr::TranscriptRecord;

// The parse is the filter: text the reader refuses ends the run quietly, and an accepted record
// must survive being written by to_json_pretty and parsed again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto record = TranscriptRecord::from_json_str(kestovane_fuzz::text_of(data, size)))
    kestovane_fuzz::check_round_trip(
        *record, [](const TranscriptRecord& r) { return r.to_json_pretty(); },
        [](const std::string& t) { return TranscriptRecord::from_json_str(t); },
        "transcript does not read back");
  return 0;
}
