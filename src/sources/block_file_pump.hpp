#pragma once
// The block route of an audio file: a producer thread decodes the file
// through an ffmpeg pipe into a bounded private queue (filled up to a refill
// ceiling, reopening the file when looping), and the calling thread moves the
// queue into the session's reservoir block by block while the reservoir holds
// less than a soft maximum. The file is never held whole, and the bridge
// thread downstream stays the only media pacer. Positions count on across
// loop passes and start at the resume frame.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "pipeline/buffer_profile.hpp"
#include "pipeline/pcm_reservoir.hpp"
#include "sources/file_source_result.hpp"

namespace qov {

// The queue settings of one call, fixed at its start.
struct FileBlockPumpSettings {
  bool beta1a = false;  // the small lab set (requested prebuffer <= 1408)
  uint64_t block_frames = 352;
  uint64_t effective_prebuffer_frames = 0;
  uint64_t queue_max_frames = 0;
  uint64_t queue_low_frames = 0;
  uint64_t queue_target_frames = 0;
  uint64_t refill_ceiling_frames = 0;
  uint64_t reservoir_soft_max_frames = 0;
  uint64_t producer_read_frames = 0;
  uint64_t stall_warn_ms = 50;
};

// Block size max(initial, 352, push_frames); the WIP016G set when the
// requested prebuffer is above 1408, else the BETA1A set, each value from its
// environment variable (default when absent or not a number); refill ceiling
// min(max(target, 352), max).
FileBlockPumpSettings file_block_pump_settings(uint64_t initial_block_frames, uint64_t prebuffer_target_frames,
                                               uint64_t push_frames);

// The state the pump lends its producer thread for one call. `mu` guards
// the queue, the four flags, the decoder name and the error; the positions
// and counters are atomics read by either side.
struct FileBlockPumpShared {
  std::string path;
  uint64_t start_frame = 0;
  bool loop_audio_file = false;
  const std::atomic<bool>* stop = nullptr;  // the session's stop flag
  // Raised by the pump on its way out, whichever way it leaves: the producer
  // ends on it as on the stop flag, so the pump can always join it.
  std::atomic<bool> abort{false};
  FileBlockPumpSettings settings;

  std::mutex mu;
  std::condition_variable consumer_cv;  // a chunk was queued, or the producer finished
  std::condition_variable producer_cv;  // a block was consumed, or the pump ends
  std::deque<int16_t> queue;            // interleaved stereo
  bool producer_done = false;
  bool producer_open_failed = false;
  bool natural_eof = false;
  bool decode_failed = false;
  std::string decoder = "unknown";
  std::string decode_error = "none";

  std::atomic<uint64_t> decoded_frame_pos{0};
  std::atomic<uint64_t> file_local_decoded_frame{0};
  std::atomic<uint64_t> consumed_frame_pos{0};
  std::atomic<uint64_t> completed_loops{0};
  std::atomic<uint64_t> loop_reopen_failures{0};
  std::atomic<uint64_t> producer_blocks{0};
  std::atomic<uint64_t> producer_stalls{0};
  std::atomic<uint64_t> producer_backpressure_sleeps{0};
  std::atomic<uint64_t> read_ms_last{0};
  std::atomic<uint64_t> read_ms_max_1s{0};
  std::atomic<uint64_t> decoded_frames_delta{0};
  std::atomic<uint64_t> consumer_blocks{0};
  std::atomic<uint64_t> consumer_underflows{0};
  std::atomic<uint64_t> reservoir_backpressure_sleeps{0};
  std::atomic<uint64_t> consumed_frames_delta{0};
};

// The producer thread's body. It sets producer_done before it returns; an
// exception of its work ends it as a failed decode ("producer_thread_exception")
// and never leaves it.
void run_file_block_producer(FileBlockPumpShared& shared);

// Blocks until the producer is done and its queue drained, or stop is set;
// starts and joins the producer itself, on every way out. An exception of the
// consumer's own work ends the feed as a failed decode ("consumer_exception")
// instead of leaving the call. `frame_pos` (may be null) receives the logical
// consumed frame position.
FileSourcePumpResult qozypro_wip016e_block_file_source_to_reservoir(
    const std::string& path, PcmReservoir& reservoir, PlaybackControl& control, uint64_t initial_block_frames,
    uint64_t prebuffer_target_frames, const std::atomic<bool>& stop, uint64_t start_frame,
    std::atomic<uint64_t>* frame_pos, bool loop_audio_file);

// Frames held by the reservoir: the ring's samples / 2 plus the core's
// frames, under the reservoir's mutex.
uint64_t reservoir_frames_snapshot(PcmReservoir& reservoir);

}  // namespace qov
