// The keyboard and clipboard back ends against a real X server of the test's own.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestovane_base/text.hpp"
#include "kestovane_platform/clipboard.hpp"
#include "kestovane_platform/clipboard/clipboard_peer_test.hpp"
#include "kestovane_platform/keyboard.hpp"
#include "kestovane_platform/x11/x11_test.hpp"

// Last: its macros (None, Bool ...) would break the headers above.
#include <X11/Xlib.h>

namespace kb = kestovane_platform::keyboard;
namespace cb = kestovane_platform::clipboard;
using kestovane_platform::x11_test::RecordingWindow;
using kestovane_platform::x11_test::run_with_display;
using kestovane_platform::x11_test::XvfbServer;

namespace {

// The sockets this process has open, by inode: a connection to the X server is one of them.
std::set<std::string> open_sockets() {
  std::set<std::string> sockets;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (!link_ec && target.starts_with("socket:")) sockets.insert(target);
  }
  return sockets;
}

class X11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = XvfbServer::start();
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    dir_ = std::filesystem::temp_directory_path() / ("kestovane-x11-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& display() const { return server_->display(); }

  RecordingWindow window(RecordingWindow::Options options = {}) {
    auto w =
        RecordingWindow::start(display(), KESTOVANE_RECORDING_WINDOW, dir_ / "received", options);
    EXPECT_TRUE(w) << w.error();
    return std::move(*w);
  }

  std::string xclip_out(const std::string& target = "UTF8_STRING") {
    auto out = run_with_display(display(), "/usr/bin/xclip",
                                {"-selection", "clipboard", "-o", "-t", target});
    EXPECT_TRUE(out) << out.error();
    return out.value_or("");
  }

  std::optional<XvfbServer> server_;
  std::filesystem::path dir_;
};

std::vector<kb::KeyInput> unicode_records(std::string_view text) {
  std::vector<kb::KeyInput> records;
  for (char16_t unit : kestovane_base::text::utf8_to_utf16(text)) {
    records.push_back({0, static_cast<std::uint16_t>(unit), kb::kUnicode});
    records.push_back({0, static_cast<std::uint16_t>(unit), kb::kUnicode | kb::kKeyUp});
  }
  return records;
}

// `count` distinct characters that no layout has, from U+4E00 on: far more than the spare key
// codes of a key map hold.
std::string distinct_characters(int count) {
  std::string text;
  for (char32_t cp = 0x4E00; cp < 0x4E00 + static_cast<char32_t>(count); ++cp)
    kestovane_base::text::append_utf8(text, cp);
  return text;
}

kb::KeyInput down(std::uint16_t vk, std::uint32_t flags = 0) {
  return {vk, 0, flags};
}
kb::KeyInput up(std::uint16_t vk, std::uint32_t flags = 0) {
  return {vk, 0, flags | kb::kKeyUp};
}

}  // namespace

TEST_F(X11Test, TypesAnyCharacterWhateverTheLayout) {
  auto w = window();
  kb::XTestKeyboard keyboard(display());
  // Chinese and full-width punctuation are on no key of the layout; the emoji arrives as a
  // surrogate pair; tab and line feed are characters, not the keys of those names.
  const std::string text = "你好，世界 Hello 123 😀\tend\n";
  auto records = unicode_records(text);
  EXPECT_EQ(keyboard.send_input(records), records.size());
  EXPECT_EQ(w.wait_for(text), text);
}

TEST_F(X11Test, ReusesSpareCodesForMoreCharactersThanTheyHold) {
  auto w = window();
  kb::XTestKeyboard keyboard(display());
  const std::string text = distinct_characters(400);
  auto records = unicode_records(text);
  EXPECT_EQ(keyboard.send_input(records), records.size());
  EXPECT_EQ(w.wait_for(text), text);
  // A second batch with the same characters finds them mapped or maps them again.
  EXPECT_EQ(keyboard.send_input(unicode_records("一丁")), 4u);
  EXPECT_EQ(w.wait_for(text + "一丁"), text + "一丁");
}

