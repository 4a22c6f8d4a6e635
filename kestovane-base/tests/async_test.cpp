#include "kestovane_base/async.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kestovane_base/async_test.hpp"

namespace {

namespace asio = boost::asio;
using namespace kestovane_base::async;
using namespace std::chrono_literals;

// Polls in real time until `done` holds (the io threads need a moment to run what we posted).
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// Sets a flag when destroyed: stands for a resource a cancelled session must give back.
struct ReleaseMark {
  std::shared_ptr<std::atomic<bool>> released;
  ~ReleaseMark() {
    if (released) released->store(true);
  }
};

// ---- broadcast ----

TEST(AsyncBroadcast, LaggedReaderLosesOldestAndRecovers) {
  Runtime rt;
  auto tx = broadcast<int>(2);
  EXPECT_EQ(tx.send(0), 0u);  // nobody listening: dropped, not an error
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(tx.send(i), 2u);
    if (i == 1) {
      EXPECT_EQ(fast.try_recv(), 1);
    }
  }
  block_on(rt, [&]() -> asio::awaitable<void> {
    auto first = co_await slow.recv();
    EXPECT_EQ(first, std::unexpected(RecvError::lagged(3)));
    EXPECT_EQ(to_string(first.error()), "channel lagged by 3");
    EXPECT_EQ(co_await slow.recv(), 4);
    EXPECT_EQ(co_await slow.recv(), 5);
    // The other reader only missed 2..3 since it had read 1.
    EXPECT_EQ(co_await fast.recv(), std::unexpected(RecvError::lagged(2)));
    EXPECT_EQ(co_await fast.recv(), 4);
  });
  EXPECT_EQ(slow.try_recv(), std::unexpected(RecvError::empty()));

  // A waiting reader gets what is sent, then Closed once the last sender is gone.
  auto waiting = rt.spawn([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto r = co_await slow.recv();
      if (!r) {
        EXPECT_TRUE(r.error().is_closed());
        co_return got;
      }
      got.push_back(*r);
    }
  });
  tx.send(6);
  { auto gone = std::move(tx); }
  EXPECT_EQ(block_on(rt, waiting.join()).value(), (std::vector<int>{6}));
}

// ---- multi-producer queues ----

TEST(AsyncChannel, BoundedFullAndClosed) {
  Runtime rt;
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto full = tx.try_send(2);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), TrySendError::Full);
  EXPECT_EQ(to_string(full.error()), "no available capacity");

  // The awaitable send waits for room and is delivered in order.
  auto sender =
      rt.spawn([tx = tx]() mutable -> asio::awaitable<bool> { co_return co_await tx.send(3); });
  EXPECT_EQ(block_on(rt, rx.recv()), 1);
  EXPECT_EQ(block_on(rt, rx.recv()), 3);
  EXPECT_EQ(block_on(rt, sender.join()).value(), true);

  { auto dropped = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto closed = tx.try_send(4);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), TrySendError::Closed);
  EXPECT_EQ(to_string(closed.error()), "channel closed");
  EXPECT_FALSE(block_on(rt, tx.send(5)));
}

TEST(AsyncChannel, BlockedSenderSeesReceiverGone) {
  Runtime rt;
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto sender =
      rt.spawn([tx = tx]() mutable -> asio::awaitable<bool> { co_return co_await tx.send(2); });
  std::this_thread::sleep_for(2ms);  // let it park (the outcome is the same either way)
  { auto dropped = std::move(rx); }
  EXPECT_EQ(block_on(rt, sender.join()).value(), false);
}

TEST(AsyncChannel, ReceiverSeesEverySenderGone) {
  Runtime rt;
  auto [tx, rx] = unbounded_channel<std::string>();
  auto rx_task =
      rt.spawn([rx = std::move(rx)]() mutable -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> got;
        while (auto v = co_await rx.recv()) got.push_back(*v);
        co_return got;
      });
  auto second = tx;
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(second.send("b"));
  { auto gone = std::move(tx); }
  EXPECT_TRUE(second.send("c"));  // one sender left: still open
  { auto gone = std::move(second); }
  EXPECT_EQ(block_on(rt, rx_task.join()).value(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(AsyncChannel, UnboundedSendFailsOnceReceiverGone) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_TRUE(tx.send(1));
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Empty));
  { auto dropped = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(2));
}

