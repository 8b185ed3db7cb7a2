#pragma once
// The desktop's way to the stereo-pair supervisor. The window sits below
// this layer, so it calls Play's pair launch and Stop's worker stop through
// two hooks that the program installs at start.
#include <cstdint>
#include <string>

#include "discovery/records.hpp"
#include "sources/source_types.hpp"

namespace qov {

// The pair launch of Play: a fresh launch takes the leg channel selects
// captured at Play and the values of the two leg sliders (volume_db when the
// window has none); on the GTK main thread. True when both workers launched.
bool qozypro_dualmono7_supervisor_launch_ab(const AirRxDevice& left, const AirRxDevice& right, AudioSourceMode source,
                                            const std::string& audio_path, bool loop_audio_file, int tone_channels,
                                            int endpoint_ordinal, const std::string& endpoint_id, double volume_db,
                                            uint32_t seconds, bool recovery_launch);

// Installs the window's pair launch hook, the Stop action's worker stop hook
// and the gain sliders' volume hooks. Once, before the window is built.
void install_dualmono_supervisor_hooks();

}  // namespace qov
