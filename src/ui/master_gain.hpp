#pragma once
// What the master gain slider applies, as plain arithmetic and texts: the
// gain that reaches the streams (recomputed from the float gain and snapped
// again, so every path lands on the same grid value), the milli-dB of the
// gain latch, and the lines and labels of the gain sliders.
#include <cstdint>
#include <optional>
#include <string>

namespace qov {

struct MasterGainApply {
  double db2 = 0.0;        // snap(20 log10(max(gain, floor)))
  double db3 = 0.0;        // snap(db2): what the workers' control files get
  float gain = 0.0f;       // 10^(db3/20)
  float applied = 0.0f;    // gain clamped to [floor, 1]: streams and playback control
  int64_t latch_mdb = 0;   // llround(snap(db3) * 1000)
};
// Empty for a gain that is not finite: such a value never reaches audio.
std::optional<MasterGainApply> master_gain_apply(float gain);

// "L leg -33.0 dBFS gain=0.022387" (is_left) or "R leg ...".
std::string leg_volume_label_text(bool is_left, double db, float gain);

// The milli-dB of the latch back on the grid.
double gain_latch_db_from_mdb(int64_t mdb);

struct LiveVolumeLineInput {
  double db2 = 0.0;
  float gain = 0.0f;
  bool single = false;
  bool pair_left = false;
  bool pair_right = false;
  uint64_t session_id = 0;
};
std::string live_software_volume_line(const LiveVolumeLineInput& in);
std::string gain_state_change_line(const char* scope, uint64_t revision, double left_db, double right_db);

}  // namespace qov
