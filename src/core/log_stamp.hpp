#pragma once
// The time stamp every kept log line carries at its end: one instant on the
// UTC, Unix, steady ("qpc") and NTP 32.32 scales.
#include <cstdint>
#include <string>

namespace qov {

std::string qozypro_h11f_make_log_time_stamp();
// The stamp for two given clock readings (system clock, then steady clock).
std::string make_log_time_stamp_at(uint64_t unix_ns, uint64_t steady_ns);
// The line unchanged when it already holds "log_unix_ns=" or "log_ntp64=",
// otherwise the line followed by a fresh stamp.
std::string qozypro_h11f_stamp_log_line(const std::string& line);
bool line_has_log_stamp(const std::string& line);

}  // namespace qov
