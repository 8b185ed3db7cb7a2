// A whole live-capture session beside the private PipeWire daemon of
// with_pipewire.sh: 1 kHz plays into sink A and 440 Hz into sink B, the
// session captures A's monitor and streams it to the loopback receiver,
// which decodes the ALAC itself; the decoded audio holds A's tone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "playback/session_test_support.hpp"
#include "playback/stop_requests.hpp"
#include "sources/default_sink.hpp"
#include "sources/pipewire_fixture.hpp"

namespace qov {
namespace {

TEST(LiveCaptureSession, SinkAStreamsItsToneToTheReceiver) {
  ASSERT_FALSE(test::sink_a().empty()) << "run through tests/sources/with_pipewire.sh";
  const std::string dir = test::env_or_empty("QOV_TEST_PIPEWIRE_DIR");
  const std::string tone_a = test::make_tone_file(dir, 1000, 4.0, 60);
  const std::string tone_b = test::make_tone_file(dir, 440, 4.0, 60);
  ASSERT_FALSE(tone_a.empty());
  ASSERT_FALSE(tone_b.empty());
  set_external_query_timeouts({5000, 5000});  // a loaded test machine
  test::Player player_a;
  test::Player player_b;
  ASSERT_TRUE(player_a.start(test::sink_a(), tone_a));
  ASSERT_TRUE(player_b.start(test::sink_b(), tone_b));

  test::LogCapture log;
  auto peer = test::start_receiver(197);
  ASSERT_TRUE(peer);
  test::store_tone_settings(0);
  {
    std::lock_guard lock(g_state.mu);
    g_state.source_mode = AudioSourceMode::PipeWireOutputMonitor;
  }
  play_audio_to_airrx("127.0.0.197", "", 1.0f, 0, test::sink_a(), 0);
  // Four seconds of stream (a hang guard only), then the user's stop.
  const bool streamed = peer->media().wait_for_decoded_frames(4 * 44100, 90000);
  stop_release_homepod();
  ASSERT_TRUE(test::wait_session_end(30000));
  ASSERT_TRUE(streamed) << log.first("WASAPI capture finished");

  EXPECT_TRUE(test::contains(log.first("qoVASKgtk PUMP_BEGIN source=wasapi "),
                             "endpoint_ordinal=0 endpoint_id=\"" + test::sink_a() + "\""));
  const std::string finished = log.first("WASAPI capture finished callbacks=");
  EXPECT_FALSE(test::contains(finished, " error=")) << finished;
  EXPECT_TRUE(test::contains(log.first("qoAP_ WIP016H7_WASAPI_SOURCE_FSM_END:"), "state=FramesArriving"));
  EXPECT_NE(log.first("qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_SUMMARY:"), "");

  const auto pkts = peer->media().rtp_packets();
  test::expect_one_clean_epoch(pkts);
  for (const auto& v : peer->media().violations()) ADD_FAILURE() << v.kind << " " << v.detail;
  const std::vector<int16_t> pcm = peer->media().decoded_pcm();
  ASSERT_GE(pcm.size(), 2u * 4u * 44100u);
  // The third second of the stream: past the primer's start and the fade-in.
  const std::vector<int16_t> window(pcm.begin() + 2 * 2 * 44100, pcm.begin() + 2 * 3 * 44100);
  EXPECT_GT(test::goertzel_power(window, 1000.0, 44100.0), 1000.0 * test::goertzel_power(window, 440.0, 44100.0));
  EXPECT_GT(test::rms_db_left(window), -15.0);
}

}  // namespace
}  // namespace qov
