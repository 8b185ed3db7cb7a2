// A tone session against the loopback receiver while one allocation of the
// program fails, for each allocation in turn (allocation_sweep.hpp).
#include <gtest/gtest.h>

#include <string>

#include "playback/allocation_sweep.hpp"
#include "playback/session_seams.hpp"
#include "playback/session_test_support.hpp"

namespace qov {
namespace {

TEST(AllocationSweep, AToneSessionLivesThroughEachFailedAllocation) {
  test::store_tone_settings(0);
  set_test_tone_frames_for_test(0);
  test::SweepSession session;
  session.name = "tone";
  session.receiver_host = test::sweep_receiver_host(130);
  session.play = [](const std::string& ip) { play_audio_to_airrx(ip, "", 1.0f, -1, "", 0); };
  test::AllocationSweep sweep(session);
  test::run_allocation_sweep(sweep, {.start = 40, .stream = 10, .stop = 10}, [] { return true; });
}

}  // namespace
}  // namespace qov
