// Delivery and key combinations into a real X11 window on the test's own Xvfb, with the
// real keyboard and clipboard back ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "kestovane_base/log.hpp"
#include "kestovane_base/text.hpp"
#include "kestovane_input/lib.hpp"
#include "kestovane_input/macro_exec.hpp"
#include "kestovane_platform/clipboard/clipboard_peer_test.hpp"
#include "kestovane_platform/x11/x11_test.hpp"

namespace x11 = kestovane_platform::x11_test;
namespace peers = kestovane_platform::clipboard_test;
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

  // A window that takes Ctrl+V as a key and never reads the clipboard: not delivered, and the
  // text stays on the clipboard.
  auto ignored =
      kestovane_input::inject_text("粘贴 paste", InjectionMode::AutoPasteKeepClipboard, desktop_);
  ASSERT_TRUE(ignored);
  EXPECT_FALSE(ignored->pasted);
  EXPECT_TRUE(ignored->clipboard);
  EXPECT_EQ(window_->wait_for("<ctrl+v>"), "<ctrl+v>");
  EXPECT_EQ(clipboard_from_another_program(), "粘贴 paste");

  // One that pastes.
  window_.reset();
  auto editor = x11::RecordingWindow::start(display(), KESTOVANE_RECORDING_WINDOW, dir_ / "editor",
                                            {.pastes = true});
  ASSERT_TRUE(editor) << editor.error();
  auto pasted =
      kestovane_input::inject_text("粘贴 paste", InjectionMode::AutoPasteKeepClipboard, desktop_);
  ASSERT_TRUE(pasted);
  EXPECT_TRUE(pasted->pasted && pasted->clipboard);
  EXPECT_EQ(editor->wait_for("粘贴 paste"), "粘贴 paste");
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

// A window that answers no pings and reads its events 600 ms late, with more distinct characters
// than the X server has spare key codes: no character may come out wrong. What cannot be typed
// safely is pasted (the window asks for the clipboard when it reads Ctrl+V), the outcome says
// delivered only once the window took the paste, and the earlier clipboard comes back.
TEST_F(RealDesktop, LateReaderWithoutPingsGetsEveryCharacterRight) {
  using namespace std::chrono_literals;
  window_.reset();
  auto late = x11::RecordingWindow::start(display(), KESTOVANE_RECORDING_WINDOW, dir_ / "late",
                                          {.read_late = 600ms, .answers_ping = false, .pastes = true});
  ASSERT_TRUE(late) << late.error();
  ASSERT_TRUE(x11::run_with_display(display(), "/usr/bin/xclip", {"-selection", "clipboard", "-i"},
                                    "earlier"));
  std::string text = "开始 ";
  for (char32_t cp = 0x4E00; cp < 0x4E00 + 400; ++cp) kestovane_base::text::append_utf8(text, cp);
  text += " end";
  auto outcome = kestovane_input::inject_text(text, InjectionMode::AutoPasteRestore, desktop_);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, (kestovane_input::InjectionOutcome{std::nullopt, true, false}))
      << outcome->message.value_or("");
  EXPECT_EQ(late->wait_for(text, 20s), text);
  EXPECT_EQ(clipboard_from_another_program(), "earlier");
}

