// The property-list self-test passes on the real builders and decoder, and
// names the check that failed when a body is broken between build and check.
#include "control/bplist_selftest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace qov::airplay_bplist {
namespace {

class BplistSelftest : public testing::Test {
 protected:
  void TearDown() override { bplist_selftest_fault_seam().reset(); }
};

TEST_F(BplistSelftest, PassesOnAHealthyBuildAndEmptiesTheError) {
  std::string error = "left over";
  EXPECT_TRUE(selftest(error));
  EXPECT_EQ(error, "");
}

TEST_F(BplistSelftest, EachBrokenBodyFailsWithItsLine) {
  struct Row {
    const char* name;
    std::function<void(BplistSelftestFaultSeam&)> arm;
    const char* error;
  };
  const Row rows[] = {
      {"setup1 header", [](BplistSelftestFaultSeam& s) { s.setup1_bad_magic = true; },
       "setup1 does not start with bplist00"},
      {"setup1 cut short", [](BplistSelftestFaultSeam& s) { s.setup1_truncated = true; },
       "libplist failed to parse binary plist; body_len=40"},
      {"setup2 control port", [](BplistSelftestFaultSeam& s) { s.setup2_control_port = 50125; },
       "setup2 controlPort roundtrip failed"},
      // The first failed check wins: SETUP1's header is checked before SETUP2's port.
      {"two faults",
       [](BplistSelftestFaultSeam& s) {
         s.setup1_bad_magic = true;
         s.setup2_control_port = 1;
       },
       "setup1 does not start with bplist00"},
  };
  for (const Row& row : rows) {
    bplist_selftest_fault_seam().reset();
    row.arm(bplist_selftest_fault_seam());
    std::string error;
    EXPECT_FALSE(selftest(error)) << row.name;
    EXPECT_EQ(error, row.error) << row.name;
  }
}

}  // namespace
}  // namespace qov::airplay_bplist
