// Time for the async toolkit: a steady clock that tests can pause and move by hand, a timer
// on that clock, sleeps and time-outs.
//
// How tests use the test clock:
//
//   kestovane_base::async::Runtime rt;
//   kestovane_base::async::TestClock clock;          // time stands still from here on
//   auto h = rt.spawn(code_that_waits_30_s());
//   ASSERT_TRUE(clock.wait_for_sleepers(1));          // the code reached its sleep/time-out
//   clock.advance(std::chrono::seconds(30));          // returns once the woken code is done
//   auto r = block_on(rt, h.join());
//
// or, when the code under test sleeps several times or its waits are not helper-based:
//
//   ASSERT_TRUE(clock.advance_until([&] { return h.is_finished(); }));
//
// Test time moves only while the code under test waits: before each move the clock waits
// (in real time, bounded) until no Runtime has a handler or blocking call queued or running
// and every sleeper that came due has resumed. Times measured on it are therefore exact,
// however busy the machine. Code that waits on something else (a child process, a socket)
// simply leaves its runtime idle, and time moves on around it as before.
//
// Create the TestClock before the code under test starts its timers. While a TestClock is
// alive, every Timer re-checks the clock at least once a millisecond of real time, so an
// advance takes effect promptly and no test waits for real seconds.
#pragma once

#include <atomic>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "kestovane_base/async_detail.hpp"

namespace kestovane_base::async {

// Steady clock of the toolkit. In normal mode it follows std::chrono::steady_clock; while a
// TestClock is alive it stands still except for TestClock::advance. It never goes backwards:
// after a TestClock ends, time runs on from where the test left it.
struct Clock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<Clock, duration>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
  // Whether a TestClock is currently in charge.
  static bool is_test_mode() noexcept;
};

// Wait traits for Timer: in test mode the real wait is capped at 1 ms so the scheduler keeps
// re-checking Clock::now() and notices an advance.
struct ClockWaitTraits {
  static Clock::duration to_wait_duration(const Clock::duration& d);
  static Clock::duration to_wait_duration(const Clock::time_point& t);
};

// The timer type of the toolkit; use it (not steady_timer) for anything tests must control.
using Timer = boost::asio::basic_waitable_timer<Clock, ClockWaitTraits>;

// The time ran out before the operation completed. Text: "deadline has elapsed".
struct Elapsed {
  friend bool operator==(const Elapsed&, const Elapsed&) = default;
};
std::string to_string(const Elapsed&);

// Suspends the calling coroutine; cancellable (throws operation_aborted when the task is
// aborted). A non-positive duration / past time point still yields once.
boost::asio::awaitable<void> sleep_for(Clock::duration d);
boost::asio::awaitable<void> sleep_until(Clock::time_point t);

// Runs `op` with a deadline. When the deadline passes first, `op` is cancelled (it sees
// operation_aborted) and waited for; the result is Elapsed unless `op` still completed with a
// value, in which case that value wins — a completion is never lost or delivered twice.
// Exceptions of `op` other than its cancellation propagate. Cancelling the caller cancels both.
template <class T>
boost::asio::awaitable<std::expected<T, Elapsed>> with_deadline(Clock::time_point deadline,
                                                                boost::asio::awaitable<T> op);
template <class T>
boost::asio::awaitable<std::expected<T, Elapsed>> with_timeout(Clock::duration timeout,
                                                               boost::asio::awaitable<T> op);

// Test clock (RAII). While alive, Clock::now() stands still and moves only by advance().
// One at a time per process. Thread-safe.
class TestClock {
 public:
  TestClock();
  ~TestClock();
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  Clock::time_point now() const noexcept { return Clock::now(); }
  // Waits until the runtimes are settled, moves time forward, and waits until the sleepers
  // that came due have resumed and the runtimes are settled again. From an io thread or a
  // blocking call of a Runtime it only moves time (waiting there would wait on itself).
  void advance(Clock::duration d);

