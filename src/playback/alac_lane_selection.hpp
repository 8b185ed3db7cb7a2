#pragma once
// The encoder-lane choice for the next playback session: forced into the
// lanes this system offers (0..4, anything else is lane 0), stored in the
// shared state and reported in one selection line. A running stream keeps
// the encoder it was built with.
#include <string>

namespace qov {

// Stores the lane and the own-encoder flag (lanes 2, 3 and 4) in g_state and
// logs "qoVASKgtk ALAC_LANE_GUI_SELECTED: ...". Sets no environment variable.
void apply_alac_backend_mode_env_and_state(int mode_index, const char* ui_source);

// The selection line for a lane already forced into 0..4.
std::string alac_lane_selection_line(int lane, const char* ui_source);

}  // namespace qov
