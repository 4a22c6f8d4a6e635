// Audio packets and recordings for the recorder and pipeline tests: real LC3 frames from
// liblc3's encoder, packets shaped as the mouse writes them, and a WAV reader.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "kestovane_base/test_support.hpp"
#include "kestovane_platform/ble_sim.hpp"

namespace recorder_test {

namespace fs = std::filesystem;
namespace sim = kestovane_platform::ble::sim;
using Packet = std::vector<std::uint8_t>;
using kestovane_base::test_support::TempDir;

// Packets as the mouse writes them; start_packet's trigger 0 is SW1 (dictation), 1 SW2
// (voice macro).
using sim::audio_packet;
using sim::end_packet;
using sim::start_packet;

// A 440 Hz tone at the given amplitude, `frames` × 10 ms.
inline std::vector<std::int16_t> tone(std::size_t frames, double amplitude = 8000.0) {
  std::vector<std::int16_t> pcm(frames * sim::kFrameSamples);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = static_cast<std::int16_t>(
        amplitude * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000.0));
  }
  return pcm;
}

inline std::vector<sim::Lc3Frame> lc3_frames(const std::vector<std::int16_t>& pcm) {
  auto frames = sim::encode_lc3(pcm);
  EXPECT_TRUE(frames.has_value());
  return frames.value_or(std::vector<sim::Lc3Frame>{});
}

struct WavContent {
  bool readable = false;
  int rate = 0;
  int channels = 0;
  std::vector<std::int16_t> samples;
};

inline WavContent read_wav(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  WavContent out;
  if (file == nullptr) return out;
  out.readable = true;
  out.rate = info.samplerate;
  out.channels = info.channels;
  out.samples.resize(static_cast<std::size_t>(info.frames));
  sf_read_short(file, out.samples.data(), info.frames);
  sf_close(file);
  return out;
}

inline std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  std::vector<std::uint8_t> out;
  if (!f) return out;
  int c;
  while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<std::uint8_t>(c));
  std::fclose(f);
  return out;
}

inline std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace recorder_test
