// Per AUDIO packet: the stream check plus LC3 decoding, against bare liblc3 decoding of the
// same frames in the same run. Budget: the packet path costs at most 1.3x the bare decode.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "best_run_reporter.hpp"
#include "kestovane_lc3/lc3.hpp"
#include "kestovane_protocol/audio.hpp"
#include "lc3_support.hpp"

namespace {

namespace audio = kestovane_protocol::audio;
using Bytes = std::vector<std::uint8_t>;

using kestovane_bench::BM_RawLc3Decode;
using kestovane_bench::lc3_frames;
namespace sim = kestovane_bench::sim;

constexpr std::uint16_t kSession = 0x2A;
constexpr double kBudget = 1.3;

// One whole recording as ready-made packets, so that building them is not timed. The parser takes
// them in the order start, audio, end.
struct Utterance {
  Bytes start;
  std::vector<Bytes> audio;
  Bytes end;
};

const Utterance& utterance() {
  // Sequence numbers run from 0 without gaps and the end packet carries the frame count: 100
  // frames give 0 to 99 and an end packet with 100.
  static const Utterance u = [] {
    Utterance out;
    out.start = sim::start_packet(kSession);
    const auto& frames = lc3_frames();
    for (std::uint32_t seq = 0; seq < frames.size(); ++seq)
      out.audio.push_back(sim::audio_packet(kSession, seq, frames[seq]));
    out.end = sim::end_packet(kSession, static_cast<std::uint32_t>(frames.size()));
    return out;
  }();
  return u;
}

void BM_AudioPath(benchmark::State& state) {
  const auto& u = utterance();
  audio::AudioStreamParser parser;
  auto decoder = kestovane_lc3::Lc3Decoder::new_kestovane();
  // The start packet has to be accepted before the loop, which begins straight away with audio.
  if (!decoder || !parser.accept_resilient(u.start, audio::kMaxFrameGap)) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto accepted = parser.accept_resilient(u.audio[i], audio::kMaxFrameGap);
    // Null both when the parser refuses the packet and when it yields another kind. The pointer
    // refers into accepted, which must therefore live until the frame is decoded.
    const auto* packet = accepted ? accepted->packet.as<audio::AudioPacket::Audio>() : nullptr;
    if (packet == nullptr) {
      state.SkipWithError("packet refused");
      break;
    }
    auto pcm = decoder->decode_frame(packet->frame);
    benchmark::DoNotOptimize(pcm);
    // Sequence numbers restart at 0 here, so the stream is ended and started anew first. Those two
    // calls are timed as well, spread over the packets of an utterance.
    if (++i == u.audio.size()) {
      // Next utterance; the decoder goes on, as the cost of a new one is per recording.
      i = 0;
      benchmark::DoNotOptimize(parser.accept_resilient(u.end, audio::kMaxFrameGap));
      benchmark::DoNotOptimize(parser.accept_resilient(u.start, audio::kMaxFrameGap));
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The reporter skips aggregates and keeps the fastest single repetition, so the repetitions
// themselves must be reported.
BENCHMARK(BM_RawLc3Decode)->Repetitions(5)->ReportAggregatesOnly(false);
BENCHMARK(BM_AudioPath)->Repetitions(5)->ReportAggregatesOnly(false);

}  // namespace

int main(int argc, char** argv) {
  // Both benchmarks decode on the calling thread, so CPU time covers the work and leaves out time
  // spent waiting for a core.
  kestovane_bench::BestRunReporter reporter(kestovane_bench::BestRunReporter::Measure::Cpu);
  if (!kestovane_bench::run_benchmarks(argc, argv, reporter)) return 1;

  const auto raw = reporter.best("BM_RawLc3Decode");
  const auto path = reporter.best("BM_AudioPath");
  if (raw && path && *raw > 0) {
    // For example, 30 us against 25 us gives 1.200x, within budget. Going over changes only the
    // printed verdict; the program still exits with 0.
    const double ratio = *path / *raw;
    std::printf("\naudio path / raw liblc3 decode: %.3fx (budget %.2fx) %s\n", ratio, kBudget,
                ratio <= kBudget ? "within budget" : "OVER BUDGET");
  }
  return 0;
}
