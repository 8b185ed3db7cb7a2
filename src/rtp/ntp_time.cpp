#include "rtp/ntp_time.hpp"

#include <chrono>

namespace qov {

uint64_t unix_ns_to_ntp64(int64_t unix_ns) {
  int64_t seconds = unix_ns / 1000000000LL;
  int64_t rem = unix_ns - seconds * 1000000000LL;
  // A reading before 1970 has a negative remainder; borrow one second so the
  // fraction stays within [0, 1) s instead of wrapping to garbage.
  if (rem < 0) {
    rem += 1000000000LL;
    seconds -= 1;
  }
  const uint64_t ntp_seconds = static_cast<uint64_t>(seconds) + kNtpUnixEpochOffsetSeconds;
  // rem * 2^32 / 10^9 == (rem << 23) / 1953125, which stays below 2^53.
  const uint64_t fraction = (static_cast<uint64_t>(rem) << 23) / 1953125ULL;
  return (ntp_seconds << 32) | fraction;
}

uint64_t unix_to_ntp_now() {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return unix_ns_to_ntp64(ns);
}

}  // namespace qov
