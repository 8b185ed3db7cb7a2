#pragma once
// The pair launch: stops the old pair, fixes the launch stamp and sync
// epoch, makes the launch's private IPC folder, starts the shared capture for
// live sound, launches the left and the right worker, and starts the meter
// thread and the READY/GO barrier. Runs under the pair-operation lock, so it
// never interleaves with a stop or another launch.
#include <cstdint>
#include <optional>
#include <string>

#include "discovery/records.hpp"
#include "dualmono/supervisor_records.hpp"
#include "sources/source_types.hpp"

namespace qov {

struct PairLaunchRequest : PairLaunchSettings {
  bool recovery_launch = false;
  // What the window showed at Play (fresh launch): the leg channel selects
  // (used when in 1..4) and the leg sliders (the master volume when absent).
  int ui_left_channel_select = 1;
  int ui_right_channel_select = 2;
  std::optional<double> ui_left_leg_db;
  std::optional<double> ui_right_leg_db;
  // A relaunch planned under this control epoch gives up when a Stop or a
  // fresh launch raised it meanwhile (checked inside the pair-operation lock).
  std::optional<uint64_t> expected_control_epoch;
};

// Channel select names of the start line and of the route line.
const char* dualmono7_channel_select_long_name(int select);
const char* dualmono7_channel_select_short_name(int select);
const char* dualmono7_source_long_name(AudioSourceMode source);

bool dualmono7_supervisor_launch_pair(const PairLaunchRequest& request);

}  // namespace qov
