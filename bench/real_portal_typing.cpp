// END → the last character in the target window through GNOME's real RemoteDesktop portal
// (xdg-desktop-portal with xdg-desktop-portal-gnome on a headless mutter, the consent dialog
// answered once before the runs) into a native GTK 3 window, beside the same texts through
// XTest into the same window program on Xvfb, in the same run. Each dictation goes through
// `inject_text` in the default mode as the engine's delivery does: a 30-character ASCII text
// (typed, one key call after the other's answer) and a 200-character mixed Chinese text (typed
// up to the first character the layout lacks, the rest pasted). Timed from the call until the
// window's record holds the whole text (polled every millisecond); the call itself goes on
// (the earlier clipboard is put back later) and is waited out between runs. Prints p50 and p95
// of each, the ratio of the p95s, and the cost of one key through the portal.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestovane_base/text.hpp"
#include "kestovane_input/lib.hpp"
#include "kestovane_platform/clipboard.hpp"
#include "kestovane_platform/keyboard.hpp"
#include "kestovane_platform/wayland/mutter_test.hpp"
#include "kestovane_platform/wayland/portal_keyboard.hpp"
#include "kestovane_platform/wayland/portal_stack_test.hpp"
#include "kestovane_platform/wayland/wayland_test.hpp"
#include "kestovane_platform/x11/x11_test.hpp"
#include "typing_texts.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace kb = kestovane_platform::keyboard;
namespace cb = kestovane_platform::clipboard;
using kestovane_input::Desktop;
using kestovane_input::InjectionMode;
constexpr int kRounds = 20;

std::string ascii_text() {
  return "Dictated text: Hello world 42.";  // 30 characters
}