// A stage that only converts: values go on into the destination in the order sent, copies
// share it, and the destination sees the end once the last copy is gone.
TEST(AsyncChannel, AForwardingSenderConvertsIntoItsDestination) {
  Runtime rt;
  auto [out, rx] = unbounded_channel<std::string>();
  auto rx_task =
      rt.spawn([rx = std::move(rx)]() mutable -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> got;
        while (auto v = co_await rx.recv()) got.push_back(*v);
        co_return got;
      });
  auto tx = forwarding_sender<std::unique_ptr<int>>(
      std::move(out), [](std::unique_ptr<int> v) { return "#" + std::to_string(*v); });
  auto copy = tx;
  EXPECT_FALSE(tx.is_closed());
  EXPECT_TRUE(tx.send(std::make_unique<int>(1)));
  EXPECT_TRUE(copy.send(std::make_unique<int>(2)));
  // From a task whose turn ends with the send, as the link's pump sends.
  auto sent = block_on(rt, [&]() -> asio::awaitable<bool> {
    co_return tx.send_as_continuation(std::make_unique<int>(3));
  });
  EXPECT_TRUE(sent);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(copy.send(std::make_unique<int>(4)));  // one copy left: still open
  { auto gone = std::move(copy); }
  EXPECT_EQ(block_on(rt, rx_task.join()).value(),
            (std::vector<std::string>{"#1", "#2", "#3", "#4"}));
}

