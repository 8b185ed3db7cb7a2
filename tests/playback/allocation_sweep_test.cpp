// A tone session against the loopback receiver while one allocation of the
// program fails, for each allocation in turn (allocation_sweep.hpp).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "playback/allocation_sweep.hpp"
#include "playback/session_seams.hpp"
#include "playback/session_test_support.hpp"

namespace qov {
namespace {

TEST(AllocationSweep, AToneSessionLivesThroughEachFailedAllocation) {
  test::store_tone_settings(0);
  set_test_tone_frames_for_test(0);
  int host = 130;
  if (const char* shard = std::getenv("QOV_ALLOCATION_SWEEP_SHARD"); shard != nullptr && *shard != '\0')
    host += std::atoi(shard);
  test::SweepSession session;
  session.name = "tone";
  session.receiver_host = host;
  session.play = [](const std::string& ip) { play_audio_to_airrx(ip, "", 1.0f, -1, "", 0); };
  test::AllocationSweep sweep(session);

  test::SweepCalibration calibration;
  std::string why;
  ASSERT_TRUE(sweep.calibrate(calibration, why)) << why;
  std::printf("allocation sweep tone: calibration to_first_packet=%llu to_end=%llu\n",
              static_cast<unsigned long long>(calibration.to_first_packet),
              static_cast<unsigned long long>(calibration.to_end));
  const test::SweepPlan plan = test::sweep_plan(calibration, 40, 10);
  for (uint64_t k : plan.start) sweep.run(k, false);
  for (uint64_t k : plan.stream) sweep.run(k, true);

  std::printf("%s\n", sweep.tally().summary("tone").c_str());
  EXPECT_TRUE(sweep.tally().faults.empty()) << sweep.tally().faults.size() << " runs went wrong; the first:\n"
                                            << (sweep.tally().faults.empty() ? "" : sweep.tally().faults.front());
  // The sweep reached what it sweeps: most runs failed an allocation.
  EXPECT_GT(sweep.tally().runs - sweep.tally().not_reached, sweep.tally().runs / 2);
}

}  // namespace
}  // namespace qov
