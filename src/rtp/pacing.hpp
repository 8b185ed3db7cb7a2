#pragma once
// The arithmetic of the audio packet clock. A stream's own clock gives each
// packet the period of its frame count at 44100 Hz on the steady clock,
// truncated to whole nanoseconds per packet and optionally stretched by the
// receiver-feedback slew; the dual-mono pair clock instead makes a packet's
// deadline an exact function of its ordinal, so that two processes that share
// the start time keep one schedule without drift.
#include <cstdint>

namespace qov {

inline constexpr uint32_t kAudioSampleRate = 44100;
inline constexpr uint32_t kFramesPerPacket = 352;
// Period and late limit of one 352-frame packet without slew.
inline constexpr int64_t kPacketPeriod352Ns = 7981859;
inline constexpr int64_t kPacketLateLimit352Ns = 23945578;
// A pair-clock packet more than 64 periods behind its deadline cannot be
// caught up without the legs drifting apart: floor(64 x 352e9 / 44100).
inline constexpr int64_t kPairHardLateNs = 510839002;
// A pair-clock sender that fell behind catches up with packets at least this
// far apart instead of bursting them.
inline constexpr int64_t kPairCatchUpSpacingNs = 6500000;
// Sends later than this behind their deadline count as late events.
inline constexpr uint64_t kLateEventThresholdUs = 1500;

// max(frames, 1) x 1e9 / 44100 x (1 + ppm / 1e6), computed in extended
// precision and truncated toward zero, never below 1 ns.
int64_t packet_period_ns(uint32_t frames, double ppm);
// The same for max(3 x frames, 1) frames: a packet later than this behind its
// deadline restarts the chain's period without slew.
int64_t packet_late_limit_ns(uint32_t frames, double ppm);
// The slew in ppm x 1000, rounded to nearest.
int64_t ppm_x1000(double ppm);

// start + floor(n x 352e9 / 44100), exact: n is split at 44100 so that no
// product overflows 64 bits.
uint64_t pair_clock_deadline_ns(uint64_t start_ns, uint64_t n);
// The expected RTP timestamp of ordinal n: base + 352 n (mod 2^32).
uint32_t pair_clock_expected_timestamp(uint32_t base, uint64_t n);

// The clock a sender paces on: the steady clock in production, a controlled
// one in tests.
class PacketClock {
 public:
  virtual ~PacketClock() = default;
  virtual int64_t now_ns() const = 0;
  // Returns once now_ns() has reached the deadline.
  virtual void sleep_until_ns(int64_t deadline_ns) const = 0;
};

// The steady clock, sleeping with qozeqx_sleep_until_packet_deadline.
const PacketClock& steady_packet_clock();

// Sleeps until the steady clock reaches deadline_ns: nanosleep to 1 ms before
// it, then sched_yield through the last 2 ms, so that the wake-up lands close
// to the deadline without depending on the timer slack of one long sleep.
void qozeqx_sleep_until_packet_deadline(int64_t deadline_ns);

}  // namespace qov
