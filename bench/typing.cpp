// Typing a dictated text through the XTest keyboard back end (UTF-16 records paired back
// into characters, spare key codes remapped for the characters the layout lacks) against the
// same number of raw XTest key events on one fixed key. Runs its own Xvfb.
//
// Then a text with more distinct characters than there are spare key codes, typed into the
// tests' recording window: the spare codes are remapped several times per text, each time once
// the window has answered a ping.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "best_run_reporter.hpp"
#include "kestovane_base/text.hpp"
#include "kestovane_input/windows.hpp"
#include "kestovane_platform/keyboard.hpp"
#include "kestovane_platform/x11/x11_test.hpp"
#include "typing_texts.hpp"

namespace {

std::optional<kestovane_platform::x11_test::XvfbServer> g_server;

using kestovane_bench::mixed_text;

void BM_Reference_RawXTest(benchmark::State& state) {
  Display* display = XOpenDisplay(g_server->display().c_str());
  if (!display) {
    state.SkipWithError("no display");
    return;
  }
  KeyCode code = XKeysymToKeycode(display, XK_a);
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      XTestFakeKeyEvent(display, code, True, CurrentTime);
      XTestFakeKeyEvent(display, code, False, CurrentTime);
    }
    XSync(display, False);
  }
  XCloseDisplay(display);
}

void BM_Typing_XTestBackEnd(benchmark::State& state) {
  kestovane_platform::keyboard::XTestKeyboard keyboard(g_server->display());
  auto records = kestovane_input::windows::unicode_text_inputs(mixed_text());
  for (auto _ : state) {
    if (keyboard.send_input(records) != records.size()) state.SkipWithError("not all inserted");
  }
}

#ifdef KESTOVANE_RECORDING_WINDOW
// Two texts of 100 distinct characters with none in common, typed in turn: every spare code is
// remapped about five times per text.
void BM_Typing_MoreCharactersThanSpareCodes(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path received =
      fs::temp_directory_path() / ("kestovane-bench-typing-" + std::to_string(::getpid()));
  auto window = kestovane_platform::x11_test::RecordingWindow::start(
      g_server->display(), KESTOVANE_RECORDING_WINDOW, received);
  if (!window) {
    state.SkipWithError(window.error().c_str());
    return;
  }
  std::vector<kestovane_platform::keyboard::KeyInput> texts[2];
  for (char32_t t = 0; t < 2; ++t) {
    std::u32string text;
    for (char32_t cp = 0x4E00 + 100 * t; cp < 0x4E00 + 100 * (t + 1); ++cp) text += cp;
    texts[t] =
        kestovane_input::windows::unicode_text_inputs(kestovane_base::text::from_code_points(text));
  }
  kestovane_platform::keyboard::XTestKeyboard keyboard(g_server->display());
  int turn = 0;
  for (auto _ : state) {
    const auto& records = texts[turn++ % 2];
    if (keyboard.send_input(records) != records.size()) state.SkipWithError("not all inserted");
  }
  std::error_code ec;
  fs::remove(received, ec);
}
#endif

}  // namespace

BENCHMARK(BM_Reference_RawXTest)->UseRealTime();
BENCHMARK(BM_Typing_XTestBackEnd)->UseRealTime();
#ifdef KESTOVANE_RECORDING_WINDOW
BENCHMARK(BM_Typing_MoreCharactersThanSpareCodes)->UseRealTime();
#endif

int main(int argc, char** argv) {
  auto server = kestovane_platform::x11_test::XvfbServer::start();
  if (!server) {
    std::fprintf(stderr, "cannot start Xvfb: %s\n", server.error().c_str());
    return 1;
  }
  g_server.emplace(std::move(*server));
  kestovane_bench::BestRunReporter reporter(kestovane_bench::BestRunReporter::Measure::Real);
  if (!kestovane_bench::run_benchmarks(argc, argv, reporter)) return 1;
  auto reference = reporter.best("BM_Reference_RawXTest");
  auto typing = reporter.best("BM_Typing_XTestBackEnd");
  if (reference && typing && *reference > 0)
    std::printf("XTest back end / raw XTest (200 characters): %.2f\n", *typing / *reference);
  g_server.reset();
  return 0;
}