TEST(AsyncChannel, AForwardingSenderClosesWithItsDestination) {
  auto [out, rx] = unbounded_channel<int>();
  auto tx = forwarding_sender<int>(std::move(out), [](int v) { return v * 10; });
  EXPECT_TRUE(tx.send(1));
  EXPECT_EQ(rx.try_recv(), 10);
  { auto dropped = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(tx.try_send(3), std::unexpected(TrySendError::Closed));
}

// A receiver woken as the continuation of the sender's turn still gets every value, whether it
// was waiting or not, and from a thread outside the runtime too.
TEST(AsyncChannel, SendAsContinuationWakesTheReceiver) {
  Runtime rt;
  auto [tx, rx] = unbounded_channel<int>();
  auto rx_task = rt.spawn([rx = std::move(rx)]() mutable -> asio::awaitable<int> {
    int sum = 0;
    while (auto v = co_await rx.recv()) sum += *v;
    co_return sum;
  });
  for (int i = 1; i <= 50; ++i) {
    EXPECT_TRUE(block_on(rt, [&tx = tx, i]() -> asio::awaitable<bool> {
      co_return tx.send_as_continuation(i);
    }));
  }
  EXPECT_TRUE(tx.send_as_continuation(1000));  // not on an io thread: an ordinary wake-up
  { auto gone = std::move(tx); }
  EXPECT_EQ(block_on(rt, rx_task.join()).value(), 50 * 51 / 2 + 1000);
}

// ---- in-place hand-off ----

// What the in-place handler saw, and what the receiver got, each with the thread it ran on.
struct InPlaceLog {
  std::mutex m;
  std::vector<std::pair<int, std::thread::id>> handled;
  std::vector<std::pair<int, std::thread::id>> received;
  void handle(int v) {
    std::lock_guard lk(m);
    handled.emplace_back(v, std::this_thread::get_id());
  }
  void receive(int v) {
    std::lock_guard lk(m);
    received.emplace_back(v, std::this_thread::get_id());
  }
};

// A receiver that takes what its handler leaves, until the end.
JoinHandle<void> receive_into(Runtime& rt, Receiver<int> rx, std::shared_ptr<InPlaceLog> log) {
  return rt.spawn([rx = std::move(rx), log]() mutable -> asio::awaitable<void> {
    while (auto v = co_await rx.recv()) log->receive(*v);
  });
}

// Sends `v` in place until the handler has taken one: the receiver is then known to be
// waiting in recv() (and still is, since the handler kept it asleep).
void until_taken_in_place(Sender<int>& tx, InPlaceLog& log, int v) {
  ASSERT_TRUE(eventually([&] {
    const auto before = [&] {
      std::lock_guard lk(log.m);
      return log.handled.size();
    }();
    tx.send_in_place(v);
    std::lock_guard lk(log.m);
    return log.handled.size() > before;
  }));
}

// A sender thread outside the runtime does the receiver's step itself while the receiver waits:
// the handler runs on that thread, the receiver is not woken, and what the handler hands back
// is the receiver's next value. Every value is seen once, in the order sent.
TEST(AsyncChannel, AnInPlaceHandlerTakesTheWaitingReceiversTurn) {
  Runtime rt;
  auto [tx, rx] = unbounded_channel<int>();
  auto log = std::make_shared<InPlaceLog>();
  // Odd values are the handler's; an even one it hands back, tenfold, for the receiver.
  rx.handle_in_place([log](int&& v) -> std::optional<int> {
    log->handle(v);
    if (v % 2 == 0) return v * 10;
    return std::nullopt;
  });
  auto task = receive_into(rt, std::move(rx), log);

  std::thread sender([&tx = tx, &log] {
    until_taken_in_place(tx, *log, 1);
    // The first finds the receiver waiting; later ones may find it busy with the value before
    // (then they queue for it), which is the order this test checks either way.
    for (int v = 2; v <= 40; ++v) {
      tx.send_in_place(v);
      std::this_thread::sleep_for(200us);
    }
  });
  const auto sending = sender.get_id();
  sender.join();
  EXPECT_TRUE(tx.send(41));  // a plain send never goes to the handler
  { auto gone = std::move(tx); }
  ASSERT_TRUE(task.join_blocking());

  std::lock_guard lk(log->m);
  std::vector<int> order;
  std::size_t in_place = 0;
  for (const auto& [v, id] : log->handled) {
    EXPECT_EQ(id, sending) << v;
    if (v != 1) ++in_place;
  }
  for (const auto& [v, id] : log->received) EXPECT_NE(id, sending) << v;
  // The 1s sent until one was taken in place went to either side; after them, 2..41 in order.
  std::vector<int> got;
  for (const auto& [v, id] : log->received)
    if (v != 1) got.push_back(v);
  std::vector<int> want;
  for (int v = 2; v <= 40; ++v) {
    const bool by_handler = std::count_if(log->handled.begin(), log->handled.end(),
                                          [v](const auto& h) { return h.first == v; }) == 1;
    if (!by_handler) {
      want.push_back(v);  // it came while the receiver was busy: queued for it
    } else if (v % 2 == 0) {
      want.push_back(v * 10);
    }
  }
  want.push_back(41);
  EXPECT_EQ(got, want);
  EXPECT_GT(in_place, 0u);
}

// While the handler runs, the receiver's turn is its: values sent meanwhile, in place or not,
// queue behind it, and the receiver gets them only after the value the handler hands back.
TEST(AsyncChannel, ValuesSentWhileTheHandlerRunsWaitForIt) {
  Runtime rt;
  auto [tx, rx] = unbounded_channel<int>();
  auto log = std::make_shared<InPlaceLog>();
  std::promise<void> entered;
  std::promise<void> go_on;
  auto released = go_on.get_future().share();
  rx.handle_in_place([log, &entered, released](int&& v) -> std::optional<int> {
    log->handle(v);
    if (v != 1) return std::nullopt;
    entered.set_value();
    released.wait();
    return 100;
  });
  auto task = receive_into(rt, std::move(rx), log);
  until_taken_in_place(tx, *log, 0);

  std::thread sender([&tx = tx] { tx.send_in_place(1); });
  entered.get_future().wait();
  EXPECT_TRUE(tx.send(2));
  EXPECT_TRUE(tx.send_in_place(3));  // the handler is busy: queued, not handled
  EXPECT_TRUE(block_on(rt, [&tx = tx]() -> asio::awaitable<bool> {
    co_return tx.send_as_continuation(4);
  }));
  std::this_thread::sleep_for(20ms);
  {
    // The receiver is still asleep: it has had none of them (only 0s sent before it waited).
    std::lock_guard lk(log->m);
    for (const auto& [v, id] : log->received) EXPECT_EQ(v, 0);
  }
  go_on.set_value();
  sender.join();
  { auto gone = std::move(tx); }
  ASSERT_TRUE(task.join_blocking());

  std::lock_guard lk(log->m);
  std::vector<int> handled, received;
  for (const auto& [v, id] : log->handled) handled.push_back(v);
  for (const auto& [v, id] : log->received)
    if (v != 0) received.push_back(v);
  EXPECT_EQ(handled.back(), 1);
  EXPECT_EQ(received, (std::vector<int>{100, 2, 3, 4}));
}

// Where the hand-off does not apply the value takes the ordinary road: no handler, nobody
// waiting in recv(), a receiver that is gone. Through a forwarding stage
// the in-place send reaches the destination's handler, converted; a handler that throws
// gives the turn back.
TEST(AsyncChannel, InPlaceSendsTakeTheOrdinaryRoadOtherwise) {
  {
    auto [tx, rx] = unbounded_channel<int>();
    EXPECT_TRUE(tx.send_in_place(1));  // no handler
    int calls = 0;
    rx.handle_in_place([&calls](int&&) -> std::optional<int> {
      ++calls;
      return std::nullopt;
    });
    EXPECT_TRUE(tx.send_in_place(2));  // nobody waits in recv(): queued
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv(), 2);
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send_in_place(3));
  }
  {
    // A handler that holds a sender of its own channel (the engine's does) is let go of
    // outside the channel's lock, and the receiver then sees the end.
    auto [tx, rx] = unbounded_channel<int>();
    rx.handle_in_place([tx = tx](int&&) -> std::optional<int> { return std::nullopt; });
    { auto gone = std::move(tx); }
    rx.handle_in_place({});
    EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Closed));
  }
  Runtime rt;
  auto [out, rx] = unbounded_channel<int>();
  auto log = std::make_shared<InPlaceLog>();
  bool throw_next = false;
  rx.handle_in_place([log, &throw_next](int&& v) -> std::optional<int> {
    if (std::exchange(throw_next, false)) throw std::runtime_error("handler failed");
    log->handle(v);
    return std::nullopt;
  });
  auto tx = forwarding_sender<int>(out, [](int v) { return v + 1000; });
  auto task = receive_into(rt, std::move(rx), log);
  until_taken_in_place(tx, *log, 0);
  {
    std::lock_guard lk(log->m);
    EXPECT_EQ(log->handled.back().first, 1000);
  }
  throw_next = true;
  EXPECT_THROW(tx.send_in_place(1), std::runtime_error);
  EXPECT_TRUE(tx.send(2));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(log->m);
    return !log->received.empty() && log->received.back().first == 1002;
  }));
  { auto gone = std::move(tx); }
  { auto gone = std::move(out); }
  ASSERT_TRUE(task.join_blocking());
}

