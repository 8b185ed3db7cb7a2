// The real qovask executable in worker mode with the PipeWire source, beside
// the private daemon of with_pipewire.sh: 1 kHz plays into sink A and 440 Hz
// into sink B, the worker captures A's monitor and streams it to the loopback
// receiver, which decodes the ALAC itself; the decoded audio holds A's tone.
// The supervisor's SIGTERM then ends the worker through its teardown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dualmono/worker_process_support.hpp"
#include "playback/session_test_support.hpp"
#include "sources/pipewire_fixture.hpp"

namespace qov {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPipeWire, SinkAMonitorStreamsItsToneToTheReceiver) {
  ASSERT_FALSE(test::sink_a().empty()) << "run through tests/sources/with_pipewire.sh";
  const std::string pw_dir = test::env_or_empty("QOV_TEST_PIPEWIRE_DIR");
  const std::string tone_a = test::make_tone_file(pw_dir, 1000, 4.0, 60);
  const std::string tone_b = test::make_tone_file(pw_dir, 440, 4.0, 60);
  ASSERT_FALSE(tone_a.empty());
  ASSERT_FALSE(tone_b.empty());
  test::Player player_a;
  test::Player player_b;
  ASSERT_TRUE(player_a.start(test::sink_a(), tone_a));
  ASSERT_TRUE(player_b.start(test::sink_b(), tone_b));

  test::TempDir dir;
  auto peer = test::receiver_at("127.0.0.242");
  ASSERT_TRUE(peer);
  test::write_go_file(dir.file("go"), "pw1", test::clock_ns(CLOCK_MONOTONIC));
  // The daemon's folders reach the worker through the inherited environment.
  test::WorkerProcess w({"--target-ip", "127.0.0.242", "--source", "pipewire", "--endpoint-ordinal", "0",
                         "--endpoint-id", test::sink_a(), "--volume-db", "0", "--channel-select", "0", "--seconds",
                         "0", "--role", "left", "--sync-epoch", "pw1", "--sync-ready-file", dir.file("sync"),
                         "--sync-go-file", dir.file("go"), "--meter-file", dir.file("meter")},
                        dir.file("out"));
  ASSERT_TRUE(w.started());
  // Four seconds of stream (a hang guard only), then the supervisor's stop.
  const bool streamed = peer->media().wait_for_decoded_frames(4 * 44100, 90000);
  ASSERT_FALSE(w.poll()) << "a continuous run ended by itself";
  ASSERT_EQ(::kill(w.pid(), SIGTERM), 0);
  EXPECT_EQ(w.wait(30s), 0);
  const auto lines = w.lines();
  ASSERT_TRUE(streamed) << test::line_of(lines, "WASAPI capture finished");

  EXPECT_TRUE(test::contains(test::line_of(lines, "DUALMONO7_WORKER_PROCESS_ENTER:"),
                             " source=pipewire audio_path=\"\" "));
  EXPECT_TRUE(test::contains(test::line_of(lines, "qoVASKgtk PUMP_BEGIN source=wasapi "),
                             "endpoint_ordinal=0 endpoint_id=\"" + test::sink_a() + "\""))
      << test::line_of(lines, "PUMP_BEGIN");
  const std::string finished = test::line_of(lines, "WASAPI capture finished callbacks=");
  EXPECT_FALSE(finished.empty());
  EXPECT_FALSE(test::contains(finished, " error=")) << finished;
  EXPECT_TRUE(test::contains(test::line_of(lines, "DUALMONO7_WORKER_PROCESS_EXIT:"),
                             " exit_phase=after_pcm alpha15_pair_transport_fault=false exit_code=0 "));
  EXPECT_EQ(test::phase_of(test::read_whole(dir.file("sync"))), "worker_exit_after_pcm");
  EXPECT_EQ(peer->requests_of("TEARDOWN").size(), 1u);

  const auto pkts = peer->media().rtp_packets();
  test::expect_one_clean_epoch(pkts);
  for (const auto& v : peer->media().violations()) ADD_FAILURE() << v.kind << " " << v.detail;
  const std::vector<int16_t> pcm = peer->media().decoded_pcm();
  ASSERT_GE(pcm.size(), 2u * 4u * 44100u);
  // From the second second on (past the primer's start and the fade-in),
  // per 100 ms window: a loaded machine may drop a graph cycle now and then,
  // a wrong sink or gain shows in every window. The tone file peaks at 0.5
  // (RMS about -9 dBFS); the session's capture has been seen 3 dB below it.
  const std::vector<int16_t> after_start(pcm.begin() + 2 * 44100, pcm.end());
  EXPECT_GT(test::tone_a_over_b(after_start), 1000.0);
  const double level = test::unbroken_level_db(after_start);
  EXPECT_GT(level, -15.0);
  EXPECT_LT(level, -6.0);
}

}  // namespace
}  // namespace qov