using kestovane_bench::mixed_text;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Milliseconds from the call until `output` holds `expected`; nullopt when the text did not
// arrive within 20 s or the delivery said it was not delivered.
std::optional<double> time_delivery(const Desktop& desktop, const std::string& text,
                                    const fs::path& output, const std::string& expected) {
  const auto start = Clock::now();
  auto delivery = std::async(std::launch::async, [&] {
    return kestovane_input::inject_text(text, InjectionMode::AutoPasteRestore, desktop);
  });
  std::optional<double> ms;
  while (Clock::now() - start < std::chrono::seconds(20)) {
    if (read_file(output) == expected) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto outcome = delivery.get();
  if (!outcome || !outcome->pasted) {
    std::fprintf(
        stderr, "not delivered: %s\n",
        outcome ? outcome->message.value_or("").c_str() : outcome.error().display().c_str());
    return std::nullopt;
  }
  return ms;
}

// Empties a window (Ctrl+A, BackSpace) and waits until its record shows nothing.
bool clear(kb::Keyboard& keyboard, const fs::path& output) {
  const std::vector<kb::KeyInput> keys{{0x11, 0, 0, 0, 0},          {0x41, 0, 0, 0, 0},
                                       {0x41, 0, kb::kKeyUp, 0, 0}, {0x11, 0, kb::kKeyUp, 0, 0},
                                       {0x08, 0, 0, 0, 0},          {0x08, 0, kb::kKeyUp, 0, 0}};
  if (!keyboard.send(keys).complete()) return false;
  for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
    if (read_file(output).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main() {
  const fs::path dir =
      fs::temp_directory_path() / ("kestovane-bench-portal-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto mutter = kestovane_platform::mutter_test::HeadlessMutter::start();
  if (!mutter) {
    std::fprintf(stderr, "headless mutter: %s\n", mutter.error().c_str());
    return 1;
  }
  auto& desktop = **mutter;
  ::setenv("XAUTHORITY", desktop.xauthority().c_str(), 1);
  auto native = desktop.open_text_window(KESTOVANE_TARGET_WINDOW, dir / "native.txt", true);
  if (!native) {
    std::fprintf(stderr, "window: %s\n", native.error().c_str());
    return 1;
  }
  auto& window = **native;
  auto portal = kestovane_platform::portal_stack_test::RealPortal::start(
      desktop, {.dialog_shown = [&] { return !window.focused(); }});
  if (!portal) {
    std::fprintf(stderr, "the real portal: %s\n", portal.error().c_str());
    return 1;
  }
  auto xvfb = kestovane_platform::x11_test::XvfbServer::start();
  if (!xvfb) {
    std::fprintf(stderr, "Xvfb: %s\n", xvfb.error().c_str());
    return 1;
  }
  kestovane_platform::wayland_test::Desktop x_desktop{desktop.runtime_dir(), "", xvfb->display(),
                                                      std::nullopt};
  auto x11 = kestovane_platform::wayland_test::TargetWindow::start(
      x_desktop, kestovane_platform::wayland_test::TargetWindow::Backend::X11,
      KESTOVANE_TARGET_WINDOW, "bench-x11", dir / "x11.txt");
  if (!x11) {
    std::fprintf(stderr, "X11 window: %s\n", x11.error().c_str());
    return 1;
  }

  kb::PortalKeyboard::Options options;
  options.bus_address = desktop.bus_address();
  options.wayland_display = (desktop.runtime_dir() / desktop.wayland_display()).string();
  options.token_file = dir / "token";
  auto keyboard = std::make_shared<kb::PortalKeyboard>(std::move(options));
  // The consent is asked once, before the measured runs.
  if (auto granted = keyboard->request_access(); !granted) {
    std::fprintf(stderr, "%s\n%s\n", granted.error().c_str(), (*portal)->logs().c_str());
    return 1;
  }
  for (auto until = Clock::now() + std::chrono::seconds(10);
       !window.focused() && Clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto real_sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  const Desktop on_portal{
      keyboard,
      std::make_shared<cb::X11Clipboard>(desktop.x_display(), std::chrono::seconds(2),
                                         cb::X11Clipboard::PasteReads::ByCompositorToo),
      nullptr, real_sleep};
  const Desktop on_xvfb{std::make_shared<kb::XTestKeyboard>(xvfb->display()),
                        std::make_shared<cb::X11Clipboard>(xvfb->display()), nullptr, real_sleep};

  struct Figures {
    std::vector<double> portal, xtest;
  };
  auto measure = [&](const std::string& text, Figures& f) {
    for (int round = 0; round < kRounds; ++round) {
      // Each dictation into an empty window (untimed): a text view whose one line grows past
      // 32767 pixels stops showing what arrives.
      if (!clear(*on_portal.keyboard, dir / "native.txt") ||
          !clear(*on_xvfb.keyboard, dir / "x11.txt")) {
        std::fprintf(stderr, "round %d: a window did not clear\n", round);
        return false;
      }
      auto p = time_delivery(on_portal, text, dir / "native.txt", text);
      auto x = time_delivery(on_xvfb, text, dir / "x11.txt", text);
      if (!p || !x) {
        std::fprintf(stderr, "round %d: the text did not arrive (%s): the window shows \"%s\"\n",
                     round, !p ? "portal" : "XTest",
                     read_file(dir / (!p ? "native.txt" : "x11.txt")).c_str());
        return false;
      }
      f.portal.push_back(*p);
      f.xtest.push_back(*x);
    }
    return true;
  };
  auto report = [&](const char* what, const std::string& text, const Figures& f) {
    const double p95 = percentile(f.portal, 0.95), x95 = percentile(f.xtest, 0.95);
    std::printf("%s: %d deliveries of %zu characters\n", what, kRounds,
                kestovane_base::text::utf8_to_utf16(text).size());
    std::printf("  %-52s p50 %.1f ms  p95 %.1f ms\n",
                "RemoteDesktop portal (real, mutter, native GTK 3):", percentile(f.portal, 0.5),
                p95);
    std::printf("  %-52s p50 %.1f ms  p95 %.1f ms\n",
                "XTest (Xvfb, GTK 3 under X11):", percentile(f.xtest, 0.5), x95);
    std::printf("  p95 / XTest's: %.2f\n", p95 / x95);
  };
  Figures ascii, mixed;
  if (!measure(ascii_text(), ascii) || !measure(mixed_text(), mixed)) return 1;
  report("ASCII", ascii_text(), ascii);
  report("Mixed Chinese", mixed_text(), mixed);
  // Two key calls a character, each sent once the one before was answered.
  std::printf("portal: %.2f ms a key call at p50 (ASCII, %zu calls a dictation)\n",
              percentile(ascii.portal, 0.5) / (2.0 * static_cast<double>(ascii_text().size())),
              2 * ascii_text().size());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
