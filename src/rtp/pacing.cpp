/*
 * Turns audio frame counts into packet periods and deadlines in nanoseconds, optionally adjusted
 * by a ppm drift factor. It also supplies a steady-clock PacketClock singleton and the sleep that
 * paces each packet. The pair-clock functions derive the nth packet's deadline and RTP timestamp
 * from a fixed start, so errors do not build up from packet to packet.
 */
#include "rtp/pacing.hpp"

#include <sched.h>
#include <time.h>

#include <cerrno>
#include <cmath>

#include "core/clock.hpp"

namespace qov {
namespace {

// Computes frames * 1e9 / sample rate * (1 + ppm/1e6) in long double and truncates it. The result
// is never below 1 ns, so a zero or strongly negative ppm cannot give a zero period.
int64_t scaled_frames_ns(uint64_t frames, double ppm) {
  const long double k = 1.0L + static_cast<long double>(ppm) / 1e6L;
  const long double ns = static_cast<long double>(frames) * 1e9L / static_cast<long double>(kAudioSampleRate) * k;
  const long double t = std::trunc(ns);
  return t < 1.0L ? 1 : static_cast<int64_t>(t);
}

class SteadyPacketClock final : public PacketClock {
 public:
  int64_t now_ns() const override { return static_cast<int64_t>(steady_clock_ns()); }
  void sleep_until_ns(int64_t deadline_ns) const override { qozeqx_sleep_until_packet_deadline(deadline_ns); }
};

}  // namespace

int64_t packet_period_ns(uint32_t frames, double ppm) { return scaled_frames_ns(frames == 0 ? 1 : frames, ppm); }

int64_t packet_late_limit_ns(uint32_t frames, double ppm) {
  // Three packet periods. Zero frames falls back to one frame, not three.
  const uint64_t f = 3ull * frames;
  return scaled_frames_ns(f == 0 ? 1 : f, ppm);
}

// The ppm value in thousandths, rounded to nearest, so 12.3456 ppm gives 12346.
int64_t ppm_x1000(double ppm) { return static_cast<int64_t>(std::llround(ppm * 1000.0)); }

uint64_t pair_clock_deadline_ns(uint64_t start_ns, uint64_t n) {
  constexpr uint64_t kPacketNsTimesRate = uint64_t{kFramesPerPacket} * 1000000000ull;  // 352e9
  return start_ns + (n / kAudioSampleRate) * kPacketNsTimesRate +
         (n % kAudioSampleRate) * kPacketNsTimesRate / kAudioSampleRate;
}

// Wraps modulo 2^32 like the RTP timestamp field itself.
uint32_t pair_clock_expected_timestamp(uint32_t base, uint64_t n) {
  return static_cast<uint32_t>(base + static_cast<uint32_t>(n * kFramesPerPacket));
}

const PacketClock& steady_packet_clock() {
  static const SteadyPacketClock clock;
  return clock;
}

void qozeqx_sleep_until_packet_deadline(int64_t deadline_ns) {
  // Within 2 ms of the deadline the loop spins with `sched_yield`. Further out it sleeps until 1
  // ms before the deadline and checks again, so a 10 ms wait sleeps about 9 ms and then yields for
  // the rest.
  constexpr int64_t kYieldWindowNs = 2000000;
  constexpr int64_t kWakeEarlyNs = 1000000;
  for (;;) {
    const int64_t now = static_cast<int64_t>(steady_clock_ns());
    if (now >= deadline_ns) return;
    if (deadline_ns - now <= kYieldWindowNs) {
      sched_yield();
      continue;
    }
    // steady_clock_ns reads CLOCK_MONOTONIC; an absolute sleep on it resumes
    // for the remaining time by itself after a signal.
    const int64_t target = deadline_ns - kWakeEarlyNs;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(target / 1000000000);
    ts.tv_nsec = static_cast<long>(target % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }
}

}  // namespace qov
