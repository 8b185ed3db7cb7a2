// A live capture session of the private PipeWire daemon's sink A (a tone
// plays into it) streamed to the loopback receiver while one allocation of
// the program fails, for each allocation in turn (allocation_sweep.hpp). The
// capture's own threads and PipeWire's loop thread, where the library calls
// the capture back, are counted with the rest of the program.
#include <gtest/gtest.h>

#include <chrono>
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
  const std::string tone = test::make_tone_file(test::env_or_empty("QOV_TEST_PIPEWIRE_DIR"), 1000, 4.0, 90);
  ASSERT_FALSE(tone.empty());
  set_external_query_timeouts({5000, 5000});  // a loaded test machine
  std::optional<test::Player> player;
  std::chrono::steady_clock::time_point player_began;
  // The tone plays into sink A for as long as the sweep runs: its file lasts
  // 90 s, and a new player takes over between two runs once the old one has
  // played for 45 s, so no run meets the end of the file.
  const auto keep_playing = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (player && player->process.poll_alive() && now - player_began < std::chrono::seconds(45)) return true;
    player.reset();
    player.emplace();
    player_began = now;
    return player->start(test::sink_a(), tone);
  };
  ASSERT_TRUE(keep_playing());

  test::store_tone_settings(0);
  {
    std::lock_guard lock(g_state.mu);
    g_state.source_mode = AudioSourceMode::PipeWireOutputMonitor;
  }
  test::SweepSession session;
  session.name = "capture";
  session.receiver_host = test::sweep_receiver_host(150);
  session.play = [](const std::string& ip) { play_audio_to_airrx(ip, "", 1.0f, 0, test::sink_a(), 0); };
  session.source_may_fail = true;
  test::AllocationSweep sweep(session);
  test::run_allocation_sweep(sweep, {.start = 20, .stream = 6, .stop = 6}, keep_playing);
}

}  // namespace
}  // namespace qov
