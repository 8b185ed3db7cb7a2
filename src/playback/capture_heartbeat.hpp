#pragma once
// What a live-capture session shares between its capture block callback and
// its capture-gap primer: the heartbeat cells (every one an atomic; a flag
// one side sets and the other clears is cleared by exchange, so each setting
// is seen by exactly one block) and the primer's settings.
#include <atomic>
#include <cstdint>

namespace qov {

// The primer's and the resume ramp's settings, read once per session.
struct PrimerSettings {
  bool primer_enabled = true;
  uint64_t max_packets = 0;  // 0: no limit
  uint64_t gap_ms = 420;
  uint64_t gap_hysteresis_ticks = 6;
  uint64_t bridge_ms = 35;
  uint64_t bridge_hysteresis_ticks = 2;
  bool ramp_enabled = true;
  uint64_t ramp_ms = 400;
  uint64_t ramp_frames = 17640;
};

// The settings from the environment: the two disable switches of the primer
// and the one of the ramp, and the five numbers clamped into their ranges.
PrimerSettings read_primer_settings();
// (ramp_ms * 44100 + 999) / 1000, and 1 when that sum is at most 1999.
uint64_t resume_ramp_frames(uint64_t ramp_ms);

struct CaptureHeartbeatState {
  // Sets every cell to its start value; the ramp's position starts at its end
  // (no ramp running).
  void init(uint64_t ramp_frames);

  std::atomic<uint64_t> capture_generation{1};
  std::atomic<bool> capture_seen{false};
  std::atomic<bool> returned_from_gap{false};  // the primer sets it, the callback clears it
  std::atomic<bool> ramp_pending{false};       // the primer sets it, the callback clears it
  std::atomic<bool> ramp_active{false};
  std::atomic<bool> nonzero_seen{false};
  std::atomic<bool> capture_finished{false};  // the session thread, once the capture returned
  std::atomic<int64_t> last_capture_us{0};
  std::atomic<int64_t> last_nonzero_us{0};
  std::atomic<uint64_t> source_owned_packets{0};
  std::atomic<uint64_t> silent_packets{0};
  std::atomic<uint64_t> allzero_packets{0};
  std::atomic<uint64_t> renderable_packets{0};
  std::atomic<uint64_t> primer_packets{0};
  std::atomic<uint64_t> early_bridge_packets{0};
  std::atomic<uint64_t> early_bridge_events{0};
  std::atomic<uint64_t> source_gap_events{0};
  std::atomic<uint64_t> gap_probe_hits{0};
  std::atomic<uint64_t> gap_probe_resets{0};
  std::atomic<uint64_t> gap_probe_suppressed_by_ramp{0};
  std::atomic<uint64_t> early_bridge_probe_hits{0};
  std::atomic<uint64_t> early_bridge_probe_resets{0};
  std::atomic<uint64_t> ramp_position{17640};
  std::atomic<uint64_t> ramp_events{0};
  std::atomic<uint64_t> ramp_frames_scaled{0};
};

}  // namespace qov
