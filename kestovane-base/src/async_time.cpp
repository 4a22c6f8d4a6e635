#include "kestovane_base/async_time.hpp"

#include <atomic>
#include <limits>
#include <stdexcept>

#include "async_activity.hpp"
#include "kestovane_base/async_runtime.hpp"

namespace kestovane_base::async {

namespace {

std::atomic<bool> g_test_mode{false};
std::atomic<std::int64_t> g_frozen_ns{0};  // Clock::now() while a TestClock is alive
std::atomic<std::int64_t> g_offset_ns{0};  // added to steady_clock so time never goes back
std::atomic<std::size_t> g_sleepers{0};

std::int64_t real_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr Clock::duration kTestPoll = std::chrono::milliseconds(1);

// How long a test clock waits for the runtimes to settle before it moves on regardless:
// long enough for a starved io thread of a loaded machine, and short once that proved vain.
constexpr auto kSettleLimit = std::chrono::seconds(2);
constexpr auto kSettleLimitAfterMiss = std::chrono::milliseconds(20);

std::int64_t frozen_ns() noexcept {
  return g_frozen_ns.load(std::memory_order_acquire);
}

}  // namespace

Clock::time_point Clock::now() noexcept {
  if (g_test_mode.load(std::memory_order_acquire))
    return time_point(duration(g_frozen_ns.load(std::memory_order_acquire)));
  return time_point(duration(real_ns() + g_offset_ns.load(std::memory_order_relaxed)));
}

bool Clock::is_test_mode() noexcept {
  return g_test_mode.load(std::memory_order_acquire);
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::duration& d) {
  if (Clock::is_test_mode() && d > kTestPoll) return kTestPoll;
  return d;
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::time_point& t) {
  const std::int64_t now = Clock::now().time_since_epoch().count();
  std::int64_t diff = 0;
  if (__builtin_sub_overflow(t.time_since_epoch().count(), now, &diff))
    diff = t.time_since_epoch().count() > now ? std::numeric_limits<std::int64_t>::max()
                                              : std::numeric_limits<std::int64_t>::min();
  return to_wait_duration(Clock::duration(diff));
}

std::string to_string(const Elapsed&) {
  return "deadline has elapsed";
}

namespace detail {
SleeperScope::SleeperScope(Clock::time_point deadline) {
  g_sleepers.fetch_add(1, std::memory_order_acq_rel);
  if (!Clock::is_test_mode()) return;
  // Only a runtime's sleepers are waited for: a bare io_context may be run by the very
  // thread that moves the clock.
  if (Activity* a = activity_of(Runtime::current()))
    ticket_ = add_deadline(deadline.time_since_epoch().count(), a->id());
}
SleeperScope::~SleeperScope() {
  remove_deadline(ticket_);
  g_sleepers.fetch_sub(1, std::memory_order_acq_rel);
}
void SleeperScope::wake() noexcept {
  try {
    wake_deadline(ticket_);
  } catch (...) {
    // Only the test clock's book-keeping; the cancel itself goes on.
  }
}
}  // namespace detail

boost::asio::awaitable<void> sleep_until(Clock::time_point t) {
  detail::SleeperScope counted(t);
  Timer timer(co_await boost::asio::this_coro::executor, t);
  co_await detail::wait_timer(timer, counted, boost::asio::use_awaitable);
}

boost::asio::awaitable<void> sleep_for(Clock::duration d) {
  co_await sleep_until(Clock::now() + d);
}

TestClock::TestClock() {
  if (g_test_mode.load(std::memory_order_acquire))
    throw std::logic_error("a TestClock is already active");
  g_frozen_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
  g_test_mode.store(true, std::memory_order_release);
}

TestClock::~TestClock() {
  // Real time resumes from where the test left it, so Clock stays monotonic.
  g_offset_ns.store(g_frozen_ns.load(std::memory_order_acquire) - real_ns(),
                    std::memory_order_relaxed);
  g_test_mode.store(false, std::memory_order_release);
}

void TestClock::move(Clock::duration d) {
  if (d > Clock::duration::zero()) g_frozen_ns.fetch_add(d.count(), std::memory_order_acq_rel);
}

void TestClock::settle() {
  if (Runtime::current() != nullptr) return;
  const auto limit = missed_.load() ? kSettleLimitAfterMiss : kSettleLimit;
  const auto until = std::chrono::steady_clock::now() + limit;
  // Settled twice in a row: a completion the runtime has not picked up yet (a socket, a
  // cancelled wait of asio's own) gets a moment to show up as work.
  int calm = 0;
  for (;;) {
    if (detail::all_settled(frozen_ns())) {
      if (++calm == 2) {
        missed_.store(false);
        return;
      }
    } else {
      calm = 0;
    }
    if (std::chrono::steady_clock::now() >= until) {
      missed_.store(true);
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

void TestClock::advance(Clock::duration d) {
  if (d <= Clock::duration::zero()) return;
  settle();
  move(d);
  settle();
}

std::size_t TestClock::sleepers() noexcept {
  return g_sleepers.load(std::memory_order_acquire);
}

bool TestClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_limit) const {
  const auto until = std::chrono::steady_clock::now() + real_limit;
  while (sleepers() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

bool TestClock::advance_until(const std::function<bool()>& done, Clock::duration step,
                              Clock::duration limit) {
  Clock::duration added{0};
  for (;;) {
    settle();
    if (done()) return true;
    if (added >= limit) return false;
    // Straight onto a deadline that falls within the step, so whoever waits for it wakes at
    // exactly its time.
    auto d = step;
    const auto now = frozen_ns();
    if (auto next = detail::next_deadline_after(now)) d = std::min(d, Clock::duration(*next - now));
    move(d);
    added += d;
    // Peers outside the runtimes (child processes, sockets) get real time as before.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace kestovane_base::async
