// Delivery on a GNOME desktop as the running client does it: the route chosen from the session
// (a headless mutter with the RemoteDesktop portal stand-in on its bus, which forwards the keys
// to mutter), the process-wide desktop, and `inject_text`, into real GTK 3 windows (native
// Wayland and XWayland) of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "kestovane_input/lib.hpp"
#include "kestovane_input/macro_exec.hpp"
#include "kestovane_platform/clipboard.hpp"
#include "kestovane_platform/input_route.hpp"
#include "kestovane_platform/wayland/mutter_test.hpp"
#include "kestovane_platform/wayland/portal_keyboard.hpp"
#include "kestovane_platform/wayland/portal_stack_test.hpp"

namespace fs = std::filesystem;
namespace cb = kestovane_platform::clipboard;
namespace route = kestovane_platform::input_route;
using kestovane_input::Desktop;
using kestovane_input::InjectionMode;
using kestovane_input::InjectionOutcome;
using kestovane_platform::mutter_test::HeadlessMutter;
using kestovane_platform::mutter_test::PortalStandin;
using kestovane_platform::mutter_test::TextWindow;
using namespace kestovane_input::macro_exec;

namespace {

class PortalDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = HeadlessMutter::start();
    ASSERT_TRUE(started) << started.error();
    desktop_ = std::move(*started);
    // The client runs in this session: its variables, and a home of its own in the desktop's
    // folder (the restore token goes under its data folder).
    dir_ = desktop_->runtime_dir() / "client";
    fs::create_directories(dir_);
    for (const auto& [name, value] : desktop_->client_env()) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  }
  void TearDown() override {
    windows_.clear();
    other_.reset();
    // Out of the session: the process-wide route lets its keyboard and clipboard go while the
    // desktop is still there to close them, and nothing of this desktop is held afterwards.
    for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
      ::unsetenv(name);
    route::reselect();
    standin_.reset();
    desktop_.reset();
  }

  void start_portal(std::uint32_t version, std::string answer) {
    auto standin =
        PortalStandin::start(*desktop_, {.version = version, .answer = std::move(answer)});
    ASSERT_TRUE(standin) << standin.error();
    standin_ = std::move(*standin);
    // Chosen from what the session offers now, as at the client's start.
    auto chosen = route::reselect();
    ASSERT_TRUE(chosen);
    ASSERT_EQ(chosen->name, "RemoteDesktop portal");
  }

  TextWindow& window(bool native) {
    windows_.clear();  // one target at a time: the new one takes the focus
    auto w = desktop_->open_text_window(KESTOVANE_TARGET_WINDOW,
                                        dir_ / ("target-" + std::to_string(++count_)), native);
    if (!w) throw std::runtime_error(w.error());
    windows_.push_back(std::move(*w));
    return *windows_.back();
  }

  // Another program's view of the clipboard (XWayland's CLIPBOARD, which mutter shares with
  // Wayland windows).
  cb::X11Clipboard& other() {
    if (!other_) other_ = std::make_unique<cb::X11Clipboard>(desktop_->x_display());
    return *other_;
  }

  std::unique_ptr<HeadlessMutter> desktop_;
  std::unique_ptr<PortalStandin> standin_;
  std::vector<std::unique_ptr<TextWindow>> windows_;
  std::unique_ptr<cb::X11Clipboard> other_;
  fs::path dir_;
  int count_ = 0;
};

const std::string kMixed = "Hello 语音 input，第一行\nline two 完";

// A rich copy of the user's: several types, one of them binary.
const cb::Snapshot kUsers{{{"text/html", "<b>the user's</b> own"},
                           {"UTF8_STRING", "the user's own 内容"},
                           {"image/png", std::string("\x89PNG\r\n\x1a\n\0\0\xff", 11)}}};

}  // namespace

