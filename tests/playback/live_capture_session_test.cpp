// A whole live-capture session beside the private PipeWire daemon of
// with_pipewire.sh: 1 kHz plays into sink A and 440 Hz into sink B, the
// session captures A's monitor and streams it to the loopback receiver,
// which decodes the ALAC itself; the decoded audio holds A's tone.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "playback/session_seams.hpp"
#include "playback/session_test_support.hpp"
#include "playback/stop_requests.hpp"
#include "sources/default_sink.hpp"
#include "sources/pipewire_capture.hpp"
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
  // Four seconds of stream (a hang guard only), then on until a whole second
  // past the primer's start holds sound: on a loaded machine the player may
  // link to the sink a little after the capture began. The stream holds at
  // most 20 s before the user's stop.
  const bool streamed = peer->media().wait_for_decoded_frames(4 * 44100, 90000);
  const auto sounding_second = [&]() -> std::vector<int16_t> {
    const std::vector<int16_t> pcm = peer->media().decoded_pcm();
    for (std::size_t at = 2 * 2 * 44100; at + 2 * 44100 <= pcm.size(); at += 44100) {
      std::vector<int16_t> second(pcm.begin() + static_cast<std::ptrdiff_t>(at),
                                  pcm.begin() + static_cast<std::ptrdiff_t>(at + 2 * 44100));
      if (test::rms_db_left(second) > -15.0) return second;
    }
    return {};
  };
  std::vector<int16_t> window;
  for (uint64_t seconds = 4; streamed && window.empty() && seconds <= 20; ++seconds) {
    if (!peer->media().wait_for_decoded_frames(seconds * 44100, 30000)) break;
    window = sounding_second();
  }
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
  ASSERT_GE(peer->media().decoded_pcm().size(), 2u * 4u * 44100u);
  // The first sounding second past the primer's start and the fade-in holds
  // sink A's tone, not sink B's: judged over its 100 ms windows, so that a
  // graph cycle a loaded machine drops (a phase jump that cancels a whole
  // second's single-bin sum) does not hide the tone.
  ASSERT_FALSE(window.empty()) << "no second of the first 20 s of stream held sound";
  EXPECT_GT(test::tone_a_over_b(window), 1000.0);
}

std::atomic<int> g_capture_blocks{0};

// The session's block callback runs out of memory at its 40th block, while
// the capture follows the default sink (its watcher runs) and the primer
// runs beside it: the capture ends with the error, the primer and the
// watcher are joined, the session ends in order with its final reports and
// the receiver disconnected, and the process goes on to play the next
// session.
TEST(LiveCaptureSession, ACallbackThatThrowsMidCaptureEndsTheSessionInOrder) {
  ASSERT_FALSE(test::sink_a().empty()) << "run through tests/sources/with_pipewire.sh";
  const std::string tone = test::make_tone_file(test::env_or_empty("QOV_TEST_PIPEWIRE_DIR"), 1000, 4.0, 60);
  ASSERT_FALSE(tone.empty());
  set_external_query_timeouts({5000, 5000});  // a loaded test machine
  test::Player player;
  ASSERT_TRUE(player.start(test::sink_a(), tone));  // sink A is the default sink

  std::atomic<int> watcher_starts{0};
  std::atomic<bool> watcher_ended{false};
  set_capture_watcher_starter_for_test([&](std::function<void()> body) {
    ++watcher_starts;
    return std::thread([&watcher_ended, body] {
      body();
      watcher_ended = true;
    });
  });
  g_capture_blocks = 0;
  set_session_fault_hook_for_test([](const char* point) {
    if (std::string(point) == "capture_block" && ++g_capture_blocks == 40) throw std::bad_alloc();
  });

  test::LogCapture log;
  auto peer = test::start_receiver(198);
  ASSERT_TRUE(peer);
  test::store_tone_settings(0);
  {
    std::lock_guard lock(g_state.mu);
    g_state.source_mode = AudioSourceMode::PipeWireOutputMonitor;
  }
  play_audio_to_airrx("127.0.0.198", "", 1.0f, 0, "", 0);  // no endpoint id: follow the default sink
  const bool ended = test::wait_session_end(90000);
  set_session_fault_hook_for_test(nullptr);
  set_capture_watcher_starter_for_test({});
  ASSERT_TRUE(ended) << log.first("WASAPI capture finished");

  const std::string error = "capture block callback threw: std::bad_alloc";
  EXPECT_EQ(log.count("qoVASKgtk PIPEWIRE_CAPTURE_EXCEPTION: packet=40 reason=\"" + error +
                      "\" action=stop_capture_with_error"),
            1u);
  EXPECT_EQ(log.count("qoAP_ WIP016H4_WASAPI_SOURCE_FAIL: detail=\"" + error + "\""), 1u);
  const std::string finished = log.first("WASAPI capture finished callbacks=");
  EXPECT_TRUE(test::contains(finished, "callbacks=39 ")) << finished;
  EXPECT_TRUE(test::contains(finished, " error=" + error)) << finished;
  EXPECT_EQ(watcher_starts.load(), 1);
  EXPECT_TRUE(watcher_ended.load()) << "the default-sink watcher was not joined";
  EXPECT_TRUE(test::contains(log.first("qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_SUMMARY:"), " enabled=true "));
  EXPECT_EQ(log.count("PRIMER_THREAD_FAILED"), 0u);
  // Contained in the capture: the session's last-resort handler never ran,
  // and the session ended through its teardown and final reports.
  EXPECT_EQ(log.count("PLAYBACK_KIX_EXCEPTION"), 0u);
  EXPECT_EQ(log.count("PLAYBACK_KIX_OR_SEH_EXCEPTION"), 0u);
  EXPECT_EQ(log.count("qoVASKgtk PUMP_JOIN_END"), 1u);
  EXPECT_EQ(log.count("Playback worker finished. "), 1u);
  EXPECT_EQ(g_current_playback_session_id.load(), 0u);
  {
    std::lock_guard lock(g_active_handle_mu);
    EXPECT_EQ(g_active_handle, nullptr);
  }
  EXPECT_TRUE(peer->wait_for_event("closed connection=1", 10000)) << "the receiver was left connected";

  // The process lives on: the next session streams.
  const std::size_t before = peer->media().rtp_packets().size();
  play_audio_to_airrx("127.0.0.198", "", 1.0f, 0, "", 0);
  const bool streamed = peer->media().wait_for_rtp(before + 100, 60000);
  stop_release_homepod();
  ASSERT_TRUE(test::wait_session_end(30000));
  EXPECT_TRUE(streamed) << "no RTP from the session after the failed one";
}

}  // namespace
}  // namespace qov
