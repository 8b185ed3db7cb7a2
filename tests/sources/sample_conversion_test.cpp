/*
 * Checks the stereo sample helpers against exact expected values. The streaming resampler is fed
 * block after block of one linear ramp, which interpolates exactly, so a seam that drops or
 * repeats a frame changes an output value. Its kept state is also checked across empty input, zero
 * rate, a discontinuity, equal rates and a rate change. Tables then fix the two float-to-int16
 * rules, the one-shot resampler, software volume and the in-place channel select.
 */
#include "sources/sample_conversion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "sources/channel_select.hpp"

namespace qov {
namespace {

// Interleaved stereo ramp: frame i holds (i + offset, -(i + offset)).
std::vector<float> ramp(std::size_t frames, std::size_t offset) {
  // Each frame takes two floats, and the offset lets the next block carry on the same ramp with no
  // jump where the blocks meet.
  std::vector<float> v(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    v[2 * i] = static_cast<float>(i + offset);
    v[2 * i + 1] = -static_cast<float>(i + offset);
  }
  return v;
}

TEST(StreamingResampler, ManyBlocksKeepTheRateAndNoSeamDropsOrRepeats) {
  StreamingLinearStereoResampler r;
  std::vector<float> out;
  const std::size_t block = 480;
  const std::size_t blocks = 100;
  for (std::size_t b = 0; b < blocks; ++b) {
    const auto part = r.process(ramp(block, b * block), 48000, 44100, false);
    out.insert(out.end(), part.begin(), part.end());
  }
  // 100 blocks of 480 frames give 48000 input frames, so about 44100 output frames are expected.
  const double expected_frames = static_cast<double>(block * blocks) * 44100.0 / 48000.0;
  EXPECT_NEAR(static_cast<double>(out.size() / 2), expected_frames, 1.0);
  // A linear ramp interpolates exactly: output frame j sits at input j * 48000/44100.
  for (std::size_t j = 0; j < out.size() / 2; ++j) {
    // For example, j = 441 gives 480, which is the first frame of the second block, so each seam
    // is checked at an exact input frame.
    const double pos = static_cast<double>(j) * 48000.0 / 44100.0;
    ASSERT_NEAR(out[2 * j], pos, 0.01) << "frame " << j;
    ASSERT_NEAR(out[2 * j + 1], -pos, 0.01) << "frame " << j;
  }
}

TEST(StreamingResampler, ResetsAndPassThroughTable) {
  StreamingLinearStereoResampler r;
  // Empty input and a source rate of 0 give nothing and keep the state.
  EXPECT_TRUE(r.process({}, 48000, 44100, false).empty());
  EXPECT_TRUE(r.process(ramp(4, 0), 0, 44100, false).empty());
  EXPECT_EQ(r.source_rate, 0u);

  // A single first frame is kept for the next call.
  EXPECT_TRUE(r.process(ramp(1, 10), 48000, 44100, false).empty());
  // One stereo frame is two floats, and a single frame has no neighbour to interpolate toward yet.
  EXPECT_EQ(r.pending.size(), 2u);
  auto next = r.process(ramp(3, 11), 48000, 44100, false);
  ASSERT_GE(next.size(), 2u);
  EXPECT_FLOAT_EQ(next[0], 10.0f);  // starts at the kept frame

  // A discontinuity drops the carried frame and position.
  r.process(ramp(100, 0), 48000, 44100, false);
  // The true flag marks a discontinuity, so the output starts at 500, the new block's first frame,
  // and nothing is carried over from the block before.
  auto after = r.process(ramp(100, 500), 48000, 44100, true);
  ASSERT_GE(after.size(), 2u);
  EXPECT_FLOAT_EQ(after[0], 500.0f);
  EXPECT_FLOAT_EQ(after[1], -500.0f);

  // Equal rates after different ones: reset, and the input comes back unchanged.
  const auto same = ramp(7, 3);
  EXPECT_EQ(r.process(same, 44100, 44100, false), same);
  EXPECT_TRUE(r.pending.empty());
  EXPECT_EQ(r.source_rate, 44100u);

  // A rate change resets too: the first output frame is the new block's first frame.
  auto changed = r.process(ramp(50, 900), 32000, 44100, false);
  ASSERT_GE(changed.size(), 2u);
  EXPECT_FLOAT_EQ(changed[0], 900.0f);
}

TEST(SampleConversion, F32ToI16Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float in;
    int16_t out;
  } cases[] = {{1.0f, 32767},    {-1.0f, -32767}, {2.0f, 32767},  {-2.0f, -32767}, {0.00001f, 1},
               {-0.00001f, -1},  {nan, 0},        {inf, 0},       {-inf, 0},       {0.5f, 16384},
               {-0.5f, -16384},  {0.0f, 0},       {-0.0f, 0},     {0.25f, 8192}};
  // Full scale and anything beyond it clamp to ±32767 and never reach -32768. NaN and the
  // infinities give 0, and a tiny nonzero input still gives ±1 rather than 0.
  for (const auto& c : cases) EXPECT_EQ(f32_to_i16(c.in), c.out) << c.in;
}

TEST(SampleConversion, CaptureRuleTable) {
  const struct {
    float x;
    float gain;
    int16_t out;
  } cases[] = {{1.0f, 1.0f, 32767},    {-1.0f, 1.0f, -32767}, {0.5f, 1.0f, 16384},   {-0.5f, 1.0f, -16384},
               {0.25f, 2.0f, 16384},   {0.6f, 2.0f, 32767},   {-0.6f, 2.0f, -32767}, {0.00001f, 1.0f, 0},
               {3.0f, 1.0f, 32767},    {-3.0f, 1.0f, -32767}, {0.0f, 1.0f, 0},       {0.999f, 1.0f, 32734}};
  // Unlike f32_to_i16, 0.00001 gives 0 here. The gain is applied before the clamp, so 0.6 × 2 =
  // 1.2 gives 32767, and 0.999 × 32767 = 32734.2 gives 32734.
  for (const auto& c : cases) EXPECT_EQ(capture_f32_to_i16(c.x, c.gain), c.out) << c.x << " gain " << c.gain;
}

TEST(SampleConversion, OneShotResamplerAndSoftwareVolume) {
  const std::vector<float> in = {0.0f, 10.0f, 1.0f, 20.0f, 2.0f, 30.0f};
  const std::vector<float> up = linear_resample_stereo_f32(in, 44100, 88200);
  const std::vector<float> expect_up = {0.0f, 10.0f, 0.5f, 15.0f, 1.0f, 20.0f, 1.5f, 25.0f, 2.0f, 30.0f, 2.0f, 30.0f};
  // Doubling the rate puts a midpoint between each pair of neighbours, such as (0.5, 15) between
  // the first two frames, and repeats the last frame at the end, giving six frames from three.
  EXPECT_EQ(up, expect_up);
  EXPECT_EQ(linear_resample_stereo_f32(in, 0, 44100), in);
  EXPECT_EQ(linear_resample_stereo_f32(in, 44100, 44100), in);
  EXPECT_EQ(linear_resample_stereo_f32({0.5f}, 44100, 48000), std::vector<float>{0.5f});
  const std::vector<float> down = linear_resample_stereo_f32(in, 88200, 44100);
  EXPECT_EQ(down, (std::vector<float>{0.0f, 10.0f}));  // 3 * 1/2 frames = 1

  // Here the clamp uses the full int16 range, so 40000 gives 32767 and -40000 gives -32768.
  EXPECT_EQ(apply_software_volume_i16({20000, -20000, 100, -1}, 2.0f),
            (std::vector<int16_t>{32767, -32768, 200, -2}));
  // Halves round away from zero: 1.5 gives 2, -1.5 gives -2 and 0.5 gives 1.
  EXPECT_EQ(apply_software_volume_i16({3, -3, 1}, 0.5f), (std::vector<int16_t>{2, -2, 1}));
}

// Select 3 truncates the mean toward zero, so (-3 + 0)/2 = -1.5 gives -1 and (4 + 7)/2 = 5.5 gives
// 5. The mean of two -32768 samples stays -32768 without overflow.
TEST(ChannelSelect, Table) {
  const struct {
    int select;
    std::vector<int16_t> in;
    std::vector<int16_t> out;
  } cases[] = {
      {1, {5, 7, -1, 2}, {5, 5, -1, -1}},
      {2, {5, 7, -1, 2}, {7, 7, 2, 2}},
      {3, {-3, 0, 4, 7}, {-1, -1, 5, 5}},
      {3, {-32768, -32768}, {-32768, -32768}},
      {3, {32767, 32767}, {32767, 32767}},
      {4, {5, 7, -1, 2}, {0, 0, 0, 0}},
      {7, {5, 7}, {5, 5}},
      {4, {5, 7, 9}, {0, 0, 9}},  // a trailing odd sample is left alone
      {2, {5, 7, 9}, {7, 7, 9}},
      {1, {9}, {9}},
  };
  for (const auto& c : cases) {
    std::vector<int16_t> v = c.in;
    qozypro_dualmono7_apply_channel_select_inplace(v, c.select);
    EXPECT_EQ(v, c.out) << "select " << c.select;
  }
  EXPECT_STREQ(dualmono7_channel_select_name(0), "role_default_or_stereo_LR_unchanged");
  EXPECT_STREQ(dualmono7_channel_select_name(3), "mono_mix_1_plus_2");
  EXPECT_STREQ(dualmono7_channel_select_name(4), "silence");
  EXPECT_STREQ(dualmono7_channel_select_name(5), "unknown");
  EXPECT_STREQ(dualmono7_channel_select_name(-1), "unknown");
}

}  // namespace
}  // namespace qov
