/*
 * Formats one instant as a fixed-order suffix of key=value fields; the qpc fields repeat the
 * steady nanoseconds with a frequency fixed at 1e9.
 */
#include "core/log_stamp.hpp"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "core/clock.hpp"

namespace qov {

std::string make_log_time_stamp_at(uint64_t unix_ns, uint64_t steady_ns) {
  const uint64_t sec = unix_ns / 1000000000ULL;
  const uint64_t ns = unix_ns % 1000000000ULL;
  // 2208988800 is the number of seconds from the NTP epoch to the Unix epoch. ns is below 2^30, so
  // ns << 32 fits in 64 bits. Example: unix_ns 1500000000 gives sec 1, ns 500000000, ntp_sec
  // 2208988801 and ntp_frac 2^31 (0x80000000).
  const uint64_t ntp_sec = sec + 2208988800ULL;
  const uint64_t ntp_frac = (ns << 32) / 1000000000ULL;
  const uint64_t steady_us = steady_ns / 1000ULL;

  std::tm tm{};
  const std::time_t t = static_cast<std::time_t>(sec);
  gmtime_r(&t, &tm);
  char utc[40];
  std::strftime(utc, sizeof utc, "%Y-%m-%dT%H:%M:%S", &tm);

  char buf[512];
  std::snprintf(buf, sizeof buf,
                " log_utc=%s.%09" PRIu64 "Z log_unix_ns=%" PRIu64 " log_steady_ns=%" PRIu64 " log_qpc=%" PRIu64
                " log_qpc_freq=1000000000 log_qpc_us=%" PRIu64 " log_ntp_sec=%" PRIu64 " log_ntp_frac=%" PRIu64
                " log_ntp64=0x%08" PRIx64 "%08" PRIx64 " log_stamp_source=system_clock_ns_plus_qpc",
                utc, ns, unix_ns, steady_ns, steady_ns, steady_us, ntp_sec, ntp_frac, ntp_sec, ntp_frac);
  return buf;
}

std::string qozypro_h11f_make_log_time_stamp() {
  const uint64_t unix_ns = system_clock_ns();
  const uint64_t steady_ns = steady_clock_ns();
  return make_log_time_stamp_at(unix_ns, steady_ns);
}

bool line_has_log_stamp(const std::string& line) {
  return line.find("log_unix_ns=") != std::string::npos || line.find("log_ntp64=") != std::string::npos;
}

std::string qozypro_h11f_stamp_log_line(const std::string& line) {
  // Returning an already stamped line unchanged keeps it from gaining a second stamp.
  if (line_has_log_stamp(line)) return line;
  return line + qozypro_h11f_make_log_time_stamp();
}

}  // namespace qov
