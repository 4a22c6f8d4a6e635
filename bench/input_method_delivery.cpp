// The cost of delivering around a composing input method: END → last character in a GTK 3 window
// on the bench's own Xvfb, with fcitx5 (pinyin) and IBus (libpinyin) of its own. The reference
// is the same dictation typed through XTest with the input method in direct input (asked, and
// answering so); the measured path is the paste the typing modes take while pinyin composes.
// The question to the input method is measured on its own, and the whole call (which waits
// for the earlier clipboard to go back after the paste) is reported as a counter.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "best_run_reporter.hpp"
#include "kestovane_input/lib.hpp"
#include "kestovane_platform/input_method.hpp"
#include "kestovane_platform/input_method/input_method_test.hpp"
#include "kestovane_platform/x11/x11_test.hpp"

namespace {

namespace im = kestovane_platform::input_method;
namespace imt = kestovane_platform::input_method_test;
using Clock = std::chrono::steady_clock;

const std::string kText = "打开 GitHub 页面";

struct World {
  std::optional<kestovane_platform::x11_test::XvfbServer> server;
  std::unique_ptr<imt::InputMethodSession> session;
  std::unique_ptr<imt::ImeTargetWindow> window;
  std::shared_ptr<im::DbusInputMethod> input_method;
  kestovane_input::Desktop desktop;
  std::string expected;  // what the window holds once the last delivery arrived
  bool composing = false;
  std::string error;
};

World& world(imt::Framework framework) {
  static World worlds[2];
  World& w = worlds[framework == imt::Framework::fcitx5 ? 0 : 1];
  if (w.session || !w.error.empty()) return w;
  auto server = kestovane_platform::x11_test::XvfbServer::start();
  if (!server) {
    w.error = server.error();
    return w;
  }
  w.server.emplace(std::move(*server));
  auto session =
      imt::InputMethodSession::start({.framework = framework, .x_display = w.server->display()});
  if (!session) {
    w.error = session.error();
    return w;
  }
  w.session = std::move(*session);
  auto window = imt::ImeTargetWindow::start(*w.session, KESTOVANE_TARGET_WINDOW, "bench target");
  if (!window) {
    w.error = window.error();
    return w;
  }
  w.window = std::move(*window);
  w.input_method = std::make_shared<im::DbusInputMethod>(im::DbusInputMethod::Options{
      .session_bus = w.session->bus_address(),
      .ibus_address = framework == imt::Framework::ibus
                          ? std::optional<std::string>(w.session->ibus_address())
                          : std::nullopt});
  const std::string& display = w.server->display();
  w.desktop = kestovane_input::Desktop{
      std::make_shared<kestovane_platform::keyboard::XTestKeyboard>(display),
      std::make_shared<kestovane_platform::clipboard::X11Clipboard>(display),
      std::make_shared<kestovane_platform::launcher::FakeLauncher>(),
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      {},
      w.input_method};
  return w;
}

// One dictation: the time from the call to its last character in the window (manual time),
// and the whole call beside it.
void deliver(benchmark::State& state, imt::Framework framework, bool composing) {
  World& w = world(framework);
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  if (composing && !w.composing) {
    if (auto switched = w.session->switch_to_composing("dbus", [&] { w.window->refocus(); });
        !switched) {
      state.SkipWithError(switched.error().c_str());
      return;
    }
    w.composing = true;
  }
  if (!composing && w.composing) {
    state.SkipWithError("the direct-input reference runs before pinyin is switched on");
    return;
  }
  double whole_call = 0;
  for (auto _ : state) {
    w.expected += kText;
    const auto start = Clock::now();
    auto call = std::async(std::launch::async, [&] {
      return kestovane_input::inject_text(kText, kestovane_input::InjectionMode::AutoPasteRestore,
                                          w.desktop);
    });
    std::string held;
    const auto deadline = start + std::chrono::seconds(10);
    while ((held = w.window->text()) != w.expected && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto arrived = Clock::now();
    auto outcome = call.get();
    whole_call += std::chrono::duration<double>(Clock::now() - start).count();
    if (held != w.expected || !outcome || !outcome->pasted) {
      state.SkipWithError("the dictation did not arrive exactly");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(arrived - start).count());
  }
  state.counters["whole_call_ms"] =
      benchmark::Counter(whole_call * 1000.0 / static_cast<double>(state.iterations()));
}

void BM_Reference_Fcitx5DirectXTest(benchmark::State& state) {
  deliver(state, imt::Framework::fcitx5, false);
}
void BM_Delivery_Fcitx5PinyinPaste(benchmark::State& state) {
  deliver(state, imt::Framework::fcitx5, true);
}
void BM_Reference_IbusDirectXTest(benchmark::State& state) {
  deliver(state, imt::Framework::ibus, false);
}
void BM_Delivery_IbusPinyinPaste(benchmark::State& state) {
  deliver(state, imt::Framework::ibus, true);
}

// The question alone, as every typing delivery asks it.
void BM_Probe_Fcitx5(benchmark::State& state) {
  World& w = world(imt::Framework::fcitx5);
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(w.input_method->composing());
}
void BM_Probe_Ibus(benchmark::State& state) {
  World& w = world(imt::Framework::ibus);
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(w.input_method->composing());
}

BENCHMARK(BM_Reference_Fcitx5DirectXTest)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Delivery_Fcitx5PinyinPaste)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Probe_Fcitx5)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference_IbusDirectXTest)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Delivery_IbusPinyinPaste)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Probe_Ibus)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  kestovane_bench::BestRunReporter reporter(kestovane_bench::BestRunReporter::Measure::Real);
  if (!kestovane_bench::run_benchmarks(argc, argv, reporter)) return 1;
  for (const char* which : {"Fcitx5", "Ibus"}) {
    auto reference = reporter.best(std::string("BM_Reference_") + which + "DirectXTest");
    auto delivery = reporter.best(std::string("BM_Delivery_") + which + "PinyinPaste");
    if (reference && delivery && *reference > 0)
      std::printf(
          "%s: END to last character, paste around pinyin / XTest in direct input: %.2f x\n", which,
          *delivery / *reference);
  }
  return 0;
}
