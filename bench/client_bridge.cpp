// The shell's two hot paths, with the pages played by the framework's recording double:
// - an engine HUD event (one every 40 ms of audio, so 1500 for a 60 s recording) through the
//   event forwarder until the page's listener has it: p50 and p95 one event at a time, and a
//   recording's worth back to back, which must arrive without a lag warning;
// - get_snapshot through the command bridge, against the engine's snapshot alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_support.hpp"
#include "kestovane_base/async_test.hpp"
#include "kestovane_base/log.hpp"
#include "kestovane_client_lib/app_config.hpp"
#include "kestovane_client_lib/app_state.hpp"
#include "kestovane_client_lib/forwarder.hpp"
#include "kestovane_client_lib/setup.hpp"
#include "kestovane_client_lib/tray.hpp"
#include "kestovane_client_lib/windows.hpp"
#include "kestovane_desktop/testing.hpp"

namespace async = kestovane_base::async;
namespace engine = kestovane_core::engine;
using kestovane_desktop::testing::FakeDesktop;

namespace {

constexpr std::size_t kRecordingEvents = 1500;  // 60 s at one HUD state per 40 ms
// Far beyond any forwarding time: past it the event is taken as never coming, and the
// benchmark fails with what it waited for instead of spinning on.
constexpr auto kDeadline = std::chrono::seconds(5);

// The HUD states the HUD page was sent.
std::size_t hud_page_events(const FakeDesktop& fake) {
  const auto events = fake.events();
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const auto& e) {
    return e.target == kestovane_client_lib::kHudWindow && e.event == "kestovane:hud";
  }));
}

// Waits until the HUD page was sent `count` states; false past the deadline.
bool await_hud_page(const FakeDesktop& fake, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (hud_page_events(fake) < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

struct Client {
  async::Runtime rt;
  std::optional<engine::KestovaneEngine> engine;
  engine::EngineQueues queues;
  std::shared_ptr<FakeDesktop> fake;
  async::JoinHandle<void> forwarder;

  Client() {
    auto [e, q] = engine::KestovaneEngine::create(
        engine_test::fixed_options(rt, engine_test::fixed_config("/tmp/kestovane-bench")));
    engine.emplace(std::move(e));
    queues = std::move(q);
    kestovane_desktop::Context context;
    context.windows = kestovane_client_lib::window_table();
    fake = FakeDesktop::create(context);
    fake->manage(
        std::make_shared<kestovane_client_lib::AppState>(kestovane_client_lib::AppState{*engine}));
    fake->set_commands(kestovane_client_lib::make_command_table(rt));
    auto snapshot = async::block_on(rt, engine->snapshot());
    auto tray = kestovane_client_lib::TrayMenu::install(*fake, snapshot);
    forwarder = rt.spawn(kestovane_client_lib::run_event_forwarder(
        fake->handle(), engine->subscribe(), *tray, snapshot.config.theme_mode,
        // The main window counted as shown: both pages get every HUD state, as the most work.
        std::make_shared<kestovane_client_lib::HudPages>(true)));
  }
  ~Client() {
    forwarder.abort();
    rt.shutdown();
  }

  // The i-th state of a recording, each one a state the pages must show: its timer a tenth
  // of a second on from the one before. (The engine sends one per 40 ms of audio, but the
  // forwarder passes on only those that change what the pages show, so states 40 ms apart
  // would leave most of them unsent and nothing to wait for.)
  engine::CoreEvent hud_event(std::size_t i) const {
    engine::HudState hud;
    hud.visible = true;
    hud.phase = engine::HudPhase::Recording;
    hud.seconds = static_cast<double>(i) * 0.1;
    hud.level = 0.5f;
    hud.text = "今天下午三点开会";
    return engine::CoreEvent{engine::CoreEvent::Hud{hud}};
  }
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_HudEventToListener(benchmark::State& bench) {
  Client client;
  std::vector<double> micros;
  micros.reserve(kRecordingEvents * 4);
  for (auto _ : bench) {
    for (std::size_t i = 0; i < kRecordingEvents; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      client.engine->send_event(client.hud_event(i));
      if (!await_hud_page(*client.fake, 1)) {
        const auto why =
            "HUD state " + std::to_string(i) + " did not reach the HUD page within 5 s";
        bench.SkipWithError(why.c_str());
        return;
      }
      const auto t1 = std::chrono::steady_clock::now();
      micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      client.fake->clear_events();
      client.fake->run_posted();  // the main thread shows the HUD window once
    }
  }
  bench.counters["p50_us"] = percentile(micros, 0.50);
  bench.counters["p95_us"] = percentile(micros, 0.95);
  bench.SetItemsProcessed(static_cast<std::int64_t>(micros.size()));
}

// Back to back in batches the broadcast can hold (it keeps 256): the rate the forwarder
// sustains, far above the engine's 25 per second, with no lag warning.
void BM_HudEventsBackToBack(benchmark::State& bench) {
  constexpr std::size_t kBatch = 200;
  kestovane_base::log::CaptureForTests log;
  Client client;
  for (auto _ : bench) {
    for (std::size_t sent = 0; sent < kRecordingEvents; sent += kBatch) {
      for (std::size_t i = 0; i < kBatch; ++i)
        client.engine->send_event(client.hud_event(sent + i));
      if (!await_hud_page(*client.fake, kBatch)) {
        const auto why = "of HUD states " + std::to_string(sent) + " to " +
                         std::to_string(sent + kBatch - 1) + ", only " +
                         std::to_string(hud_page_events(*client.fake)) +
                         " reached the HUD page within 5 s";
        bench.SkipWithError(why.c_str());
        return;
      }
      client.fake->clear_events();
      client.fake->run_posted();
    }
  }
  // Its warnings only: each state sent leaves a debug record as well.
  const auto records = log.records_for(kestovane_client_lib::kForwarderLogTarget);
  bench.counters["lag_warnings"] = static_cast<double>(
      std::count_if(records.begin(), records.end(), [](const kestovane_base::log::Record& r) {
        return r.level >= kestovane_base::log::Level::warn;
      }));
  bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(kRecordingEvents));
}

void BM_Reference_EngineSnapshot(benchmark::State& bench) {
  Client client;
  for (auto _ : bench) {
    auto snap = async::block_on(client.rt, client.engine->snapshot());
    benchmark::DoNotOptimize(snap.to_json());
  }
}

void BM_GetSnapshotThroughBridge(benchmark::State& bench) {
  Client client;
  for (auto _ : bench) {
    auto reply =
        client.fake->invoke_blocking("main", "get_snapshot", kestovane_desktop::Json::object());
    benchmark::DoNotOptimize(reply);
  }
}

}  // namespace

BENCHMARK(BM_HudEventToListener)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HudEventsBackToBack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference_EngineSnapshot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetSnapshotThroughBridge)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
