// Delivery and key combinations into a real X11 window on the test's own Xvfb, with the
// real keyboard and clipboard back ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "kestovane_input/lib.hpp"
#include "kestovane_input/macro_exec.hpp"
#include "kestovane_platform/x11_test.hpp"

namespace x11 = kestovane_platform::x11_test;
using kestovane_input::Desktop;
using kestovane_input::InjectionMode;
using namespace kestovane_input::macro_exec;

namespace {

class RealDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = x11::XvfbServer::start();
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    dir_ = std::filesystem::temp_directory_path() /
           ("kestovane-desktop-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto window = x11::RecordingWindow::start(display(), KESTOVANE_RECORDING_WINDOW, dir_ / "got");
    ASSERT_TRUE(window) << window.error();
    window_.emplace(std::move(*window));
    desktop_ = Desktop{std::make_shared<kestovane_platform::keyboard::XTestKeyboard>(display()),
                       std::make_shared<kestovane_platform::clipboard::X11Clipboard>(display()),
                       std::make_shared<kestovane_platform::launcher::FakeLauncher>(),
                       [](std::chrono::milliseconds) {}};
  }
  void TearDown() override {
    desktop_ = {};
    window_.reset();
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& display() const { return server_->display(); }

  std::string clipboard_from_another_program() {
    auto out =
        x11::run_with_display(display(), "/usr/bin/xclip", {"-selection", "clipboard", "-o"});
    return out ? *out : "error: " + out.error();
  }

  std::optional<x11::XvfbServer> server_;
  std::filesystem::path dir_;
  std::optional<x11::RecordingWindow> window_;
  Desktop desktop_;
};

}  // namespace

TEST_F(RealDesktop, TypedTextAndACombinationArriveExactly) {
  const std::vector<MacroStep> steps{TypeText{"你好，世界 Hello 123"},
                                     KeyCombo{{KeyModifier::Ctrl, KeyModifier::Shift}, "S"},
                                     KeyCombo{{}, "回车"}};
  ASSERT_TRUE(execute_macro_steps(steps, desktop_));
  const std::string expected = "你好，世界 Hello 123<ctrl+shift+s>\r";
  EXPECT_EQ(window_->wait_for(expected), expected);
}

TEST_F(RealDesktop, TypingLeavesTheClipboardOfAnotherProgramInPlace) {
  ASSERT_TRUE(x11::run_with_display(display(), "/usr/bin/xclip", {"-selection", "clipboard", "-i"},
                                    "previous 内容"));
  auto outcome =
      kestovane_input::inject_text("新的 text", InjectionMode::AutoPasteRestore, desktop_);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->pasted);
  EXPECT_EQ(window_->wait_for("新的 text"), "新的 text");
  EXPECT_EQ(clipboard_from_another_program(), "previous 内容");
}

TEST_F(RealDesktop, ClipboardModesLeaveTheTextForOtherPrograms) {
  auto only = kestovane_input::inject_text("只复制 copy", InjectionMode::ClipboardOnly, desktop_);
  ASSERT_TRUE(only);
  EXPECT_EQ(clipboard_from_another_program(), "只复制 copy");

  auto pasted =
      kestovane_input::inject_text("粘贴 paste", InjectionMode::AutoPasteKeepClipboard, desktop_);
  ASSERT_TRUE(pasted);
  EXPECT_TRUE(pasted->pasted && pasted->clipboard);
  EXPECT_EQ(window_->wait_for("<ctrl+v>"), "<ctrl+v>");
  EXPECT_EQ(clipboard_from_another_program(), "粘贴 paste");
}

TEST_F(RealDesktop, WechatShortcutIsHeldUntilReleased) {
  auto keyboard = desktop_.keyboard;
  {
    auto guard = WechatShortcut::press(keyboard);
    ASSERT_TRUE(guard);
    // A key typed while the shortcut is held arrives with both modifiers.
    std::vector<KeyModifier> none;
    ASSERT_TRUE(windows::simulate_key_combo(none, "a", *keyboard));
  }  // dropped: released
  std::vector<KeyModifier> none;
  ASSERT_TRUE(windows::simulate_key_combo(none, "b", *keyboard));
  EXPECT_EQ(window_->wait_for("<ctrl+super+a>b"), "<ctrl+super+a>b");
}
