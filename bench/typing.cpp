// Typing a dictated text through the XTest keyboard back end (UTF-16 records paired back
// into characters, spare key codes remapped for the characters the layout lacks) against the
// same number of raw XTest key events on one fixed key. Runs its own Xvfb.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>

#include "best_run_reporter.hpp"
#include "kestovane_base/text.hpp"
#include "kestovane_input/windows.hpp"
#include "kestovane_platform/keyboard.hpp"
#include "kestovane_platform/x11_test.hpp"

namespace {

std::optional<kestovane_platform::x11_test::XvfbServer> g_server;

// 200 characters of Chinese, full-width punctuation, Latin letters, digits and spaces.
std::string mixed_text() {
  const std::u32string pattern = U"你好，世界 Hello 123 语音输入测试。Kestovane 鼠标！";
  std::u32string text;
  while (text.size() < 200) text += pattern;
  text.resize(200);
  return kestovane_base::text::from_code_points(text);
}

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

}  // namespace

BENCHMARK(BM_Reference_RawXTest)->UseRealTime();
BENCHMARK(BM_Typing_XTestBackEnd)->UseRealTime();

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
