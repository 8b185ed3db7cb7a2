// The live PipeWire capture pump: the session's capture settings, live
// source machine, gap primer and block callback into the cycle's reservoir
// (live_capture_pump.hpp does the work on the session's objects).
#include "playback/live_capture_pump.hpp"
#include "playback/source_pumps.hpp"

namespace qov {

void run_live_capture_pump(PlaybackSession& ps, SessionCycle& cycle) {
  LiveCapturePumpArgs a;
  a.endpoint_ordinal = ps.req.endpoint_ordinal;
  a.endpoint_id = ps.req.endpoint_id;
  a.buffer_profile = ps.s.buffer_profile;
  a.source_block_frames = cycle.source_block_frames;
  a.requested_prebuffer_frames = cycle.requested_prebuffer_frames;
  a.effective_prebuffer_frames = cycle.effective_prebuffer_frames;
  a.stream_handle = cycle.stream.get();
  a.reservoir = cycle.reservoir.get();
  a.live_source_machine = &ps.live_source_machine;
  a.capture_stop = &cycle.flags.capture_stop;
  run_live_capture_source(a);
}

}  // namespace qov
