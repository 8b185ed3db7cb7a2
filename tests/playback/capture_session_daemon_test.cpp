// The session's live-capture side against the private PipeWire daemon of
// with_pipewire.sh: the real capture calls the session's block callback,
// the gap primer runs beside it, and the reservoir ends up holding the tone
// played into the sink.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "pipeline/packet_path_support.hpp"
#include "pipeline/pcm_reservoir.hpp"
#include "playback/capture_block_callback.hpp"
#include "playback/capture_gap_primer.hpp"
#include "playback/live_capture_pump.hpp"
#include "policy/live_source_machine.hpp"
#include "sources/default_sink.hpp"
#include "sources/pipewire_capture.hpp"
#include "sources/pipewire_fixture.hpp"
#include "support/wait_until.hpp"

namespace qov {
namespace {

using namespace std::chrono_literals;
using S = QoZyproWasapiSourceMachine::State;

TEST(SessionCaptureDaemon, BlockCallbackAndPrimerFeedTheReservoirWithTheTone) {
  ASSERT_FALSE(test::sink_a().empty()) << "run through tests/sources/with_pipewire.sh";
  const std::string tone = test::make_tone_file(test::env_or_empty("QOV_TEST_PIPEWIRE_DIR"), 1000, 4.0, 60);
  ASSERT_FALSE(tone.empty());
  set_external_query_timeouts({5000, 5000});  // a loaded test machine
  test::Player player;
  ASSERT_TRUE(player.start(test::sink_a(), tone));

  PrimerSettings settings;
  CaptureHeartbeatState heartbeat;
  heartbeat.init(settings.ramp_frames);
  auto handle = test::make_stream("", 0, test::test_epoch(7, 700));
  PcmReservoir reservoir;
  QoZyproWasapiSourceMachine machine;
  machine.reset("playback_worker_start");
  std::string text;
  machine.transition(S::SourceIdle, S::EndpointSelected, "wasapi_endpoint_selected", text);
  machine.transition(S::EndpointSelected, S::AudioClientOpening, "wasapi_audio_client_opening", text);
  machine.transition(S::AudioClientOpening, S::FormatResolved, "wasapi_format_resolved_by_backend", text);
  machine.transition(S::FormatResolved, S::LoopbackStarted, "wasapi_loopback_started", text);
  std::atomic<bool> capture_stop{false};
  test::LineCollector lines;

  CaptureGapPrimerBindings primer;
  primer.effective_prebuffer_frames = 2816;
  primer.settings = &settings;
  primer.capture_stop = &capture_stop;
  primer.heartbeat = &heartbeat;
  primer.reservoir = &reservoir;
  primer.log = lines.logger();
  std::thread primer_thread([&primer] { run_capture_gap_primer(primer); });

  CaptureBlockBindings bindings;
  bindings.heartbeat = &heartbeat;
  bindings.settings = &settings;
  bindings.stream_handle = handle.get();
  bindings.reservoir = &reservoir;
  bindings.live_source_machine = &machine;
  bindings.capture_stop = &capture_stop;
  bindings.log = lines.logger();
  const CaptureBlockCallback callback = make_capture_block_callback(bindings);

  WasapiLoopbackConfig config;
  config.endpoint_id = test::sink_a();
  config.graph_sample_rate = 44100;
  config.logger = lines.logger();
  // Two seconds of capture, then the session's stop.
  std::thread stopper([&capture_stop, &heartbeat] {
    (void)test::wait_until([&heartbeat] { return heartbeat.renderable_packets.load() >= 100; }, 60s, 10ms);
    capture_stop = true;
  });
  const WasapiLoopbackResult result = stream_wasapi_loopback_to_callback_stamped(config, capture_stop, callback);
  heartbeat.capture_finished = true;
  primer_thread.join();
  stopper.join();
  handle->close();

  EXPECT_EQ(result.error, "") << lines.all();
  EXPECT_GE(heartbeat.renderable_packets.load(), 100u) << lines.all();
  // A block the callback worked on and then refused (the stop) is not
  // counted by the capture.
  EXPECT_GE(heartbeat.source_owned_packets.load(), result.blocks);
  EXPECT_LE(heartbeat.source_owned_packets.load(), result.blocks + 1);
  EXPECT_EQ(machine.state(), S::FramesArriving);
  EXPECT_GE(machine.frames_seen(), result.frames);
  EXPECT_NE(lines.find("KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_END:"), "");
  // What the reservoir took: the capture's frames plus the primer's packets.
  EXPECT_EQ(reservoir.ingress_frames.load(), machine.frames_seen() + 352 * heartbeat.primer_packets.load());
  std::vector<int16_t> audio;
  {
    std::lock_guard<std::mutex> lock(reservoir.mu);
    audio = reservoir.ring.pop_samples(reservoir.ring.queued_samples());
  }
  ASSERT_GT(audio.size(), 44100u);
  const std::vector<int16_t> tail(audio.end() - 44100, audio.end());  // the last half second
  EXPECT_GT(test::tone_a_over_b(tail), 1000.0);
  EXPECT_GT(test::unbroken_level_db(tail), -15.0);
}

// The whole live source as the session runs it, following the default sink
// (qov_sink_a) with the primer beside it, until the session's stop.
TEST(SessionCaptureDaemon, LiveSourceFollowsTheDefaultSinkUntilTheStop) {
  ASSERT_FALSE(test::sink_a().empty()) << "run through tests/sources/with_pipewire.sh";
  const std::string tone = test::make_tone_file(test::env_or_empty("QOV_TEST_PIPEWIRE_DIR"), 1000, 4.0, 60);
  ASSERT_FALSE(tone.empty());
  set_external_query_timeouts({5000, 5000});  // a loaded test machine
  test::Player player;
  ASSERT_TRUE(player.start(test::sink_a(), tone));

  auto handle = test::make_stream("", 0, test::test_epoch(9, 900));
  PcmReservoir reservoir;
  QoZyproWasapiSourceMachine machine;
  machine.reset("playback_worker_start");
  std::atomic<bool> capture_stop{false};
  test::LineCollector lines;
  LiveCapturePumpArgs a;
  a.stream_handle = handle.get();
  a.reservoir = &reservoir;
  a.live_source_machine = &machine;
  a.capture_stop = &capture_stop;
  a.log = lines.logger();
  // A second and a half of the tone, then the stop.
  std::thread stopper([&capture_stop, &machine] {
    (void)test::wait_until([&machine] { return machine.frames_seen() >= 66150; }, 60s, 10ms);
    capture_stop = true;
  });
  const LiveCapturePumpOutcome out = run_live_capture_source(a);
  stopper.join();
  handle->close();

  EXPECT_EQ(out.result.error, "") << lines.all();
  EXPECT_GE(machine.frames_seen(), 66150u) << lines.all();
  EXPECT_GT(out.renderable_packets, 0u);
  // pw-play asks for a long latency; the capture's own request keeps the
  // blocks at most 1024 graph frames (941 at 44100 Hz) apart, inside the
  // primer's 35 ms stall bridge.
  ASSERT_GT(out.result.blocks, 0u);
  EXPECT_LE(out.result.frames / out.result.blocks, 1000u) << lines.all();
  EXPECT_TRUE(reservoir.producer_done.load());
  EXPECT_NE(lines.find("qoAP_ WIP016H7_WASAPI_SOURCE_FSM_END: state=FramesArriving"), "") << lines.all();
  EXPECT_NE(lines.find("WASAPI capture finished callbacks=" + std::to_string(out.result.blocks) + " "), "");
  std::vector<int16_t> audio;
  {
    std::lock_guard<std::mutex> lock(reservoir.mu);
    audio = reservoir.ring.pop_samples(reservoir.ring.queued_samples());
  }
  ASSERT_GT(audio.size(), 44100u);
  const std::vector<int16_t> tail(audio.end() - 44100, audio.end());
  EXPECT_GT(test::tone_a_over_b(tail), 1000.0);
  EXPECT_GT(test::unbroken_level_db(tail), -15.0);
}

}  // namespace
}  // namespace qov
