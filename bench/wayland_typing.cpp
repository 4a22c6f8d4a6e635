// END → the last character in the target window: a dictated text (mixed Chinese and ASCII)
// through the Wayland virtual keyboard into a native GTK 3 window on a headless sway, beside the
// same text through XTest into the tests' recording window on Xvfb, in the same run. Each
// delivery is timed from the call until the window's record holds the whole text (both read
// the same way, by polling their files every millisecond). Prints p50 and p95 of each and the
// ratio of the p95s.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestovane_base/text.hpp"
#include "kestovane_input/windows.hpp"
#include "kestovane_platform/keyboard.hpp"
#include "kestovane_platform/wayland/wayland_input.hpp"
#include "kestovane_platform/wayland/wayland_test.hpp"
#include "kestovane_platform/x11/x11_test.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
constexpr int kRounds = 30;

std::string ascii_text() {
  return "Dictated text, typed at once: Hello world 12345.";
}

std::string text_of_round(int round) {
  // 33 characters, two new Chinese ones each round (so the keymap changes as in dictation).
  std::u32string text = U"语音输入 test 第";
  text += static_cast<char32_t>(0x4E00 + round * 3);
  text += static_cast<char32_t>(0x4E01 + round * 3);
  text += U"句，Hello world 12345。";
  return kestovane_base::text::from_code_points(text);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Milliseconds from the call until `output` holds `expected`; nullopt after 10 s.
template <class Send>
std::optional<double> time_delivery(Send send, const fs::path& output, const std::string& expected) {
  const auto start = Clock::now();
  if (!send()) return std::nullopt;
  while (read_file(output) != expected) {
    if (Clock::now() - start > std::chrono::seconds(10)) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("kestovane-bench-wayland-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto sway = kestovane_platform::wayland_test::SwayServer::start({.xwayland = false});
  if (!sway) {
    std::fprintf(stderr, "cannot start sway: %s\n", sway.error().c_str());
    return 1;
  }
  auto xvfb = kestovane_platform::x11_test::XvfbServer::start();
  if (!xvfb) {
    std::fprintf(stderr, "cannot start Xvfb: %s\n", xvfb.error().c_str());
    return 1;
  }
  // The seat gets its keyboard first: a window takes the focus only from a seat with one.
  namespace wl = kestovane_platform::wayland;
  auto vk = wl::WaylandKeyboard::open(wl::WaylandKeyboard::Protocol::VirtualKeyboard,
                                      sway->desktop().wayland_display);
  if (!vk) {
    std::fprintf(stderr, "%s\n", vk.error().c_str());
    return 1;
  }
  auto native = kestovane_platform::wayland_test::TargetWindow::start(
      sway->desktop(), kestovane_platform::wayland_test::TargetWindow::Backend::Wayland,
      KESTOVANE_GTK_RECORDING_WINDOW, "bench", dir / "native.txt");
  // The same GTK 3 window as the X11 target, so that both sides pay the same toolkit's costs.
  kestovane_platform::wayland_test::Desktop x_desktop{sway->desktop().runtime_dir, "", xvfb->display(),
                                                      std::nullopt};
  auto x11 = kestovane_platform::wayland_test::TargetWindow::start(
      x_desktop, kestovane_platform::wayland_test::TargetWindow::Backend::X11,
      KESTOVANE_GTK_RECORDING_WINDOW, "bench-x11", dir / "x11.txt");
  if (!native || !x11) {
    std::fprintf(stderr, "cannot start the windows: %s\n",
                 (!native ? native.error() : x11.error()).c_str());
    return 1;
  }
  kestovane_platform::keyboard::XTestKeyboard xtest(xvfb->display());
  std::string wayland_expected, xtest_expected;
  // Rounds of one kind of text; false when a text did not arrive.
  auto measure = [&](auto text_for, std::vector<double>& wayland_ms, std::vector<double>& xtest_ms) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string text = text_for(round);
      const auto records = kestovane_input::windows::unicode_text_inputs(text);
      wayland_expected += text;
      xtest_expected += text;
      auto w = time_delivery([&] { return (*vk)->send(records).complete(); }, dir / "native.txt",
                             wayland_expected);
      auto x = time_delivery([&] { return xtest.send(records).complete(); }, dir / "x11.txt",
                             xtest_expected);
      if (!w || !x) {
        std::fprintf(stderr, "round %d: the text did not arrive (%s)\n", round, !w ? "Wayland" : "XTest");
        return false;
      }
      wayland_ms.push_back(*w);
      xtest_ms.push_back(*x);
    }
    return true;
  };
  auto report = [&](const char* what, std::size_t characters, const std::vector<double>& w,
                    const std::vector<double>& x) {
    const double w95 = percentile(w, 0.95), x95 = percentile(x, 0.95);
    std::printf("%s: %d deliveries of %zu characters\n", what, kRounds, characters);
    std::printf("  Wayland virtual keyboard (sway, native GTK 3): p50 %.1f ms  p95 %.1f ms\n",
                percentile(w, 0.5), w95);
    std::printf("  XTest (Xvfb, GTK 3 under X11):                p50 %.1f ms  p95 %.1f ms\n",
                percentile(x, 0.5), x95);
    std::printf("  p95 virtual keyboard / XTest: %.2f\n", w95 / x95);
  };
  std::vector<double> ascii_w, ascii_x, mixed_w, mixed_x;
  if (!measure([](int) { return ascii_text(); }, ascii_w, ascii_x)) return 1;
  if (!measure(text_of_round, mixed_w, mixed_x)) return 1;
  report("Layout characters only (no keymap change)", ascii_text().size(), ascii_w, ascii_x);
  report("Two new Chinese characters each (a new keymap each)",
         kestovane_base::text::utf8_to_utf16(text_of_round(0)).size(), mixed_w, mixed_x);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
