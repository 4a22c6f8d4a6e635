// One reply line of the recognizer worker.
#include <cstdint>

#include "fuzz_support.hpp"
#include "kestovane_asr/lib.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kestovane_asr::WorkerResp::from_json_str(kestovane_fuzz::text_of(data, size));
  return 0;
}
