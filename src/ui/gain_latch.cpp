/*
 * Holds the latch globals, unset at start with revision 0; dB becomes milli-dB by
 * llround(db*1000), so -6.5 gives -6500.
 */
#include "ui/gain_latch.hpp"

#include <cmath>

namespace qov {

std::atomic<int64_t> g_alpha16_left_gain_mdb{kGainLatchNone};
std::atomic<int64_t> g_alpha16_right_gain_mdb{kGainLatchNone};
std::atomic<uint64_t> g_alpha16_gain_latch_revision{0};

int64_t gain_latch_mdb_from_db(double db) { return static_cast<int64_t>(std::llround(db * 1000.0)); }

}  // namespace qov
