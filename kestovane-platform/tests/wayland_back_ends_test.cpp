// The Wayland keyboard and clipboard back ends against a real headless sway of the test's own,
// with GTK 3 windows of the test's own as targets, native and under XWayland.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestovane_base/text.hpp"
#include "kestovane_platform/clipboard/clipboard_peer_test.hpp"
#include "kestovane_platform/input_route.hpp"
#include "kestovane_platform/wayland/wayland_input.hpp"
#include "kestovane_platform/wayland/wayland_test.hpp"

namespace kb = kestovane_platform::keyboard;
namespace cb = kestovane_platform::clipboard;
namespace wl = kestovane_platform::wayland;
namespace route = kestovane_platform::input_route;
using kestovane_platform::wayland_test::SwayServer;
using kestovane_platform::wayland_test::TargetWindow;

namespace {

std::vector<kb::KeyInput> text_records(std::string_view text) {
  std::vector<kb::KeyInput> records;
  for (char16_t unit : kestovane_base::text::utf8_to_utf16(text)) {
    auto scan = static_cast<std::uint16_t>(unit);
    records.push_back({0, scan, kb::kUnicode, 0, 0});
    records.push_back({0, scan, kb::kUnicode | kb::kKeyUp, 0, 0});
  }
  return records;
}

kb::KeyInput key(std::uint16_t vk, bool up = false) {
  return {vk, 0, up ? kb::kKeyUp : 0u, 0, 0};
}

constexpr std::uint16_t kControl = 0x11, kKeyA = 0x41, kKeyV = 0x56;

class WaylandSway : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = SwayServer::start();
    ASSERT_TRUE(server) << server.error();
    sway_.emplace(std::move(*server));
    dir_ = std::filesystem::temp_directory_path() /
           ("kestovane-wayland-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    windows_.clear();
    sway_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& display() const { return sway_->desktop().wayland_display; }

  TargetWindow& window(TargetWindow::Backend backend) {
    std::string title = "target-" + std::to_string(windows_.size());
    auto w = TargetWindow::start(sway_->desktop(), backend, KESTOVANE_TARGET_WINDOW, title,
                                 dir_ / (title + ".txt"));
    EXPECT_TRUE(w) << w.error();
    if (!w) throw std::runtime_error(w.error());
    windows_.push_back(std::make_unique<TargetWindow>(std::move(*w)));
    return *windows_.back();
  }

  std::shared_ptr<wl::WaylandKeyboard> virtual_keyboard() {
    auto k = wl::WaylandKeyboard::open(wl::WaylandKeyboard::Protocol::VirtualKeyboard, display());
    EXPECT_TRUE(k) << k.error();
    if (!k) throw std::runtime_error(k.error());
    return *k;
  }

  std::shared_ptr<wl::DataControlClipboard> clipboard() {
    auto c = wl::DataControlClipboard::open(display());
    EXPECT_TRUE(c) << c.error();
    if (!c) throw std::runtime_error(c.error());
    return *c;
  }

  std::optional<SwayServer> sway_;
  std::filesystem::path dir_;
  std::vector<std::unique_ptr<TargetWindow>> windows_;
};

// Mixed ASCII and Chinese, a line feed, and a character outside the basic plane: every one
// arrives, in native and XWayland windows alike.
TEST_F(WaylandSway, VirtualKeyboardTypesAnyCharacterIntoNativeAndXWaylandWindows) {
  const std::string text = "Hello, 世界!\n第二行 done 😀";
  auto keyboard = virtual_keyboard();
  for (auto backend : {TargetWindow::Backend::Wayland, TargetWindow::Backend::X11}) {
    SCOPED_TRACE(backend == TargetWindow::Backend::Wayland ? "native" : "XWayland");
    TargetWindow& target = window(backend);
    auto records = text_records(text);
    kb::SendReport report = keyboard->send(records);
    EXPECT_EQ(report.stop, kb::SendReport::Stop::Complete) << report.failure;
    EXPECT_EQ(report.inserted, records.size());
    EXPECT_EQ(target.wait_for(text), text);
  }
}

// Batches that need other characters than the last one get a keymap of their own; what the
// earlier keymap held must not leak into the next text.
TEST_F(WaylandSway, VirtualKeyboardFollowsEachBatchsCharacters) {
  auto keyboard = virtual_keyboard();
  TargetWindow& target = window(TargetWindow::Backend::X11);
  std::string expected;
  for (std::string part : {"中文", "日本語", "中文です", "ÅÄÖ"}) {
    auto records = text_records(part);
    ASSERT_TRUE(keyboard->send(records).complete());
    expected += part;
    EXPECT_EQ(target.wait_for(expected), expected);
  }
}

// A macro's key combination: Ctrl+A selects what was typed, the next character replaces it.
TEST_F(WaylandSway, VirtualKeyboardSendsKeyCombinations) {
  auto keyboard = virtual_keyboard();
  TargetWindow& target = window(TargetWindow::Backend::Wayland);
  ASSERT_TRUE(keyboard->send(text_records("abc")).complete());
  ASSERT_EQ(target.wait_for("abc"), "abc");
  std::vector<kb::KeyInput> combo{key(kControl), key(kKeyA), key(kKeyA, true), key(kControl, true)};
  ASSERT_TRUE(keyboard->send(combo).complete());
  ASSERT_TRUE(keyboard->send(text_records("x")).complete());
  EXPECT_EQ(target.wait_for("x"), "x");
}

// The clipboard set through data-control is what Ctrl+V pastes, natively and under XWayland,
// and the paste is seen as taken.
TEST_F(WaylandSway, DataControlTextIsPastedWithThePasteChord) {
  auto keyboard = virtual_keyboard();
  auto board = clipboard();
  const std::string text = "粘贴 paste ✓";
  std::vector<kb::KeyInput> paste{key(kControl), key(kKeyV), key(kKeyV, true), key(kControl, true)};
  for (auto backend : {TargetWindow::Backend::Wayland, TargetWindow::Backend::X11}) {
    SCOPED_TRACE(backend == TargetWindow::Backend::Wayland ? "native" : "XWayland");
    TargetWindow& target = window(backend);
    ASSERT_TRUE(board->set_text(text));
    EXPECT_TRUE(board->holds_ours());
    board->expect_paste();
    ASSERT_TRUE(keyboard->send(paste).complete());
    EXPECT_EQ(board->wait_taken(std::chrono::seconds(5)), std::optional<bool>(true));
    EXPECT_EQ(target.wait_for(text), text);
  }
}

// The standard data-control where the compositor offers it (beside wlroots' or alone), else
// wlroots'; neither: none. No compositor here offers the standard one yet (sway 1.7, kwin
// 5.27), so the choice is checked on registry lists.
TEST(DataControlChoice, PrefersTheStandardProtocol) {
  using P = wl::DataControlClipboard::Protocol;
  const std::vector<std::pair<std::vector<std::string>, std::optional<P>>> cases = {
      {{"wl_seat", "zwlr_data_control_manager_v1", "ext_data_control_manager_v1"}, P::Ext},
      {{"ext_data_control_manager_v1", "wl_seat"}, P::Ext},
      {{"wl_seat", "zwlr_data_control_manager_v1"}, P::Wlr},
      {{"wl_seat", "wl_data_device_manager", "ext_data_control_manager_v2"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [globals, expected] : cases) {
    SCOPED_TRACE(testing::PrintToString(globals));
    EXPECT_EQ(wl::choose_data_control(globals), expected);
  }
}

// Another program's clipboard with several types comes back byte for byte, and once another
// program set the clipboard it no longer holds ours.
TEST_F(WaylandSway, DataControlSnapshotRestoresEveryTypeByteForByte) {
  auto other = clipboard();
  cb::Snapshot before{{{"text/plain;charset=utf-8", "earlier 内容"},
                       {"text/html", "<b>earlier</b>"},
                       {"application/x-kestovane-test", std::string("\0\x01\xff bytes", 9)}}};
  ASSERT_TRUE(other->restore(before));
  auto ours = clipboard();
  EXPECT_EQ(ours->protocol(), wl::DataControlClipboard::Protocol::Wlr) << "sway 1.7 offers wlroots' only";
  auto snapshot = ours->snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(*snapshot, before);
  ASSERT_TRUE(ours->set_text("dictated"));
  auto read = other->get_text();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, std::optional<std::string>("dictated"));
  ASSERT_TRUE(ours->restore(*snapshot));
  EXPECT_FALSE(ours->holds_ours());
  auto back = other->snapshot();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, before);
}

// Failures say not delivered, and name the route: a global the compositor lacks, and a
// compositor that went away.
TEST_F(WaylandSway, FailuresNameTheRoute) {
  auto fake = wl::WaylandKeyboard::open(wl::WaylandKeyboard::Protocol::FakeInput, display());
  ASSERT_FALSE(fake);
  EXPECT_TRUE(fake.error().starts_with("KDE fake input: ")) << fake.error();

  auto keyboard = virtual_keyboard();
  auto board = clipboard();
  sway_->stop();
  kb::SendReport report = keyboard->send(text_records("lost"));
  EXPECT_EQ(report.stop, kb::SendReport::Stop::Failed);
  EXPECT_TRUE(report.failure.starts_with("Wayland virtual keyboard: ")) << report.failure;
  EXPECT_EQ(keyboard->send_input(text_records("lost")), 0u);
  auto set = board->set_text("lost");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().starts_with("Wayland clipboard")) << set.error();
}

