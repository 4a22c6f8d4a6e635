#include "kestovane_base/async_time.hpp"

#include <atomic>
#include <limits>
#include <stdexcept>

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
SleeperScope::SleeperScope() noexcept {
  g_sleepers.fetch_add(1, std::memory_order_acq_rel);
}
SleeperScope::~SleeperScope() {
  g_sleepers.fetch_sub(1, std::memory_order_acq_rel);
}
}  // namespace detail

boost::asio::awaitable<void> sleep_until(Clock::time_point t) {
  detail::SleeperScope counted;
  Timer timer(co_await boost::asio::this_coro::executor, t);
  co_await timer.async_wait(boost::asio::use_awaitable);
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

void TestClock::advance(Clock::duration d) {
  if (d > Clock::duration::zero()) g_frozen_ns.fetch_add(d.count(), std::memory_order_acq_rel);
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
    if (done()) return true;
    if (added >= limit) return false;
    advance(step);
    added += step;
    // Give the io threads a moment to run what became due.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace kestovane_base::async
