// Per AUDIO packet: the stream check plus LC3 decoding, against bare liblc3 decoding of the
// same frames in the same run. Budget: the packet path costs at most 1.3x the bare decode.

#include <benchmark/benchmark.h>
#include <lc3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "kestovane_lc3/lc3.hpp"
#include "kestovane_protocol/audio.hpp"
#include "best_run_reporter.hpp"

namespace {

namespace audio = kestovane_protocol::audio;
using Bytes = std::vector<std::uint8_t>;

constexpr int kFrameUs = 10000;
constexpr int kRate = 16000;
constexpr int kSamples = 160;
constexpr int kBytes = 40;
constexpr int kFrames = 300;  // 3 s of audio
constexpr std::uint16_t kSession = 0x2A;
constexpr double kBudget = 1.3;

// A voiced, gliding signal with noise, so that the encoder produces frames as busy as speech.
std::vector<std::int16_t> test_signal() {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 400.0);
  std::vector<std::int16_t> pcm(kFrames * kSamples);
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

const std::vector<Bytes>& lc3_frames() {
  static const std::vector<Bytes> frames = [] {
    const auto pcm = test_signal();
    std::vector<std::byte> mem(lc3_encoder_size(kFrameUs, kRate));
    lc3_encoder_t encoder = lc3_setup_encoder(kFrameUs, kRate, 0, mem.data());
    std::vector<Bytes> out;
    for (int f = 0; f < kFrames; ++f) {
      Bytes frame(kBytes);
      lc3_encode(encoder, LC3_PCM_FORMAT_S16, pcm.data() + f * kSamples, 1, kBytes, frame.data());
      out.push_back(std::move(frame));
    }
    return out;
  }();
  return frames;
}

Bytes header(std::uint8_t type, std::uint32_t seq) {
  return {1,
          type,
          static_cast<std::uint8_t>(kSession & 0xFF),
          static_cast<std::uint8_t>(kSession >> 8),
          static_cast<std::uint8_t>(seq & 0xFF),
          static_cast<std::uint8_t>((seq >> 8) & 0xFF),
          static_cast<std::uint8_t>((seq >> 16) & 0xFF),
          static_cast<std::uint8_t>(seq >> 24)};
}

struct Utterance {
  Bytes start;
  std::vector<Bytes> audio;
  Bytes end;
};

const Utterance& utterance() {
  static const Utterance u = [] {
    Utterance out;
    out.start = header(audio::kPacketStart, 0);
    out.start.insert(out.start.end(), audio::kAcceptedFormatDescriptor.begin(),
                     audio::kAcceptedFormatDescriptor.end());
    out.start.push_back(0);
    const auto& frames = lc3_frames();
    for (std::uint32_t seq = 0; seq < frames.size(); ++seq) {
      Bytes p = header(audio::kPacketAudio, seq);
      p.insert(p.end(), frames[seq].begin(), frames[seq].end());
      out.audio.push_back(std::move(p));
    }
    out.end = header(audio::kPacketEnd, static_cast<std::uint32_t>(frames.size()));
    out.end.push_back(0);
    return out;
  }();
  return u;
}

void BM_RawLc3Decode(benchmark::State& state) {
  const auto& frames = lc3_frames();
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

void BM_AudioPath(benchmark::State& state) {
  const auto& u = utterance();
  audio::AudioStreamParser parser;
  auto decoder = kestovane_lc3::Lc3Decoder::new_kestovane();
  if (!decoder || !parser.accept_resilient(u.start, audio::kMaxFrameGap)) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto accepted = parser.accept_resilient(u.audio[i], audio::kMaxFrameGap);
    const auto* packet = accepted ? accepted->packet.as<audio::AudioPacket::Audio>() : nullptr;
    if (packet == nullptr) {
      state.SkipWithError("packet refused");
      break;
    }
    auto pcm = decoder->decode_frame(packet->frame);
    benchmark::DoNotOptimize(pcm);
    if (++i == u.audio.size()) {
      // Next utterance; the decoder goes on, as the cost of a new one is per recording.
      i = 0;
      benchmark::DoNotOptimize(parser.accept_resilient(u.end, audio::kMaxFrameGap));
      benchmark::DoNotOptimize(parser.accept_resilient(u.start, audio::kMaxFrameGap));
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawLc3Decode)->Repetitions(5)->ReportAggregatesOnly(false);
BENCHMARK(BM_AudioPath)->Repetitions(5)->ReportAggregatesOnly(false);

}  // namespace

int main(int argc, char** argv) {
  kestovane_bench::BestRunReporter reporter(kestovane_bench::BestRunReporter::Measure::Cpu);
  if (!kestovane_bench::run_benchmarks(argc, argv, reporter)) return 1;

  const auto raw = reporter.best("BM_RawLc3Decode");
  const auto path = reporter.best("BM_AudioPath");
  if (raw && path && *raw > 0) {
    const double ratio = *path / *raw;
    std::printf("\naudio path / raw liblc3 decode: %.3fx (budget %.2fx) %s\n", ratio, kBudget,
                ratio <= kBudget ? "within budget" : "OVER BUDGET");
  }
  return 0;
}
