#pragma once
// The gain latch: the leg volumes of a stereo pair in milli-dB, as the master
// and leg sliders last set them. A relaunch of the pair plays at these
// volumes, not at those of its first launch. kGainLatchNone = not set (a
// fresh pair launch clears the latch before it saves its own leg volumes).
#include <atomic>
#include <cstdint>
#include <limits>

namespace qov {

inline constexpr int64_t kGainLatchNone = std::numeric_limits<int64_t>::min();
extern std::atomic<int64_t> g_alpha16_left_gain_mdb;
extern std::atomic<int64_t> g_alpha16_right_gain_mdb;
extern std::atomic<uint64_t> g_alpha16_gain_latch_revision;

// dB to milli-dB, halves away from zero.
int64_t gain_latch_mdb_from_db(double db);

}  // namespace qov
