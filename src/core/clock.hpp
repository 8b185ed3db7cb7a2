#pragma once
// The two clocks of the process and the conversions the protocols use.
// The steady clock is printed under the key word "qpc" with frequency 1e9.
#include <cstdint>
#include <string>

namespace qov {

struct QoZyproH11HForensicClockStamp {
  uint64_t unix_ns = 0;
  uint64_t steady_ns = 0;
  uint64_t qpc = 0;
  uint64_t qpc_frequency = 1000000000ULL;
  uint64_t qpc_us = 0;
};

uint64_t system_clock_ns();
uint64_t steady_clock_ns();

QoZyproH11HForensicClockStamp qozypro_h11h_now_clock_stamp();
// Unix nanoseconds that advance with the steady clock and never jump when the
// system clock is set: captured once per process on first use.
uint64_t qolatcreep_epoch_unix_ns_qpc_calibrated();
uint64_t now_unix_ms();
std::string now_unix_ms_string();
uint32_t qpc_100ns_to_44100_ticks(uint64_t t_100ns);
uint32_t system_time_to_44100_ticks();
// The pure form of the above, for a given system-clock reading.
uint32_t unix_ns_to_44100_ticks(uint64_t unix_ns);

}  // namespace qov
