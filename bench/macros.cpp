// Voice macro matching over the built-in table: one call per utterance, so the worst case
// (a long utterance that nothing matches, every stage run to the end) must stay well under
// the time a user could notice. The reference is the compact form of the same long utterance.
#include "kestovane_core/macros.hpp"

#include <benchmark/benchmark.h>

namespace macros = kestovane_core::macros;

namespace {

const std::vector<macros::VoiceMacro>& table() {
  static const auto builtins = macros::default_voice_macros();
  return builtins;
}

// Starts like a chain of known triggers, so the chained search goes deep before it fails.
constexpr const char* kNearMiss =
    "复制粘贴剪切撤销然后保存一下，再把这一段很长很长的文字全部发送给项目组里的每一位同事，谢谢大家"
    "！";

void match(benchmark::State& state, const char* utterance, bool expect_match) {
  for (auto _ : state) {
    auto hit = macros::match_voice_macro(table(), utterance);
    benchmark::DoNotOptimize(hit);
    if (hit.has_value() != expect_match) state.SkipWithError("unexpected match result");
  }
}

void BM_Reference_NormalizeNearMiss(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(macros::normalize_compact(kNearMiss));
}

// The last trigger of the table: every compact form is made before it hits.
void BM_Match_Exact(benchmark::State& state) {
  match(state, "锁定屏幕。", true);
}
void BM_Match_Template(benchmark::State& state) {
  match(state, "打开网易云音乐。", true);
}
void BM_Match_FourPartChain(benchmark::State& state) {
  match(state, "全选并复制接着新建标签并且粘贴", true);
}
void BM_Match_LongNearMiss(benchmark::State& state) {
  match(state, kNearMiss, false);
}

}  // namespace

BENCHMARK(BM_Reference_NormalizeNearMiss);
BENCHMARK(BM_Match_Exact);
BENCHMARK(BM_Match_Template);
BENCHMARK(BM_Match_FourPartChain);
BENCHMARK(BM_Match_LongNearMiss);

BENCHMARK_MAIN();