// The route is chosen from the registry: sway offers the virtual keyboard.
TEST_F(WaylandSway, SessionProbeListsTheGlobalsAndChoosesTheVirtualKeyboard) {
  ::setenv("WAYLAND_DISPLAY", display().c_str(), 1);
  route::Session session = route::probe_session();
  ::unsetenv("WAYLAND_DISPLAY");
  ASSERT_EQ(session.wayland_display, display());
  EXPECT_TRUE(session.offers("zwp_virtual_keyboard_manager_v1"));
  EXPECT_TRUE(session.offers("zwlr_data_control_manager_v1"));
  route::Choice choice = route::choose(session, route::candidates());
  ASSERT_TRUE(choice.route);
  EXPECT_EQ(choice.route->name, "Wayland virtual keyboard");
  EXPECT_TRUE(choice.passed_over.empty());

  session.globals.erase(std::remove_if(session.globals.begin(), session.globals.end(),
                                       [](const auto& g) {
                                         return g.interface == "zwp_virtual_keyboard_manager_v1";
                                       }),
                        session.globals.end());
  session.x_display.reset();
  choice = route::choose(session, route::candidates());
  EXPECT_FALSE(choice.route);
  ASSERT_EQ(choice.passed_over.size(), 4u);
  EXPECT_TRUE(choice.passed_over[0].starts_with("Wayland virtual keyboard: "));
}

}  // namespace