// Each mode, in a native and an XWayland window: what arrives, what the outcome says, and what
// the clipboard holds afterwards.
TEST_F(PortalDesktop, EveryModeDeliversMixedTextThroughTheChosenRoute) {
  start_portal(2, "grant");
  struct Case {
    InjectionMode mode;
    InjectionOutcome outcome;
    bool arrives;
    bool users_clipboard_after;  // else the text
  };
  // The text holds a line break, so the typing modes paste it too, and put the user's copy back
  // once the window has read the text (through mutter, for a native window).
  const Case cases[] = {
      {InjectionMode::NativeIme, {std::nullopt, true, false}, true, true},
      {InjectionMode::AutoPasteRestore, {std::nullopt, true, false}, true, true},
      {InjectionMode::AutoPasteKeepClipboard, {std::nullopt, true, true}, true, false},
      {InjectionMode::ClipboardOnly, {"已复制到剪贴板", false, true}, false, false},
  };
  for (bool native : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(native ? "native " : "XWayland ") +
                   std::string(kestovane_input::injection_mode_display_name(c.mode)));
      ASSERT_TRUE(other().restore(kUsers));
      TextWindow& target = window(native);
      auto outcome = kestovane_input::inject_text(kMixed, c.mode, Desktop::current());
      ASSERT_TRUE(outcome) << outcome.error().display();
      EXPECT_EQ(*outcome, c.outcome) << outcome->message.value_or("");
      if (c.arrives) {
        EXPECT_EQ(target.wait_for(kMixed), kMixed);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(target.text(), "");
      }
      auto held = other().snapshot();
      ASSERT_TRUE(held) << held.error();
      if (c.users_clipboard_after) {
        EXPECT_EQ(*held, kUsers);
      } else {
        auto text = other().get_text();
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, std::optional<std::string>(kMixed));
      }
    }
  }
  // One dialog for the whole session, and the probes say input is granted.
  EXPECT_EQ(standin_->stat("dialogs"), 1u);
  auto status = kestovane_input::check_permissions();
  EXPECT_EQ(status.input_route, "RemoteDesktop portal");
  EXPECT_EQ(status.portal_input_granted, std::optional<bool>(true));
  EXPECT_TRUE(status.accessibility_granted);
  EXPECT_EQ(status.action, "");
}

// A macro's steps through the same desktop: typed text, Ctrl+A, and a pasted character that
// replaces the selection, then Enter.
TEST_F(PortalDesktop, MacroKeyCombinationsArrive) {
  start_portal(1, "grant");
  TextWindow& target = window(true);
  const std::vector<MacroStep> steps{TypeText{"删除 me"}, KeyCombo{{KeyModifier::Ctrl}, "a"},
                                     TypeText{"新"}, KeyCombo{{}, "enter"}};
  auto ran = execute_macro_steps(steps, Desktop::current(), {});
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(target.wait_for("新\n"), "新\n");
}

// The user refused: nothing says delivered, the text stays on the clipboard, the overview says
// what to do, and the next delivery does not ask again (the route is kept, refusal and all).
TEST_F(PortalDesktop, ARefusalIsNotDeliveredAndTheOverviewSaysSo) {
  start_portal(2, "refuse");
  TextWindow& target = window(true);
  for (auto mode : {InjectionMode::NativeIme, InjectionMode::AutoPasteKeepClipboard}) {
    SCOPED_TRACE(std::string(kestovane_input::injection_mode_display_name(mode)));
    auto outcome = kestovane_input::inject_text(kMixed, mode, Desktop::current());
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_FALSE(outcome->pasted);
    EXPECT_TRUE(outcome->clipboard);
    ASSERT_TRUE(outcome->message);
    EXPECT_NE(outcome->message->find("RemoteDesktop portal"), std::string::npos)
        << *outcome->message;
    auto text = other().get_text();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, std::optional<std::string>(kMixed));
  }
  EXPECT_EQ(target.text(), "");
  EXPECT_EQ(standin_->stat("dialogs"), 1u) << "a refusal is not asked again at every delivery";
  auto status = kestovane_input::check_permissions();
  EXPECT_EQ(status.input_route, "RemoteDesktop portal");
  EXPECT_EQ(status.portal_input_granted, std::optional<bool>(false));
  EXPECT_FALSE(status.accessibility_granted);
  EXPECT_NE(status.action.find("重新请求"), std::string::npos) << status.action;
}

