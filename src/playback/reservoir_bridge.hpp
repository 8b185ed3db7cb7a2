#pragma once
// The one reader of a session's reservoir: exact blocks of the packet size
// from the reservoir's core into the stream, paced by audio time. It never
// encodes or sends; it publishes the level meter, marks the test tone's
// forensic ledger, follows the dual-mono pair clock, and asks the stream to
// flush its encoder when the source ended by itself. A buffered (type 103)
// stream bypasses the reservoir: for it the bridge thread runs the buffered
// file pump instead.
#include <atomic>
#include <cstdint>
#include <string>

#include "pipeline/pcm_reservoir.hpp"
#include "pipeline/stream_handle.hpp"
#include "session/t103_plan.hpp"

namespace qov {

struct ReservoirBridgeArgs {
  bool buffered_stream = false;
  std::string audio_file_path;  // the buffered stream's file
  StreamHandle* stream_handle = nullptr;
  PcmReservoir* reservoir = nullptr;
  QoT103BufferedPlan t103_plan;  // the buffered stream's plan
  std::atomic<bool>* capture_stop = nullptr;
  // Where a buffered stream resumes in its file, and where the pump leaves
  // the position it reached; may be null (then it starts at frame 0).
  std::atomic<uint64_t>* file_resume_frame = nullptr;
  uint64_t packet_frames = 352;
  uint64_t effective_prebuffer_frames = 0;  // not used: the bridge starts on the first full block
};

// The thread body. For a buffered stream it runs the buffered file pump and
// ends with it. Otherwise it ends on capture_stop, at the natural end of the
// source (producer done and less than one block left), or by an exception
// (then a PlaybackWorkerFault stop is requested; capture_stop is raised when
// the request itself fails).
void run_reservoir_bridge(const ReservoirBridgeArgs& args);

// The local pacing step of one block: floor(frames * 1e6 / 44100) us.
uint64_t bridge_block_period_us(uint64_t frames);

// Blocks a late bridge makes up at once before it gives the lost time up:
// about one second of 352-frame blocks.
inline constexpr int64_t kBridgeCatchUpBlocks = 125;

// The deadline of the next block, once a block was pushed whose deadline was
// `deadline_ns`: one period later, so a wake-up that came late is made up by
// the blocks behind it. The stream refuses what its queue cannot hold and its
// sender paces the wire, so the catch-up never bursts onto the network; a
// bridge that restarted at now after every late wake would fall behind audio
// time a little each time, and the stream's sender, which keeps its own packet
// clock, would lose its queued lead for good. Only a stall of more than
// kBridgeCatchUpBlocks blocks restarts the pacing at `now_ns`.
int64_t bridge_next_deadline_ns(int64_t deadline_ns, int64_t now_ns, int64_t period_ns);
// The pair-clock deadline of pair block n (n >= 8), exact to the
// nanosecond: start + (n - 8) * 352 * 1e9 / 44100.
uint64_t bridge_pair_deadline_ns(uint64_t pair_start_ns, uint64_t pair_blocks);

}  // namespace qov
