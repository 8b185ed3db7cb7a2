#pragma once
// The pair clock of a dual-mono worker: the one media time base both legs of
// a stereo pair share. The worker's pair-pipe consumer writes these globals
// from the first record it accepts (the four values first, the flag last,
// with release ordering); the RTP sender and the PT84 senders of the worker
// read the flag with acquire ordering before they read the values.
#include <atomic>
#include <cstdint>

namespace qov {

extern std::atomic<bool> g_alpha09_pair_clock_active;
extern std::atomic<uint64_t> g_alpha09_pair_start_mono_ns;
extern std::atomic<uint64_t> g_alpha09_pair_start_ntp64;
extern std::atomic<uint32_t> g_alpha09_pair_base_rtp_ts;
extern std::atomic<uint16_t> g_alpha09_pair_base_rtp_seq;

// The NTP 32.32 time of an RTP timestamp on this worker's pair clock. The
// tick count since the pair start is unwrapped against the elapsed steady
// time, so a timestamp that wrapped past 2^32 still maps after the start; it
// never maps below the timestamp's own distance from the base. Callers use it
// only while g_alpha09_pair_clock_active is true.
uint64_t qoalpha09_ntp_for_rtp(uint32_t rtp_ts);
// The same at a given steady time, with the pair values given.
uint64_t pair_clock_ntp_for_rtp_at(uint32_t rtp_ts, uint32_t base_rtp_ts, uint64_t start_mono_ns,
                                   uint64_t start_ntp64, uint64_t now_mono_ns);

}  // namespace qov
