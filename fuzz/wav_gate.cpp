// The WAV gate in front of recognition, on whatever a recording file holds.
#include <cstdint>
#include <fstream>

#include "fuzz_support.hpp"
#include "kestovane_asr/lib.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = kestovane_fuzz::scratch_dir() / "recording.wav";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  if (auto checked = kestovane_asr::check_wav_and_silence(path))
    kestovane_fuzz::check(checked->seconds >= 0, "negative length");
  return 0;
}
