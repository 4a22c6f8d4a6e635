/*
 * Checks on a test clock that a shutdown is cut off after five seconds with one callback and one
 * warning, that one ending sooner logs no such warning, and that a Ready event does not end the
 * process. The first two tests make the blocking call on a second thread, leaving the test's own
 * thread free to move the clock.
 */
#include "kestovane_client_lib/exit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kestovane_base/async_time.hpp"
#include "kestovane_base/log.hpp"
#include "kestovane_desktop/testing.hpp"

namespace kestovane_client_lib {
namespace {

namespace async = kestovane_base::async;
namespace klog = kestovane_base::log;
using namespace std::chrono_literals;

TEST(ExitHandler, AShutdownThatNeverFinishesEndsAfterFiveSecondsWithOneWarning) {
  async::Runtime rt;
  async::TestClock clock;
  klog::CaptureForTests log;
  std::atomic<bool> done{false};
  std::atomic<int> timeouts{0};
  // Starts as the opposite of the expected result, so a call that never sets it fails the test.
  bool finished = true;
  std::thread main_thread([&] {
    finished = shutdown_within_limit(
        rt,
        []() -> boost::asio::awaitable<void> {
          for (;;) co_await async::sleep_for(std::chrono::hours(24));
        },
        [&] { ++timeouts; });
    done = true;
  });
  // The limit and the shutdown's own endless wait.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(5s - 1ms);
  EXPECT_FALSE(done.load());
  // Brings the total to exactly 5 s, after 4999 ms was not enough.
  clock.advance(1ms);
  // Joining also makes the plain bool safe to read here.
  main_thread.join();
  EXPECT_FALSE(finished);
  EXPECT_EQ(timeouts.load(), 1);
  EXPECT_EQ(log.count_exact("客户端退出清理超时，继续退出"), 1u);
  EXPECT_TRUE(log.contains(klog::Level::warn, "kestovane_client", "客户端退出清理超时"));
}

TEST(ExitHandler, AShutdownInTimeWritesNothing) {
  async::Runtime rt;
  async::TestClock clock;
  klog::CaptureForTests log;
  std::atomic<bool> done{false};
  bool finished = false;
  std::thread main_thread([&] {
    finished = shutdown_within_limit(
        rt, []() -> boost::asio::awaitable<void> { co_await async::sleep_for(4900ms); });
    done = true;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  // Ends the sleep with 100 ms of the limit left.
  clock.advance(4900ms);
  main_thread.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(log.count_exact("客户端退出清理超时，继续退出"), 0u);
}

TEST(ExitHandler, OtherRunEventsAreIgnored) {
  async::Runtime rt;
  auto fake = kestovane_desktop::testing::FakeDesktop::create();
  // No AppState stored: acting on anything but the exit event would end the process.
  handle_run_event(*fake, kestovane_desktop::RunEvent{kestovane_desktop::RunEvent::Ready{}}, rt);
  SUCCEED();
}

}  // namespace
}  // namespace kestovane_client_lib
