// Delivery in every mode and macro key combinations into real GTK 3 windows (native Wayland and
// XWayland) on a headless sway of the test's own, through the Wayland route's back ends; and
// every mode on a headless kwin through KDE's fake input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <thread>

#include "kestovane_input/lib.hpp"
#include "kestovane_input/macro_exec.hpp"
#include "kestovane_platform/clipboard/clipboard_peer_test.hpp"
#include "kestovane_platform/wayland/wayland_input.hpp"
#include "kestovane_platform/wayland/wayland_test.hpp"

namespace wl = kestovane_platform::wayland;
namespace cb = kestovane_platform::clipboard;
using kestovane_input::Desktop;
using kestovane_input::InjectionMode;
using kestovane_input::InjectionOutcome;
using kestovane_platform::wayland_test::KwinServer;
using kestovane_platform::wayland_test::SwayServer;
using kestovane_platform::wayland_test::TargetWindow;
using namespace kestovane_input::macro_exec;

namespace {

class WaylandDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = SwayServer::start();
    ASSERT_TRUE(server) << server.error();
    sway_.emplace(std::move(*server));
    session_ = &sway_->desktop();
    open_route(wl::WaylandKeyboard::Protocol::VirtualKeyboard);
  }
  // The keyboard of `protocol` and the data-control clipboard on `session_`, as the route
  // choice would open them there.
  void open_route(wl::WaylandKeyboard::Protocol protocol) {
    dir_ = std::filesystem::temp_directory_path() /
           ("kestovane-wayland-desktop-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string& display = session_->wayland_display;
    auto keyboard = wl::WaylandKeyboard::open(protocol, display);
    ASSERT_TRUE(keyboard) << keyboard.error();
    auto clipboard = wl::DataControlClipboard::open(display);
    ASSERT_TRUE(clipboard) << clipboard.error();
    clipboard_ = *clipboard;
    auto other = wl::DataControlClipboard::open(display);
    ASSERT_TRUE(other) << other.error();
    other_ = *other;
    desktop_ = Desktop{*keyboard, clipboard_, std::make_shared<kestovane_platform::launcher::FakeLauncher>(),
                       [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
  }
  void TearDown() override {
    desktop_ = {};
    clipboard_.reset();
    other_.reset();
    windows_.clear();
    sway_.reset();
    kwin_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void every_mode_delivers(std::initializer_list<TargetWindow::Backend> backends);

  TargetWindow& window(TargetWindow::Backend backend, const std::vector<std::string>& extra = {}) {
    windows_.clear();  // one target at a time: the new one takes the focus
    std::string title = "target-" + std::to_string(++count_);
    auto w = TargetWindow::start(*session_, backend, KESTOVANE_TARGET_WINDOW, title,
                                 dir_ / (title + ".txt"), extra);
    if (!w) throw std::runtime_error(w.error());
    windows_.push_back(std::make_unique<TargetWindow>(std::move(*w)));
    return *windows_.back();
  }

  std::optional<SwayServer> sway_;
  std::optional<KwinServer> kwin_;
  const kestovane_platform::wayland_test::Desktop* session_ = nullptr;
  std::filesystem::path dir_;
  std::vector<std::unique_ptr<TargetWindow>> windows_;
  int count_ = 0;
  std::shared_ptr<wl::DataControlClipboard> clipboard_;
  std::shared_ptr<wl::DataControlClipboard> other_;  // another program's view of the clipboard
  Desktop desktop_;
};

// KDE Plasma: fake input for key codes, offered to this test program as a desktop file would.
class KwinDesktop : public WaylandDesktop {
 protected:
  void SetUp() override {
    auto server = KwinServer::start({.fake_input_for = {std::filesystem::read_symlink("/proc/self/exe")}});
    if (!server) GTEST_SKIP() << "kwin does not start here: " << server.error();
    kwin_.emplace(std::move(*server));
    session_ = &kwin_->desktop();
    open_route(wl::WaylandKeyboard::Protocol::FakeInput);
  }
};

const char* backend_name(TargetWindow::Backend b) {
  return b == TargetWindow::Backend::Wayland ? "native" : "XWayland";
}

}  // namespace

// Each mode, in a window of each of `backends`: what arrives, what the outcome says, and what
// the clipboard holds afterwards (another program's earlier text where typing left it alone).
void WaylandDesktop::every_mode_delivers(std::initializer_list<TargetWindow::Backend> backends) {
  const std::string text = "语音 input，第一行\nline two 完";
  struct Case {
    InjectionMode mode;
    InjectionOutcome outcome;
    bool arrives;
    std::string clipboard_after;
  };
  const Case cases[] = {
      {InjectionMode::NativeIme, {std::nullopt, true, false}, true, "earlier"},
      {InjectionMode::AutoPasteRestore, {std::nullopt, true, false}, true, "earlier"},
      {InjectionMode::AutoPasteKeepClipboard, {std::nullopt, true, true}, true, text},
      {InjectionMode::ClipboardOnly, {"已复制到剪贴板", false, true}, false, text},
  };
  for (auto backend : backends) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(backend_name(backend)) + " " +
                   std::string(kestovane_input::injection_mode_display_name(c.mode)));
      ASSERT_TRUE(other_->set_text("earlier"));
      TargetWindow& target = window(backend);
      auto outcome = kestovane_input::inject_text(text, c.mode, desktop_);
      ASSERT_TRUE(outcome) << outcome.error().display();
      EXPECT_EQ(*outcome, c.outcome);
      if (c.arrives) {
        EXPECT_EQ(target.wait_for(text), text);
      } else {
        EXPECT_EQ(target.text(), "");
      }
      auto held = other_->get_text();
      ASSERT_TRUE(held) << held.error();
      EXPECT_EQ(*held, std::optional<std::string>(c.clipboard_after));
    }
  }
}

