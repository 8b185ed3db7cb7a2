/*
 * Turns a linear master gain into the dB, gain and milli-dB values that the streams, the workers
 * and the gain latch use, and formats the gain sliders' log lines and labels. Each function reads
 * only its arguments, the volume grid constants and the grid snap, and keeps no state.
 */
#include "ui/master_gain.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ui/volume_grid.hpp"

namespace qov {

std::optional<MasterGainApply> master_gain_apply(float gain) {
  // A NaN or infinite gain returns empty here, before log10 or pow could carry it into the
  // results.
  if (!std::isfinite(gain)) return std::nullopt;
  MasterGainApply a;
  // The floor keeps log10 away from a zero or negative gain; e.g. a gain of 0.022387 gives
  // 20·log10 ≈ -33.0 dB before the snap.
  a.db2 = qozygtk_volume_db_snap(20.0 * std::log10(std::max(static_cast<double>(gain), kVolumeGainFloor)));
  a.db3 = qozygtk_volume_db_snap(a.db2);
  a.gain = static_cast<float>(std::pow(10.0, a.db3 / 20.0));
  // A gain above 1 (0 dBFS) is held at 1 for the streams, while the gain field keeps the unclamped
  // value.
  a.applied = std::clamp(a.gain, static_cast<float>(kVolumeGainFloor), 1.0f);
  // A level of -33.0 dB becomes -33000 milli-dB; llround rounds a half away from zero.
  a.latch_mdb = std::llround(qozygtk_volume_db_snap(a.db3) * 1000.0);
  return a;
}

std::string leg_volume_label_text(bool is_left, double db, float gain) {
  char buf[96];
  std::snprintf(buf, sizeof(buf), "%s leg %.1f dBFS gain=%.6f", is_left ? "L" : "R", db, static_cast<double>(gain));
  return buf;
}

double gain_latch_db_from_mdb(int64_t mdb) { return qozygtk_volume_db_snap(static_cast<double>(mdb) / 1000.0); }

std::string live_software_volume_line(const LiveVolumeLineInput& in) {
  char buf[640];
  const auto b = [](bool v) { return v ? "true" : "false"; };
  std::snprintf(buf, sizeof(buf),
                "qoVASKgtk LIVE_SOFTWARE_VOLUME_SET dbfs=%.1f gain=%.6f range_dbfs=[%.6f,%.6f] step_db=%.6f "
                "step_count=%d active_handle=%s active_single=%s active_pair_left=%s active_pair_right=%s "
                "session_id=%llu reason=gtk_value_changed_dbfs_slider "
                "path=GTK_dBFS_slider_to_PCM_gain_before_ALAC_not_RTP_header pair_fanout=DUALMONO7",
                in.db2, static_cast<double>(in.gain), kVolumeDbMin, kVolumeDbMax, kVolumeDbStep, kVolumeDbStepCount,
                b(in.single || in.pair_left || in.pair_right), b(in.single), b(in.pair_left), b(in.pair_right),
                static_cast<unsigned long long>(in.session_id));
  return buf;
}

std::string gain_state_change_line(const char* scope, uint64_t revision, double left_db, double right_db) {
  char buf[256];
  std::snprintf(buf, sizeof(buf),
                "qoVASKgtk ALPHA17_GAIN_STATE_CHANGE: scope=%s revision=%llu left_db=%.6f right_db=%.6f "
                "source=supervisor_live_gain_latch",
                scope, static_cast<unsigned long long>(revision), left_db, right_db);
  return buf;
}

}  // namespace qov
