#pragma once
// The encoder-lane choice for the next playback session: forced into the
// lanes this system offers (0..4, anything else is lane 0), stored in the
// shared state and reported in one selection line. A running stream keeps
// the encoder it was built with.
#include <string>

namespace qov {

// One lane of the table: its texts and the flags the selection line reports.
struct AlacLanePolicy {
  const char* ui_label;
  const char* mode;
  const char* safety_policy;
  bool force_own_alac352;
  bool native_apple_only;
  bool native_reference_decode_gate_request;
  bool native_parallel;
  bool qoown_dry_run_only;
  bool shadow_oracle_only;
  bool allow_compressed_send;
  bool allow_ag0_homepod_lab_send;
};
// The row of a lane; any lane outside 0..4 reads as lane 0.
const AlacLanePolicy& alac_lane_policy(int lane);

// Stores the lane and the own-encoder flag (lanes 2, 3 and 4) in g_state and
// logs "qoVASKgtk ALAC_LANE_GUI_SELECTED: ...". Sets no environment variable.
void apply_alac_backend_mode_env_and_state(int mode_index, const char* ui_source);

// The selection line for a lane already forced into 0..4.
std::string alac_lane_selection_line(int lane, const char* ui_source);

}  // namespace qov
