// The pair-pipe pump of a dual-mono worker: the supervisor's 352-frame
// records read into the reservoir.
#include "core/log_sink.hpp"
#include "playback/source_pumps.hpp"
#include "playback/stop_requests.hpp"

namespace qov {

void run_pair_pipe_pump(PlaybackSession& ps, SessionCycle& cycle, const std::string& fifo_path) {
  (void)ps;
  tx_log("qoVASKgtk ALPHA09_SHARED_PAIR_SOURCE_SELECTED: fifo=\"" + fifo_path +
         "\" local_pipewire_capture=false local_resampler=false one_supervisor_capture_for_both_legs=true");
  log_source_pump_unavailable("pair_pipe", "dualmono_worker");
  // Without a reader the pair source has failed, which ends the leg's session.
  if (!cycle.flags.capture_stop.load()) {
    request_playback_stop_only(StopSource::PlaybackWorkerFault, "alpha09_shared_pair_source_failed");
  }
}

}  // namespace qov
