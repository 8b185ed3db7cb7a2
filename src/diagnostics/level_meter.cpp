/*
 * Turns interleaved 16-bit stereo PCM blocks into RMS and peak levels per channel in dBFS and
 * publishes them to the process-wide g_level_meter. stereo_block_level does the measuring through
 * to_db. The publish function stores the four levels, advances the block and frame counters, and
 * sets `valid` last with a release store. reset returns every field to the floor.
 */
#include "diagnostics/level_meter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace qov {

QoStereoLevelMeter g_level_meter;

namespace {
float to_db(double linear) {
  // Zero, for example an all-silent block, returns the -110 floor before log10 could yield minus
  // infinity; the negated test sends NaN to the floor too.
  if (!(linear > 0.0)) return kLevelMeterFloorDb;
  const double db = 20.0 * std::log10(linear);
  // Clamped to [-110, 0]. One LSB (1/32768) gives about -90.3 dB and passes unchanged, and a
  // full-scale 32768/32768 gives exactly 0.
  return static_cast<float>(std::clamp(db, static_cast<double>(kLevelMeterFloorDb), 0.0));
}
}  // namespace

void QoStereoLevelMeter::reset() {
  rms_left_db.store(kLevelMeterFloorDb, std::memory_order_relaxed);
  rms_right_db.store(kLevelMeterFloorDb, std::memory_order_relaxed);
  peak_left_db.store(kLevelMeterFloorDb, std::memory_order_relaxed);
  peak_right_db.store(kLevelMeterFloorDb, std::memory_order_relaxed);
  blocks.store(0, std::memory_order_relaxed);
  frames.store(0, std::memory_order_relaxed);
  // Release store issued after all the plain stores, so the reset levels and counters are ordered
  // before `valid` turns false.
  valid.store(false, std::memory_order_release);
}

StereoBlockLevel stereo_block_level(const std::vector<int16_t>& interleaved) {
  StereoBlockLevel out;
  // An odd-length vector drops its last sample: five samples make two frames.
  const std::size_t frames = interleaved.size() / 2;
  if (frames == 0) return out;
  double sum_l = 0.0;
  double sum_r = 0.0;
  int peak_l = 0;
  int peak_r = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const int l = interleaved[2 * i];
    const int r = interleaved[2 * i + 1];
    sum_l += static_cast<double>(l) * l;
    sum_r += static_cast<double>(r) * r;
    // abs is taken on int, so a sample of -32768 gives 32768 and reaches exactly 0 dBFS.
    peak_l = std::max(peak_l, std::abs(l));
    peak_r = std::max(peak_r, std::abs(r));
  }
  const double n = static_cast<double>(frames);
  // RMS is the square root of the mean square over full scale. A square wave of ±16384 gives 0.5,
  // about -6.02 dBFS.
  out.rms_left_db = to_db(std::sqrt(sum_l / n) / 32768.0);
  out.rms_right_db = to_db(std::sqrt(sum_r / n) / 32768.0);
  out.peak_left_db = to_db(peak_l / 32768.0);
  out.peak_right_db = to_db(peak_r / 32768.0);
  out.frames = frames;
  return out;
}

void qozygtk_publish_stereo_meter_from_pcm16(const std::vector<int16_t>& interleaved) {
  const StereoBlockLevel level = stereo_block_level(interleaved);
  if (level.frames == 0) {
    // An empty block shows silence and leaves the counters: nothing was measured.
    g_level_meter.rms_left_db.store(kLevelMeterFloorDb, std::memory_order_relaxed);
    g_level_meter.rms_right_db.store(kLevelMeterFloorDb, std::memory_order_relaxed);
    g_level_meter.peak_left_db.store(kLevelMeterFloorDb, std::memory_order_relaxed);
    g_level_meter.peak_right_db.store(kLevelMeterFloorDb, std::memory_order_relaxed);
    g_level_meter.valid.store(false, std::memory_order_release);
    return;
  }
  g_level_meter.rms_left_db.store(level.rms_left_db, std::memory_order_relaxed);
  g_level_meter.rms_right_db.store(level.rms_right_db, std::memory_order_relaxed);
  g_level_meter.peak_left_db.store(level.peak_left_db, std::memory_order_relaxed);
  g_level_meter.peak_right_db.store(level.peak_right_db, std::memory_order_relaxed);
  g_level_meter.blocks.fetch_add(1, std::memory_order_relaxed);
  g_level_meter.frames.fetch_add(level.frames, std::memory_order_relaxed);
  // Stored last with release, so a reader that acquires valid=true sees at least the level stores
  // made before it.
  g_level_meter.valid.store(true, std::memory_order_release);
}

}  // namespace qov