// The compositor gone (the session crashed): no mode says delivered.
TEST_F(PortalDesktop, CompositorGoneIsNotDelivered) {
  start_portal(1, "grant");
  window(true);
  ASSERT_TRUE(kestovane_input::inject_text("ok", InjectionMode::NativeIme, Desktop::current()));
  windows_.clear();
  other_.reset();
  desktop_->stop_compositor();
  for (auto mode : {InjectionMode::NativeIme, InjectionMode::AutoPasteRestore,
                    InjectionMode::AutoPasteKeepClipboard}) {
    SCOPED_TRACE(std::string(kestovane_input::injection_mode_display_name(mode)));
    auto outcome = kestovane_input::inject_text("lost 文字", mode, Desktop::current());
    if (outcome) {
      EXPECT_FALSE(outcome->pasted);
      ASSERT_TRUE(outcome->message);
    }
  }
}

// The same desktop with its real portal (xdg-desktop-portal and xdg-desktop-portal-gnome) in
// place of the stand-in, the consent dialog answered with the mouse: the route chosen from the
// session, `inject_text` in each mode, twenty dictations in a row into one native window.
namespace {

using kestovane_platform::portal_stack_test::RealPortal;

class RealPortalDesktop : public PortalDesktop {
 protected:
  void start_real_portal(bool back_end = true) {
    RealPortal::Options options{.back_end = back_end};
    // The dialog is on screen while the target has lost the focus to it.
    options.dialog_shown = [this] {
      std::lock_guard lock(target_mutex_);
      return !windows_.empty() && !windows_.back()->focused();
    };
    auto portal = RealPortal::start(*desktop_, std::move(options));
    ASSERT_TRUE(portal) << portal.error();
    portal_ = std::move(*portal);
    route::reselect();
  }
  void TearDown() override {
    portal_.reset();
    PortalDesktop::TearDown();
  }

  // The target window, opened where the dialog's user sees it.
  TextWindow& open(bool native) {
    std::lock_guard lock(target_mutex_);
    return window(native);
  }

  // Waits until the target has the focus back from a consent dialog.
  void wait_focus_back(TextWindow& target) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!target.focused() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(target.focused()) << "the dialog kept the focus";
  }

  std::unique_ptr<RealPortal> portal_;
  std::mutex target_mutex_;
};

// A dictation's length of ASCII, and mixed Chinese (typed up to the first character the layout
// lacks, the rest pasted).
const std::string kDictations[] = {"hello mutter, second line ok 4",
                                   "Hello 语音 input，第一行\n完 ok"};

// Twenty dictations in a row in `mode`, each exactly where the last one ended (or, for the
// clipboard-only mode, exactly on the clipboard).
void dictate_twenty(TextWindow& target, cb::X11Clipboard& other, InjectionMode mode,
                    const InjectionOutcome& expected_outcome, bool arrives) {
  std::string expected = target.text();
  for (int i = 0; i < 20; ++i) {
    const std::string& text = kDictations[i % 2];
    auto outcome = kestovane_input::inject_text(text, mode, Desktop::current());
    ASSERT_TRUE(outcome) << outcome.error().display();
    ASSERT_EQ(*outcome, expected_outcome)
        << "dictation " << i << ": " << outcome->message.value_or("");
    if (arrives) {
      expected += text;
      ASSERT_EQ(target.wait_for(expected), expected) << "dictation " << i;
    } else {
      auto held = other.get_text();
      ASSERT_TRUE(held) << held.error();
      ASSERT_EQ(*held, std::optional<std::string>(text)) << "dictation " << i;
    }
  }
}

}  // namespace

TEST_F(RealPortalDesktop, TypedModesDeliverTwentyDictationsExactly) {
  start_real_portal();
  ASSERT_EQ(route::current()->name, "RemoteDesktop portal");
  TextWindow& target = open(true);
  for (auto mode : {InjectionMode::NativeIme, InjectionMode::AutoPasteRestore}) {
    SCOPED_TRACE(std::string(kestovane_input::injection_mode_display_name(mode)));
    ASSERT_TRUE(other().restore(kUsers));
    // The mixed dictation's rest is pasted, and the user's copy put back each time once the
    // window has read the paste (mutter's read for it).
    dictate_twenty(target, other(), mode, {std::nullopt, true, false}, true);
    wait_focus_back(target);
    auto held = other().snapshot();
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(*held, kUsers);
  }
  EXPECT_EQ(portal_->asked(), 1u) << "asked once for the session";
}

