/*
 * Holds the pair-clock values and maps an RTP timestamp to NTP 32.32 time. It counts 44100 Hz
 * ticks from the base timestamp and adds them to the start NTP time. qoalpha09_ntp_for_rtp loads
 * the values relaxed and passes the current steady time.
 */
#include "rtp/pair_clock.hpp"

#include <algorithm>

#include "core/clock.hpp"

namespace qov {

std::atomic<bool> g_alpha09_pair_clock_active{false};
std::atomic<uint64_t> g_alpha09_pair_start_mono_ns{0};
std::atomic<uint64_t> g_alpha09_pair_start_ntp64{0};
std::atomic<uint32_t> g_alpha09_pair_base_rtp_ts{0};
std::atomic<uint16_t> g_alpha09_pair_base_rtp_seq{0};

uint64_t pair_clock_ntp_for_rtp_at(uint32_t rtp_ts, uint32_t base_rtp_ts, uint64_t start_mono_ns,
                                   uint64_t start_ntp64, uint64_t now_mono_ns) {
  constexpr uint64_t kTwo31 = uint64_t{1} << 31;
  constexpr uint64_t kTwo32 = uint64_t{1} << 32;
  const uint64_t d = static_cast<uint32_t>(rtp_ts - base_rtp_ts);
  uint64_t ticks = d;
  if (start_mono_ns != 0 && now_mono_ns > start_mono_ns) {
    const uint64_t e = now_mono_ns - start_mono_ns;
    // These are the ticks since the start, split at one second so that no product overflows: 2.5e9
    // ns gives 2 x 44100 + 22050 = 110250.
    const uint64_t expected = (e / 1000000000ull) * 44100ull + (e % 1000000000ull) * 44100ull / 1000000000ull;
    uint64_t c = (expected & ~(kTwo32 - 1)) | d;
    // c keeps d's low 32 bits and moves to the cycle nearest expected. The max stops a downward
    // step below 2^32, so ticks never fall under d. Example: expected 2^32 + 10 and d 2^32 - 5
    // give c = 2^33 - 5, which steps down to 2^32 - 5.
    if (c + kTwo31 < expected) {
      c += kTwo32;
    } else if (c > std::max(expected + kTwo31, kTwo32 - 1)) {
      c -= kTwo32;
    }
    ticks = c;
  }
  // Whole seconds go to the high 32 bits and the remainder to the fraction: 66150 ticks give 1 s
  // plus 22050 x 2^32 / 44100 = 2^31, that is 1.5 s.
  return start_ntp64 + ((ticks / 44100ull) << 32) + ((ticks % 44100ull) << 32) / 44100ull;
}

uint64_t qoalpha09_ntp_for_rtp(uint32_t rtp_ts) {
  return pair_clock_ntp_for_rtp_at(rtp_ts, g_alpha09_pair_base_rtp_ts.load(std::memory_order_relaxed),
                                   g_alpha09_pair_start_mono_ns.load(std::memory_order_relaxed),
                                   g_alpha09_pair_start_ntp64.load(std::memory_order_relaxed), steady_clock_ns());
}

}  // namespace qov
