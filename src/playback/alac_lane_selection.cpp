/*
 * Maps a lane index to one of five fixed policy rows, stores the chosen lane and whether it uses
 * the own encoder in the shared state, and logs one line that reports the row's flags together
 * with a run of fixed lab fields. Both entry points force an out-of-range index to lane 0, so a
 * bad index selects the first row instead of reading past the table.
 */
#include "playback/alac_lane_selection.hpp"

#include <mutex>

#include "core/log_sink.hpp"
#include "state/shared_state.hpp"

namespace qov {

namespace {

// The row position is the lane index. The eight booleans in each row follow AlacLanePolicy's field
// order, from force_own_alac352 through allow_ag0_homepod_lab_send.
constexpr AlacLanePolicy kLanes[5] = {
    {"Native Apple ONLY", "auto_native_apple_ONLY", "native_apple_open_source_alac_only_fail_closed_no_fallback",
     false, true, false, false, false, false, false, false},
    {"Native Apple + qoOWN Dry-Run Gate", "native_apple_reference_decode_gate",
     "native_packet_always_sent_qoown_dry_run_competition_logged_discarded", false, false, true, false, true, true,
     false, false},
    {"qoOWN: Safe Escape Production", "qoown_safe_escape_production",
     "qoown_escape_production_no_oracle_gate_ag0_dry_run_only_no_compressed_send", true, false, false, false, false,
     false, false, false},
    {"qoOWN AG0 Hybrid Send + Native Fallback", "qoown_ag0_gated_HYBRID_send_native_fallback",
     "qoown_ag0_gated_hybrid_send_with_native_apple_fallback", true, false, true, true, false, false, true, true},
    {"qoALACenc_OracleKVBGold", "qoALACenc_OracleKVBGold",
     "qoown_only_kvbgold_ag0_send_after_gate_no_native_parallel_env_ignored", true, false, false, false, false, false,
     true, true},
};

const char* tf(bool b) { return b ? "true" : "false"; }

}  // namespace

// Both -1 and 5 return row 0, so a caller always gets a valid row.
const AlacLanePolicy& alac_lane_policy(int lane) { return kLanes[(lane >= 0 && lane <= 4) ? lane : 0]; }

std::string alac_lane_selection_line(int lane, const char* ui_source) {
  const AlacLanePolicy& p = alac_lane_policy(lane);
  // Only the UI label is quoted because it contains spaces; the mode and policy strings are single
  // tokens.
  std::string line = "qoVASKgtk ALAC_LANE_GUI_SELECTED: mode_index=" + std::to_string(lane) + " mode=" + p.mode +
                     " ui_label=\"" + p.ui_label + "\"" +
                     " gui_authority=true env_override_applied=false env_seed_only=false rc1_startup_default_locked=true";
  line += std::string(" force_own_alac352=") + tf(p.force_own_alac352) +
          " native_apple_only=" + tf(p.native_apple_only) +
          " native_reference_decode_gate_request=" + tf(p.native_reference_decode_gate_request) +
          " native_parallel=" + tf(p.native_parallel) + " qoown_dry_run_only=" + tf(p.qoown_dry_run_only) +
          " shadow_oracle_only=" + tf(p.shadow_oracle_only) +
          " allow_compressed_send=" + tf(p.allow_compressed_send) +
          " allow_ag0_homepod_lab_send=" + tf(p.allow_ag0_homepod_lab_send);
  line +=
      " lab_alac32_mode=false lab_alac32_bit_depth=0 lab_alac32_no_send_probe=false lab_alac32_send_probe=false"
      " lab_ap2_alac24_48k_identity_audit=false ap2_stream_identity=ALAC_48000_S24_2_candidate"
      " ap2_effective_bit_depth=0 ap2_pcm_container_bits=0 ap2_sample_rate=0"
      " explicit_send_env_QOZYPRO_ENABLE_LAB_ALAC32_SEND_PROBE=false";
  line += std::string(" safety_policy=") + p.safety_policy +
          " applies_to_next_playback_session=true current_active_stream_unchanged=true source=" +
          ((ui_source != nullptr && ui_source[0] != '\0') ? ui_source : "none");
  return line;
}

void apply_alac_backend_mode_env_and_state(int mode_index, const char* ui_source) {
  // The cast to unsigned turns a negative index into a huge value, so a single comparison sends
  // both -1 and 5 to lane 0.
  const int lane = static_cast<unsigned>(mode_index) > 4U ? 0 : mode_index;
  {
    // The session thread copies both fields under this mutex at its start;
    // storing them under it too keeps the pair consistent.
    std::lock_guard<std::mutex> lock(g_state.mu);
    g_state.alac_lane = lane;
    // Lanes 2, 3 and 4 are exactly the rows with force_own_alac352 set.
    g_state.alac_own_lane = lane >= 2 && lane <= 4;
  }
  // Logging happens after the lock is released, so building and writing the line never holds
  // g_state.mu.
  tx_log(alac_lane_selection_line(lane, ui_source));
}

}  // namespace qov