TEST_F(X11Test, ReusedSpareCodesReachAWindowThatReadsLate) {
  using namespace std::chrono_literals;
  // Each window reads each burst of events late and looks each key code up in the key map only
  // then: a code remapped for a later character meanwhile would arrive as that character. The
  // window that answers pings gets everything; for a silent one the keyboard never remaps a
  // code it cannot prove was read, and stops (the caller pastes the rest): what it sent arrives
  // exactly, at any lag.
  struct Case {
    RecordingWindow::Options options;
    bool complete;
  };
  const Case cases[] = {
      {{.read_late = 400ms, .answers_ping = true}, true},
      {{.read_late = 50ms, .answers_ping = false}, false},
      {{.read_late = 1000ms, .answers_ping = false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "read " << c.options.read_late.count() << " ms late, "
                 << (c.options.answers_ping ? "answers" : "ignores") << " pings");
    auto w = window(c.options);
    kb::XTestKeyboard keyboard(display());
    const std::string text = distinct_characters(100);
    auto records = unicode_records(text);
    kb::SendReport report = keyboard.send(records);
    if (c.complete) {
      EXPECT_TRUE(report.complete());
      EXPECT_EQ(w.wait_for(text), text);
      // The next batch, right after, needs codes the last one typed with.
      const std::string more = "。你好，世界";
      EXPECT_EQ(keyboard.send_input(unicode_records(more)), 12u);
      EXPECT_EQ(w.wait_for(text + more), text + more);
      continue;
    }
    ASSERT_EQ(report.stop, kb::SendReport::Stop::Untypable);
    ASSERT_GT(report.inserted, 0u);
    ASSERT_LT(report.inserted, records.size());
    const std::u16string units = kestovane_base::text::utf8_to_utf16(text);
    const std::string sent =
        kestovane_base::text::utf16_to_utf8(std::u16string_view(units).substr(0, report.inserted / 2));
    EXPECT_EQ(w.wait_for(sent), sent);
    // Right after, a batch that needs a code again stops at once; one whose characters are
    // mapped still arrives.
    EXPECT_EQ(keyboard.send(unicode_records(distinct_characters(200).substr(text.size()))).inserted, 0u);
    EXPECT_TRUE(keyboard.send(unicode_records(sent.substr(0, 6))).complete());
    EXPECT_EQ(w.wait_for(sent + sent.substr(0, 6)), sent + sent.substr(0, 6));
  }
}

TEST_F(X11Test, FollowsAKeyMapThatAnotherProgramChanged) {
  auto w = window();
  kb::XTestKeyboard keyboard(display());
  Display* probe = XOpenDisplay(display().c_str());
  ASSERT_NE(probe, nullptr);
  const int a_key = XKeysymToKeycode(probe, XStringToKeysym("a"));
  const int q_key = XKeysymToKeycode(probe, XStringToKeysym("q"));
  XCloseDisplay(probe);
  ASSERT_NE(a_key, 0);
  ASSERT_LT(q_key, a_key);  // so that "q" is on the q key while both type it
  EXPECT_EQ(keyboard.send_input(unicode_records("aq")), 4u);
  EXPECT_EQ(w.wait_for("aq"), "aq");

  // Typed through the map of the step before, each step's text would arrive wrong.
  const struct {
    std::string mapping;
    std::string typed;
  } steps[] = {
      // "a" is on no key any more; the a key types "q" as well.
      {fmt::format("keycode {} = q Q", a_key), "aq"},
      // The q key types "a" now, and only the a key types "q".
      {fmt::format("keycode {} = a A", q_key), "qa"},
  };
  std::string expected = "aq";
  for (const auto& step : steps) {
    auto changed = run_with_display(display(), "/usr/bin/xmodmap", {"-e", step.mapping});
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(keyboard.send_input(unicode_records(step.typed)), 2 * step.typed.size());
    expected += step.typed;
    EXPECT_EQ(w.wait_for(expected), expected) << step.mapping;
  }
}

TEST_F(X11Test, VirtualKeysArriveAsTheKeysWithTheirModifiers) {
  auto w = window();
  kb::XTestKeyboard keyboard(display());
  const std::vector<kb::KeyInput> records = {
      down(0x11),
      down(0x10),
      down(0x54),
      up(0x54),
      up(0x10),
      up(0x11),  // ctrl+shift+t
      down(0x41),
      up(0x41),  // a
      down(0x26, kb::kExtendedKey),
      up(0x26, kb::kExtendedKey),  // up arrow
      down(0x12),
      down(0x73),
      up(0x73),
      up(0x12),  // alt+f4
      down(0x5B, kb::kExtendedKey),
      down(0xBE),
      up(0xBE),
      up(0x5B, kb::kExtendedKey),
      down(0xA2),
      down(0x56),
      up(0x56),
      up(0xA2),  // left ctrl + v
  };
  EXPECT_EQ(keyboard.send_input(records), records.size());
  const std::string expected = "<ctrl+shift+t>a<Up><alt+F4><super+period><ctrl+v>";
  EXPECT_EQ(w.wait_for(expected), expected);
}

TEST_F(X11Test, KeyboardWithoutADisplayInsertsNothing) {
  kb::XTestKeyboard keyboard(std::string(":99999"));
  auto records = unicode_records("a");
  EXPECT_EQ(keyboard.send_input(records), 0u);
}

TEST_F(X11Test, ClipboardIsServedToOtherPrograms) {
  cb::X11Clipboard clipboard(display());
  ASSERT_TRUE(clipboard.set_text("你好 clipboard"));
  EXPECT_EQ(xclip_out(), "你好 clipboard");
  EXPECT_EQ(xclip_out("text/plain;charset=utf-8"), "你好 clipboard");
  EXPECT_EQ(xclip_out("STRING"), "?? clipboard");
  std::string targets = xclip_out("TARGETS");
  for (const char* t : {"TARGETS", "UTF8_STRING", "STRING", "TEXT"})
    EXPECT_NE(targets.find(t), std::string::npos) << t << " in " << targets;
  EXPECT_EQ(clipboard.get_text().value(), "你好 clipboard");

  // Replaced while held: the new text is served.
  std::string long_text;
  for (int i = 0; i < 10000; ++i) long_text += (i % 2 ? "字" : "a");
  ASSERT_TRUE(clipboard.set_text(long_text));
  EXPECT_EQ(xclip_out(), long_text);
}

TEST_F(X11Test, ClipboardReadsWhatAnotherProgramSet) {
  cb::X11Clipboard clipboard(display());
  EXPECT_EQ(clipboard.get_text().value(), std::nullopt);  // nobody owns it

  ASSERT_TRUE(clipboard.set_text("ours"));
  ASSERT_TRUE(run_with_display(display(), "/usr/bin/xclip", {"-selection", "clipboard", "-i"},
                               "theirs 世界"));
  // Taking the selection away ends our serving; the reader asks the new owner. xclip's
  // parent returns before its serving child has taken the selection, so give it a moment.
  std::optional<std::string> read;
  for (int i = 0; i < 500 && read != "theirs 世界"; ++i) {
    read = clipboard.get_text().value();
    if (read != "theirs 世界") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(read, "theirs 世界");
  EXPECT_EQ(xclip_out(), "theirs 世界");
}

TEST_F(X11Test, ClipboardRefusesATextTooLargeForOneTransfer) {
  cb::X11Clipboard clipboard(display());
  ASSERT_TRUE(clipboard.set_text("small"));
  const std::string huge(40u << 20, 'a');
  auto set = clipboard.set_text(huge);
  ASSERT_FALSE(set);
  EXPECT_TRUE(
      set.error().starts_with("the text is too large for the clipboard: 41943040 bytes, at most "))
      << set.error();
  EXPECT_EQ(xclip_out(), "small");  // what it held before is still served
}

TEST_F(X11Test, ClipboardClosesWhileAnotherProgramGrabsTheServer) {
  using namespace std::chrono_literals;
  Display* grabber = XOpenDisplay(display().c_str());
  ASSERT_NE(grabber, nullptr);
  const auto sockets_before = open_sockets();
  auto clipboard = std::make_unique<cb::X11Clipboard>(display(), 300ms);
  ASSERT_TRUE(clipboard->set_text("before"));
  XGrabServer(grabber);
  XSync(grabber, False);

  auto set = clipboard->set_text("during");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "the X server did not answer within 300 ms");
  // Closing (and with it the client's shutdown) does not wait for the grab to end. The limit
  // only keeps a failing run from hanging.
  auto closed = std::async(std::launch::async, [&] { clipboard.reset(); });
  const bool closed_during_grab = closed.wait_for(20s) == std::future_status::ready;
  XUngrabServer(grabber);
  XCloseDisplay(grabber);
  closed.wait();
  EXPECT_TRUE(closed_during_grab);
  // The clipboard's thread closes its connection once the grab has ended; let it finish before
  // the display goes away, or it would still be inside Xlib when the server vanishes.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (open_sockets().size() > sockets_before.size() - 1 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(open_sockets().size(), sockets_before.size() - 1);
}

TEST_F(X11Test, ClipboardWithoutADisplayFailsWithItsName) {
  // "unix:" keeps Xlib from falling back to TCP, where a port of another test's server could
  // take the connection and never answer.
  cb::X11Clipboard clipboard(std::string("unix:99999"));
  auto set = clipboard.set_text("x");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "cannot open X display unix:99999");
  auto get = clipboard.get_text();
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error(), "cannot open X display unix:99999");
}

