/*
 * Checks how time points are written as text, in UTC and in local time, and how they become Unix
 * milliseconds. Most expectations use fixed instants on one day; the forms that read the current
 * clock can only be matched against a pattern.
 */
#include "kestovane_base/time.hpp"

#include <cstdlib>
#include <ctime>
#include <regex>

#include <gtest/gtest.h>

namespace ktime = kestovane_base::time;
using namespace std::chrono;

namespace {
ktime::SystemTime at(int h, int m, int s, std::int64_t nanos) {
  sys_days day = year{2026} / December / 16;
  // The cast to the clock's own duration drops whatever is finer than its tick, so the nanosecond
  // cases need a clock that counts nanoseconds.
  return time_point_cast<system_clock::duration>(day + hours(h) + minutes(m) + seconds(s) +
                                                 nanoseconds(nanos));
}
}  // namespace

TEST(Time, Rfc3339Utc) {
  EXPECT_EQ(ktime::utc_rfc3339(at(4, 42, 8, 123456789)), "2026-12-16T04:42:08.123456789+00:00");
  EXPECT_EQ(ktime::utc_rfc3339(at(4, 42, 8, 123456000)), "2026-12-16T04:42:08.123456+00:00");
  // The fraction has zero, three, six or nine digits, the shortest that loses nothing: 120000000
  // ns gives .120, while 5000 ns needs six digits, .000005.
  EXPECT_EQ(ktime::utc_rfc3339(at(4, 42, 8, 120000000)), "2026-12-16T04:42:08.120+00:00");
  EXPECT_EQ(ktime::utc_rfc3339(at(4, 42, 8, 5000)), "2026-12-16T04:42:08.000005+00:00");
  EXPECT_EQ(ktime::utc_rfc3339(at(4, 42, 8, 0)), "2026-12-16T04:42:08+00:00");
  EXPECT_EQ(ktime::utc_rfc3339(at(23, 59, 59, 1)), "2026-12-16T23:59:59.000000001+00:00");
  EXPECT_TRUE(std::regex_match(
      ktime::utc_rfc3339_now(),
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
}

TEST(Time, LocalForms) {
  setenv("TZ", "UTC", 1);
  // The C library rereads TZ here; localtime_r need not do so by itself.
  tzset();
  // 42.999999 ms must come out as 042: the milliseconds are cut off, not rounded.
  auto t = at(14, 3, 7, 42'999'999);
  EXPECT_EQ(ktime::local_time_hms_ms(t), "14:03:07.042");
  EXPECT_EQ(ktime::local_file_stamp(t), "20261216-140307-042");
  EXPECT_EQ(ktime::local_date_yyyymmdd(t), "20261216");
  EXPECT_EQ(ktime::local_time_hhmmss(t), "140307");
  EXPECT_EQ(ktime::local_date_time(t), "2026-12-16 14:03:07");
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // The same instant eight hours ahead: 14:03 UTC is 22:03.
  EXPECT_EQ(ktime::local_time_hms_ms(t), "22:03:07.042");
  EXPECT_TRUE(std::regex_match(ktime::local_time_hms_ms(), std::regex(R"(\d\d:\d\d:\d\d\.\d{3})")));
  EXPECT_TRUE(std::regex_match(ktime::local_file_stamp(), std::regex(R"(\d{8}-\d{6}-\d{3})")));
  unsetenv("TZ");
  tzset();
}

TEST(Time, UnixMillis) {
  EXPECT_EQ(ktime::unix_millis(system_clock::time_point{} + milliseconds(1234)), 1234);
}
