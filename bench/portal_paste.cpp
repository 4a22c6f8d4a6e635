// A 200-character mixed Chinese text delivered through the RemoteDesktop portal route, as the
// delivery code does it on GNOME: the keyboard stops before the first character the layout
// lacks, the rest goes on the X11 clipboard (which mutter hands on to Wayland windows), the
// paste chord goes through the portal, and the earlier clipboard is put back once the window
// shows the text. Timed from the first key batch to the last character in a native Wayland
// GTK 3 window. Runs its own headless mutter, portal stand-in and window; the reference is the
// same window receiving a 200-character ASCII text typed through the portal.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "best_run_reporter.hpp"
#include "kestovane_base/files.hpp"
#include "kestovane_base/text.hpp"
#include "kestovane_platform/clipboard.hpp"
#include "kestovane_platform/wayland/mutter_test.hpp"
#include "kestovane_platform/wayland/portal_keyboard.hpp"
#include "typing_texts.hpp"

namespace {

namespace fs = std::filesystem;
namespace kb = kestovane_platform::keyboard;
using kestovane_platform::mutter_test::HeadlessMutter;
using kestovane_platform::mutter_test::PortalStandin;
using kestovane_platform::mutter_test::TextWindow;

std::unique_ptr<HeadlessMutter> g_desktop;
std::unique_ptr<PortalStandin> g_portal;
std::unique_ptr<TextWindow> g_window;
std::unique_ptr<kb::PortalKeyboard> g_keyboard;
std::unique_ptr<kestovane_platform::clipboard::X11Clipboard> g_clipboard;
std::vector<double> g_paste_ms;  // every measured paste, for the percentiles

using kestovane_bench::mixed_text;

std::vector<kb::KeyInput> records_of(std::string_view text) {
  std::vector<kb::KeyInput> out;
  for (auto cp : kestovane_base::text::CodePoints(text)) {
    const auto unit = static_cast<std::uint16_t>(cp.value);  // the texts here are in the BMP
    out.push_back({0, unit, kb::kUnicode, 0, 0});
    out.push_back({0, unit, kb::kUnicode | kb::kKeyUp, 0, 0});
  }
  return out;
}

std::vector<kb::KeyInput> chord(std::uint16_t modifier, std::uint16_t key) {
  return {{modifier, 0, 0, 0, 0},
          {key, 0, 0, 0, 0},
          {key, 0, kb::kKeyUp, 0, 0},
          {modifier, 0, kb::kKeyUp, 0, 0}};
}

// Empties the window between runs (Ctrl+A, BackSpace) and waits until it shows nothing.
bool clear_window() {
  if (!g_keyboard->send(chord(0x11, 0x41)).complete()) return false;
  if (!g_keyboard->send(std::vector<kb::KeyInput>{{0x08, 0, 0, 0, 0}, {0x08, 0, kb::kKeyUp, 0, 0}})
           .complete())
    return false;
  for (int i = 0; i < 2000 && !g_window->text().empty(); ++i) ::usleep(1000);
  return g_window->text().empty();
}

// Whether the window shows `bytes` bytes within 5 s.
bool wait_shown(std::size_t bytes) {
  for (int i = 0; i < 20000 && g_window->text().size() < bytes; ++i) ::usleep(250);
  return g_window->text().size() >= bytes;
}

void BM_Reference_PortalTypedAscii(benchmark::State& state) {
  std::string text;
  while (text.size() < 200) text += "Hello 123 dictation test ";
  text.resize(200);
  const auto records = records_of(text);
  for (auto _ : state) {
    state.PauseTiming();
    if (!clear_window()) {
      state.SkipWithError("the window did not clear");
      break;
    }
    state.ResumeTiming();
    kb::SendReport sent = g_keyboard->send(records);
    if (!sent.complete()) {
      state.SkipWithError(("not delivered: " + sent.failure).c_str());
      break;
    }
    if (!wait_shown(text.size())) {
      state.SkipWithError("the window did not show the typed text within 5 s");
      break;
    }
  }
}

void BM_PortalPaste_MixedChinese200(benchmark::State& state) {
  const std::string text = mixed_text();
  const auto records = records_of(text);
  for (auto _ : state) {
    state.PauseTiming();
    if (!clear_window()) {
      state.SkipWithError("the window did not clear");
      break;
    }
    if (!g_clipboard->set_text("the user's own clipboard")) {
      state.SkipWithError("no clipboard");
      break;
    }
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    kb::SendReport typed = g_keyboard->send(records);
    if (typed.stop == kb::SendReport::Stop::Untypable) {
      auto earlier = g_clipboard->get_text();
      std::string rest;
      {
        std::size_t units = 0;
        for (auto cp : kestovane_base::text::CodePoints(text)) {
          if (units++ * 2 >= typed.inserted) kestovane_base::text::append_utf8(rest, cp.value);
        }
      }
      if (!g_clipboard->set_text(rest)) {
        state.SkipWithError("clipboard");
        break;
      }
      if (!g_keyboard->send(chord(0x11, 0x56)).complete()) {
        state.SkipWithError("no paste");
        break;
      }
      if (!wait_shown(text.size())) {
        state.SkipWithError("the window did not show the pasted text within 5 s");
        break;
      }
      if (earlier && *earlier) (void)g_clipboard->set_text(**earlier);
    } else if (!typed.complete()) {
      state.SkipWithError(("not delivered: " + typed.failure).c_str());
      break;
    }
    g_paste_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count());
    if (g_window->text() != text) {
      state.SkipWithError(("the window shows another text: " + g_window->text()).c_str());
      break;
    }
  }
}

