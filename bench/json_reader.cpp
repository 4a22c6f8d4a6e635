// The strict JSON reader against nlohmann's plain parse of the same text, in time and in peak
// heap memory. Two texts from outside: a 1 MB object of 100,000 keys (the settings file or a
// cloud reply gone wrong) and a 4 MB worker reply line with a long text and many unknown keys.
// Budget: at most 3x the time and 4x the peak memory of the reference.
#include <fmt/format.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "best_run_reporter.hpp"
#include "kestovane_asr/lib.hpp"
#include "kestovane_base/json.hpp"

// ---------------------------------------------------------------------------------------------
// Heap accounting: every allocation of the program goes through these.

namespace {
// Both count malloc_usable_size, not the size asked for, so that freeing can subtract exactly what
// was added without storing a size beside each block.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t size) {
  // malloc(0) may return null, which would look like exhausted memory here, while operator new
  // must return a real pointer even for size 0.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  // fetch_add returns the value before the addition, so the block's own size is added once more to
  // get the new total.
  const std::size_t live =
      g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once another thread has stored a higher
  // value: with live 500 and peak 400, a rival's 600 makes it stop and leaves 600 standing.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (!p) return;
  // The size has to be read before free, while the block still exists.
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) {
  return counted_alloc(size);
}
void* operator new[](std::size_t size) {
  return counted_alloc(size);
}
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
// The sized forms ignore the size they are given, so all four deletes subtract the same measure
// that counted_alloc added.
void operator delete(void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_free(p);
}

namespace {

namespace json = kestovane_base::json;

// Heap bytes at the peak of one call above what was live before it.
template <typename F>
std::size_t peak_heap_of(F&& call) {
  // The peak is lowered to the current level first, so older peaks do not count: 10 MB live before
  // and a peak of 14 MB give 4 MB. The counters are global, so allocations by other threads during
  // the call are included.
  const std::size_t before = g_live.load();
  g_peak.store(before);
  call();
  return g_peak.load() - before;
}

const std::string& object_text() {
  static const std::string text = [] {
    std::string t = "{";
    // Zero padding makes every key distinct and equally long. An entry such as "k00012":2, takes
    // 11 bytes, which gives 1,100,001 bytes in all.
    for (int i = 0; i < 100'000; ++i) t += fmt::format("\"k{:05}\":{},", i, i % 10);
    // Overwrites the comma after the last entry, which strict JSON would not allow.
    t.back() = '}';
    return t;
  }();
  return text;
}

const std::string& worker_line() {
  static const std::string text = [] {
    std::string t = R"({"ok":true,"text":")";
    // size() counts bytes, not characters; the phrase adds 27 bytes a round.
    for (int i = 0; t.size() < 1'000'000; ++i) t += "识别出来的一句话，";
    t += R"(","silent":false,"elapsed_ms":1234)";
    // Each entry brings its own leading comma, so none is left over at the end: i = 7 adds
    // ,"seg000007":[7,"s"].
    for (int i = 0; t.size() < 4'000'000; ++i) t += fmt::format(",\"seg{:06}\":[{},\"s\"]", i, i);
    t += '}';
    return t;
  }();
  return text;
}

// Filled by measure under the benchmark's name and read by main under the same name, so the
// strings in both places must agree.
std::map<std::string, std::size_t>& peaks() {
  static std::map<std::string, std::size_t> m;
  return m;
}

template <typename F>
void measure(benchmark::State& state, const char* name, const std::string& text, F&& parse) {
  // One extra parse outside the timed loop finds the peak. The text was built before measure was
  // entered, so its own memory is not counted.
  peaks()[name] = peak_heap_of([&] { benchmark::DoNotOptimize(parse(text)); });
  // The counting operators stay active here, so both readers pay for them in their times.
  for (auto _ : state) benchmark::DoNotOptimize(parse(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["peak_heap_MB"] = static_cast<double>(peaks()[name]) / 1e6;
}

// Only a bool leaves the function, so the parsed document is also freed within the measured time.
bool strict_object(const std::string& text) {
  return json::Document::parse(text).has_value();
}
bool strict_worker(const std::string& text) {
  return kestovane_asr::WorkerResp::from_json_str(text).has_value();
}
// By default parse throws on bad text instead of returning a discarded value; the check just turns
// the result into a bool.
bool reference(const std::string& text) {
  return !nlohmann::json::parse(text).is_discarded();
}

void BM_Reference_Object(benchmark::State& state) {
  measure(state, "BM_Reference_Object", object_text(), reference);
}
void BM_Strict_Object(benchmark::State& state) {
  measure(state, "BM_Strict_Object", object_text(), strict_object);
}
void BM_Reference_WorkerLine(benchmark::State& state) {
  measure(state, "BM_Reference_WorkerLine", worker_line(), reference);
}
void BM_Strict_WorkerLine(benchmark::State& state) {
  measure(state, "BM_Strict_WorkerLine", worker_line(), strict_worker);
}

BENCHMARK(BM_Reference_Object)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_Strict_Object)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_Reference_WorkerLine)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_Strict_WorkerLine)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  constexpr double kTimeBudget = 3.0;
  constexpr double kMemoryBudget = 4.0;
  kestovane_bench::BestRunReporter reporter(kestovane_bench::BestRunReporter::Measure::Cpu);
  if (!kestovane_bench::run_benchmarks(argc, argv, reporter)) return 1;

  struct Pair {
    const char* what;
    const char* strict;
    const char* reference;
    std::size_t bytes;
  };
  const Pair pairs[] = {
      {"object of 100000 keys", "BM_Strict_Object", "BM_Reference_Object", object_text().size()},
      {"worker reply line", "BM_Strict_WorkerLine", "BM_Reference_WorkerLine",
       worker_line().size()},
  };
  std::printf("\n");
  for (const Pair& p : pairs) {
    const auto strict = reporter.best(p.strict);
    const auto ref = reporter.best(p.reference);
    // Leaves out a pair when a filter skipped one side. contains comes before the lookups because
    // operator[] would insert a peak of 0, which would then become the divisor.
    if (!strict || !ref || *ref <= 0 || !peaks().contains(p.strict) ||
        !peaks().contains(p.reference))
      continue;
    // For example, 24 ms against 10 ms is 2.40x and 30 MB against 10 MB is 3.00x; the verdict
    // needs both ratios within their budgets.
    const double time_ratio = *strict / *ref;
    const double memory_ratio =
        static_cast<double>(peaks()[p.strict]) / static_cast<double>(peaks()[p.reference]);
    std::printf(
        "%s (%.2f MB): strict reader / nlohmann::json::parse: time %.2fx (budget %.0fx), "
        "peak heap %.2fx (%.1f MB / %.1f MB, budget %.0fx) %s\n",
        p.what, static_cast<double>(p.bytes) / 1e6, time_ratio, kTimeBudget, memory_ratio,
        static_cast<double>(peaks()[p.strict]) / 1e6,
        static_cast<double>(peaks()[p.reference]) / 1e6, kMemoryBudget,
        time_ratio <= kTimeBudget && memory_ratio <= kMemoryBudget ? "within budget"
                                                                   : "OVER BUDGET");
  }
  return 0;
}