TEST(AsyncChannel, MoveOnlyValuesPassEverywhere) {
  Runtime rt;
  auto [tx, rx] = unbounded_channel<std::unique_ptr<int>>();
  auto [btx, brx] = bounded_channel<std::unique_ptr<int>>(1);
  auto [otx, orx] = oneshot<std::unique_ptr<int>>();
  tx.send(std::make_unique<int>(1));
  ASSERT_TRUE(btx.try_send(std::make_unique<int>(2)));
  otx.send(std::make_unique<int>(3));
  auto sum = block_on(rt, [&]() -> asio::awaitable<int> {
    auto a = co_await rx.recv();
    auto b = co_await brx.recv();
    auto c = co_await orx.recv();
    auto d = co_await with_timeout(1h, spawn_blocking([] { return std::make_unique<int>(4); }));
    co_return **a + **b + **c + **d;
  });
  EXPECT_EQ(sum, 10);
}

// ---- one-shot ----

TEST(AsyncOneshot, ReplyAndBothKindsOfGivingUp) {
  Runtime rt;
  {
    auto [tx, rx] = oneshot<int>();
    auto waiter = rt.spawn([rx = std::move(rx)]() mutable { return rx.recv(); });
    EXPECT_FALSE(tx.is_closed());
    EXPECT_TRUE(tx.send(7));
    EXPECT_EQ(block_on(rt, waiter.join()).value(), std::optional<int>(7));
  }
  {
    // The requester gave up: the sender can tell before doing the work.
    auto [tx, rx] = oneshot<int>();
    { auto dropped = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
  {
    // The replier went away without answering: the waiting requester wakes with nullopt.
    auto [tx, rx] = oneshot<int>();
    auto waiter = rt.spawn([rx = std::move(rx)]() mutable { return rx.recv(); });
    std::this_thread::sleep_for(1ms);
    { auto dropped = std::move(tx); }
    EXPECT_EQ(block_on(rt, waiter.join()).value(), std::optional<int>());
  }
}

// ---- watch flag ----

TEST(AsyncWatch, WakesOnChangeAndOnOwnerGone) {
  Runtime rt;
  auto [tx, rx] = watch_flag(false);
  auto watcher = rt.spawn([rx = rx]() mutable -> asio::awaitable<std::vector<int>> {
    std::vector<int> seen;  // 1/0: value after a change, -1: owner gone
    for (;;) {
      if (!co_await rx.changed()) {
        seen.push_back(-1);
        co_return seen;
      }
      seen.push_back(rx.get() ? 1 : 0);
    }
  });
  tx.set(false);  // no change, no wake-up
  tx.set(true);
  ASSERT_TRUE(eventually([&] { return rx.get(); }));
  auto owner_copy = tx;
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.is_closed());
  { auto gone = std::move(owner_copy); }
  EXPECT_TRUE(rx.is_closed());
  auto seen = block_on(rt, watcher.join());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->back(), -1);
  EXPECT_EQ(seen->front(), 1);

  auto [tx2, rx2] = watch_flag(false);
  auto stopper = rt.spawn([rx2 = rx2]() mutable { return rx2.wait_for(true); });
  tx2.set(true);
  EXPECT_EQ(block_on(rt, stopper.join()).value(), true);
}

