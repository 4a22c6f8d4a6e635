// The RemoteDesktop portal route against a real GNOME compositor: a headless mutter, the
// portal stand-in on its bus (which forwards the keys to mutter's own RemoteDesktop), and a
// native Wayland GTK 3 window of the test's own that reports what it received.
#include "kestovane_platform/wayland/portal_keyboard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "kestovane_base/files.hpp"
#include "kestovane_base/log.hpp"
#include "kestovane_base/text.hpp"
#include "kestovane_platform/clipboard.hpp"
#include "kestovane_platform/wayland/mutter_test.hpp"
#include "kestovane_platform/wayland/portal_stack_test.hpp"

namespace kestovane_platform::keyboard {
namespace {

namespace fs = std::filesystem;
using mutter_test::HeadlessMutter;
using mutter_test::PortalStandin;
using mutter_test::TextWindow;
using Stop = SendReport::Stop;

// The records of a text as the delivery code makes them: a key-down and a key-up per UTF-16
// unit.
std::vector<KeyInput> unicode_records(std::string_view text) {
  std::vector<KeyInput> out;
  auto add = [&](std::uint16_t unit) {
    out.push_back({0, unit, kUnicode, 0, 0});
    out.push_back({0, unit, kUnicode | kKeyUp, 0, 0});
  };
  for (auto cp : kestovane_base::text::CodePoints(text)) {
    const char32_t c = cp.value;
    if (c > 0xFFFF) {
      add(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
      add(static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      add(static_cast<std::uint16_t>(c));
    }
  }
  return out;
}

std::vector<KeyInput> chord(std::vector<std::uint16_t> modifiers, std::uint16_t key) {
  std::vector<KeyInput> out;
  for (auto vk : modifiers) out.push_back({vk, 0, 0, 0, 0});
  out.push_back({key, 0, 0, 0, 0});
  out.push_back({key, 0, kKeyUp, 0, 0});
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
    out.push_back({*it, 0, kKeyUp, 0, 0});
  return out;
}

// The UTF-8 text of records [from, end): what is left to paste after an Untypable stop.
std::string text_from(std::string_view text, std::size_t record) {
  std::size_t units = 0;
  std::size_t at = 0;
  for (auto cp : kestovane_base::text::CodePoints(text)) {
    if (units * 2 >= record) break;
    units += cp.value > 0xFFFF ? 2 : 1;
    std::string encoded;
    kestovane_base::text::append_utf8(encoded, cp.value);
    at += encoded.size();
  }
  return std::string(text.substr(at));
}

class PortalKeyboardRealPeer : public ::testing::Test {
 public:
  void SetUp() override {
    auto started = HeadlessMutter::start();
    ASSERT_TRUE(started) << started.error();
    desktop_ = std::move(*started);
    auto made =
        kestovane_base::files::make_temp_dir(fs::temp_directory_path(), "kestovane-portal-");
    ASSERT_TRUE(made);
    dir_ = *made;
    // The test's own X11 clients (the clipboards) reach mutter's XWayland.
    ::setenv("XAUTHORITY", desktop_->xauthority().c_str(), 1);
  }
  void TearDown() override {
    window_.reset();
    standin_.reset();
    desktop_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void start_portal(std::uint32_t version, std::string answer) {
    auto standin =
        PortalStandin::start(*desktop_, {.version = version, .answer = std::move(answer)});
    ASSERT_TRUE(standin) << standin.error();
    standin_ = std::move(*standin);
  }

  void open_window() {
    auto window = desktop_->open_text_window(KESTOVANE_TARGET_WINDOW, dir_ / "received", true);
    ASSERT_TRUE(window) << window.error();
    window_ = std::move(*window);
  }

  std::unique_ptr<PortalKeyboard> make_keyboard(
      std::chrono::milliseconds answer_limit = std::chrono::seconds(10)) {
    PortalKeyboard::Options options;
    options.bus_address = desktop_->bus_address();
    options.wayland_display = (desktop_->runtime_dir() / desktop_->wayland_display()).string();
    options.token_file = dir_ / "state" / "remote-desktop-token";
    options.answer_limit = answer_limit;
    return std::make_unique<PortalKeyboard>(std::move(options));
  }

  fs::path token_file() const { return dir_ / "state" / "remote-desktop-token"; }

  std::string read_token() const {
    std::ifstream in(token_file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // What the delivery code does with this route: types what the layout has, and pastes the
  // rest through the X11 clipboard (which mutter hands on to Wayland windows) with the paste
  // chord, then puts the earlier clipboard back once the window has read it.
  SendReport deliver(PortalKeyboard& keyboard, clipboard::Clipboard& board, std::string_view text,
                     std::string_view expected_total) {
    auto records = unicode_records(text);
    SendReport typed = keyboard.send(records);
    if (typed.stop != Stop::Untypable) return typed;
    auto earlier = board.snapshot();
    EXPECT_TRUE(earlier) << earlier.error();
    EXPECT_TRUE(board.set_text(text_from(text, typed.inserted)));
    board.expect_paste();
    // mutter's own copy of the new selection, made at once whoever has the focus, is no paste.
    EXPECT_EQ(board.wait_taken(std::chrono::milliseconds(200)), std::optional<bool>(false));
    SendReport pasted = keyboard.send(chord({0x11}, 0x56));
    if (pasted.stop != Stop::Complete) return pasted;
    // mutter's read for the window's paste counts.
    EXPECT_EQ(board.wait_taken(std::chrono::seconds(3)), std::optional<bool>(true));
    window_->wait_for(expected_total);
    EXPECT_TRUE(board.holds_ours());
    if (earlier) {
      auto restored = board.restore(*earlier);
      EXPECT_TRUE(restored) << restored.error();
    }
    return pasted;
  }

  std::unique_ptr<HeadlessMutter> desktop_;
  std::unique_ptr<PortalStandin> standin_;
  std::unique_ptr<TextWindow> window_;
  fs::path dir_;
};

TEST_F(PortalKeyboardRealPeer, AsksOnceAtTheFirstDeliveryTypesTheLayoutAndPastesTheRest) {
  start_portal(2, "grant");
  open_window();
  kestovane_base::log::CaptureForTests log;
  auto keyboard = make_keyboard();
  EXPECT_EQ(keyboard->consent(), PortalKeyboard::Consent::NotAsked);
  EXPECT_EQ(standin_->stat("dialogs"), 0u) << "nothing is asked before a delivery needs it";

  clipboard::X11Clipboard board(desktop_->x_display(), std::chrono::seconds(2),
                                clipboard::X11Clipboard::PasteReads::ByCompositorToo);
  // The user's clipboard held a rich copy: several types, one of them binary.
  clipboard::X11Clipboard other_program(desktop_->x_display());
  const clipboard::Snapshot users{{{"text/html", "<b>the user's</b> own"},
                                   {"UTF8_STRING", "the user's own"},
                                   {"image/png", std::string("\x89PNG\r\n\x1a\n\0\0\xff", 11)}}};
  ASSERT_TRUE(other_program.restore(users));
  auto before = board.snapshot();
  ASSERT_TRUE(before) << before.error();
  ASSERT_EQ(*before, users);

  const std::string first = "Hello, World! 1+1=2 (ok)\nab";
  SendReport typed = keyboard->send(unicode_records(first));
  EXPECT_EQ(typed.stop, Stop::Complete) << typed.failure;
  EXPECT_EQ(typed.inserted, unicode_records(first).size());
  EXPECT_EQ(window_->wait_for(first), first);
  EXPECT_EQ(keyboard->consent(), PortalKeyboard::Consent::Granted);
  EXPECT_EQ(keyboard->action(), "");

  const std::string mixed = "c中文d，好";
  const std::string total = first + mixed;
  SendReport rest = deliver(*keyboard, board, mixed, total);
  EXPECT_EQ(rest.stop, Stop::Complete) << rest.failure;
  EXPECT_EQ(window_->wait_for(total), total);
  // Every type back, byte for byte.
  auto after = board.snapshot();
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, users);

  // One dialog for the keyboard's life, and the renewed token kept for the user alone.
  EXPECT_EQ(standin_->stat("dialogs"), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(token_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string token = read_token();
  ASSERT_FALSE(token.empty());
  for (const auto& message : log.messages()) EXPECT_EQ(message.find(token), std::string::npos);
}

TEST_F(PortalKeyboardRealPeer, StopsBeforeTheFirstCharacterTheLayoutLacks) {
  start_portal(2, "grant");
  open_window();
  auto keyboard = make_keyboard();
  // (text, what is typed before the stop): a character above U+FFFF counts two units; "~"
  // needs Shift, which the compositor adds.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"中", ""}, {"ab中", "ab"}, {"x\U0001F600y", "x"}, {"~ア", "~"}};
  std::string shown;
  for (const auto& [text, typed] : cases) {
    SendReport report = keyboard->send(unicode_records(text));
    EXPECT_EQ(report.stop, Stop::Untypable) << text;
    EXPECT_EQ(report.inserted, unicode_records(typed).size()) << text;
    shown += typed;
  }
  // Nothing beyond the stops reached the window (a round of keys after them comes through).
  ASSERT_TRUE(keyboard->send(unicode_records(".")).complete());
  EXPECT_EQ(window_->wait_for(shown + "."), shown + ".");
}

TEST_F(PortalKeyboardRealPeer, KeyCombinationsGoAsTheLayoutsKeyCodes) {
  start_portal(1, "grant");
  open_window();
  auto keyboard = make_keyboard();
  EXPECT_TRUE(keyboard->send(unicode_records("abc")).complete());
  EXPECT_EQ(window_->wait_for("abc"), "abc");
  // Ctrl+A selects everything, Shift+X replaces it.
  EXPECT_TRUE(keyboard->send(chord({0x11}, 0x41)).complete());
  EXPECT_TRUE(keyboard->send(chord({0x10}, 0x58)).complete());
  EXPECT_TRUE(keyboard->send(chord({}, 0x0D)).complete());  // Enter
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (window_->text() != "X\n" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(window_->text(), "X\n");
  // A key the layout has no place for is refused before anything is sent.
  SendReport unknown = keyboard->send(chord({}, 0x0C));
  EXPECT_EQ(unknown.stop, Stop::Failed);
  EXPECT_EQ(unknown.inserted, 0u);
  EXPECT_NE(unknown.failure.find("RemoteDesktop portal"), std::string::npos);
}

// More keys than a bus keeps replies pending for one connection: all of them arrive.
TEST_F(PortalKeyboardRealPeer, ALongTextArrivesWhole) {
  start_portal(1, "grant");
  open_window();
  auto keyboard = make_keyboard();
  std::string text;
  while (text.size() < 200) text += "Dictated text 0123456789, ";
  text.resize(200);
  SendReport report = keyboard->send(unicode_records(text));
  EXPECT_EQ(report.stop, Stop::Complete) << report.failure;
  EXPECT_EQ(window_->wait_for(text), text);
}

TEST_F(PortalKeyboardRealPeer, VersionTwoRestoresTheSessionWithTheTokenAndRenewsIt) {
  start_portal(2, "grant");
  open_window();
  {
    auto keyboard = make_keyboard();
    EXPECT_TRUE(keyboard->send(unicode_records("one ")).complete());
  }
  const std::string first_token = read_token();
  ASSERT_FALSE(first_token.empty());
  // The next start of the client: the user would refuse now, but the token lets it through.
  ASSERT_TRUE(standin_->set_answer("refuse"));
  {
    auto keyboard = make_keyboard();
    SendReport report = keyboard->send(unicode_records("two"));
    EXPECT_EQ(report.stop, Stop::Complete) << report.failure;
  }
  EXPECT_EQ(window_->wait_for("one two"), "one two");
  EXPECT_EQ(standin_->stat("dialogs"), 1u);
  EXPECT_EQ(standin_->stat("restored"), 1u);
  const std::string second_token = read_token();
  EXPECT_FALSE(second_token.empty());
  EXPECT_NE(second_token, first_token) << "a restore token serves once";
}

TEST_F(PortalKeyboardRealPeer, VersionOneHoldsOneSessionAndKeepsNoToken) {
  start_portal(1, "grant");
  open_window();
  auto keyboard = make_keyboard();
  EXPECT_TRUE(keyboard->send(unicode_records("a")).complete());
  EXPECT_TRUE(keyboard->send(unicode_records("b")).complete());
  EXPECT_TRUE(keyboard->request_access());  // from the pages: the held session serves
  EXPECT_TRUE(keyboard->send(unicode_records("c")).complete());
  EXPECT_EQ(window_->wait_for("abc"), "abc");
  EXPECT_EQ(standin_->stat("dialogs"), 1u);
  EXPECT_EQ(standin_->stat("sessions"), 1u);
  EXPECT_FALSE(fs::exists(token_file()));
}

// Each way the route can fail: not delivered, with a text naming the route, and nothing typed.
TEST_F(PortalKeyboardRealPeer, FailuresSayNotDeliveredAndNameTheRoute) {
  struct Case {
    std::string name;
    std::string answer;
    std::function<void(PortalKeyboardRealPeer&, PortalKeyboard&)> before;  // after a first delivery
    std::string text_part;
    PortalKeyboard::Consent consent;
  };
  const std::vector<Case> cases = {
      {"refused", "refuse", nullptr, "refused", PortalKeyboard::Consent::Refused},
      {"nobody answers", "ignore", nullptr, "nobody answered", PortalKeyboard::Consent::Unanswered},
      {"portal gone", "grant",
       [](PortalKeyboardRealPeer& t, PortalKeyboard&) { t.standin_->stop(); },
       "RemoteDesktop portal", PortalKeyboard::Consent::Lost},
      {"session closed by the desktop", "grant",
       [](PortalKeyboardRealPeer& t, PortalKeyboard&) {
         ASSERT_TRUE(t.standin_->set_answer("refuse"));
         ASSERT_TRUE(t.standin_->close_sessions());
       },
       "refused", PortalKeyboard::Consent::Refused},
      {"compositor gone", "grant",
       [](PortalKeyboardRealPeer& t, PortalKeyboard&) {
         t.window_.reset();
         t.desktop_->stop_compositor();
       },
       "compositor", PortalKeyboard::Consent::Granted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    start_portal(1, c.answer);
    open_window();
    auto keyboard = make_keyboard(std::chrono::milliseconds(300));
    std::string expected;
    if (c.before) {
      ASSERT_TRUE(keyboard->send(unicode_records("ok")).complete());
      expected = "ok";
      window_->wait_for(expected);
      c.before(*this, *keyboard);
    }
    SendReport report = keyboard->send(unicode_records("lost"));
    EXPECT_EQ(report.stop, Stop::Failed);
    EXPECT_EQ(report.inserted, 0u);
    EXPECT_NE(report.failure.find("RemoteDesktop portal: "), std::string::npos) << report.failure;
    EXPECT_NE(report.failure.find(c.text_part), std::string::npos) << report.failure;
    EXPECT_EQ(keyboard->consent(), c.consent);
    if (window_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(window_->text(), expected);
    }
  }
}

// A session the portal forgot without a word (it restarted): the key it refuses ("Invalid
// session") and the rest of the batch go through a new session, with nothing typed twice and no
// key left down; asked again, as a portal without persistence must.
TEST_F(PortalKeyboardRealPeer, AForgottenSessionIsOpenedAgainAndTheBatchGoesOn) {
  struct Case {
    std::string name;
    std::vector<KeyInput> records;
    std::uint32_t after_keys;  // keys taken before the session is forgotten
    std::string shows;         // what the window holds after "[" + batch + "]"
  };
  std::vector<KeyInput> select_all_and_replace = chord({0x11}, 0x41);
  for (const auto& r : unicode_records("Z")) select_all_and_replace.push_back(r);
  const std::vector<Case> cases = {
      {"before the first key", unicode_records("abc"), 0, "[abc]"},
      {"between a key's press and its release", unicode_records("abc"), 3, "[abc]"},
      {"between two characters", unicode_records("abc"), 4, "[abc]"},
      {"with only Control down", select_all_and_replace, 1, "Z]"},
      {"after the combination took effect", select_all_and_replace, 3, "Z]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    start_portal(1, "grant");
    open_window();
    auto keyboard = make_keyboard();
    ASSERT_TRUE(keyboard->send(unicode_records("[")).complete());
    ASSERT_EQ(window_->wait_for("["), "[");
    ASSERT_TRUE(standin_->forget_sessions(c.after_keys));
    SendReport report = keyboard->send(c.records);
    EXPECT_EQ(report.stop, Stop::Complete) << report.failure;
    ASSERT_TRUE(keyboard->send(unicode_records("]")).complete());
    EXPECT_EQ(window_->wait_for(c.shows), c.shows);
    EXPECT_EQ(standin_->stat("dialogs"), 2u);
    EXPECT_EQ(keyboard->consent(), PortalKeyboard::Consent::Granted);
  }
}

TEST_F(PortalKeyboardRealPeer, ARefusalIsNotAskedAgainUntilThePagesAsk) {
  start_portal(2, "refuse");
  open_window();
  auto keyboard = make_keyboard();
  EXPECT_EQ(keyboard->send(unicode_records("a")).stop, Stop::Failed);
  EXPECT_EQ(keyboard->consent(), PortalKeyboard::Consent::Refused);
  EXPECT_FALSE(keyboard->action().empty());
  EXPECT_EQ(keyboard->send(unicode_records("b")).stop, Stop::Failed);
  EXPECT_EQ(standin_->stat("dialogs"), 1u) << "a refusal is not asked again at every delivery";
  ASSERT_TRUE(standin_->set_answer("grant"));
  auto asked = keyboard->request_access();
  EXPECT_TRUE(asked) << asked.error();
  EXPECT_EQ(keyboard->consent(), PortalKeyboard::Consent::Granted);
  EXPECT_TRUE(keyboard->send(unicode_records("c")).complete());
  EXPECT_EQ(window_->wait_for("c"), "c");
  EXPECT_EQ(standin_->stat("dialogs"), 2u);
  EXPECT_FALSE(fs::exists(token_file()) && read_token().empty());
}

// The same keyboard against the desktop's real portal (xdg-desktop-portal with its GNOME back
// end) on the headless mutter, the consent dialog answered with the mouse. The real portal
// hands each call to a thread of its own: what the stand-in forwards in order, it may not.
class PortalKeyboardRealPortal : public ::testing::Test {
 public:
  using RealPortal = portal_stack_test::RealPortal;

  void SetUp() override {
    auto started = HeadlessMutter::start();
    ASSERT_TRUE(started) << started.error();
    desktop_ = std::move(*started);
    auto made = kestovane_base::files::make_temp_dir(fs::temp_directory_path(), "kestovane-xdp-");
    ASSERT_TRUE(made);
    dir_ = *made;
    ::setenv("XAUTHORITY", desktop_->xauthority().c_str(), 1);
    auto window = desktop_->open_text_window(KESTOVANE_TARGET_WINDOW, dir_ / "received", true);
    ASSERT_TRUE(window) << window.error();
    window_ = std::move(*window);
  }
  void TearDown() override {
    portal_.reset();
    window_.reset();
    desktop_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void start_portal(RealPortal::Options options = {}) {
    // The dialog is on screen while the target window has lost the focus to it.
    options.dialog_shown = [this] { return !window_->focused(); };
    auto portal = RealPortal::start(*desktop_, std::move(options));
    ASSERT_TRUE(portal) << portal.error();
    portal_ = std::move(*portal);
  }

  std::unique_ptr<PortalKeyboard> make_keyboard() {
    PortalKeyboard::Options options;
    options.bus_address = desktop_->bus_address();
    options.wayland_display = (desktop_->runtime_dir() / desktop_->wayland_display()).string();
    options.token_file = dir_ / "state" / "remote-desktop-token";
    options.answer_limit = std::chrono::seconds(30);
    return std::make_unique<PortalKeyboard>(std::move(options));
  }

  // Waits until the target window has the focus back from the dialog.
  void wait_focus_back() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!window_->focused() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(window_->focused()) << "the dialog kept the focus";
  }

  std::unique_ptr<HeadlessMutter> desktop_;
  std::unique_ptr<RealPortal> portal_;
  std::unique_ptr<TextWindow> window_;
  fs::path dir_;
};

// Twenty texts in a row, and key combinations between them, arrive exactly: every key in its
// place, none left down.
TEST_F(PortalKeyboardRealPortal, KeysArriveInOrderAndNoneStaysDown) {
  start_portal();
  auto keyboard = make_keyboard();
  ASSERT_EQ(keyboard->send(unicode_records("x")).stop, Stop::Complete) << portal_->logs();
  EXPECT_EQ(portal_->asked(), 1u);
  wait_focus_back();
  ASSERT_EQ(window_->wait_for("x"), "x");
  std::string expected = "x";
  const std::string texts[] = {"hello mutter, second line ok 42", "Hello, World! (a+b)*c = d; ~q"};
  for (int i = 0; i < 20; ++i) {
    const std::string& text = texts[i % 2];
    SendReport report = keyboard->send(unicode_records(text + "\n"));
    ASSERT_EQ(report.stop, Stop::Complete) << report.failure;
    expected += text + "\n";
    ASSERT_EQ(window_->wait_for(expected), expected) << "dictation " << i;
  }
  // Ctrl+A selects everything, Shift+X replaces it, BackSpace removes it: a modifier left down
  // or released early shows in what is left.
  ASSERT_TRUE(keyboard->send(chord({0x11}, 0x41)).complete());
  ASSERT_TRUE(keyboard->send(chord({0x10}, 0x58)).complete());
  ASSERT_TRUE(keyboard->send(unicode_records("yz")).complete());
  EXPECT_EQ(window_->wait_for("Xyz"), "Xyz");
  EXPECT_EQ(portal_->asked(), 1u) << "asked once for the keyboard's life";
}

// The portal restarts between two deliveries (a crash; the bus starts it again): the next
// delivery opens a new session, which asks the user again (this portal keeps no permission),
// and arrives whole.
TEST_F(PortalKeyboardRealPortal, APortalThatRestartedGetsANewSessionAndTheTextArrives) {
  start_portal();
  auto keyboard = make_keyboard();
  ASSERT_TRUE(keyboard->send(unicode_records("one ")).complete()) << portal_->logs();
  wait_focus_back();
  ASSERT_EQ(window_->wait_for("one "), "one ");
  for (const std::string& next : {std::string("two "), std::string("three")}) {
    auto killed = portal_->kill_portal();
    ASSERT_TRUE(killed) << killed.error();
    const std::string before = window_->text();
    SendReport report = keyboard->send(unicode_records(next));
    EXPECT_EQ(report.stop, Stop::Complete) << report.failure << portal_->logs();
    EXPECT_EQ(window_->wait_for(before + next), before + next);
    wait_focus_back();
  }
  EXPECT_EQ(portal_->asked(), 3u);
  EXPECT_EQ(keyboard->consent(), PortalKeyboard::Consent::Granted);
}

// Cancel in the dialog is a refusal, told apart from a first run, and asked again only when
// the pages ask.
TEST_F(PortalKeyboardRealPortal, CancelInTheDialogIsARefusalUntilThePagesAskAgain) {
  start_portal({.answer = RealPortal::Answer::Cancel});
  auto keyboard = make_keyboard();
  const std::string first_run = keyboard->action();
  SendReport refused = keyboard->send(unicode_records("a"));
  EXPECT_EQ(refused.stop, Stop::Failed);
  EXPECT_NE(refused.failure.find("refused"), std::string::npos) << refused.failure;
  EXPECT_EQ(keyboard->consent(), PortalKeyboard::Consent::Refused);
  EXPECT_NE(keyboard->action(), first_run);
  wait_focus_back();
  EXPECT_EQ(keyboard->send(unicode_records("b")).stop, Stop::Failed);
  EXPECT_EQ(portal_->asked(), 1u) << "a refusal is not asked again at every delivery";
  portal_->set_answer(RealPortal::Answer::Allow);
  auto asked = keyboard->request_access();
  ASSERT_TRUE(asked) << asked.error();
  wait_focus_back();
  EXPECT_TRUE(keyboard->send(unicode_records("c")).complete());
  EXPECT_EQ(window_->wait_for("c"), "c");
}

// GNOME without xdg-desktop-portal-gnome: the portal runs but offers no RemoteDesktop.
TEST_F(PortalKeyboardRealPortal, WithoutTheBackEndThePortalOffersNoKeyboard) {
  start_portal({.back_end = false});
  auto version = PortalKeyboard::probe(desktop_->bus_address());
  ASSERT_FALSE(version);
  EXPECT_NE(version.error().find("RemoteDesktop portal: "), std::string::npos) << version.error();
}

}  // namespace
}  // namespace kestovane_platform::keyboard
