/*
 * Holds the reservoir's single intake and its locked helpers. A block is checked for whole frames,
 * then measured and copied outside the mutex. Under mu it is added to the energy window, may be
 * lengthened or shortened by one frame by the surgery step, and is written to the ring. The
 * surgery step compares the fill of both stages with the cache target; set_cache_target and
 * take_energy_window are the other writers of this state.
 */
#include "pipeline/pcm_reservoir.hpp"

#include <algorithm>
#include <cmath>

#include "core/env.hpp"

namespace qov {

PcmReservoir::PcmReservoir() : ring(kSampleRate, kChannels), hanoi(kSampleRate, kChannels) {}

bool PcmReservoir::ingest_pcm16_stereo(const std::vector<int16_t>& block, std::string& reason) {
  reason.clear();
  if (block.empty()) return true;
  if (block.size() % 2 != 0) {
    reason = "odd_sample_count=" + std::to_string(block.size()) +
             " interleaved stereo needs whole frames; block refused so that left and right stay in place";
    return false;
  }

  // Measured and copied before the lock, so that the time under `mu` is the
  // window update, the surgery decision and the ring write.
  double sum_squares = 0.0;
  double peak = 0.0;
  uint64_t clipped = 0;
  uint64_t nonfinite = 0;
  for (const int16_t s : block) {
    // Each sample is scaled into [-1, 1); only the int16 extremes -32768 and 32767 count as
    // clipped.
    const double x = static_cast<double>(s) / 32768.0;
    const double ax = std::fabs(x);
    if (std::isfinite(ax)) {
      sum_squares += x * x;
      peak = std::max(peak, ax);
      if (s == -32768 || s == 32767) ++clipped;
    } else {
      ++nonfinite;
    }
  }
  // Surgery grows or shrinks this copy, so the caller's block stays as it came.
  std::vector<int16_t> copy = block;
  // RMS over every sample of both channels; a block is silent below RMS 0.002 and peak 0.006,
  // about -54 and -44 dBFS.
  const double rms = std::sqrt(sum_squares / static_cast<double>(block.size()));
  const bool silent = rms < 0.002 && peak < 0.006;
  const bool surgery_on = env_enabled(kGentlePllSurgerySwitch);
  const bool audible_on = env_enabled(kGentlePllAudibleSwitch);

  std::lock_guard<std::mutex> lock(mu);
  source_nonfinite_samples_1s += nonfinite;
  source_energy_samples_1s += block.size();
  source_clipped_samples_1s += clipped;
  source_energy_sum_squares_1s += sum_squares;
  source_peak_1s = std::max(source_peak_1s, peak);
  run_surgery_locked(copy, silent, surgery_on, audible_on);
  ring.ingest(copy.data(), copy.size());
  // Counts frames after surgery, so an inserted or dropped frame shows in ingress_frames.
  ingress_frames.fetch_add(copy.size() / 2);
  return true;
}

void PcmReservoir::clear_surgery_locked() {
  gentle_pll_sample_surgery_enabled = false;
  gentle_pll_ppm = 0;
  gentle_pll_accumulator = 0.0;
}

// Decides and edits at most one frame per block: the last frame is repeated
// (the reservoir runs short) or removed (it runs long). Only silent blocks are
// edited unless audible edits are allowed, so the edit cannot be heard.
void PcmReservoir::run_surgery_locked(std::vector<int16_t>& block, bool silent, bool surgery_on, bool audible_on) {
  // A block under 128 samples (64 frames), or surgery switched off, resets the state so no owed
  // fraction carries over.
  if (block.size() < 128 || !surgery_on) {
    clear_surgery_locked();
    return;
  }
  // The fill in frames: the ring's hot and cold samples halved, plus the core's samples divided by
  // its channels.
  const uint64_t level = (ring.hot_size() + ring.cold_size()) / 2 + hanoi.core_queued_samples() / hanoi.channels();
  // Example with target 2816 and margin 352: a level below 2112 inserts at 20 ppm, below 2464 at
  // 10 ppm, above 3168 drops at 10 ppm, and between these clears. The 1323-frame floor is 30 ms at
  // 44100 Hz.
  const uint64_t target = std::max<uint64_t>(cache.hanoi_target_frames, 1323);
  const uint64_t margin = std::max<uint64_t>(target / 8, 352);
  int32_t rate = 0;
  if (level + margin < target) {
    rate = (level + target / 4 < target) ? 20 : 10;
  } else if (target + margin < level) {
    rate = -10;
  } else {
    clear_surgery_locked();
    return;
  }
  gentle_pll_sample_surgery_enabled = silent || audible_on;
  // An audible block with audible edits off drops both the rate and the owed fraction instead of
  // carrying them.
  if (!gentle_pll_sample_surgery_enabled) {
    gentle_pll_ppm = 0;
    gentle_pll_accumulator = 0.0;
    return;
  }
  gentle_pll_ppm = rate;
  const double frames = static_cast<double>(block.size() / 2);
  // The owed fraction accumulates across blocks: at 10 ppm a 352-frame block owes 0.00352 frames,
  // so the 285th such block inserts one frame.
  double owed = frames * static_cast<double>(rate) / 1000000.0 + gentle_pll_accumulator;
  if (owed >= 1.0) {
    // Insertion repeats the last frame's left and right samples; a drop removes the last frame. At
    // least 64 frames remain, so the block never empties.
    const int16_t left = block[block.size() - 2];
    const int16_t right = block[block.size() - 1];
    block.push_back(left);
    block.push_back(right);
    gentle_pll_inserted_frames.fetch_add(1);
    owed -= 1.0;
  } else if (owed <= -1.0) {
    block.resize(block.size() - 2);
    gentle_pll_dropped_frames.fetch_add(1);
    owed += 1.0;
  }
  gentle_pll_accumulator = owed;
}

uint64_t PcmReservoir::hanoi_core_frames_snapshot() {
  std::lock_guard<std::mutex> lock(mu);
  return hanoi.core_queued_frames();
}

void PcmReservoir::set_cache_target(const HanoiCacheTarget& target) {
  std::lock_guard<std::mutex> lock(mu);
  cache = target;
  clear_surgery_locked();
}

HanoiCacheTarget PcmReservoir::cache_target() {
  std::lock_guard<std::mutex> lock(mu);
  return cache;
}

SourceEnergyWindow PcmReservoir::take_energy_window() {
  std::lock_guard<std::mutex> lock(mu);
  SourceEnergyWindow out;
  out.sum_squares = source_energy_sum_squares_1s;
  out.peak = source_peak_1s;
  out.samples = source_energy_samples_1s;
  out.clipped_samples = source_clipped_samples_1s;
  out.nonfinite_samples = source_nonfinite_samples_1s;
  source_energy_sum_squares_1s = 0.0;
  source_peak_1s = 0.0;
  source_energy_samples_1s = 0;
  source_clipped_samples_1s = 0;
  source_nonfinite_samples_1s = 0;
  return out;
}

std::string topology_summary(const std::string& label, const AdaptiveDualRing& ring, const HanoiCoreBroadcast& hanoi) {
  const HanoiCoreSnapshot h = hanoi.snapshot();
  return label + ": adaptive_hot=" + std::to_string(ring.hot_size()) + " adaptive_cold=" +
         std::to_string(ring.cold_size()) + " adaptive_cap=" + std::to_string(ring.capacity()) +
         " adaptive_grow_events=" + std::to_string(ring.grow_events()) + " hanoi_core=" +
         std::to_string(hanoi.core_queued_samples()) + " hanoi_cap=" + std::to_string(hanoi.core_capacity()) +
         " hanoi_core_reads=" + std::to_string(h.core_read_samples);
}

}  // namespace qov