// Owners of the clipboard that offer too much or write too slowly: the snapshot stops at the
// first limit it meets and says which, without reading past it. Small limits keep it cheap.
TEST_F(X11Test, ClipboardSnapshotStopsAtItsLimits) {
  using kestovane_platform::clipboard_test::ClipboardPeer;
  // A time limit only where the case is about time, so that a loaded machine changes nothing.
  using std::chrono::milliseconds;
  struct Case {
    std::vector<std::string> owner;
    std::string error;
    milliseconds time = milliseconds(20000);
  };
  const Case cases[] = {
      {{"--types=3", "--bytes=4000"}, ""},
      {{"--types=4", "--bytes=2000000"},
       "the clipboard's UTF8_STRING is larger than 1048576 bytes"},
      {{"--types=6", "--bytes=900000"}, "the clipboard holds more than 3145728 bytes"},
      {{"--types=40", "--bytes=10"}, "the clipboard offers 40 types, more than 8"},
      // Slow: each answer 200 ms late. Never: no answer at all.
      {{"--types=6", "--bytes=10", "--answer-after=200"},
       "the clipboard's owner took longer than 500 ms to hand its contents over",
       milliseconds(500)},
      {{"--types=2", "--bytes=10", "--answer-after=60000"},
       "the clipboard's owner took longer than 500 ms to hand its contents over",
       milliseconds(500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.owner));
    std::vector<std::string> args{"owner"};
    args.insert(args.end(), c.owner.begin(), c.owner.end());
    auto owner = ClipboardPeer::start(KESTOVANE_CLIPBOARD_PEER_X11, args, {{"DISPLAY", display()}});
    ASSERT_TRUE(owner) << owner.error();
    cb::X11Clipboard clipboard(display());
    clipboard.set_snapshot_limits(
        {.type_bytes = 1 << 20, .total_bytes = 3 << 20, .types = 8, .time = c.time});
    auto snapshot = clipboard.snapshot();
    if (c.error.empty()) {
      ASSERT_TRUE(snapshot) << snapshot.error();
      ASSERT_EQ(snapshot->items.size(), 3u);
      EXPECT_EQ(snapshot->items[0].first, "UTF8_STRING");
      EXPECT_EQ(snapshot->items[2].second, std::string(4000, 'x'));
    } else {
      ASSERT_FALSE(snapshot);
      EXPECT_EQ(snapshot.error(), c.error);
    }
    // The clipboard still serves: a dictation after it is set and read.
    ASSERT_TRUE(clipboard.set_text("dictated"));
    EXPECT_EQ(xclip_out(), "dictated");
  }
}

