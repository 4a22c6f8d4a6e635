// The utterance road of the engine.
// (a) The recorder's cost per AUDIO packet (parse, decode, WAV append, level meter, HUD
//     update, chunk hand-over) against bare liblc3 decoding of the same frames in the same
//     run. Budget: at most 1.3x.
// (b) The latency from the END packet to the text reaching the keyboard double, with a
//     recognizer process that answers every request at once. Budget: p95 at most 15 ms.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "best_run_reporter.hpp"
#include "kestovane_base/async.hpp"
#include "kestovane_base/async_test.hpp"
#include "kestovane_base/test_support.hpp"
#include "kestovane_core/engine.hpp"
#include "kestovane_platform/clipboard.hpp"
#include "kestovane_platform/keyboard.hpp"
#include "kestovane_platform/launcher.hpp"
#include "lc3_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace async = kestovane_base::async;
namespace engine = kestovane_core::engine;
using Bytes = std::vector<std::uint8_t>;

using kestovane_base::test_support::TempDir;
using kestovane_bench::BM_RawLc3Decode;
using kestovane_bench::kFrames;
using kestovane_bench::lc3_frames;
namespace sim = kestovane_bench::sim;

// Both budgets only choose the wording that main prints; a run over budget still exits with 0.
constexpr double kRatioBudget = 1.3;
constexpr double kLatencyBudgetMs = 15.0;

// The modulo lets seq run past the encoded frames: with 300 of them, seq 301 carries frame 1
// again.
Bytes audio_packet(std::uint16_t session, std::uint32_t seq) {
  return sim::audio_packet(session, seq, lc3_frames()[seq % lc3_frames().size()]);
}

// Builds the bare engine state with no runtime, worker or recognizer around it, so
// process_audio_packet runs on the calling thread and its effects come back as a return value.
engine::EngineInner make_state(const fs::path& recordings) {
  kestovane_core::config::AppConfig cfg;
  cfg.recordings_dir = recordings;
  return engine::EngineInner(std::move(cfg), kestovane_asr::ModelStatus{},
                             kestovane_input::PermissionStatus{}, engine::Clock::now(),
                             [] { return std::chrono::system_clock::now(); });
}

// ---- (a) ---------------------------------------------------------------------------------

void BM_RecorderPacket(benchmark::State& state) {
  // Feeds one packet per iteration to a recording that is already open. START, END and the
  // building of packets stay outside the timed part, which leaves the per-packet cost to set
  // against BM_RawLc3Decode.
  TempDir dir("bench");
  auto s = make_state(dir.path());
  std::vector<Bytes> packets;
  for (std::uint32_t seq = 0; seq < kFrames; ++seq) packets.push_back(audio_packet(1, seq));
  // Must equal the session given to the packets above, since START opens the recording they belong
  // to.
  std::uint16_t session = 1;
  (void)s.process_audio_packet(sim::start_packet(session));
  std::size_t i = 0;
  for (auto _ : state) {
    // The effects are dropped here; nothing sends them on, so only the cost of producing them is
    // measured.
    auto fx = s.process_audio_packet(packets[i]);
    benchmark::DoNotOptimize(fx);
    if (++i == packets.size()) {
      // Next utterance: the file work of END and START is per recording, not per packet.
      state.PauseTiming();
      // The loop sent seq 0 to 299, so END announces kFrames, that is 300, frames.
      i = 0;
      (void)s.process_audio_packet(sim::end_packet(session, kFrames));
      // Deleting the finished recordings keeps the folder at one utterance however many iterations
      // the library chooses.
      for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
      ++session;
      (void)s.process_audio_packet(sim::start_packet(session));
      // The session number is part of every packet, so the whole set is rebuilt before the clock
      // resumes.
      for (std::uint32_t seq = 0; seq < kFrames; ++seq) packets[seq] = audio_packet(session, seq);
      state.ResumeTiming();
    }
  }
  // Each pass through the loop leaves a recording open, even right after a change of session. If
  // none is open, the loop was timing packets that had nowhere to go, and the figure would mean
  // nothing.
  if (!s.recorder) state.SkipWithError("the recording did not stay open");
  state.SetItemsProcessed(state.iterations());
}