BENCHMARK(BM_Reference_PortalTypedAscii)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
BENCHMARK(BM_PortalPaste_MixedChinese200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  auto desktop = HeadlessMutter::start();
  if (!desktop) {
    std::fprintf(stderr, "headless mutter: %s\n", desktop.error().c_str());
    return 1;
  }
  g_desktop = std::move(*desktop);
  ::setenv("XAUTHORITY", g_desktop->xauthority().c_str(), 1);
  auto portal = PortalStandin::start(*g_desktop, {.version = 1, .answer = "grant"});
  if (!portal) {
    std::fprintf(stderr, "portal stand-in: %s\n", portal.error().c_str());
    return 1;
  }
  g_portal = std::move(*portal);
  auto dir = kestovane_base::files::make_temp_dir(fs::temp_directory_path(), "kestovane-bench-");
  if (!dir) return 1;
  auto window = g_desktop->open_text_window(KESTOVANE_TARGET_WINDOW, *dir / "received", true);
  if (!window) {
    std::fprintf(stderr, "window: %s\n", window.error().c_str());
    return 1;
  }
  g_window = std::move(*window);
  kb::PortalKeyboard::Options options;
  options.bus_address = g_desktop->bus_address();
  options.wayland_display = (g_desktop->runtime_dir() / g_desktop->wayland_display()).string();
  options.token_file = *dir / "token";
  g_keyboard = std::make_unique<kb::PortalKeyboard>(std::move(options));
  g_clipboard =
      std::make_unique<kestovane_platform::clipboard::X11Clipboard>(g_desktop->x_display());
  // The consent is asked once, before the measured runs.
  if (auto granted = g_keyboard->request_access(); !granted) {
    std::fprintf(stderr, "%s\n", granted.error().c_str());
    return 1;
  }

  kestovane_bench::BestRunReporter reporter(kestovane_bench::BestRunReporter::Measure::Real);
  if (!kestovane_bench::run_benchmarks(argc, argv, reporter)) return 1;
  if (!g_paste_ms.empty()) {
    std::sort(g_paste_ms.begin(), g_paste_ms.end());
    auto at = [](double q) {
      return g_paste_ms[std::min(
          g_paste_ms.size() - 1,
          static_cast<std::size_t>(q * static_cast<double>(g_paste_ms.size())))];
    };
    std::printf(
        "portal paste of 200 mixed characters: p50 %.1f ms, p95 %.1f ms, max %.1f ms "
        "over %zu runs (budget 300 ms)\n",
        at(0.5), at(0.95), g_paste_ms.back(), g_paste_ms.size());
  }

  g_clipboard.reset();
  g_keyboard.reset();
  g_window.reset();
  g_portal.reset();
  g_desktop.reset();
  std::error_code ec;
  fs::remove_all(*dir, ec);
  return 0;
}
