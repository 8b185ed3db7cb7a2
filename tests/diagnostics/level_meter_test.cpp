/*
 * Checks the stereo level meter in two ways: the pure per-block computation, and the shared global
 * meter that each published PCM16 block updates. Levels are in dBFS against 32768, and silence
 * reads as the -110 floor.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "diagnostics/level_meter.hpp"

namespace qov {
namespace {

// Each row fills every frame with one constant sample per channel, so RMS and peak must agree.
// That makes any gap between them a fault in the averaging, not in the data.
TEST(LevelMeter, BlockLevelsTable) {
  struct Row {
    const char* name;
    int16_t left, right;
    float rms_l, rms_r, peak_l, peak_r;
  } rows[] = {
      // A constant full-scale negative sample is exactly 0 dBFS; silence is the floor.
      {"full scale left, silent right", -32768, 0, 0.0f, -110.0f, 0.0f, -110.0f},
      // 16384 / 32768 = 1/2: 20 log10(0.5) = -6.0206 dBFS.
      {"half scale both", 16384, -16384, -6.0206f, -6.0206f, -6.0206f, -6.0206f},
      // 33 / 32768: -59.9394 dBFS.
      {"quiet", 33, 33, -59.9387f, -59.9387f, -59.9387f, -59.9387f},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<int16_t> block;
    // The samples are interleaved left then right, so 352 iterations give 352 frames, which is
    // what l.frames must report.
    for (int i = 0; i < 352; ++i) {
      block.push_back(row.left);
      block.push_back(row.right);
    }
    const StereoBlockLevel l = stereo_block_level(block);
    EXPECT_EQ(l.frames, 352u);
    EXPECT_NEAR(l.rms_left_db, row.rms_l, 1e-3);
    EXPECT_NEAR(l.rms_right_db, row.rms_r, 1e-3);
    EXPECT_NEAR(l.peak_left_db, row.peak_l, 1e-3);
    EXPECT_NEAR(l.peak_right_db, row.peak_r, 1e-3);
  }
}

// g_level_meter is a process-wide global, so the test resets it first rather than relying on its
// initial values.
TEST(LevelMeter, PublishCountsAndReset) {
  g_level_meter.reset();
  EXPECT_FALSE(g_level_meter.valid.load());
  // An empty block must not count as a block, and must not turn the meter valid.
  qozygtk_publish_stereo_meter_from_pcm16({});  // empty: nothing counted
  EXPECT_EQ(g_level_meter.blocks.load(), 0u);
  // A square wave of amplitude 8192 on the left: RMS = peak = 1/4 = -12.0412 dBFS.
  std::vector<int16_t> block;
  for (int i = 0; i < 100; ++i) {
    // Every sample has magnitude 8192, so RMS equals peak: 8192 / 32768 = 0.25, and 20 log10(0.25)
    // = -12.0412 dBFS.
    block.push_back(i % 2 == 0 ? 8192 : -8192);
    block.push_back(0);
  }
  qozygtk_publish_stereo_meter_from_pcm16(block);
  qozygtk_publish_stereo_meter_from_pcm16(block);
  EXPECT_TRUE(g_level_meter.valid.load());
  EXPECT_EQ(g_level_meter.blocks.load(), 2u);
  // blocks counts calls and frames sums their lengths: 2 blocks of 100 frames give 200.
  EXPECT_EQ(g_level_meter.frames.load(), 200u);
  EXPECT_NEAR(g_level_meter.rms_left_db.load(), -12.0412f, 1e-3);
  EXPECT_NEAR(g_level_meter.peak_left_db.load(), -12.0412f, 1e-3);
  // The right channel is all zero, so it lands exactly on the floor and EXPECT_EQ can be used
  // instead of a tolerance.
  EXPECT_EQ(g_level_meter.rms_right_db.load(), -110.0f);
  // An empty block after real ones: silence shown, not valid, counters kept.
  qozygtk_publish_stereo_meter_from_pcm16({});
  EXPECT_FALSE(g_level_meter.valid.load());
  EXPECT_EQ(g_level_meter.rms_left_db.load(), -110.0f);
  EXPECT_EQ(g_level_meter.peak_left_db.load(), -110.0f);
  EXPECT_EQ(g_level_meter.blocks.load(), 2u);
  EXPECT_EQ(g_level_meter.frames.load(), 200u);
  // reset, unlike the empty publish above, also zeroes the counters.
  g_level_meter.reset();
  EXPECT_FALSE(g_level_meter.valid.load());
  EXPECT_EQ(g_level_meter.frames.load(), 0u);
  EXPECT_EQ(g_level_meter.peak_left_db.load(), -110.0f);
}

}  // namespace
}  // namespace qov