namespace {

using kestovane_platform::wayland_test::KwinServer;

class WaylandKwin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = KwinServer::start({.fake_input_for = {std::filesystem::read_symlink("/proc/self/exe")}});
    if (!server) GTEST_SKIP() << "kwin does not start here: " << server.error();
    kwin_.emplace(std::move(*server));
    dir_ = std::filesystem::temp_directory_path() / ("kestovane-kwin-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    window_.reset();
    kwin_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::optional<KwinServer> kwin_;
  std::optional<TargetWindow> window_;
  std::filesystem::path dir_;
};

// KDE's fake input types what the layout holds, stops before the rest (for the paste), and the
// data-control clipboard pastes it; the route fails plainly once kwin is gone.
TEST_F(WaylandKwin, FakeInputTypesTheLayoutAndDataControlPastesTheRest) {
  const std::string display = kwin_->desktop().wayland_display;
  auto window = TargetWindow::start(kwin_->desktop(), TargetWindow::Backend::Wayland,
                                    KESTOVANE_TARGET_WINDOW, "kwin-target", dir_ / "t.txt");
  ASSERT_TRUE(window) << window.error();
  window_.emplace(std::move(*window));
  auto keyboard = wl::WaylandKeyboard::open(wl::WaylandKeyboard::Protocol::FakeInput, display);
  ASSERT_TRUE(keyboard) << keyboard.error();
  auto records = text_records("Hi there! 中文");
  kb::SendReport report = (*keyboard)->send(records);
  EXPECT_EQ(report.stop, kb::SendReport::Stop::Untypable);
  EXPECT_EQ(report.inserted, text_records("Hi there! ").size());
  EXPECT_EQ(window_->wait_for("Hi there! "), "Hi there! ");

  auto board = wl::DataControlClipboard::open(display);
  ASSERT_TRUE(board) << board.error();
  ASSERT_TRUE((*board)->set_text("中文"));
  std::vector<kb::KeyInput> paste{key(kControl), key(kKeyV), key(kKeyV, true), key(kControl, true)};
  (*board)->expect_paste();
  ASSERT_TRUE((*keyboard)->send(paste).complete());
  EXPECT_EQ((*board)->wait_taken(std::chrono::seconds(5)), std::optional<bool>(true));
  EXPECT_EQ(window_->wait_for("Hi there! 中文"), "Hi there! 中文");

  kwin_->stop();
  report = (*keyboard)->send(text_records("x"));
  EXPECT_EQ(report.stop, kb::SendReport::Stop::Failed);
  EXPECT_TRUE(report.failure.starts_with("KDE fake input: ")) << report.failure;
}

// Without a desktop file that lists it, kwin does not offer fake input: the route says so.
TEST(WaylandKwinUnlisted, FakeInputWithoutTheDesktopFileNamesWhatToDo) {
  auto server = KwinServer::start({});
  if (!server) GTEST_SKIP() << "kwin does not start here: " << server.error();
  auto keyboard = wl::WaylandKeyboard::open(wl::WaylandKeyboard::Protocol::FakeInput,
                                            server->desktop().wayland_display);
  ASSERT_FALSE(keyboard);
  EXPECT_NE(keyboard.error().find("X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input"), std::string::npos)
      << keyboard.error();
}

}  // namespace