// The check that the clipboard still holds ours and the restore are one step: once the user
// copied something, the earlier clipboard is not put back over it; while it holds ours, it is.
// Reads before `expect_paste`, or by a program whose window has not the focus, are no paste.
TEST_F(X11Test, ClipboardRestoresOnlyOverItsOwnTextAndCountsOnlyTheFocusedPaste) {
  const cb::Snapshot earlier{{{"UTF8_STRING", "earlier"}, {"text/html", "<i>earlier</i>"}}};
  cb::X11Clipboard clipboard(display());
  ASSERT_TRUE(clipboard.set_text("dictated"));
  EXPECT_EQ(xclip_out(), "dictated");  // xclip's window has not the focus
  clipboard.expect_paste();
  EXPECT_EQ(xclip_out(), "dictated");
  EXPECT_EQ(clipboard.wait_taken(std::chrono::milliseconds(0)), std::optional<bool>(false));
  auto restored = clipboard.restore_if_ours(earlier);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_TRUE(*restored);
  EXPECT_EQ(xclip_out(), "earlier");

  ASSERT_TRUE(clipboard.set_text("dictated again"));
  ASSERT_TRUE(run_with_display(display(), "/usr/bin/xclip", {"-selection", "clipboard", "-i"},
                               "the user's copy"));
  restored = clipboard.restore_if_ours(earlier);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_FALSE(*restored);
  EXPECT_EQ(xclip_out(), "the user's copy");

  // The focused window's paste counts.
  auto w = window({.pastes = true});
  kb::XTestKeyboard keyboard(display());
  ASSERT_TRUE(clipboard.set_text("pasted"));
  clipboard.expect_paste();
  EXPECT_EQ(
      keyboard.send_input(std::vector<kb::KeyInput>{down(0x11), down(0x56), up(0x56), up(0x11)}),
      4u);
  EXPECT_EQ(clipboard.wait_taken(std::chrono::seconds(10)), std::optional<bool>(true));
  EXPECT_EQ(w.wait_for("pasted"), "pasted");
}
