// The pair-pipe pump of a dual-mono worker: the supervisor's 352-frame
// records read into the reservoir on the pair clock.
#include "core/log_sink.hpp"
#include "core/text.hpp"
#include "playback/source_pumps.hpp"
#include "playback/stop_requests.hpp"
#include "sources/pair_pipe_consumer.hpp"

namespace qov {

void run_pair_pipe_pump(PlaybackSession& ps, SessionCycle& cycle, const std::string& fifo_path) {
  (void)ps;
  tx_log("qoVASKgtk ALPHA09_SHARED_PAIR_SOURCE_SELECTED: fifo=\"" + escape_peer_text(fifo_path) +
         "\" local_pipewire_capture=false local_resampler=false one_supervisor_capture_for_both_legs=true");
  const bool clean = qoalpha09_consume_pair_fifo_to_reservoir(fifo_path, *cycle.stream, *cycle.reservoir,
                                                              cycle.flags.capture_stop);
  // A pipe that failed or ended on its own ends the leg's session: the
  // supervisor owns the recovery of the pair, never the leg alone.
  if (!clean && !cycle.flags.capture_stop.load()) {
    request_playback_stop_only(StopSource::PlaybackWorkerFault, "alpha09_shared_pair_source_failed");
  }
}

}  // namespace qov
