// Least form of the mark: meter, published handles, stop audit and crash
// context. The health fragments of the published streams are added by the
// health lines' owner.
#include "playback/audible_render_mark.hpp"

#include <cstdio>
#include <mutex>
#include <string>

#include "core/crash_context.hpp"
#include "core/log_sink.hpp"
#include "diagnostics/level_meter.hpp"
#include "diagnostics/stop_audit.hpp"
#include "playback/session_globals.hpp"

namespace qov {

std::atomic<uint64_t> g_patch5_audible_mark_sequence{0};

namespace {
std::string fix1(float v) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.1f", static_cast<double>(v));
  return buf;
}
const char* tf(bool b) { return b ? "true" : "false"; }
}  // namespace

void patch5_emit_audible_render_failure_mark(const char* reason) {
  const uint64_t seq = g_patch5_audible_mark_sequence.fetch_add(1) + 1;
  std::string line = "qoAP_ KSGAP7_PATCH10C_AUDIBLE_RENDER_FAILURE_MARK: mark_seq=" + std::to_string(seq) +
                     " reason=" + patch5_sanitize_token(reason != nullptr ? reason : "") +
                     " diagnostic_only=true behavior_change=false no_rtp_change=true no_alac_change=true "
                     "no_spsc_change=true no_pt84_pt85_pt86_change=true";
  line += std::string(" meter_active=") + tf(g_level_meter.valid.load()) +
          " meter_left_db=" + fix1(g_level_meter.rms_left_db.load()) +
          " meter_right_db=" + fix1(g_level_meter.rms_right_db.load()) +
          " meter_left_peak_db=" + fix1(g_level_meter.peak_left_db.load()) +
          " meter_right_peak_db=" + fix1(g_level_meter.peak_right_db.load()) +
          " meter_blocks=" + std::to_string(g_level_meter.blocks.load()) +
          " meter_frames=" + std::to_string(g_level_meter.frames.load());
  bool single = false;
  bool left = false;
  bool right = false;
  uint64_t session_id = 0;
  {
    std::lock_guard lock(g_active_handle_mu);
    single = g_active_handle != nullptr;
    left = g_active_pair_left_handle != nullptr;
    right = g_active_pair_right_handle != nullptr;
    session_id = single ? g_active_handle_session_id : g_active_pair_session_id;
  }
  line += std::string(" active_handle=") + tf(single || left || right) + " active_single=" + tf(single) +
          " active_pair_left=" + tf(left) + " active_pair_right=" + tf(right) +
          " active_session_id=" + std::to_string(session_id);
  if (!single && !left && !right) line += " health_snapshot_available=false";
  line += " " + stop_audit_short_snapshot() + " " + patch5_crash_context_short_snapshot();
  tx_log(line);
}

}  // namespace qov
