// A live capture session of the private PipeWire daemon's sink A (a tone
// plays into it) streamed to the loopback receiver while one allocation of
// the program fails, for each allocation in turn (allocation_sweep.hpp). The
// capture's own threads and PipeWire's loop thread, where the library calls
// the capture back, are counted with the rest of the program.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "playback/allocation_sweep.hpp"
#include "playback/session_test_support.hpp"
#include "sources/default_sink.hpp"
#include "sources/pipewire_fixture.hpp"

namespace qov {
namespace {

TEST(AllocationSweep, ALiveCaptureSessionLivesThroughEachFailedAllocation) {
  ASSERT_FALSE(test::sink_a().empty()) << "run through tests/sources/with_pipewire.sh";
  const std::string tone = test::make_tone_file(test::env_or_empty("QOV_TEST_PIPEWIRE_DIR"), 1000, 4.0, 60);
  ASSERT_FALSE(tone.empty());
  set_external_query_timeouts({5000, 5000});  // a loaded test machine
  std::optional<test::Player> player;
  // The tone plays into sink A for as long as the sweep runs.
  const auto keep_playing = [&] {
    if (player && player->process.poll_alive()) return true;
    player.emplace();
    return player->start(test::sink_a(), tone);
  };
  ASSERT_TRUE(keep_playing());

  test::store_tone_settings(0);
  {
    std::lock_guard lock(g_state.mu);
    g_state.source_mode = AudioSourceMode::PipeWireOutputMonitor;
  }
  int host = 150;
  if (const char* shard = std::getenv("QOV_ALLOCATION_SWEEP_SHARD"); shard != nullptr && *shard != '\0')
    host += std::atoi(shard);
  test::SweepSession session;
  session.name = "capture";
  session.receiver_host = host;
  session.play = [](const std::string& ip) { play_audio_to_airrx(ip, "", 1.0f, 0, test::sink_a(), 0); };
  test::AllocationSweep sweep(session);

  test::SweepCalibration calibration;
  std::string why;
  ASSERT_TRUE(sweep.calibrate(calibration, why)) << why;
  std::printf("allocation sweep capture: calibration to_first_packet=%llu to_end=%llu\n",
              static_cast<unsigned long long>(calibration.to_first_packet),
              static_cast<unsigned long long>(calibration.to_end));
  const test::SweepPlan plan = test::sweep_plan(calibration, 20, 6);
  for (uint64_t k : plan.start) {
    ASSERT_TRUE(keep_playing());
    sweep.run(k, false);
  }
  for (uint64_t k : plan.stream) {
    ASSERT_TRUE(keep_playing());
    sweep.run(k, true);
  }

  std::printf("%s\n", sweep.tally().summary("capture").c_str());
  EXPECT_TRUE(sweep.tally().faults.empty()) << sweep.tally().faults.size() << " runs went wrong; the first:\n"
                                            << (sweep.tally().faults.empty() ? "" : sweep.tally().faults.front());
  EXPECT_GT(sweep.tally().runs - sweep.tally().not_reached, sweep.tally().runs / 2);
}

}  // namespace
}  // namespace qov