TEST_F(RealPortalDesktop, PasteModesDeliverTwentyDictationsExactly) {
  start_real_portal();
  TextWindow& target = open(true);
  dictate_twenty(target, other(), InjectionMode::AutoPasteKeepClipboard, {std::nullopt, true, true},
                 true);
  dictate_twenty(target, other(), InjectionMode::ClipboardOnly, {"已复制到剪贴板", false, true},
                 false);
  EXPECT_EQ(portal_->asked(), 1u);
}

// The portal is killed between two dictations (the bus starts it again at the next call): the
// next dictation opens a new session, which asks the user again, and arrives whole; nothing
// claims more than arrived.
TEST_F(RealPortalDesktop, APortalKilledBetweenTwoDictationsLosesNothing) {
  start_real_portal();
  TextWindow& target = open(true);
  std::string expected;
  for (auto mode : {InjectionMode::AutoPasteRestore, InjectionMode::AutoPasteKeepClipboard}) {
    SCOPED_TRACE(std::string(kestovane_input::injection_mode_display_name(mode)));
    for (const std::string& text : kDictations) {
      auto outcome = kestovane_input::inject_text(text, mode, Desktop::current());
      ASSERT_TRUE(outcome) << outcome.error().display();
      EXPECT_TRUE(outcome->pasted) << outcome->message.value_or("") << portal_->logs();
      expected += text;
      ASSERT_EQ(target.wait_for(expected), expected) << portal_->logs();
      wait_focus_back(target);
      auto killed = portal_->kill_portal();
      ASSERT_TRUE(killed) << killed.error();
    }
  }
  EXPECT_EQ(portal_->asked(), 4u);
  EXPECT_EQ(route::current()->name, "RemoteDesktop portal");
}

// GNOME without xdg-desktop-portal-gnome: the portal offers no keyboard, so XTest serves the
// session, whose keys reach XWayland windows only. With a native window focused nothing says
// delivered, the text is on the clipboard (which mutter hands on to the window), and the
// overview's banner says what to install.
TEST_F(RealPortalDesktop, WithoutTheBackEndXTestDeliversNothingToANativeWindow) {
  start_real_portal(false);
  ASSERT_EQ(route::current()->name, "X11 XTest");
  TextWindow& target = open(true);
  for (auto mode : {InjectionMode::NativeIme, InjectionMode::AutoPasteRestore,
                    InjectionMode::AutoPasteKeepClipboard}) {
    for (const std::string& text : kDictations) {
      SCOPED_TRACE(std::string(kestovane_input::injection_mode_display_name(mode)) + " " + text);
      auto outcome = kestovane_input::inject_text(text, mode, Desktop::current());
      ASSERT_TRUE(outcome) << outcome.error().display();
      EXPECT_FALSE(outcome->pasted);
      EXPECT_TRUE(outcome->clipboard);
      ASSERT_TRUE(outcome->message);
      EXPECT_NE(outcome->message->find("剪贴板"), std::string::npos) << *outcome->message;
      auto held = other().get_text();
      ASSERT_TRUE(held) << held.error();
      EXPECT_EQ(*held, std::optional<std::string>(text));
    }
  }
  EXPECT_EQ(target.text(), "");
  auto status = kestovane_input::check_permissions();
  EXPECT_EQ(status.input_route, "X11 XTest");
  EXPECT_FALSE(status.accessibility_granted);
  EXPECT_NE(status.action.find("xdg-desktop-portal-gnome"), std::string::npos) << status.action;

  // An XWayland window takes the keys: that delivery counts.
  TextWindow& x11 = open(false);
  auto outcome =
      kestovane_input::inject_text(kDictations[0], InjectionMode::NativeIme, Desktop::current());
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_TRUE(outcome->pasted) << outcome->message.value_or("");
  EXPECT_EQ(x11.wait_for(kDictations[0]), kDictations[0]);
}
