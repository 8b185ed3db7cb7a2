#pragma once
// The process-wide stereo level meter: RMS and peak of each channel of the
// last PCM block forwarded to a stream, in dBFS. Written by whichever thread
// forwards PCM (the session's bridge, a capture callback), reset by the
// session start, read by the window's meter timer and the audible-render
// mark. Every field is an atomic so that readers need no lock; a reader may
// see the fields of two neighbouring blocks, which a meter tolerates.
#include <atomic>
#include <cstdint>
#include <vector>

namespace qov {

inline constexpr float kLevelMeterFloorDb = -110.0f;

struct QoStereoLevelMeter {
  std::atomic<float> rms_left_db{kLevelMeterFloorDb};
  std::atomic<float> rms_right_db{kLevelMeterFloorDb};
  std::atomic<float> peak_left_db{kLevelMeterFloorDb};
  std::atomic<float> peak_right_db{kLevelMeterFloorDb};
  std::atomic<uint64_t> blocks{0};
  std::atomic<uint64_t> frames{0};
  std::atomic<bool> valid{false};

  // Back to the state of process start: -110 dBFS, no blocks, not valid.
  void reset();
};

extern QoStereoLevelMeter g_level_meter;

// The level of one interleaved stereo block, clamped to [-110, 0] dBFS
// (full scale = 32768); an empty block changes nothing.
struct StereoBlockLevel {
  float rms_left_db = kLevelMeterFloorDb;
  float rms_right_db = kLevelMeterFloorDb;
  float peak_left_db = kLevelMeterFloorDb;
  float peak_right_db = kLevelMeterFloorDb;
  uint64_t frames = 0;
};
StereoBlockLevel stereo_block_level(const std::vector<int16_t>& interleaved);

// Measures the block and publishes it to g_level_meter (one block counted);
// an empty block sets the four levels to -110 and `valid` false, counters kept.
void qozygtk_publish_stereo_meter_from_pcm16(const std::vector<int16_t>& interleaved);

}  // namespace qov
