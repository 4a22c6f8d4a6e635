// Time stamps in the forms the records and file names use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kestovane_base::time {

using SystemTime = std::chrono::system_clock::time_point;

// Local time of day "%H:%M:%S.%3f", e.g. "14:03:07.042" (milliseconds truncated).
std::string local_time_hms_ms();
std::string local_time_hms_ms(SystemTime at);

// UTC as RFC 3339 with the offset written "+00:00" (never "Z"), the fraction of the second
// with as many digits as it needs: none, 3, 6 or 9, e.g. "2026-12-16T04:42:08+00:00",
// "2026-12-16T04:42:08.120+00:00", "2026-12-16T04:42:08.123456789+00:00".
std::string utc_rfc3339(SystemTime at);
std::string utc_rfc3339_now();

// Local date and time for file names: "YYYYMMDD-HHMMSS-mmm", e.g. "20261216-140307-042".
std::string local_file_stamp();
std::string local_file_stamp(SystemTime at);
// Local "YYYYMMDD" and "HHMMSS" pieces.
std::string local_date_yyyymmdd(SystemTime at);
std::string local_time_hhmmss(SystemTime at);
// Local "%Y-%m-%d %H:%M:%S", e.g. "2026-12-16 14:03:07".
std::string local_date_time(SystemTime at);

// Milliseconds since the Unix epoch.
std::int64_t unix_millis(SystemTime at);
std::int64_t unix_millis_now();

}  // namespace kestovane_base::time
