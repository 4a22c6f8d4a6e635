// The touchpad request server on its own, and the reconnect loop.

#include "kestovane_transport/link.hpp"

#include <atomic>

#include "kestovane_base/log.hpp"
#include "link_test_support.hpp"

namespace kestovane_transport::testing {
namespace {

using kestovane_base::log::CaptureForTests;
using kestovane_base::log::Level;

const std::string kConnecting = "Connecting 正在搜索并连接 Kestovane Mouse (BLE)…";
const std::string kNotFound =
    "device not found: 未发现 Kestovane Mouse（请确认已开机并在系统蓝牙配对；macOS "
    "若已被系统 HID 占用，可重启鼠标重新广播）";

// ---- touchpad server ------------------------------------------------------------------

class TouchpadServerTest : public ::testing::Test {
 protected:
  using ReadBack = std::expected<std::vector<std::uint8_t>, TransportError>;

  // Serves `requests` with an operation that answers `answer` after `delay`, counting calls.
  async::JoinHandle<void> serve(TouchpadReceiver requests, ReadBack answer,
                                async::Clock::duration delay = {}) {
    return rt_.spawn(serve_touchpad_requests(
        std::move(requests),
        [this, answer, delay](bool, std::uint8_t) -> asio::awaitable<ReadBack> {
          ++performed_;
          if (delay > async::Clock::duration::zero()) co_await async::sleep_for(delay);
          co_return answer;
        }));
  }

  std::optional<TouchpadReply> reply_of(async::OneshotReceiver<TouchpadReply>& rx) {
    return testing::reply_of(rt_, rx);
  }

  async::TestClock clock_;
  async::Runtime rt_;
  std::atomic<int> performed_{0};
};

TEST_F(TouchpadServerTest, JudgesWhatTheMouseReadsBack) {
  struct Case {
    bool write;
    std::uint8_t value;
    ReadBack read_back;
    TouchpadReply expected;
    int performed;
  };
  const auto mismatch = std::unexpected(std::string(kTouchpadMismatchText));
  const Case cases[] = {
      {false, 0, Bytes{1}, 1, 1},
      {false, 0, Bytes{8}, 8, 1},
      {false, 200, Bytes{5}, 5, 1},  // the value of a read is ignored
      {true, 8, Bytes{8}, 8, 1},
      {true, 3, Bytes{4}, mismatch, 1},
      {false, 0, Bytes{}, mismatch, 1},
      {false, 0, Bytes{2, 2}, mismatch, 1},
      {false, 0, Bytes{0}, mismatch, 1},
      {false, 0, Bytes{9}, mismatch, 1},
      {true, 0, Bytes{0}, mismatch, 0},  // refused before the mouse is touched
      {true, 9, Bytes{9}, mismatch, 0},
      {true, 255, Bytes{255}, mismatch, 0},
      {false, 0, std::unexpected(TransportError::protocol("固件未提供触控板设置")),
       std::unexpected(std::string("protocol mismatch: 固件未提供触控板设置")), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "write " << c.write << " value " << int(c.value));
    performed_ = 0;
    auto [tx, rx] = touchpad_channel();
    auto server = serve(std::move(rx), c.read_back);
    auto reply_rx = offer_touchpad(tx, c.write, c.value);
    EXPECT_EQ(reply_of(reply_rx), std::optional<TouchpadReply>(c.expected));
    EXPECT_EQ(performed_, c.performed);
  }
}

TEST_F(TouchpadServerTest, GivesUpAfterEightSeconds) {
  auto [tx, rx] = touchpad_channel();
  auto server = serve(std::move(rx), Bytes{4}, 9s);
  auto reply_rx = offer_touchpad(tx, false, 0);
  ASSERT_TRUE(clock_.wait_for_sleepers(2));  // the operation and its time-out
  clock_.advance(7900ms);
  EXPECT_EQ(reply_rx.try_recv().error(), async::TryRecvError::Empty);
  clock_.advance(100ms);
  EXPECT_EQ(reply_of(reply_rx),
            std::optional<TouchpadReply>(std::unexpected(std::string("读写触控板设置超时"))));
}

TEST_F(TouchpadServerTest, DropsAbandonedRequestsAndDrainsTheQueueBeforeFinishing) {
  auto [first_tx, rx] = touchpad_channel();
  std::optional<TouchpadSender> tx(std::move(first_tx));
  { auto gone = offer_touchpad(*tx, true, 3); }
  auto kept = offer_touchpad(*tx, false, 0);
  tx.reset();  // the last sender goes before the server even starts
  auto server = serve(std::move(rx), Bytes{6});
  EXPECT_EQ(reply_of(kept), std::optional<TouchpadReply>(6));
  ASSERT_TRUE(eventually([&] { return server.is_finished(); }));
  EXPECT_EQ(performed_, 1);
}

// ---- reconnect loop ---------------------------------------------------------------------

class LoopTest : public LinkTest {
 protected:
  struct Loop {
    async::Receiver<TransportEvent> events;
    std::optional<async::WatchSender> stop;
    async::JoinHandle<void> task;
  };

  Loop start_loop(bool stop_at_start = false) {
    auto [tx, rx] = async::unbounded_channel<TransportEvent>();
    auto [stop_tx, stop_rx] = async::watch_flag(stop_at_start);
    Loop l{std::move(rx), std::move(stop_tx), {}};
    l.task = rt_.spawn(run_transport_loop(std::nullopt, std::move(tx), std::move(stop_rx)));
    return l;
  }

  std::string next(Loop& l) {
    auto e = wait_event(l.events);
    return e ? describe(*e) : "(nothing)";
  }

