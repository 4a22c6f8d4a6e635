// A snapshot is built and serialised after most state changes, with the log ring full and the
// transcript cache near its bound. The reference is serialising the same JSON value alone:
// copying the state into the record and turning it into JSON should cost at most as much again.
#include <benchmark/benchmark.h>

#include <string>

#include "kestovane_base/json.hpp"
#include "kestovane_core/engine_state.hpp"
#include "kestovane_core/macros.hpp"

namespace engine = kestovane_core::engine;
namespace json = kestovane_base::json;

namespace {

engine::EngineInner busy_state() {
  kestovane_core::config::AppConfig cfg;
  cfg.recordings_dir = "/home/user/.local/share/kestovane/recordings";
  cfg.asr.model_dir = "/home/user/.local/share/kestovane/models/sensevoice";
  cfg.asr.cloud_api_key = "sk-bench-secret";
  cfg.voice_macros = kestovane_core::macros::default_voice_macros();
  engine::EngineInner state(cfg, kestovane_asr::ModelStatus{},
                            kestovane_input::check_permissions(),
                            engine::Clock::now(), nullptr);
  for (int i = 0; i < 500; ++i) {
    state.push_log(i % 3 ? "info" : "success",
                   "录音保存完成 · 1.00 秒（100 帧） #" + std::to_string(i));
  }
  kestovane_asr::TranscriptRecord record;
  record.text = "今天下午三点在会议室开会，请大家准时参加";
  record.status = "done";
  record.model = "SenseVoiceSmall INT8 (Streaming)";
  for (int i = 0; i < 400; ++i) {
    state.insert_transcript_cached("kestovane-20260314-092653-" + std::to_string(i) + ".wav",
                                   record);
  }
  state.frames = 327;
  state.last_packet_at = engine::Clock::now();
  return state;
}

const engine::RuntimeFacts kFacts{4242, "/home/user/.config/kestovane/config.json",
                                  "/opt/kestovane/client"};

void BM_Reference_SerialiseSnapshotJson(benchmark::State& bench) {
  const auto state = busy_state();
  const auto value =
      state.snapshot(kestovane_input::ImeStatus{}, kFacts, engine::Clock::now()).to_json().value();
  for (auto _ : bench) benchmark::DoNotOptimize(json::dump_compact(value));
}

void BM_Snapshot_BuildAndSerialise(benchmark::State& bench) {
  const auto state = busy_state();
  for (auto _ : bench) {
    auto snap = state.snapshot(kestovane_input::ImeStatus{}, kFacts, engine::Clock::now());
    benchmark::DoNotOptimize(json::dump_compact(snap.to_json().value()));
  }
}

}  // namespace

BENCHMARK(BM_Reference_SerialiseSnapshotJson);
BENCHMARK(BM_Snapshot_BuildAndSerialise);

BENCHMARK_MAIN();
