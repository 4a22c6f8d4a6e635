// END → the last character in the target window: a dictated text (mixed Chinese and ASCII)
// through the Wayland virtual keyboard into a native GTK 3 window on a headless sway, beside the
// same text through XTest into the tests' target window on Xvfb, in the same run; then KDE's
// fake input into the same window on a headless kwin (layout characters only: fake input types
// no others), beside XTest again. Each delivery is timed from the call until the window's
// record holds the whole text (all read the same way, by polling their files every
// millisecond). Prints p50 and p95 of each and the ratio of the p95s.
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
      KESTOVANE_TARGET_WINDOW, "bench", dir / "native.txt");
  // The same GTK 3 window as the X11 target, so that both sides pay the same toolkit's costs.
  kestovane_platform::wayland_test::Desktop x_desktop{sway->desktop().runtime_dir, "", xvfb->display(),
                                                      std::nullopt};
  auto x11 = kestovane_platform::wayland_test::TargetWindow::start(
      x_desktop, kestovane_platform::wayland_test::TargetWindow::Backend::X11,
      KESTOVANE_TARGET_WINDOW, "bench-x11", dir / "x11.txt");
  if (!native || !x11) {
    std::fprintf(stderr, "cannot start the windows: %s\n",
                 (!native ? native.error() : x11.error()).c_str());
    return 1;
  }
  kestovane_platform::keyboard::XTestKeyboard xtest(xvfb->display());
  // What the Wayland side's window should hold by now, per window.
  struct Target {
    kestovane_platform::keyboard::Keyboard& keyboard;
    fs::path output;
    std::string expected;
  };
  std::string xtest_expected;
  // Rounds of one kind of text through `target` and XTest; false when a text did not arrive.
  auto measure = [&](auto text_for, Target& target, std::vector<double>& wayland_ms,
                     std::vector<double>& xtest_ms) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string text = text_for(round);
      const auto records = kestovane_input::windows::unicode_text_inputs(text);
      target.expected += text;
      xtest_expected += text;
      auto w = time_delivery([&] { return target.keyboard.send(records).complete(); },
                             target.output, target.expected);
      auto x = time_delivery([&] { return xtest.send(records).complete(); }, dir / "x11.txt",
                             xtest_expected);
      if (!w || !x) {
        std::fprintf(stderr, "round %d: the text did not arrive (%s)\n", round,
                     !w ? target.keyboard.route_name().c_str() : "XTest");
        return false;
      }
      wayland_ms.push_back(*w);
      xtest_ms.push_back(*x);
    }
    return true;
  };
  auto report = [&](const char* what, const char* route, std::size_t characters,
                    const std::vector<double>& w, const std::vector<double>& x) {
    const double w95 = percentile(w, 0.95), x95 = percentile(x, 0.95);
    std::printf("%s: %d deliveries of %zu characters\n", what, kRounds, characters);
    std::printf("  %-46s p50 %.1f ms  p95 %.1f ms\n", route, percentile(w, 0.5), w95);
    std::printf("  %-46s p50 %.1f ms  p95 %.1f ms\n", "XTest (Xvfb, GTK 3 under X11):",
                percentile(x, 0.5), x95);
    std::printf("  p95 / XTest's: %.2f\n", w95 / x95);
  };
  const auto ascii = [](int) { return ascii_text(); };
  Target on_sway{**vk, dir / "native.txt", {}};
  std::vector<double> ascii_w, ascii_x, mixed_w, mixed_x;
  if (!measure(ascii, on_sway, ascii_w, ascii_x)) return 1;
  if (!measure(text_of_round, on_sway, mixed_w, mixed_x)) return 1;
  const char* vk_name = "Wayland virtual keyboard (sway, native GTK 3):";
  report("Layout characters only (no keymap change)", vk_name, ascii_text().size(), ascii_w, ascii_x);
  report("Two new Chinese characters each (a new keymap each)", vk_name,
         kestovane_base::text::utf8_to_utf16(text_of_round(0)).size(), mixed_w, mixed_x);

  // KDE fake input on a headless kwin, offered to this program by a desktop file of its own.
  auto kwin = kestovane_platform::wayland_test::KwinServer::start(
      {.fake_input_for = {fs::read_symlink("/proc/self/exe")}});
  if (!kwin) {
    std::printf("KDE fake input: not measured, kwin does not start here: %s\n", kwin.error().c_str());
  } else {
    auto kwin_window = kestovane_platform::wayland_test::TargetWindow::start(
        kwin->desktop(), kestovane_platform::wayland_test::TargetWindow::Backend::Wayland,
        KESTOVANE_TARGET_WINDOW, "bench-kwin", dir / "kwin.txt");
    auto fake = wl::WaylandKeyboard::open(wl::WaylandKeyboard::Protocol::FakeInput,
                                          kwin->desktop().wayland_display);
    if (!kwin_window || !fake) {
      std::fprintf(stderr, "kwin: %s\n", (!kwin_window ? kwin_window.error() : fake.error()).c_str());
      return 1;
    }
    Target on_kwin{**fake, dir / "kwin.txt", {}};
    std::vector<double> fake_w, fake_x;
    if (!measure(ascii, on_kwin, fake_w, fake_x)) return 1;
    report("Layout characters only (fake input types no others)",
           "KDE fake input (kwin, native GTK 3):", ascii_text().size(), fake_w, fake_x);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