  CaptureForTests log_;
};

TEST_F(LoopTest, FlagAlreadyRaisedMeansNoAttempt) {
  auto l = start_loop(true);
  ASSERT_TRUE(eventually([&] { return l.task.is_finished(); }));
  EXPECT_EQ(pending_events(l.events), std::vector<std::string>{});
  EXPECT_TRUE(log_.contains(Level::info, "kestovane_transport", "transport loop stopped"));
  // The loop let go of its event sender.
  EXPECT_EQ(l.events.try_recv().error(), async::TryRecvError::Closed);
}

TEST_F(LoopTest, MouseSwitchedOffRetriesEveryThreeSecondsUntilStopped) {
  auto l = start_loop();
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(next(l), kConnecting);
    ASSERT_TRUE(clock_.advance_until([&] { return l.events.size() > 0; }, 100ms));
    EXPECT_EQ(next(l), "Disconnected " + kNotFound);
    EXPECT_EQ(log_.count_exact("BLE session ended: " + kNotFound), std::size_t(attempt + 1));
    // A fixed pause: nothing before 3 s have passed.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(2900ms);
    EXPECT_EQ(pending_events(l.events), std::vector<std::string>{});
    clock_.advance(100ms);
  }
  EXPECT_EQ(next(l), kConnecting);
  // Raised during the search: the session still ends with its error, then the loop stops
  // without a pause.
  l.stop->set(true);
  ASSERT_TRUE(clock_.advance_until([&] { return l.task.is_finished(); }, 100ms));
  EXPECT_EQ(pending_events(l.events), std::vector<std::string>{"Disconnected " + kNotFound});
  EXPECT_EQ(log_.count_exact("transport loop stopped"), 1u);
}

TEST_F(LoopTest, AnyChangeOfTheFlagDuringThePauseEndsTheLoopAtOnce) {
  struct Case {
    const char* name;
    std::function<void(Loop&)> act;
  };
  const std::vector<Case> cases = {
      {"raised", [](Loop& l) { l.stop->set(true); }},
      {"owner gone", [](Loop& l) { l.stop.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = start_loop();
    EXPECT_EQ(next(l), kConnecting);
    ASSERT_TRUE(clock_.advance_until([&] { return l.events.size() > 0; }, 100ms));
    EXPECT_EQ(next(l), "Disconnected " + kNotFound);
    ASSERT_TRUE(clock_.wait_for_sleepers(1));  // pausing
    c.act(l);
    // The clock stands still: only the flag can end the pause.
    ASSERT_TRUE(eventually([&] { return l.task.is_finished(); }));
    EXPECT_EQ(pending_events(l.events), std::vector<std::string>{});
  }
}

TEST_F(LoopTest, StopWhileConnectedEndsWithoutDisconnectedOrPause) {
  auto mouse = bt_.add_mouse();
  auto l = start_loop();
  EXPECT_EQ(next(l), kConnecting);
  EXPECT_EQ(next(l), "Status 87 false -52");
  EXPECT_TRUE(next(l).starts_with("Connected "));
  EXPECT_TRUE(next(l).starts_with("Log success "));
  l.stop->set(true);
  ASSERT_TRUE(eventually([&] { return l.task.is_finished(); }));
  for (const auto& e : pending_events(l.events)) EXPECT_TRUE(e.starts_with("Status ")) << e;
  EXPECT_FALSE(log_.contains(Level::warn, "kestovane_transport", "BLE session ended"));
  EXPECT_EQ(mouse->count_calls("unsubscribe " + kAudioUuid), 1u);
}

TEST_F(LoopTest, FailedSessionIsLoggedThenAnnouncedThenRetried) {
  auto mouse = bt_.add_mouse();
  auto l = start_loop();
  EXPECT_EQ(next(l), kConnecting);
  std::optional<TransportEvent> e;
  std::optional<TouchpadSender> touchpad;  // kept, or the session would end as stopped
  while ((e = wait_event(l.events)) && !e->as<TransportEvent::Log>()) {
    if (auto* c = e->as<TransportEvent::Connected>()) touchpad = c->touchpad;
  }
  EXPECT_EQ(next(l), "Status 87 false 0");  // the first tick has read the battery
  // and asked whether the link is up: only once it sleeps until the next tick does the link
  // go, so that the end of the notification stream, not the tick, ends the session.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  mouse->drop_link();
  while ((e = wait_event(l.events)) && !e->as<TransportEvent::Disconnected>()) {
  }
  ASSERT_TRUE(e);
  EXPECT_EQ(describe(*e), "Disconnected bluetooth error: BLE 通知流已关闭");
  // The warning was written before the event was sent.
  EXPECT_EQ(log_.count_exact("BLE session ended: bluetooth error: BLE 通知流已关闭"), 1u);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(3s);
  EXPECT_EQ(next(l), kConnecting);
  EXPECT_EQ(next(l), "Status 87 false -52");  // and it connects again
}

TEST_F(LoopTest, SessionStoppedByItsTouchpadQueueIsFollowedByAPauseAndANewAttempt) {
  auto mouse = bt_.add_mouse();
  auto l = start_loop();
  EXPECT_EQ(next(l), kConnecting);
  std::optional<TransportEvent> e;
  // Dropping the Connected event drops the only touchpad sender.
  while ((e = wait_event(l.events)) && !e->as<TransportEvent::Log>()) {
  }
  ASSERT_TRUE(eventually([&] { return mouse->count_calls("unsubscribe " + kAudioUuid) == 1; }));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));  // the loop pauses
  clock_.advance(3s);
  std::string after;
  do after = next(l);
  while (after.starts_with("Status "));
  EXPECT_EQ(after, kConnecting);
  EXPECT_EQ(log_.count_exact("transport loop stopped"), 0u);
}

}  // namespace
}  // namespace kestovane_transport::testing
