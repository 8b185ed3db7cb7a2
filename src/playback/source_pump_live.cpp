// The live PipeWire capture pump: capture settings, the live source machine,
// the capture-gap primer and the block callback into the reservoir.
#include "playback/source_pumps.hpp"

namespace qov {

void run_live_capture_pump(PlaybackSession& ps, SessionCycle& cycle) {
  (void)ps;
  log_source_pump_unavailable("PipeWire Output Monitor", "pipewire_capture");
  cycle.reservoir->producer_done.store(true);
}

}  // namespace qov
