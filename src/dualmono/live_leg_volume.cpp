#include "dualmono/live_leg_volume.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/log_sink.hpp"
#include "core/text.hpp"
#include "dualmono/control_file.hpp"
#include "dualmono/supervisor_records.hpp"
#include "pipeline/stream_handle.hpp"
#include "playback/session_globals.hpp"
#include "ui/capture_controls.hpp"
#include "ui/gain_latch.hpp"
#include "ui/volume_grid.hpp"

namespace qov {

namespace {

constexpr double kGainFloor = 3.162277660168379e-6;  // -110 dBFS

const char* tf(bool v) { return v ? "true" : "false"; }

std::string f6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%f", v);
  return buf;
}

std::string quoted(const std::string& s) { return "\"" + escape_peer_text(s) + "\""; }

}  // namespace

void qozygtk_dualmono7_set_live_leg_volume(bool is_left, float gain, const char* reason) {
  const std::string role = is_left ? "left" : "right";
  const std::string why = reason != nullptr ? reason : "none";
  // A NaN would pass the clamps and the grid unchanged and end up as the
  // latch and in the workers' files: it changes nothing instead.
  if (!std::isfinite(gain)) {
    tx_log("qoVASKgtk DUALMONO7_LIVE_LEG_VOLUME_REFUSED: role=" + role + " reason=" + why +
           " refused=non_finite_gain leg_gain_unchanged=true");
    return;
  }
  // The leg's gain, and its stream when the pair plays in this process.
  (is_left ? g_dualmono7_left_leg_gain : g_dualmono7_right_leg_gain).store(gain);
  bool active = false;
  {
    std::lock_guard lock(g_active_handle_mu);
    StreamHandle* h = is_left ? g_active_pair_left_handle : g_active_pair_right_handle;
    if (h != nullptr) {
      h->set_volume(gain);
      active = true;
    }
  }
  // The line says which of the two took the gain.
  const double db = qozygtk_volume_db_snap(20.0 * std::log10(std::max(static_cast<double>(gain), kGainFloor)));
  tx_log("qoVASKgtk DUALMONO7_LIVE_LEG_VOLUME_SET: role=" + role + " gain=" + f6(gain) + " dbfs=" + f6(db) +
         " active_leg_handle=" + tf(active) + " isolated_worker_process=" + tf(!active) + " reason=" + why +
         " per_channel_volume_control=true common_slider_unchanged=true");
  // The latch a relaunch plays at.
  const double s1 = qozygtk_volume_db_snap(db);
  const double s2 = qozygtk_volume_db_snap(s1);
  const int64_t mdb = std::llround(s2 * 1000.0);
  (is_left ? g_alpha16_left_gain_mdb : g_alpha16_right_gain_mdb).store(mdb);
  const uint64_t revision = g_alpha16_gain_latch_revision.fetch_add(1) + 1;
  const double v = qozygtk_volume_db_snap(static_cast<double>(mdb) / 1000.0);
  tx_log("qoVASKgtk ALPHA17_GAIN_STATE_CHANGE: scope=" + role + " revision=" + std::to_string(revision) +
         " volume_db=" + f6(v) + " source=supervisor_live_gain_latch");
  // The saved launch configuration.
  {
    std::lock_guard lock(g_alpha15_pair_cfg_mu);
    if (g_alpha15_pair_cfg.valid) (is_left ? g_alpha15_pair_cfg.left_volume_db : g_alpha15_pair_cfg.right_volume_db) = v;
  }
  // The leg's worker, through its control file; the other leg's is not touched.
  for (const auto& h : dualmono7_copy_worker_handles()) {
    if (h.role != role) continue;
    const bool wrote = qozypro_dualmono7_write_control_file(h.control_file, h.role, s1, why.c_str());
    tx_log("qoVASKgtk DUALMONO7_PATCH2_SUPERVISOR_VOLUME_IPC_WRITE: role=" + h.role + " pid=" + std::to_string(h.pid) +
           " volume_db=" + f6(s2) + " control_file=" + quoted(h.control_file) + " wrote=" + tf(wrote) +
           " reason=" + why);
  }
}

void dualmono7_fan_out_master_volume(double snapped_db) {
  if (!std::isfinite(snapped_db)) return;  // the master handler only passes grid values
  const double db3 = qozygtk_volume_db_snap(snapped_db);
  const double l = qozygtk_volume_db_snap(static_cast<double>(std::llround(db3 * 1000.0)) / 1000.0);
  {
    std::lock_guard lock(g_alpha15_pair_cfg_mu);
    if (g_alpha15_pair_cfg.valid) {
      g_alpha15_pair_cfg.volume_db = l;
      g_alpha15_pair_cfg.left_volume_db = l;
      g_alpha15_pair_cfg.right_volume_db = l;
    }
  }
  for (const auto& h : dualmono7_copy_worker_handles()) {
    const bool wrote = qozypro_dualmono7_write_control_file(h.control_file, h.role, db3, "gtk_value_changed_dbfs_slider");
    tx_log("qoVASKgtk DUALMONO7_PATCH2_SUPERVISOR_MASTER_VOLUME_IPC_WRITE: role=" + h.role +
           " pid=" + std::to_string(h.pid) + " volume_db=" + f6(db3) + " control_file=" + quoted(h.control_file) +
           " wrote=" + tf(wrote) + " reason=gtk_value_changed_dbfs_slider");
  }
}

}  // namespace qov