// ---- time ----

TEST(AsyncTime, TestClockRunsA30SecondWaitInstantly) {
  Runtime rt;
  TestClock clock;
  const auto start = Clock::now();
  auto sleeper = rt.spawn([]() -> asio::awaitable<Clock::time_point> {
    co_await sleep_for(30s);
    co_return Clock::now();
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(29s);
  EXPECT_TRUE(clock.advance_until([&] { return sleeper.is_finished(); }, 100ms, 10s));
  auto woke = block_on(rt, sleeper.join());
  ASSERT_TRUE(woke);
  EXPECT_EQ(*woke - start, 30s);
}

TEST(AsyncTime, TimeoutElapsesAndCancelsTheInnerWait) {
  Runtime rt;
  TestClock clock;
  auto [tx, rx] = unbounded_channel<int>();
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto task =
      rt.spawn([&, released]() -> asio::awaitable<std::expected<std::optional<int>, Elapsed>> {
        co_return co_await with_timeout(
            20s,
            [](Receiver<int>& r,
               std::shared_ptr<std::atomic<bool>> flag) -> asio::awaitable<std::optional<int>> {
              ReleaseMark mark{flag};
              co_return co_await r.recv();
            }(rx, released));
      });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(20s);
  auto r = block_on(rt, task.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::unexpected(Elapsed{}));
  EXPECT_EQ(to_string(Elapsed{}), "deadline has elapsed");
  EXPECT_TRUE(released->load());
  // Nothing was consumed by the abandoned wait.
  tx.send(5);
  EXPECT_EQ(block_on(rt, rx.recv()), 5);
}

// Stands for a handler that takes a while on a loaded machine.
void spin_for(std::chrono::microseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

TEST(AsyncTime, TestTimeMovesOnlyWhileTheCodeWaits) {
  Runtime rt;
  TestClock clock;
  const auto start = Clock::now();
  auto task = rt.spawn([start]() -> asio::awaitable<std::vector<Clock::duration>> {
    std::vector<Clock::duration> seen;
    auto [tx, rx] = unbounded_channel<int>();  // never sent to
    for (int round = 0; round < 3; ++round) {
      co_await sleep_for(1037ms);  // not a whole number of steps
      seen.push_back(Clock::now() - start);
      spin_for(3ms);
      co_await spawn_blocking([] { std::this_thread::sleep_for(5ms); });
      auto quick = co_await with_timeout(1h, spawn_blocking([] {
                                           spin_for(2ms);
                                           return 1;
                                         }));
      EXPECT_EQ(quick, 1);
      seen.push_back(Clock::now() - start);
      auto r = co_await with_timeout(250ms, rx.recv());
      EXPECT_EQ(r, std::unexpected(Elapsed{}));
      seen.push_back(Clock::now() - start);
    }
    co_return seen;
  });
  ASSERT_TRUE(clock.advance_until([&] { return task.is_finished(); }, 100ms));
  auto seen = task.join_blocking();
  ASSERT_TRUE(seen);
  std::vector<Clock::duration> expected;
  for (int round = 0; round < 3; ++round) {
    const auto woke = round * (1037ms + 250ms) + 1037ms;
    expected.insert(expected.end(), {woke, woke, woke + 250ms});
  }
  EXPECT_EQ(*seen, expected);
  EXPECT_EQ(Clock::now() - start, 3 * (1037ms + 250ms));
}

TEST(AsyncTime, AdvanceReturnsOnceTheWokenCodeIsDoneOnEveryRuntime) {
  Runtime sleepers;
  Runtime workers;
  TestClock clock;
  auto [tx, rx] = unbounded_channel<int>();
  std::atomic<int> handled{0};
  auto sleeper = sleepers.spawn([tx = tx]() mutable -> asio::awaitable<void> {
    for (int i = 1; i <= 2; ++i) {
      co_await sleep_for(2s);
      tx.send(i);
    }
  });
  auto worker = workers.spawn([&handled, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    while (auto v = co_await rx.recv()) {
      co_await spawn_blocking([] { std::this_thread::sleep_for(5ms); });
      handled = *v;
    }
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1999ms);
  EXPECT_EQ(handled.load(), 0);
  clock.advance(1ms);
  EXPECT_EQ(handled.load(), 1);  // no polling: advance waited for both runtimes
  clock.advance(2s);
  EXPECT_EQ(handled.load(), 2);
  EXPECT_TRUE(sleeper.is_finished());
  worker.abort();
}

TEST(AsyncTime, CompletionRacingTheTimeoutWins) {
  Runtime rt;
  block_on(rt, []() -> asio::awaitable<void> {
    // Deadline already passed and the operation done at once: both are ready together.
    for (int i = 0; i < 200; ++i) {
      auto r = co_await with_timeout(0s, []() -> asio::awaitable<int> { co_return 7; }());
      EXPECT_EQ(r, 7);
    }
    // The operation is cancelled by the deadline but still completes with a value: kept.
    auto stubborn = co_await with_timeout(1ms, []() -> asio::awaitable<int> {
      try {
        co_await sleep_for(1h);
      } catch (const boost::system::system_error&) {
      }
      co_return 42;
    }());
    EXPECT_EQ(stubborn, 42);
    // Failures of the operation itself are not time-outs.
    EXPECT_THROW(co_await with_timeout(1h,
                                       []() -> asio::awaitable<void> {
                                         throw std::runtime_error("inner");
                                         co_return;
                                       }()),
                 std::runtime_error);
    auto done =
        co_await with_deadline(Clock::now() + 1h, []() -> asio::awaitable<void> { co_return; }());
    EXPECT_TRUE(done);
  });
}

// ---- tasks ----

TEST(AsyncTask, AbortWhileWaitingReleasesGuards) {
  Runtime rt;
  AsyncMutex mutex;
  auto [tx, rx] = unbounded_channel<int>();
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto session = rt.spawn([&, released]() -> asio::awaitable<int> {
    ReleaseMark mark{released};
    auto guard = co_await mutex.lock();
    auto v = co_await rx.recv();  // never arrives
    co_return v.value_or(-1);
  });
  ASSERT_TRUE(eventually([&] { return mutex.is_locked(); }));
  session.abort();
  auto r = block_on(rt, session.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(r.error().message(), "task was cancelled");
  EXPECT_TRUE(released->load());
  EXPECT_TRUE(mutex.try_lock().has_value());
  EXPECT_TRUE(session.is_finished());
  session.abort();  // harmless once finished
}

TEST(AsyncTask, AbortReachesEveryKindOfWait) {
  Runtime rt;
  std::vector<std::function<asio::awaitable<void>()>> waits = {
      [] { return sleep_for(1h); },
      [] { return spawn_blocking([] { std::this_thread::sleep_for(20ms); }); },
      [] {
        return []() -> asio::awaitable<void> {
          auto [tx, rx] = oneshot<int>();
          co_await rx.recv();
          (void)tx;
        }();
      },
      [] {
        return []() -> asio::awaitable<void> {
          // Cancelled from outside, not elapsed.
          (void)co_await with_timeout(1h, sleep_for(2h));
        }();
      },
      [] {
        return []() -> asio::awaitable<void> {
          auto [tx, rx] = watch_flag(false);
          co_await rx.changed();
          (void)tx;
        }();
      },
  };
  for (auto& make : waits) {
    auto h = rt.spawn(make());
    h.abort();  // possibly before it even started
    auto r = block_on(rt, h.join());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled());
  }
  // A failing task reports its exception.
  auto failing = rt.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  });
  auto r = block_on(rt, failing.join());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "task failed: boom");
  EXPECT_THROW(block_on(rt,
                        []() -> asio::awaitable<void> {
                          throw std::logic_error("main");
                          co_return;
                        }),
               std::logic_error);
}

TEST(AsyncTask, SpawnBlockingResultAndException) {
  Runtime rt;
  block_on(rt, [&]() -> asio::awaitable<void> {
    const auto io_thread = std::this_thread::get_id();
    auto pool_thread = co_await spawn_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(pool_thread, io_thread);
    EXPECT_EQ(Runtime::current(), &rt);  // resumed on the runtime, not on the pool
    auto text = co_await spawn_blocking([] { return std::string("done"); });
    EXPECT_EQ(text, "done");
    try {
      co_await spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "disk gone");
    }
  });
}

