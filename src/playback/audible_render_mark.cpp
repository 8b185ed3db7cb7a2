// The audible-render mark: meter, published handles with the health of the
// stream (or of each published pair leg), stop audit and crash context.
#include "playback/audible_render_mark.hpp"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "core/crash_context.hpp"
#include "core/log_sink.hpp"
#include "diagnostics/level_meter.hpp"
#include "diagnostics/stop_audit.hpp"
#include "health/stream_health_fragments.hpp"
#include "pipeline/stream_handle.hpp"
#include "playback/session_globals.hpp"
#include "rtp/rtx_cache.hpp"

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
  std::optional<QoStreamHealthSnapshot> single_health;
  QoRtxHealthSnapshot rtx;
  std::optional<QoStreamHealthSnapshot> left_health;
  std::optional<QoStreamHealthSnapshot> right_health;
  {
    // The snapshots are taken with the registry held: the owning session
    // clears a handle under this mutex before it closes and destroys it, so
    // no handle read here can go away meanwhile. Each snapshot takes its
    // handle's own mutex (and the retransmit snapshot the cache's), always
    // after this one.
    std::lock_guard lock(g_active_handle_mu);
    single = g_active_handle != nullptr;
    left = g_active_pair_left_handle != nullptr;
    right = g_active_pair_right_handle != nullptr;
    if (single) {
      session_id = g_active_handle_session_id;
      single_health = g_active_handle->health_snapshot();
      rtx = qozygtk_rtx_health_snapshot();
    } else {
      session_id = g_active_pair_session_id;
    }
    if (left) left_health = g_active_pair_left_handle->health_snapshot();
    if (right) right_health = g_active_pair_right_handle->health_snapshot();
  }
  line += std::string(" active_handle=") + tf(single || left || right) + " active_single=" + tf(single) +
          " active_pair_left=" + tf(left) + " active_pair_right=" + tf(right) +
          " active_session_id=" + std::to_string(session_id);
  if (single_health) {
    line += patch5_stream_health_fragment(*single_health, rtx);
  } else if (left_health || right_health) {
    line += " pair_health_snapshot_available=true";
    if (left_health) line += patch5_pair_leg_health_fragment("left", *left_health);
    if (right_health) line += patch5_pair_leg_health_fragment("right", *right_health);
  } else {
    line += " health_snapshot_available=false";
  }
  line += " " + stop_audit_short_snapshot() + " " + patch5_crash_context_short_snapshot();
  tx_log(line);
}

}  // namespace qov
