// The recognizer's line protocol: Base64 of one pushed chunk (2560 samples), and one
// "stream_push" round trip through AsrRunner to the real worker script (stub recognizer),
// against the same round trip to a bare echo process in the same run.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestovane_asr/lib.hpp"
#include "kestovane_base/async.hpp"
#include "kestovane_base/async_test.hpp"
#include "best_run_reporter.hpp"

namespace {

namespace fs = std::filesystem;
namespace async = kestovane_base::async;
using kestovane_asr::AsrConfig;
using kestovane_asr::AsrRunner;

constexpr std::size_t kChunk = 2560;

std::vector<std::int16_t> chunk() {
  std::vector<std::int16_t> pcm(kChunk);
  // The subtraction is done in unsigned std::size_t and wraps below 2000; the cast to 16 bits
  // brings the negative value back. So i = 0 gives -2000 and i = 1 gives 3919 - 2000 = 1919.
  // Samples stay within -2000 to 1999 and are the same in every run.
  for (std::size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<std::int16_t>((i * 7919) % 4000 - 2000);
  return pcm;
}

void write_executable(const fs::path& path, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the script is complete and no
  // longer open for writing when it is run.
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// A temporary folder with a model folder and two interpreters: the real one with the stub
// recognizer, and one that ignores its arguments and answers every line at once.
struct Setup {
  Setup() {
    std::string templ = (fs::temp_directory_path() / "kestovane-bench-asr-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable string.
    dir = ::mkdtemp(templ.data());
    fs::create_directories(dir / "model");
    std::ofstream(dir / "model" / "model.int8.onnx") << "";
    std::ofstream(dir / "model" / "tokens.txt") << "tok\n";
    // exec replaces the shell with Python, so the process the runner started is the interpreter
    // itself, and "$@" passes on its arguments.
    write_executable(dir / "stub-python", std::string("#!/bin/sh\nPYTHONPATH='") +
                                              KESTOVANE_ASR_STUB_PYTHONPATH +
                                              "' exec '" KESTOVANE_BENCH_PYTHON "' \"$@\"\n");
    // Sends the ready line first, then one fixed reply per input line. Each write is flushed
    // because Python buffers output to a pipe, and the runner would otherwise wait for a reply
    // that never left. The Python text sits inside shell single quotes, so it must contain none.
    write_executable(dir / "echo-python",
                     "#!/bin/sh\nexec '" KESTOVANE_BENCH_PYTHON
                     "' -c '\n"
                     "import sys\n"
                     "out = sys.stdout\n"
                     "out.write(\"{\\\"ready\\\": true}\\n\"); out.flush()\n"
                     "for line in sys.stdin.buffer:\n"
                     "    out.write(\"{\\\"ok\\\": true, \\\"text\\\": \\\"\\\", \\\"silent\\\": "
                     "true, \\\"elapsed_ms\\\": 0}\\n\")\n"
                     "    out.flush()\n"
                     "'\n");
  }
  ~Setup() {
    // A destructor must not throw, hence the error_code overload.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  AsrConfig config(const char* python) const {
    return AsrConfig::default_with_dirs(dir / "model", dir / python);
  }
  fs::path dir;
};

void push_round_trips(benchmark::State& state, const char* python) {
  // Declared first so that it is destroyed last: the scripts and model folder outlive the runner
  // and the runtime.
  Setup setup;
  async::Runtime rt;
  AsrRunner runner(rt.executor());
  const AsrConfig cfg = setup.config(python);
  // Starts the worker before the timed loop, so launching the interpreter is not part of a round
  // trip.
  if (auto up = async::block_on(rt, runner.warmup(cfg)); !up) {
    state.SkipWithError(up.error().to_string().c_str());
    return;
  }
  // Encoded once, outside the loop: 5,120 bytes become 6,828 characters. The round trip still
  // includes copying this text into each request and serializing it.
  const std::string pcm_b64 = kestovane_asr::pcm_i16_to_b64(chunk());
  std::uint64_t session = 0;
  for (auto _ : state) {
    // A new session each time, so every push decodes one chunk, not a growing stream.
    nlohmann::json req = {
        {"cmd", "stream_push"}, {"session", ++session}, {"pcm_b64", pcm_b64}, {"decode", true}};
    auto reply = async::block_on(rt, runner.send_worker_req(cfg, std::move(req)));
    if (!reply) {
      state.SkipWithError(reply.error().to_string().c_str());
      // Leaves the loop rather than the function, so the worker is still shut down below.
      break;
    }
    benchmark::DoNotOptimize(reply->text);
  }
  async::block_on(rt, runner.shutdown());
  state.SetItemsProcessed(state.iterations());
}

void BM_PcmToBase64(benchmark::State& state) {
  const auto pcm = chunk();
  for (auto _ : state) {
    auto text = kestovane_asr::pcm_i16_to_b64(pcm);
    benchmark::DoNotOptimize(text);
  }
  // Counts the raw input, 2,560 samples of 2 bytes, not the longer Base64 text.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kChunk * 2));
}

void BM_PushRoundTripEcho(benchmark::State& state) {
  push_round_trips(state, "echo-python");
}
void BM_PushRoundTripWorker(benchmark::State& state) {
  push_round_trips(state, "stub-python");
}

BENCHMARK(BM_PcmToBase64)->Repetitions(3);
// The work happens in a child process, which this process's CPU time would not show, so the round
// trips are measured in wall time.
BENCHMARK(BM_PushRoundTripEcho)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_PushRoundTripWorker)->UseRealTime()->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  kestovane_bench::BestRunReporter reporter(kestovane_bench::BestRunReporter::Measure::Real);
  if (!kestovane_bench::run_benchmarks(argc, argv, reporter)) return 1;

  if (auto b64 = reporter.best("BM_PcmToBase64"))
    std::printf("\npcm_i16_to_b64, 2560 samples: %.0f ns\n", *b64);
  auto echo = reporter.best("BM_PushRoundTripEcho");
  auto worker = reporter.best("BM_PushRoundTripWorker");
  // No unit is set on these benchmarks, so their times come in nanoseconds and are divided by 1000
  // for display: 90,000 against 45,000 prints as 90.0 us, 45.0 us and 2.00x.
  if (echo && worker && *echo > 0)
    std::printf("stream_push round trip: worker script %.1f us, bare echo %.1f us, ratio %.2fx\n",
                *worker / 1000.0, *echo / 1000.0, *worker / *echo);
  return 0;
}
