#pragma once
// The PCM store of one playback session. Every source hands its interleaved
// 16-bit stereo blocks, of any whole number of frames, to the one intake
// `ingest_pcm16_stereo`; the session's bridge thread drains exact 352-frame
// blocks from the core into the receiver's stream and puts a refused block
// back in front. On the way in each block is measured for the one-second
// energy window of the health line, and, when switched on, the reservoir
// nudges its fill toward the cache target by inserting or dropping a single
// frame of a block ("gentle PLL sample surgery").
//
// `mu` guards both stages, the cache record, the surgery state and the energy
// window; the counters are atomics that the bridge adds to without `mu`. The
// reservoir's mutex is never held while a stream's mutex is taken.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/frame_forensic_ledger.hpp"
#include "pipeline/buffer_profile.hpp"
#include "pipeline/reservoir_stages.hpp"

namespace qov {

// The latency record of the reservoir's back end for the session's profile.
struct HanoiCacheTarget {
  AirRxBufferProfile profile = kProfileMonitoring60;
  uint64_t hanoi_cache_ms = 60;
  const char* hanoi_cache_label = "monitoring_60ms";
  uint64_t hanoi_target_frames = 2816;
  uint64_t hanoi_low_watermark_frames = 1408;
  uint64_t hanoi_critical_low_frames = 704;
  uint64_t hanoi_upper_frames = 2816;
  bool hanoi_cache_hard_recovery_allowed = false;
  const char* hanoi_cache_reason = "initial";
};

// The source's loudness since the last reader took the window: what
// take_energy_window hands its reader.
struct SourceEnergyWindow {
  double sum_squares = 0.0;
  double peak = 0.0;
  uint64_t samples = 0;
  uint64_t clipped_samples = 0;
  uint64_t nonfinite_samples = 0;
};

inline constexpr const char* kGentlePllSurgerySwitch = "QOZYGTK_ENABLE_GENTLE_PLL_SAMPLE_SURGERY";
inline constexpr const char* kGentlePllAudibleSwitch = "QOZYGTK_GENTLE_PLL_ALLOW_AUDIBLE_EDITS";

class PcmReservoir {
 public:
  static constexpr uint64_t kSampleRate = 44100;
  static constexpr uint64_t kChannels = 2;

  PcmReservoir();
  PcmReservoir(const PcmReservoir&) = delete;
  PcmReservoir& operator=(const PcmReservoir&) = delete;

  // The one intake. An empty block is ignored (true). A block with an odd
  // number of samples is refused whole (false with the reason): taking it
  // would leave every later frame with its channels swapped.
  bool ingest_pcm16_stereo(const std::vector<int16_t>& block, std::string& reason);

  uint64_t hanoi_core_frames_snapshot();
  // Stores the profile's cache record and clears the surgery state, whose
  // accumulator was owed against the old target.
  void set_cache_target(const HanoiCacheTarget& target);
  HanoiCacheTarget cache_target();
  // Reads and zeroes the energy window in one hold of `mu`, so that no block
  // is counted twice or lost between two windows.
  SourceEnergyWindow take_energy_window();

  // Guarded by `mu`.
  AdaptiveDualRing ring;
  HanoiCoreBroadcast hanoi;
  std::mutex mu;

  std::atomic<uint64_t> ingress_frames{0};
  std::atomic<uint64_t> egress_frames{0};
  std::atomic<uint64_t> submitted_blocks{0};
  std::atomic<uint64_t> backpressure_events{0};
  std::atomic<uint64_t> closed_events{0};
  std::atomic<bool> producer_done{false};

  // Guarded by `mu`.
  bool hanoi_recovery_active = false;
  uint64_t hanoi_recovery_entries = 0;
  int32_t gentle_pll_ppm = 0;
  std::atomic<uint64_t> gentle_pll_inserted_frames{0};
  std::atomic<uint64_t> gentle_pll_dropped_frames{0};
  bool gentle_pll_sample_surgery_enabled = false;
  HanoiCacheTarget cache;
  double gentle_pll_accumulator = 0.0;
  // The one-second energy window: every ingested block adds to it until its
  // reader takes and zeroes it.
  double source_energy_sum_squares_1s = 0.0;
  double source_peak_1s = 0.0;
  uint64_t source_energy_samples_1s = 0;
  uint64_t source_clipped_samples_1s = 0;
  uint64_t source_nonfinite_samples_1s = 0;

  // The test tone's per-frame sidecar; disabled for every other source. Its
  // own mutex, never held with `mu`.
  QoZyproH11HFrameForensicLedger forensic_ledger;

 private:
  void clear_surgery_locked();
  void run_surgery_locked(std::vector<int16_t>& block, bool silent, bool surgery_on, bool audible_on);
};

// "<label>: adaptive_hot=.. adaptive_cold=.. adaptive_cap=.. adaptive_grow_events=.. hanoi_core=..
// hanoi_cap=.. hanoi_core_reads=.."
std::string topology_summary(const std::string& label, const AdaptiveDualRing& ring, const HanoiCoreBroadcast& hanoi);

}  // namespace qov
