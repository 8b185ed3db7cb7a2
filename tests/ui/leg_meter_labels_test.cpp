// The once-a-second leg level labels.
#include <gtest/gtest.h>

#include "ui/leg_meter_labels.hpp"

namespace qov {
namespace {

TEST(LegMeterLabels, TextsAndTheOncePerSecondRefresh) {
  EXPECT_EQ(leg_meter_label_text(true, -110.0f, -110.0f), "L -110.0 / -110.0");
  EXPECT_EQ(leg_meter_label_text(false, -12.34f, -6.04f), "R -12.3 / -6.0");

  LegMeterLabelRefresh r;
  const std::string l1 = "L -20.0 / -10.0";
  const std::string r1 = "R -110.0 / -110.0";
  auto u = r.step(1'000'000, l1, r1);  // first refresh changes both (labels start as "L -110 / -110")
  EXPECT_TRUE(u.refreshed);
  EXPECT_TRUE(u.set_left);
  EXPECT_TRUE(u.set_right);
  u = r.step(1'000'999, "L -1.0 / -1.0", r1);  // 999 ms later: too early, nothing
  EXPECT_FALSE(u.refreshed);
  EXPECT_FALSE(u.set_left);
  u = r.step(1'001'000, l1, r1);  // same texts: refreshed, no label set
  EXPECT_TRUE(u.refreshed);
  EXPECT_FALSE(u.set_left);
  EXPECT_FALSE(u.set_right);
  u = r.step(1'002'001, l1, "R -30.0 / -20.0");
  EXPECT_FALSE(u.set_left);
  EXPECT_TRUE(u.set_right);
  EXPECT_EQ(r.last_right_text, "R -30.0 / -20.0");
  EXPECT_EQ(r.last_label_ms, 1'002'001u);
}

}  // namespace
}  // namespace qov
