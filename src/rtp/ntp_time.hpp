#pragma once
// NTP 32.32 fixed-point time (seconds since 1900 in the high word, the
// fraction of a second in the low word) as carried by PT84 sync packets.
#include <cstdint>

namespace qov {

// Seconds from 1900-01-01 to the Unix epoch.
inline constexpr uint64_t kNtpUnixEpochOffsetSeconds = 2208988800ULL;

// The NTP time of a system-clock reading in signed nanoseconds since the Unix
// epoch; the fraction is floor(rem * 2^32 / 10^9).
uint64_t unix_ns_to_ntp64(int64_t unix_ns);
// The system clock now, as NTP 32.32 time.
uint64_t unix_to_ntp_now();

}  // namespace qov
