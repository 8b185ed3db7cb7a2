#pragma once
// The file pump of a buffered (type 103) stream: the whole decoded file goes
// straight into the stream, bypassing the reservoir: first an accelerated
// preroll in large bursts as fast as the stream takes them, then small blocks
// paced at 44100 frames per second. A refused block stays with the pump and
// is offered again after 1 ms, so no block is dropped or sent twice. At the
// end the reservoir's producer-done flag is set (the bridge and the teardown
// wait for it) and the stream's encoder is asked to flush.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pipeline/pcm_reservoir.hpp"
#include "rtp/pacing.hpp"
#include "session/t103_plan.hpp"

namespace qov {

class StreamHandle;

// What the pump needs of a stream.
struct BufferedPumpStream {
  // True when the stream took the block (it may have moved from it); false
  // leaves the block with the caller for a later retry.
  std::function<bool(std::vector<int16_t>&)> push_pcm_or_return;
  std::function<bool()> flush_audio_encoder;
};

// Runs on the bridge thread of a type-103 session until the file is sent or
// stop is seen. `progress` (may be null) receives the first frame not yet sent.
void qot103_buffered_file_source_to_streamhandle(const std::string& path, StreamHandle& handle,
                                                 PcmReservoir& reservoir, const QoT103BufferedPlan& plan,
                                                 const std::atomic<bool>& stop, uint64_t start_frame,
                                                 std::atomic<uint64_t>* progress);

// The same over any stream and clock.
void qot103_buffered_file_source_to_stream(const std::string& path, const BufferedPumpStream& stream,
                                           PcmReservoir& reservoir, const QoT103BufferedPlan& plan,
                                           const std::atomic<bool>& stop, uint64_t start_frame,
                                           std::atomic<uint64_t>* progress, const PacketClock& clock);

}  // namespace qov
