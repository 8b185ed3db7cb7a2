#pragma once
// The window reaches the stereo-pair supervisor, which sits above it, through
// one hook that the supervisor installs at start. Until then (and in a build
// without the supervisor) a pair launch is refused with one line.
#include <cstdint>
#include <string>

#include "discovery/records.hpp"
#include "sources/source_types.hpp"

namespace qov {

// The arguments of qozypro_dualmono7_supervisor_launch_ab, in its order.
// True when both worker processes were launched.
using DualmonoPairLaunchHook = bool (*)(const AirRxDevice& left, const AirRxDevice& right, AudioSourceMode source,
                                        const std::string& audio_path, bool loop_audio_file, int tone_channels,
                                        int endpoint_ordinal, const std::string& endpoint_id, double volume_db,
                                        uint32_t seconds, bool recovery_launch);

// GTK main thread, before the main loop runs (or with nullptr to remove it).
void set_dualmono_pair_launch_hook(DualmonoPairLaunchHook hook);

// Calls the installed hook; without one logs
// "qoVASKgtk DUALMONO7_SUPERVISOR_UNAVAILABLE: ..." and returns false.
bool launch_dualmono_pair(const AirRxDevice& left, const AirRxDevice& right, AudioSourceMode source,
                          const std::string& audio_path, bool loop_audio_file, int tone_channels, int endpoint_ordinal,
                          const std::string& endpoint_id, double volume_db, uint32_t seconds, bool recovery_launch);

}  // namespace qov
