/*
 * Reads the system and steady clocks as 64-bit nanosecond counts and builds on them. It provides a
 * stamp of both readings, a Unix time that advances with the steady clock from a base taken once
 * per process, milliseconds, and conversions to 44100 Hz tick counts truncated to 32 bits.
 */
#include "core/clock.hpp"

#include <chrono>

namespace qov {

uint64_t system_clock_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

uint64_t steady_clock_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

QoZyproH11HForensicClockStamp qozypro_h11h_now_clock_stamp() {
  QoZyproH11HForensicClockStamp s;
  s.unix_ns = system_clock_ns();
  s.steady_ns = steady_clock_ns();
  // The qpc fields are the steady clock itself at 1e9 ticks per second, so qpc_us is steady_ns /
  // 1000.
  s.qpc = s.steady_ns;
  s.qpc_frequency = 1000000000ULL;
  s.qpc_us = s.steady_ns / 1000ULL;
  return s;
}

uint64_t qolatcreep_epoch_unix_ns_qpc_calibrated() {
  // Both bases are taken on the first call, in this order, and kept for the rest of the process;
  // initialization of a static local happens once even across threads.
  static const uint64_t steady0 = steady_clock_ns();
  static const uint64_t unix0 = system_clock_ns();
  const uint64_t now = steady_clock_ns();
  // A reading below the base returns the base instead of wrapping the unsigned difference.
  if (now < steady0) return unix0;
  return unix0 + (now - steady0);
}

uint64_t now_unix_ms() { return system_clock_ns() / 1000000ULL; }

std::string now_unix_ms_string() { return std::to_string(now_unix_ms()); }

uint32_t qpc_100ns_to_44100_ticks(uint64_t t) {
  // Whole seconds are split from the remainder so each product stays within 64 bits. Example:
  // 15000000 units of 100 ns (1.5 s) give 44100 + 22050 = 66150 ticks, and the cast keeps the low
  // 32 bits.
  const uint64_t ticks = (t / 10000000ULL) * 44100ULL + ((t % 10000000ULL) * 44100ULL) / 10000000ULL;
  return static_cast<uint32_t>(ticks);
}

uint32_t unix_ns_to_44100_ticks(uint64_t ns) {
  // 11025/250000000 is 44100/1e9 reduced, which keeps the remainder product small. Example: 0.5 s
  // gives 500000000 * 11025 / 250000000 = 22050 ticks.
  const uint64_t ticks = (ns / 1000000000ULL) * 44100ULL + ((ns % 1000000000ULL) * 11025ULL) / 250000000ULL;
  return static_cast<uint32_t>(ticks);
}

uint32_t system_time_to_44100_ticks() { return unix_ns_to_44100_ticks(system_clock_ns()); }

}  // namespace qov
