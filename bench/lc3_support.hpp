// What the audio benches share: one busy signal, its LC3 frames from liblc3's encoder, and
// the reference they are measured against, bare liblc3 decoding of those frames.
#pragma once

#include <benchmark/benchmark.h>
#include <lc3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "kestovane_platform/ble_sim.hpp"

namespace kestovane_bench {

namespace sim = kestovane_platform::ble::sim;

inline constexpr int kFrameUs = 10000;
inline constexpr int kRate = 16000;
inline constexpr int kSamples = 160;
inline constexpr int kBytes = 40;
inline constexpr int kFrames = 300;  // 3 s of audio

// A voiced, gliding signal with noise, so that the encoder produces frames as busy as speech.
inline std::vector<std::int16_t> test_signal(int frames) {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 400.0);
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(frames) * kSamples);
  double phase = 0.0;
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double f0 = 140.0 + 40.0 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
    phase += 2.0 * std::numbers::pi * f0 / kRate;
    double v = 0.0;
    for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) * 3000.0 / h;
    v *= 0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 3.0 * t);
    pcm[i] = static_cast<std::int16_t>(std::clamp(v + noise(rng), -32768.0, 32767.0));
  }
  return pcm;
}

// kFrames frames of the test signal, encoded once.
inline const std::vector<sim::Lc3Frame>& lc3_frames() {
  static const std::vector<sim::Lc3Frame> frames =
      sim::encode_lc3(test_signal(kFrames)).value_or(std::vector<sim::Lc3Frame>{});
  return frames;
}

// The reference: liblc3 decoding the same frames, nothing else.
inline void BM_RawLc3Decode(benchmark::State& state) {
  const auto& frames = lc3_frames();
  if (frames.empty()) {
    state.SkipWithError("LC3 encoding failed");
    return;
  }
  lc3_decoder_mem_16k_t mem{};
  lc3_decoder_t decoder = lc3_setup_decoder(kFrameUs, kRate, 0, &mem);
  std::size_t i = 0;
  for (auto _ : state) {
    std::int16_t pcm[kSamples] = {};
    const int rc = lc3_decode(decoder, frames[i].data(), kBytes, LC3_PCM_FORMAT_S16, pcm, 1);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(pcm);
    if (++i == frames.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace kestovane_bench
