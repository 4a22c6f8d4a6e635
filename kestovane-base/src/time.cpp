/*
 * Turns system clock times into local or UTC text and into Unix milliseconds. The text formatters
 * share one step that splits a time into calendar fields and the nanoseconds within the second,
 * then lay those out. Forms that take no time use the current one.
 */
#include "kestovane_base/time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace kestovane_base::time {

namespace {

using namespace std::chrono;

struct Split {
  std::tm tm{};
  std::int64_t nanos = 0;  // within the second, 0..999'999'999
};

Split split(SystemTime at, bool local) {
  // Rounding down keeps nanos non-negative before 1970: half a second before the epoch gives
  // second -1 and 500'000'000 nanoseconds.
  const auto secs = floor<seconds>(at);
  Split s;
  s.nanos = duration_cast<nanoseconds>(at - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  if (local)
    localtime_r(&t, &s.tm);
  else
    gmtime_r(&t, &s.tm);
  return s;
}

}  // namespace

std::string local_time_hms_ms(SystemTime at) {
  auto s = split(at, true);
  // Integer division cuts off, so 999'999'999 gives 999 and never has to carry into the seconds.
  return fmt::format("{:02}:{:02}:{:02}.{:03}", s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec,
                     s.nanos / 1'000'000);
}

std::string local_time_hms_ms() { return local_time_hms_ms(system_clock::now()); }

std::string utc_rfc3339(SystemTime at) {
  auto s = split(at, false);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", s.tm.tm_year + 1900,
                                s.tm.tm_mon + 1, s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min,
                                s.tm.tm_sec);
  // As many fraction digits as needed, in steps of three.
  if (s.nanos != 0) {
    // 500'000'000 gives ".500" and 1'500'000 gives ".001500"; a whole second gets no fraction at
    // all.
    if (s.nanos % 1'000'000 == 0)
      out += fmt::format(".{:03}", s.nanos / 1'000'000);
    else if (s.nanos % 1'000 == 0)
      out += fmt::format(".{:06}", s.nanos / 1'000);
    else
      out += fmt::format(".{:09}", s.nanos);
  }
  // The offset can be fixed text because the fields were split as UTC.
  out += "+00:00";
  return out;
}

std::string utc_rfc3339_now() { return utc_rfc3339(system_clock::now()); }

std::string local_file_stamp(SystemTime at) {
  auto s = split(at, true);
  // Fixed widths with the largest unit first make stamps sort as text in local clock order; an
  // hour repeated when clocks go back can break that order.
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{:03}", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
                     s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec, s.nanos / 1'000'000);
}

std::string local_file_stamp() { return local_file_stamp(system_clock::now()); }

std::string local_date_yyyymmdd(SystemTime at) {
  auto s = split(at, true);
  return fmt::format("{:04}{:02}{:02}", s.tm.tm_year + 1900, s.tm.tm_mon + 1, s.tm.tm_mday);
}

std::string local_time_hhmmss(SystemTime at) {
  auto s = split(at, true);
  return fmt::format("{:02}{:02}{:02}", s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
}

std::string local_date_time(SystemTime at) {
  auto s = split(at, true);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
                     s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
}

std::int64_t unix_millis(SystemTime at) {
  // The cast truncates toward zero, so 1.5 ms before the epoch gives -1.
  return duration_cast<milliseconds>(at.time_since_epoch()).count();
}

std::int64_t unix_millis_now() { return unix_millis(system_clock::now()); }

}  // namespace kestovane_base::time
