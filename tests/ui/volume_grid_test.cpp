// The dB grid every software gain goes through.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ui/volume_grid.hpp"

namespace qov {
namespace {

// Each case pairs an input with its expected grid point: values clamp to [-110, 0], infinities
// land on the ends, and the halfway input -33.05 is expected on -33.0 while -33.06 goes to -33.1.
TEST(VolumeGrid, SnapsOntoTenthsOfADecibelBetweenMinus110And0) {
  const struct {
    double in;
    double out;
  } cases[] = {
      {-110.0, -110.0}, {0.0, 0.0},       {5.0, 0.0},         {-200.0, -110.0}, {-33.04, -33.0},
      {-33.05, -33.0},  {-33.06, -33.1},  {-0.04, 0.0},       {-109.96, -110.0}, {-20.5, -20.5},
      {-std::numeric_limits<double>::infinity(), -110.0}, {std::numeric_limits<double>::infinity(), 0.0},
  };
  // The 1e-9 tolerance absorbs rounding in the tenth-of-a-decibel arithmetic, and streaming c.in
  // names the failing input.
  for (const auto& c : cases) EXPECT_NEAR(qozygtk_volume_db_snap(c.in), c.out, 1e-9) << c.in;
}

TEST(VolumeGrid, GainIsTenToTheSnappedDbOverTwenty) {
  EXPECT_FLOAT_EQ(qozygtk_volume_gain_from_db(0.0), 1.0f);
  // 10^(-110/20) = 10^-5.5 ≈ 3.1622776e-6, and the next line's 10^(-33/20) = 10^-1.65 ≈
  // 0.022387212.
  EXPECT_FLOAT_EQ(qozygtk_volume_gain_from_db(-110.0), 3.1622776e-6f);
  EXPECT_FLOAT_EQ(qozygtk_volume_gain_from_db(-33.0), 0.022387212f);
  EXPECT_FLOAT_EQ(qozygtk_volume_gain_from_db(-20.0), 0.1f);
  // -6.02 snaps to -6.0 first, so both calls must give the same gain.
  EXPECT_FLOAT_EQ(qozygtk_volume_gain_from_db(-6.02), qozygtk_volume_gain_from_db(-6.0));
  EXPECT_FLOAT_EQ(qozygtk_volume_gain_from_db(12.0), 1.0f);  // no gain above unity
}

TEST(VolumeGrid, NotANumberLandsOnTheFloorAndNeverBecomesAGain) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN snaps to the -110 floor, so its gain is the floor's 3.1622776e-6 rather than NaN.
  EXPECT_EQ(qozygtk_volume_db_snap(nan), -110.0);
  const float g = qozygtk_volume_gain_from_db(nan);
  EXPECT_TRUE(std::isfinite(g));
  EXPECT_FLOAT_EQ(g, 3.1622776e-6f);
}

}  // namespace
}  // namespace qov
