// The audio-file pump: the file source machine around the paced file router.
#include "playback/source_pumps.hpp"

namespace qov {

void run_audio_file_pump(PlaybackSession& ps, SessionCycle& cycle) {
  (void)ps;
  log_source_pump_unavailable("Audio File", "audio_file_router");
  cycle.reservoir->producer_done.store(true);
}

}  // namespace qov