  // How many coroutines are currently waiting in sleep_for / sleep_until / with_timeout /
  // with_deadline (counted in any mode).
  static std::size_t sleepers() noexcept;
  // Waits in real time (polling, up to `real_limit`) until at least `n` coroutines sleep.
  bool wait_for_sleepers(std::size_t n,
                         std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;
  // Advances until `done()` holds, checking it whenever the runtimes are settled. Each move
  // goes to the earliest pending deadline but never further than `step`, and gives the
  // runtime at least 1 ms of real time; gives up (false) once `limit` of test time has been
  // added.
  bool advance_until(const std::function<bool()>& done,
                     Clock::duration step = std::chrono::milliseconds(50),
                     Clock::duration limit = std::chrono::minutes(10));

 private:
  void settle();
  void move(Clock::duration d);

  // Set after a settle ran out of real time: something stays busy (a blocking call on a
  // real peer), so later settles wait only briefly until one succeeds again.
  std::atomic<bool> missed_{false};
};

// ---------------------------------------------------------------------------------------
// Implementation

namespace detail {

// Counts coroutines inside the sleep/time-out helpers, for TestClock::sleepers(), and while a
// TestClock is alive notes their deadline, so the clock knows where the next wake-up is and
// whether a due sleeper has resumed yet.
class SleeperScope {
 public:
  explicit SleeperScope(Clock::time_point deadline);
  ~SleeperScope();
  SleeperScope(const SleeperScope&) = delete;
  SleeperScope& operator=(const SleeperScope&) = delete;
  // The wait was cancelled: the sleeper is due now, until it has resumed.
  void wake() noexcept;

 private:
  std::uint64_t ticket_ = 0;
};

// timer.async_wait, with cancellation passed through `scope`, so the time between a cancel
// and the resumption it queues counts as work still to be done.
template <class Token>
auto wait_timer(Timer& timer, SleeperScope& scope, Token&& token) {
  namespace asio = boost::asio;
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [&timer, &scope](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([&timer, &scope](asio::cancellation_type) {
            scope.wake();
            timer.cancel();
          });
        }
        auto ex = asio::get_associated_executor(handler, timer.get_executor());
        timer.async_wait(
            asio::bind_executor(ex, [h = std::move(handler)](boost::system::error_code ec) mutable {
              // The cancellation handler refers to this wait; it must be gone first.
              auto s = asio::get_associated_cancellation_slot(h);
              if (s.is_connected()) s.clear();
              std::move(h)(ec);
            }));
      },
      token);
}

}  // namespace detail

template <class T>
boost::asio::awaitable<std::expected<T, Elapsed>> with_deadline(Clock::time_point deadline,
                                                                boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  detail::SleeperScope counted(deadline);
  auto ex = co_await asio::this_coro::executor;
  Timer timer(ex, deadline);
  // The child stores into an optional, so T needs no default constructor.
  using Slot = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
  auto child = [](asio::awaitable<T> inner) -> asio::awaitable<Slot> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(inner);
      co_return true;
    } else {
      co_return Slot(co_await std::move(inner));
    }
  };
  auto [order, op_error, op_value, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, child(std::move(op)), asio::deferred),
          detail::wait_timer(timer, counted, asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)timer_error;
  if (!op_error) {
    if constexpr (std::is_void_v<T>) {
      co_return std::expected<void, Elapsed>();
    } else {
      co_return std::expected<T, Elapsed>(std::move(*op_value));
    }
  }
  // The op failed. It was our time-out only if the timer actually fired (no error) and the
  // op ended by cancellation; anything else is the op's own failure or our caller's cancel.
  if (!timer_error && detail::is_operation_aborted(op_error)) co_return std::unexpected(Elapsed{});
  std::rethrow_exception(op_error);
}

template <class T>
boost::asio::awaitable<std::expected<T, Elapsed>> with_timeout(Clock::duration timeout,
                                                               boost::asio::awaitable<T> op) {
  // The time starts when the caller awaits, not when it builds the awaitable.
  co_return co_await with_deadline(Clock::now() + timeout, std::move(op));
}

}  // namespace kestovane_base::async