// Owners of the clipboard that offer too much, write without end or too slowly: the snapshot
// stops at the first limit it meets and says which, and the clipboard thread is free again at
// once (the dictation after it is set). Small limits keep it cheap.
TEST_F(WaylandSway, DataControlSnapshotStopsAtItsLimits) {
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
       "the clipboard's text/plain;charset=utf-8 is larger than 1048576 bytes"},
      {{"--types=6", "--bytes=900000"}, "the clipboard holds more than 3145728 bytes"},
      {{"--types=40", "--bytes=10"}, "the clipboard offers 40 types, more than 8"},
      {{"--types=2", "--endless"},
       "the clipboard's text/plain;charset=utf-8 is larger than 1048576 bytes"},
      // 64 KiB every 100 ms: a megabyte would take 1.6 s.
      {{"--types=2", "--bytes=1000000", "--chunk-every=100"},
       "the clipboard's owner took longer than 500 ms to hand its contents over",
       milliseconds(500)},
  };
  auto board = clipboard();
  auto other = clipboard();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.owner));
    board->set_snapshot_limits(
        {.type_bytes = 1 << 20, .total_bytes = 3 << 20, .types = 8, .time = c.time});
    std::vector<std::string> args{"owner"};
    args.insert(args.end(), c.owner.begin(), c.owner.end());
    auto owner = ClipboardPeer::start(KESTOVANE_CLIPBOARD_PEER_WAYLAND, args,
                                      {{"WAYLAND_DISPLAY", display()},
                                       {"XDG_RUNTIME_DIR", sway_->desktop().runtime_dir.string()}});
    ASSERT_TRUE(owner) << owner.error();
    auto snapshot = board->snapshot();
    if (c.error.empty()) {
      ASSERT_TRUE(snapshot) << snapshot.error();
      ASSERT_EQ(snapshot->items.size(), 3u);
      EXPECT_EQ(snapshot->items[2].second, std::string(4000, 'x'));
    } else {
      ASSERT_FALSE(snapshot);
      EXPECT_EQ(snapshot.error(), c.error);
    }
    ASSERT_TRUE(board->set_text("dictated"));
    auto read = other->get_text();
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, std::optional<std::string>("dictated"));
  }
}

// The check that our text is still the selection and the restore are one step of the serving
// thread: after another program's copy, the earlier clipboard is not put back over it. A read
// before `expect_paste` (a clipboard manager's, at once) is no paste.
TEST_F(WaylandSway, DataControlRestoresOnlyOverItsOwnTextAndCountsReadsAfterTheChord) {
  auto board = clipboard();
  auto other = clipboard();
  const cb::Snapshot earlier{{{"text/plain;charset=utf-8", "earlier"}, {"text/html", "<i>e</i>"}}};
  ASSERT_TRUE(board->set_text("dictated"));
  auto read = other->get_text();
  ASSERT_TRUE(read && *read == std::optional<std::string>("dictated"));
  board->expect_paste();
  EXPECT_EQ(board->wait_taken(std::chrono::milliseconds(0)), std::optional<bool>(false));
  read = other->get_text();
  EXPECT_EQ(board->wait_taken(std::chrono::seconds(5)), std::optional<bool>(true));
  auto restored = board->restore_if_ours(earlier);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_TRUE(*restored);
  auto back = other->snapshot();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, earlier);

  ASSERT_TRUE(board->set_text("dictated again"));
  ASSERT_TRUE(other->set_text("the user's copy"));
  restored = board->restore_if_ours(earlier);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_FALSE(*restored);
  read = board->get_text();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, std::optional<std::string>("the user's copy"));
}
