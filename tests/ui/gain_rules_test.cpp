// The fine wheel's detents, the master gain arithmetic and the gain texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ui/gain_wheel.hpp"
#include "ui/master_gain.hpp"

namespace qov {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Negative deltas (scrolling up) raise the accumulator: three deltas of -0.4 reach 1.2, which
// yields one detent and leaves 0.2.
TEST(GainWheel, SmoothDeltasAccumulateIntoWholeDetentsAndKeepTheRemainder) {
  double acc = 0.0;
  SmoothScrollStep s = smooth_scroll_detents(acc, -0.4);
  EXPECT_FALSE(s.step);
  EXPECT_NEAR(acc, 0.4, 1e-12);
  s = smooth_scroll_detents(acc, -0.4);
  EXPECT_FALSE(s.step);
  s = smooth_scroll_detents(acc, -0.4);
  EXPECT_TRUE(s.step);
  EXPECT_EQ(s.detents, 1);
  EXPECT_NEAR(acc, 0.2, 1e-12);
  // Down by 2.7: u = 0.2 + 2.7 ... scrolling down is a positive delta.
  s = smooth_scroll_detents(acc, 2.7);
  // 0.2 minus 2.7 is -2.5, so whole detents are taken toward zero: -2, with -0.5 kept for the next
  // delta.
  EXPECT_TRUE(s.step);
  EXPECT_EQ(s.detents, -2);
  EXPECT_NEAR(acc, -0.5, 1e-12);
}

TEST(GainWheel, DeltasThatAreNotFiniteAreRefusedAndHugeOnesBounded) {
  double acc = 0.3;
  // NaN and both infinities neither step nor touch the accumulator.
  for (double bad : {kNan, kInf, -kInf}) {
    const SmoothScrollStep s = smooth_scroll_detents(acc, bad);
    EXPECT_FALSE(s.step) << bad;
    EXPECT_EQ(acc, 0.3) << bad;
  }
  // The wheel still works afterwards (a NaN kept would block it for good).
  EXPECT_EQ(smooth_scroll_detents(acc, -0.7).detents, 1);
  acc = 0.0;
  // A delta of -1e300 is cut to kGainWheelMaxDetents, and the next check shows that count still
  // carries the floor of -110 dB all the way to 0 dB.
  const SmoothScrollStep big = smooth_scroll_detents(acc, -1e300);
  EXPECT_TRUE(big.step);
  EXPECT_EQ(big.detents, kGainWheelMaxDetents);
  EXPECT_EQ(gain_wheel_target_db(-110.0, big.detents), 0.0);
  acc = kNan;  // a poisoned accumulator starts over
  EXPECT_EQ(smooth_scroll_detents(acc, -1.0).detents, 1);
}

TEST(GainWheel, TargetsMoveHalfADecibelPerDetentOnTheGrid) {
  const struct {
    double before;
    int detents;
    double after;
  } cases[] = {
      {-33.0, 3, -31.5}, {-33.0, -1, -33.5}, {0.0, 1, 0.0},     {-0.2, 1, 0.0},
      {-110.0, -1, -110.0}, {-33.04, 1, -32.5}, {kNan, 1, -109.5},
  };
  // Each detent moves 0.5 dB, held within -110 to 0 dB: -33 up 3 gives -31.5, 0 and -0.2 up 1 stop
  // at 0, and -110 down 1 stays. -33.04 first lands on the half-decibel grid at -33.0, so one up
  // gives -32.5. NaN counts as the floor, giving -109.5.
  for (const auto& c : cases) EXPECT_NEAR(gain_wheel_target_db(c.before, c.detents), c.after, 1e-9) << c.before;
  EXPECT_EQ(gain_fine_wheel_line("master", 1, 0.0, 0.0),
            "qoVASKgtk ALPHA17A_GAIN_FINE_WHEEL: role=master detents=1 step_db=0.500000 before_db=0.000000 "
            "after_db=0.000000 gtk_default_scroll_consumed=true");
  // A null role prints as unknown; the decibel values keep six decimals.
  EXPECT_EQ(gain_fine_wheel_line(nullptr, -2, -33.0, -34.0),
            "qoVASKgtk ALPHA17A_GAIN_FINE_WHEEL: role=unknown detents=-2 step_db=0.500000 before_db=-33.000000 "
            "after_db=-34.000000 gtk_default_scroll_consumed=true");
}

TEST(MasterGain, AppliedGainLatchAndRefusals) {
  // 0.022387212 is the linear gain of -33 dB, so both decibel readings and the latch in
  // millidecibels (-33000) agree.
  const auto a = master_gain_apply(0.022387212f);
  ASSERT_TRUE(a.has_value());
  EXPECT_NEAR(a->db2, -33.0, 1e-9);
  EXPECT_NEAR(a->db3, -33.0, 1e-9);
  EXPECT_FLOAT_EQ(a->applied, 0.022387212f);
  EXPECT_EQ(a->latch_mdb, -33000);
  const auto floor = master_gain_apply(0.0f);  // below the floor: the floor
  ASSERT_TRUE(floor.has_value());
  EXPECT_NEAR(floor->db3, -110.0, 1e-9);
  // -110 dB as a linear factor, 10^(-110/20), is 3.1622776e-6.
  EXPECT_FLOAT_EQ(floor->applied, 3.1622776e-6f);
  EXPECT_EQ(floor->latch_mdb, -110000);
  const auto loud = master_gain_apply(4.0f);  // never above unity
  ASSERT_TRUE(loud.has_value());
  EXPECT_EQ(loud->db3, 0.0);
  EXPECT_EQ(loud->applied, 1.0f);
  EXPECT_EQ(loud->latch_mdb, 0);
  // Non-finite gains yield no value rather than a clamped one.
  EXPECT_FALSE(master_gain_apply(std::numeric_limits<float>::quiet_NaN()).has_value());
  EXPECT_FALSE(master_gain_apply(std::numeric_limits<float>::infinity()).has_value());
  EXPECT_FALSE(master_gain_apply(-std::numeric_limits<float>::infinity()).has_value());
  EXPECT_NEAR(gain_latch_db_from_mdb(-31500), -31.5, 1e-9);
  // -33049 millidecibels reads back as -33.0 dB, dropping the last 49.
  EXPECT_NEAR(gain_latch_db_from_mdb(-33049), -33.0, 1e-9);
}

TEST(MasterGain, LabelsAndLines) {
  // Labels print decibels with one decimal and the gain with six.
  EXPECT_EQ(leg_volume_label_text(true, -33.0, 0.022387212f), "L leg -33.0 dBFS gain=0.022387");
  EXPECT_EQ(leg_volume_label_text(false, 0.0, 1.0f), "R leg 0.0 dBFS gain=1.000000");
  LiveVolumeLineInput in;
  in.db2 = -31.5;
  in.gain = 0.026607251f;
  in.pair_right = true;
  in.session_id = 7;
  // The range of -110 to 0 dBFS in 0.1 dB steps gives the 1100 steps the line reports; pair_right
  // sets only active_pair_right.
  EXPECT_EQ(live_software_volume_line(in),
            "qoVASKgtk LIVE_SOFTWARE_VOLUME_SET dbfs=-31.5 gain=0.026607 range_dbfs=[-110.000000,0.000000] "
            "step_db=0.100000 step_count=1100 active_handle=true active_single=false active_pair_left=false "
            "active_pair_right=true session_id=7 reason=gtk_value_changed_dbfs_slider "
            "path=GTK_dBFS_slider_to_PCM_gain_before_ALAC_not_RTP_header pair_fanout=DUALMONO7");
  EXPECT_EQ(gain_state_change_line("master", 3, -31.5, -31.5),
            "qoVASKgtk ALPHA17_GAIN_STATE_CHANGE: scope=master revision=3 left_db=-31.500000 right_db=-31.500000 "
            "source=supervisor_live_gain_latch");
}

}  // namespace
}  // namespace qov