// A clipboard manager reads every new selection, at once or a little later (after the paste
// chord); the target handles the chord 800 ms late; the user's clipboard held a password. The
// target gets the dictation, never the password, and the password comes back once the target
// has pasted: only the focused window's reads after the chord count as its paste.
TEST_F(RealDesktop, AClipboardManagerNeverMakesTheEarlierClipboardThePaste) {
  using namespace std::chrono_literals;
  window_.reset();
  auto busy = x11::RecordingWindow::start(display(), KESTOVANE_RECORDING_WINDOW, dir_ / "busy",
                                          {.read_late = 800ms, .pastes = true});
  ASSERT_TRUE(busy) << busy.error();
  // Saving the earlier clipboard is not what is tested here: no time limit a loaded machine meets.
  desktop_.clipboard->set_snapshot_limits({.time = std::chrono::seconds(20)});
  std::string arrived;
  for (int delay : {0, 150}) {
    SCOPED_TRACE("the manager reads " + std::to_string(delay) + " ms after each change");
    ASSERT_TRUE(x11::run_with_display(display(), "/usr/bin/xclip",
                                      {"-selection", "clipboard", "-i"}, "hunter2 password"));
    const auto reads = dir_ / ("manager-" + std::to_string(delay));
    auto manager = peers::ClipboardPeer::start(
        KESTOVANE_CLIPBOARD_PEER_X11,
        {"manager", reads.string(), "--delay=" + std::to_string(delay)}, {{"DISPLAY", display()}});
    ASSERT_TRUE(manager) << manager.error();
    // A line break: pasted, not typed, so the earlier clipboard is saved and put back.
    const std::string dictation = "第一行 line " + std::to_string(delay) + "\n第二行 end";
    auto outcome =
        kestovane_input::inject_text(dictation, InjectionMode::AutoPasteRestore, desktop_);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(*outcome, (kestovane_input::InjectionOutcome{std::nullopt, true, false}))
        << outcome->message.value_or("");
    arrived += dictation;
    EXPECT_EQ(busy->wait_for(arrived), arrived);
    EXPECT_TRUE(peers::wait_until_read(reads, dictation)) << "the manager read the dictation too";
    EXPECT_EQ(clipboard_from_another_program(), "hunter2 password");
  }
}

// A recognizer's answer with line feeds and control characters, into a window that records
// every key as a terminal would get it: the lines arrive as pasted text, and no Return,
// Escape, BackSpace or Ctrl+C is pressed, so nothing is run.
TEST_F(RealDesktop, RecognizedLinesArriveAsPastedTextAndPressNoKey) {
  window_.reset();
  auto terminal = x11::RecordingWindow::start(display(), KESTOVANE_RECORDING_WINDOW,
                                              dir_ / "terminal", {.pastes = true});
  ASSERT_TRUE(terminal) << terminal.error();
  const std::string answer = "ls\ntouch FILE\n\x1b[A\b\b\x7f\x03 done\u202E\n";
  // What the engine hands over: the recognizer's text with its control characters taken out.
  const std::string text = kestovane_base::text::without_control_characters(answer);
  ASSERT_EQ(text, "ls\ntouch FILE\n[A done\n");
  std::string arrived;
  for (auto mode : {InjectionMode::NativeIme, InjectionMode::AutoPasteRestore,
                    InjectionMode::AutoPasteKeepClipboard}) {
    SCOPED_TRACE(std::string(kestovane_input::injection_mode_display_name(mode)));
    auto outcome = kestovane_input::inject_text(text, mode, desktop_);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_TRUE(outcome->pasted) << outcome->message.value_or("");
    arrived += text;
    // A key the window took as such would show as "\r", "<Escape>" or "<ctrl+c>" among the text.
    EXPECT_EQ(terminal->wait_for(arrived), arrived);
  }
}

// An owner of the user's clipboard that never answers: saving it gives up after the snapshot's
// time, and the dictation is still delivered, left on the clipboard with nothing to put back.
TEST_F(RealDesktop, AClipboardOwnerThatNeverAnswersHoldsNoDictationBack) {
  auto owner = peers::ClipboardPeer::start(
      KESTOVANE_CLIPBOARD_PEER_X11, {"owner", "--types=3", "--bytes=10", "--answer-after=60000"},
      {{"DISPLAY", display()}});
  ASSERT_TRUE(owner) << owner.error();
  window_.reset();
  auto editor = x11::RecordingWindow::start(display(), KESTOVANE_RECORDING_WINDOW, dir_ / "editor",
                                            {.pastes = true});
  ASSERT_TRUE(editor) << editor.error();
  kestovane_base::log::CaptureForTests log;
  const std::string dictation = "第一行\n第二行";
  auto outcome = kestovane_input::inject_text(dictation, InjectionMode::AutoPasteRestore, desktop_);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, (kestovane_input::InjectionOutcome{std::nullopt, true, true}));
  EXPECT_EQ(editor->wait_for(dictation), dictation);
  EXPECT_TRUE(log.contains(kestovane_base::log::Level::warn, "kestovane_input",
                           "the clipboard could not be saved before the paste (the clipboard's "
                           "owner took longer than 1000 ms to hand its contents over); it will not "
                           "be put back"));
  EXPECT_EQ(clipboard_from_another_program(), dictation);
}
