#pragma once
// The source pumps of a session's source phase. Each runs on the session
// thread, only fills the cycle's reservoir (the bridge thread is its one
// reader) and returns when `cycle.flags.capture_stop` rises or its source
// ends; a source that ends by itself sets the reservoir's producer_done.
//
// The test tone is the session's own (test_tone_pump.cpp). The other pumps
// have their own files, which their subsystems fill:
//   live PipeWire capture with its block callback and gap primer: source_pump_live.cpp
//   audio file (block pump, paced router, pre-decoded PCM):       source_pump_file.cpp
//   pair pipe of a dual-mono worker:                              source_pump_pair.cpp
#include "playback/playback_session.hpp"

namespace qov {

void run_live_capture_pump(PlaybackSession& ps, SessionCycle& cycle);
void run_audio_file_pump(PlaybackSession& ps, SessionCycle& cycle);
void run_pair_pipe_pump(PlaybackSession& ps, SessionCycle& cycle, const std::string& fifo_path);

// The line a pump logs when its source is not part of this build; the pump
// then ends as a source that ended by itself.
void log_source_pump_unavailable(const char* source, const char* owner);

}  // namespace qov
