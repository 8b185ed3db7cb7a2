#pragma once
// What the lab-only Experiment-30 engine of a stream holds and asks for,
// copied out under the stream's mutex. Frames are stereo frames at 44100 Hz.
#include <cstdint>
#include <string>

namespace qov {

struct QoExperiment30DemandSnapshot {
  bool engine_enabled = false;
  bool clean_stop_requested = false;
  bool graceful_drain_active = false;
  uint64_t pcm_queue_frames = 0;
  uint64_t homepod_queue_frames = 0;
  uint64_t ddr_cache_frames = 0;
  uint64_t staged_frames = 0;
  uint64_t packet_queue_frames = 0;  // queued packets x 352
  uint64_t source_frames = 0;        // PCM queue + per-receiver queue + cache
  uint64_t inflight_frames = 0;      // source + staged
  uint64_t total_frames = 0;         // in flight + packet queue
  uint64_t residual_frames = 0;
  uint64_t producer_target_frames = 1408;
  uint64_t cap_frames = 2112;
  uint64_t target_packets = 2;
  uint64_t refill_packets = 4;
  uint64_t limit_packets = 8;
  std::string low_water_state = "Disabled";
  std::string stop_reason;
};

}  // namespace qov