TEST(AsyncTask, ShutdownStopsTasksStillWaiting) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = unbounded_channel<int>();
  {
    Runtime rt;
    std::atomic<bool> started{false};
    rt.spawn([&started, released, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
      ReleaseMark mark{released};
      started = true;
      co_await rx.recv();
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
  }
  EXPECT_TRUE(released->load());
  EXPECT_TRUE(tx.is_closed());
}

// A process on its way out: a blocking call that never ends does not hold the shutdown past
// its limit. Run in a child process, which then ends as the caller must (without destructors).
TEST(AsyncTask, ABoundedShutdownDoesNotWaitForAStuckBlockingCall) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    {
      Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
      std::atomic<bool> entered{false};
      auto gate = std::make_shared<std::atomic<bool>>(false);
      rt.spawn([&entered, gate]() -> asio::awaitable<void> {
        co_await spawn_blocking([&entered, gate] {
          entered = true;
          while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
      });
      while (!entered) std::this_thread::yield();
      if (rt.shutdown_within(std::chrono::milliseconds(50), std::chrono::milliseconds(20)))
        code = 1;  // claimed the stuck call had ended
      std::_Exit(code);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(AsyncTask, ABoundedShutdownWaitsForBlockingCallsThatEnd) {
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  std::atomic<bool> entered{false}, finished{false};
  rt.spawn([&]() -> asio::awaitable<void> {
    co_await spawn_blocking([&] {
      entered = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      finished = true;
    });
  });
  while (!entered) std::this_thread::yield();
  // The limit is far above the call's length: it ends well within it.
  EXPECT_TRUE(rt.shutdown_within(std::chrono::milliseconds(50), std::chrono::minutes(10)));
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(rt.shutdown_within(std::chrono::milliseconds(0), std::chrono::milliseconds(0)));
}

// ---- locks ----

TEST(AsyncMutexTest, TryLockAndFifoHandOff) {
  Runtime rt;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());

  std::vector<int> order;
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(rt.spawn([&, i]() -> asio::awaitable<void> {
      auto g = co_await mutex.lock();
      order.push_back(i);
    }));
    ASSERT_TRUE(eventually([&] { return mutex.queued() == static_cast<std::size_t>(i + 1); }));
  }
  // A cancelled waiter leaves the queue without ever owning the lock.
  tasks[1].abort();
  ASSERT_TRUE(eventually([&] { return mutex.queued() == 3; }));
  held->unlock();
  for (auto& t : tasks) (void)block_on(rt, t.join());
  EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncRwLockTest, ReadersShareWritersExclude) {
  Runtime rt;
  AsyncRwLock lock;
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_write());
  std::atomic<bool> wrote{false};
  auto writer = rt.spawn([&]() -> asio::awaitable<void> {
    auto w = co_await lock.write();
    wrote = true;
  });
  // A queued writer keeps new readers out, so it cannot starve.
  ASSERT_TRUE(eventually([&] { return !lock.try_read().has_value(); }));
  r1->unlock();
  EXPECT_FALSE(wrote.load());
  r2->unlock();
  ASSERT_TRUE(block_on(rt, writer.join()));
  EXPECT_TRUE(wrote.load());
  EXPECT_TRUE(lock.try_write());
}

}  // namespace