// ---- (b) ---------------------------------------------------------------------------------

// A keyboard double that tells the bench when text arrives.
class SignallingKeyboard final : public kestovane_platform::keyboard::Keyboard {
 public:
  // Counts calls, not keys, and reports every key as accepted, so the sender sees a complete
  // delivery.
  std::size_t send_input(std::span<const kestovane_platform::keyboard::KeyInput> r) override {
    {
      std::lock_guard lock(m_);
      ++batches_;
    }
    // Notified after the lock is released, so the woken waiter does not run straight into a held
    // mutex.
    cv_.notify_all();
    return r.size();
  }
  // Waits for a total, not for the next call, so a batch that came before the wait began still
  // counts: with 4 batches seen, waiting for 5 returns at once if the fifth is already in. Returns
  // false when the limit passes.
  bool wait_for(std::size_t batches, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return batches_ >= batches; });
  }
  std::size_t batches() {
    std::lock_guard lock(m_);
    return batches_;
  }

 private:
  // Guards batches_, which the sending side raises while the bench thread reads it.
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t batches_ = 0;
};

// Keeps every sample beyond the end of the benchmark, because main needs the single values for its
// percentiles.
std::vector<double>& latencies_ms() {
  static std::vector<double> v;
  return v;
}

void BM_EndToKeyboard(benchmark::State& state) {
  TempDir dir("bench");
  fs::create_directories(dir.path() / "model");
  // The script below ignores its arguments and opens neither file, so an empty model will do.
  std::ofstream(dir.path() / "model" / "model.int8.onnx") << "";
  std::ofstream(dir.path() / "model" / "tokens.txt") << "tok\n";
  // A recognizer that answers every request at once with the same short text.
  const auto python = dir.path() / "instant-python";
  // The shell passes the program in single quotes, so the Python text may contain only double
  // quotes. It prints one ready line, then one reply per request line; each flush matters because
  // output to a pipe is otherwise held back in a buffer.
  std::ofstream(python) << "#!/bin/sh\nexec '" KESTOVANE_BENCH_PYTHON
                           "' -c '\n"
                           "import sys\n"
                           "out = sys.stdout\n"
                           "out.write(\"{\\\"ready\\\": true}\\n\"); out.flush()\n"
                           "for line in sys.stdin.buffer:\n"
                           "    out.write(\"{\\\"ok\\\": true, \\\"text\\\": \\\"hello world\\\", "
                           "\\\"elapsed_ms\\\": 0}\\n\")\n"
                           "    out.flush()\n"
                           "'\n";
  fs::permissions(python, fs::perms::owner_all);

  // Declared before the engine that uses its executor, so it is destroyed after it.
  async::Runtime rt;
  kestovane_core::config::AppConfig cfg;
  cfg.recordings_dir = dir.path() / "recordings";
  cfg.asr = kestovane_asr::AsrConfig::default_with_dirs(dir.path() / "model", python);
  cfg.injection_mode = kestovane_input::InjectionMode::AutoPasteRestore;
  cfg.show_hud_on_record = false;
  auto keyboard = std::make_shared<SignallingKeyboard>();
  engine::EngineOptions options;
  options.executor = rt.executor();
  options.config = cfg;
  options.model_status = kestovane_asr::ModelStatus{};
  options.permissions = kestovane_input::PermissionStatus{};
  options.facts = engine::RuntimeFacts{};
  // Hands the engine the same keyboard object the loop waits on. The last member is the sleep
  // function; here it returns at once, so pauses during delivery add nothing to the latency.
  options.services.desktop = [keyboard] {
    return kestovane_input::Desktop{
        keyboard, std::make_shared<kestovane_platform::clipboard::FakeClipboard>(),
        std::make_shared<kestovane_platform::launcher::FakeLauncher>(),
        [](std::chrono::milliseconds) {}};
  };
  auto [eng, queues] = engine::KestovaneEngine::create(std::move(options));
  auto worker = engine::KestovaneEngine::spawn_stream_worker(eng, std::move(queues.stream));
  // Starting the recognizer process takes far longer than a reply, so it happens here and not
  // inside the first sample.
  if (!async::block_on(rt, eng.asr()->warmup(cfg.asr))) {
    state.SkipWithError("recognizer did not start");
    return;
  }

  // The recorder's effects, carried out as the link-event consumer does.
  auto feed = [&](Bytes packet) {
    // The closure owns the packet and its own engine handle. It sends the effects from inside the
    // write and returns only whether a snapshot is due.
    auto section = [packet = std::move(packet), e = eng](engine::EngineInner& s) {
      auto fx = s.process_audio_packet(packet);
      if (fx.hud) e.send_event(engine::CoreEvent{engine::CoreEvent::Hud{*fx.hud}});
      for (auto& c : fx.commands) e.send_stream_cmd(std::move(c));
      return fx.snapshot;
    };
    // Blocking on each write keeps the packets in order; the snapshot follows once the write is
    // done.
    if (async::block_on(rt, eng.write(std::move(section)))) {
      async::block_on(rt, eng.emit_snapshot());
    }
  };

  // One second of speech at 10 ms a frame, well within the 300 encoded frames.
  constexpr std::uint32_t kUtteranceFrames = 100;
  std::uint16_t session = 0;
  for (auto _ : state) {
    ++session;
    feed(sim::start_packet(session));
    for (std::uint32_t seq = 0; seq < kUtteranceFrames; ++seq) feed(audio_packet(session, seq));
    // Speech arrives at 10 ms a frame; let the worker catch up as it would while the key is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Read before END is sent, so batches from earlier utterances cannot satisfy the wait.
    const std::size_t before = keyboard->batches();
    const auto t0 = std::chrono::steady_clock::now();
    feed(sim::end_packet(session, kUtteranceFrames));
    // The first batch after END stops the clock. A delivery that never comes turns into an error
    // after 5 s, and break, unlike return, still reaches the shutdown below.
    if (!keyboard->wait_for(before + 1, std::chrono::seconds(5))) {
      state.SkipWithError("no text reached the keyboard");
      break;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    // The library takes seconds while the list holds milliseconds: 0.008 s is stored as 8.0.
    state.SetIterationTime(took.count());
    latencies_ms().push_back(took.count() * 1000.0);
  }
  worker.abort();
  async::block_on(rt, eng.asr()->shutdown());
}

BENCHMARK(BM_RawLc3Decode)->Repetitions(5)->ReportAggregatesOnly(false);
BENCHMARK(BM_RecorderPacket)->Repetitions(5)->ReportAggregatesOnly(false);
// Manual time leaves out the feeding and the 30 ms sleep. The fixed count gives 200 samples, so
// p95 has ten slower samples above it.
BENCHMARK(BM_EndToKeyboard)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// Nearest-rank percentile, always a value that was really measured. It takes a copy because
// sorting must not reorder the caller's samples.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  // The rank is rounded up and turned into an index: for 200 samples, p 0.95 gives rank 190, index
  // 189.
  const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(at, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  kestovane_bench::BestRunReporter reporter(kestovane_bench::BestRunReporter::Measure::Cpu);
  if (!kestovane_bench::run_benchmarks(argc, argv, reporter)) return 1;

  const auto raw = reporter.best("BM_RawLc3Decode");
  const auto recorder = reporter.best("BM_RecorderPacket");
  // A benchmark filter can leave out either side, and then no ratio is printed.
  if (raw && recorder && *raw > 0) {
    const double ratio = *recorder / *raw;
    std::printf("\nrecorder per AUDIO packet / raw liblc3 decode: %.3fx (budget %.2fx) %s\n", ratio,
                kRatioBudget, ratio <= kRatioBudget ? "within budget" : "OVER BUDGET");
  }
  const auto& l = latencies_ms();
  if (!l.empty()) {
    const double p50 = percentile(l, 0.50);
    const double p95 = percentile(l, 0.95);
    std::printf(
        "END to keyboard: p50 %.2f ms, p95 %.2f ms over %zu utterances (budget p95 %.0f ms) %s\n",
        p50, p95, l.size(), kLatencyBudgetMs,
        p95 <= kLatencyBudgetMs ? "within budget" : "OVER BUDGET");
  }
  return 0;
}