TEST_F(WaylandDesktop, EveryModeDeliversMixedTextIntoNativeAndXWaylandWindows) {
  every_mode_delivers({TargetWindow::Backend::Wayland, TargetWindow::Backend::X11});
}

// Fake input types only the layout's characters: the Chinese goes through the clipboard and the
// paste chord, and the earlier clipboard comes back.
TEST_F(KwinDesktop, EveryModeDeliversMixedTextIntoANativeWindow) {
  every_mode_delivers({TargetWindow::Backend::Wayland});
}

// More distinct characters than the layout leaves free codes for: the rest goes through the
// clipboard and Ctrl+V, and the earlier clipboard (every type, byte for byte) comes back.
TEST_F(WaylandDesktop, RestBeyondTheFreeCodesIsPastedAndTheClipboardRestored) {
  std::string text = "start ";
  for (char32_t cp = 0x4E00; cp < 0x4E00 + 400; ++cp) {
    char buffer[4] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                      static_cast<char>(0x80 | (cp & 0x3F)), 0};
    text += buffer;
  }
  text += " end";
  const cb::Snapshot earlier{{{"text/plain;charset=utf-8", "earlier 内容"},
                              {"text/html", "<b>earlier</b>"},
                              {"application/x-kestovane-test", std::string("\0\x01\xff", 3)}}};
  ASSERT_TRUE(other_->restore(earlier));
  TargetWindow& target = window(TargetWindow::Backend::Wayland);
  auto outcome = kestovane_input::inject_text(text, InjectionMode::AutoPasteRestore, desktop_);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, (InjectionOutcome{std::nullopt, true, false})) << outcome->message.value_or("");
  EXPECT_EQ(target.wait_for(text), text);
  auto back = other_->snapshot();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, earlier);
}

// A clipboard manager (as wl-paste --watch) reads every new selection at once; the target
// handles the paste chord 800 ms late; the user's clipboard held a password. Native and
// XWayland targets get the dictation, never the password, and the password comes back once the
// target has pasted: a read counts as the paste only after the chord.
TEST_F(WaylandDesktop, AClipboardManagerNeverMakesTheEarlierClipboardThePaste) {
  namespace peers = kestovane_platform::clipboard_test;
  const auto reads = dir_ / "manager";
  auto manager =
      peers::ClipboardPeer::start(KESTOVANE_CLIPBOARD_PEER_WAYLAND, {"manager", reads.string()},
                                  {{"WAYLAND_DISPLAY", session_->wayland_display},
                                   {"XDG_RUNTIME_DIR", session_->runtime_dir.string()}});
  ASSERT_TRUE(manager) << manager.error();
  const cb::Snapshot users{{{"text/plain;charset=utf-8", "hunter2 password"}}};
  // Saving the earlier clipboard is not what is tested here: no time limit a loaded machine meets.
  clipboard_->set_snapshot_limits({.time = std::chrono::seconds(20)});
  for (auto backend : {TargetWindow::Backend::Wayland, TargetWindow::Backend::X11}) {
    SCOPED_TRACE(backend == TargetWindow::Backend::Wayland ? "native" : "XWayland");
    ASSERT_TRUE(other_->restore(users));
    ASSERT_TRUE(peers::wait_until_read(reads, "hunter2 password"));
    TargetWindow& target = window(backend, {"--paste-late", "800"});
    // A line break: pasted, not typed, so the earlier clipboard is saved and put back.
    const std::string dictation = "第一行 line\n第二行 end";
    auto outcome =
        kestovane_input::inject_text(dictation, InjectionMode::AutoPasteRestore, desktop_);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(*outcome, (InjectionOutcome{std::nullopt, true, false}))
        << outcome->message.value_or("");
    EXPECT_EQ(target.wait_for(dictation), dictation);
    EXPECT_TRUE(peers::wait_until_read(reads, dictation)) << "the manager read the dictation too";
    auto back = other_->get_text();
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, std::optional<std::string>("hunter2 password"));
  }
}

// A macro's steps: typed text, then Ctrl+A and a character that replaces the selection.
TEST_F(WaylandDesktop, MacroKeyCombinationsArrive) {
  TargetWindow& target = window(TargetWindow::Backend::Wayland);
  const std::vector<MacroStep> steps{TypeText{"删除 me"}, KeyCombo{{KeyModifier::Ctrl}, "a"}, TypeText{"新"}};
  auto ran = execute_macro_steps(steps, desktop_, {});
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(target.wait_for("新"), "新");
}

// The compositor gone: no mode says delivered.
TEST_F(WaylandDesktop, CompositorGoneIsNotDelivered) {
  window(TargetWindow::Backend::Wayland);
  sway_->stop();
  for (auto mode : {InjectionMode::NativeIme, InjectionMode::AutoPasteKeepClipboard}) {
    auto outcome = kestovane_input::inject_text("lost 文字", mode, desktop_);
    if (outcome) {
      EXPECT_FALSE(outcome->pasted);
    } else {
      EXPECT_NE(outcome.error().display().find("Wayland"), std::string::npos);
    }
  }
}
