// The consumer loop of a capture without a daemon: slots are written through
// the process callback's own rule, time comes from a fake clock whose idle
// sleep advances it by 1 ms.
#include "sources/capture_consumer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "sources/capture_diagnostics.hpp"
#include "sources/default_sink.hpp"
#include "support/failing_allocation.hpp"

namespace qov {
namespace {

// Fake clock start in microseconds (5 s); a nonzero start keeps "since" timestamps apart from
// zero.
constexpr int64_t kStart = 5000000;

// Bundles capture state, a config, the stop flag and a fake clock, and records every block and log
// line so tests can inspect them after run().
struct Harness {
  std::unique_ptr<PipeWireCaptureData> data;
  WasapiLoopbackConfig config;
  std::atomic<bool> stop{false};
  std::vector<std::string> lines;
  int64_t now = kStart;
  // Each idle sleep advances the fake time by 1000 µs, so poll counts convert directly into
  // milliseconds.
  CaptureClock clock{[this] { return now; }, [this] { now += 1000; }};
  std::vector<std::vector<int16_t>> blocks;
  std::vector<WasapiLoopbackBlockInfo> infos;
  // Decides the callback's return value from the number of blocks seen so far; tests replace it to
  // end the run.
  std::function<bool(std::size_t)> accept = [](std::size_t) { return true; };
  // Besides recording, checks that every block arrives at the configured output rate, or 44100
  // when none is set, and always in stereo.
  CaptureBlockCallback on_block = [this](const std::vector<int16_t>& s, uint32_t rate, uint16_t ch,
                                         const WasapiLoopbackBlockInfo& info) {
    EXPECT_EQ(rate, config.output_sample_rate != 0 ? config.output_sample_rate : 44100u);
    EXPECT_EQ(ch, 2);
    blocks.push_back(s);
    infos.push_back(info);
    return accept(blocks.size());
  };
  PipeWireDiagnostics diag;
  WasapiLoopbackResult result;

  Harness() {
    data = std::make_unique<PipeWireCaptureData>([this](const std::string& l) { lines.push_back(l); });
    // A budget this large never ends a test run on its own.
    data->frame_budget = 1u << 30;
    data->bound_sink = "sink_x";
    data->endpoint_label = "sink_x";
    config.output_sample_rate = 44100;
    config.graph_sample_rate = 44100;
  }

  // Writes one buffer of interleaved float samples through the process rule.
  void put(const std::vector<float>& samples, uint32_t channels, uint32_t rate = 44100) {
    // Each buffer first declares its format, so a later put can switch rate or channel count.
    capture_note_format(*data, kSpaAudioFormatF32LE, rate, channels);
    CaptureBufferView v;
    v.data = reinterpret_cast<const uint8_t*>(samples.data());
    // Four bytes per float sample; the buffer is marked as fully filled.
    v.maxsize = v.chunk_size = static_cast<uint32_t>(samples.size() * 4);
    // 123000 ns reappears in block info as qpc_us 123 and qpc_100ns 1230.
    v.stream_time_ns = 123000;
    capture_accept_buffer(*data, v, 1);
  }

  CaptureConsumer consumer() {
    // Fake clock and diagnostics are attached after construction; every run goes through this
    // wiring.
    CaptureConsumer c(*data, config, stop, on_block);
    c.clock = &clock;
    c.diagnostics = &diag;
    return c;
  }

  void run() {
    CaptureConsumer c = consumer();
    run(c);
  }
  void run(CaptureConsumer& c) { run_capture_consumer(c, result); }

  std::string line_with(const std::string& needle) const {
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) return l;
    }
    return {};
  }
  std::string error() { return capture_error_text(*data); }
};

// A refusing callback makes the loop end once the ring is drained.
std::function<bool(std::size_t)> refuse_at(std::size_t n) {
  // The nth block is refused (count < n is false), and a refusal stops the loop after the ring is
  // drained.
  return [n](std::size_t count) { return count < n; };
}

TEST(CaptureConsumer, StereoSlotsPassUnresampledWithTheirMetadata) {
  // Three buffers of 3, 1 and 1 frames; the third is refused.
  Harness h;
  h.put({0.5f, -0.5f, 1.0f, -1.0f, 0.25f, 0.0f}, 2);
  h.put({0.0f, 0.0f}, 2);
  h.accept = refuse_at(3);
  h.put({0.1f, 0.1f}, 2);
  h.run();
  ASSERT_EQ(h.blocks.size(), 3u);
  // Float to int16: 0.5 gives 16384, 1.0 clamps to 32767 and 0.25 gives 8192.
  EXPECT_EQ(h.blocks[0], (std::vector<int16_t>{16384, -16384, 32767, -32767, 8192, 0}));
  const WasapiLoopbackBlockInfo& i0 = h.infos[0];
  EXPECT_EQ(i0.source_generation, 1u);
  EXPECT_TRUE(i0.source_epoch_first_block);
  EXPECT_EQ(i0.device_position, 0u);
  EXPECT_EQ(i0.qpc_us, 123);
  EXPECT_EQ(i0.qpc_100ns, 1230u);
  EXPECT_TRUE(i0.source_qpc_valid);
  EXPECT_EQ(i0.source_sample_rate, 44100u);
  EXPECT_EQ(i0.graph_sample_rate, 44100u);
  EXPECT_EQ(i0.graph_channels, 2);
  EXPECT_EQ(i0.graph_bits_per_sample, 32);
  EXPECT_TRUE(i0.graph_float);
  EXPECT_TRUE(i0.native_format_match);
  EXPECT_EQ(i0.source_frames, 3u);
  EXPECT_EQ(i0.output_frames, 3u);
  EXPECT_FALSE(i0.silent);
  EXPECT_EQ(i0.capture_flags, 0u);
  // An all-zero block is silent.
  EXPECT_TRUE(h.infos[1].silent);
  EXPECT_EQ(h.infos[1].capture_flags, kCaptureFlagSilent);
  // Device position counts frames delivered before the block: 3 from the first one.
  EXPECT_EQ(h.infos[1].device_position, 3u);
  // The refused third block: two accepted, stop raised, no error.
  EXPECT_EQ(h.result.blocks, 2u);
  EXPECT_EQ(h.result.frames, 4u);
  EXPECT_EQ(h.result.samples, 8u);
  EXPECT_TRUE(h.stop.load());
  EXPECT_FALSE(h.data->failed.load());
  EXPECT_EQ(h.data->quiet_packets.load(), 1u);
  EXPECT_EQ(h.data->real_packets.load(), 2u);
  EXPECT_NE(h.line_with("qoVASKgtk PIPEWIRE_GRAPH_CALLBACK_REJECTED: packet=3 action=stop_capture"), "");
  EXPECT_EQ(h.line_with("PIPEWIRE_GRAPH_CALLBACK_ACCEPTED:"),
            "qoVASKgtk PIPEWIRE_GRAPH_CALLBACK_ACCEPTED: packet=1 frames=3 nonzero=true "
            "next=352_frame_fifo_then_streamhandle_then_alac352_pt96");
  EXPECT_EQ(h.line_with("PIPEWIRE_PCM_STAGE:").rfind("qoVASKgtk PIPEWIRE_PCM_STAGE: packet=1 source_frames=3 "
                                                     "output_frames=3 output_frames_total=3 source_rate=44100 "
                                                     "source_channels=2 raw_rms_db=",
                                                     0),
            0u);
  // The diagnostics record holds the last delivered block (the refused one too:
  // it is published before the callback runs).
  const PipeWireDiagnosticSnapshot snap = pipewire_diagnostic_snapshot(h.diag);
  // Snapshot totals include the refused block: 3 + 1 + 1 = 5 frames.
  EXPECT_EQ(snap.original_frames_total, 5u);
  EXPECT_EQ(snap.resampled_frames_total, 5u);
  EXPECT_EQ(snap.silent_buffer_count, 1u);
  EXPECT_EQ(snap.device_position, 4u);
  EXPECT_EQ(snap.endpoint_id, "sink_x");
  EXPECT_EQ(snap.sequence, 6u);
  // The end line reports what the result holds.
  h.result.error = "x";
  const std::string end = capture_end_line(*h.data, h.result);
  EXPECT_EQ(end.rfind("qoVASKgtk PIPEWIRE_CAPTURE_END: callbacks=2 frames=4 process_callbacks=3 process_frames=5 ", 0),
            0u)
      << end;
  EXPECT_NE(end.find(" alpha13_real_packets=2 alpha13_quiet_packets=1 alpha14_endpoint_query_timeouts="),
            std::string::npos);
  // The last 10 characters are exactly the quoted error field, so it ends the line.
  EXPECT_EQ(end.substr(end.size() - 10), " error=\"x\"");
}

// Checks fold_slot_to_stereo on its own: mono is doubled, wider layouts keep channels 0 and 1, and
// non-finite samples become 0 and are counted.
TEST(CaptureConsumer, FoldTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<float> in;
    uint16_t channels;
    std::vector<float> out;
    uint64_t sanitized;
    // Mean square over every input sample, e.g. six channels with two at 0.5 give 0.5 / 6.
    double mean_square;  // over all channels, independent of the fold
  } cases[] = {
      {"mono doubles", {0.5f, -0.25f}, 1, {0.5f, 0.5f, -0.25f, -0.25f}, 0, (0.25 + 0.0625) / 2},
      {"six channels keep 0 and 1", {0.5f, 0.5f, 0.f, 0.f, 0.f, 0.f}, 6, {0.5f, 0.5f}, 0, 0.5 / 6},
      {"non-finite count as zero", {nan, inf, -inf, 0.5f}, 2, {0.f, 0.f, 0.f, 0.5f}, 3, 0.25 / 4},
      {"silence", {0.f, 0.f}, 2, {0.f, 0.f}, 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> out;
    const uint32_t frames = static_cast<uint32_t>(c.in.size() / c.channels);
    const StereoFold fold = fold_slot_to_stereo(c.in.data(), frames, c.channels, out);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(fold.sanitized, c.sanitized);
    const float expect_db =
        c.mean_square > 0 ? static_cast<float>(10.0 * std::log10(c.mean_square)) : -120.0f;
    EXPECT_NEAR(fold.raw_rms_db, expect_db, 1e-4);
  }
  std::vector<float> out;
  // A null pointer with zero frames yields no output and both levels at the -120 floor.
  const StereoFold empty = fold_slot_to_stereo(nullptr, 0, 2, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(empty.raw_rms_db, -120.0f);
  EXPECT_EQ(empty.raw_peak_db, -120.0f);
}

// Gain 1, 0, negative, NaN and infinity all give the unscaled 16384 for input 0.5; 0.5 halves it,
// and 4.0 scales it to 2.0, which clamps to 32767.
TEST(CaptureConsumer, GainTable) {
  const struct {
    float gain;
    int16_t out;
  } cases[] = {{1.0f, 16384},
               {0.0f, 16384},
               {-2.0f, 16384},
               {std::numeric_limits<float>::quiet_NaN(), 16384},
               {std::numeric_limits<float>::infinity(), 16384},
               {0.5f, 8192},
               {4.0f, 32767}};
  for (const auto& c : cases) {
    // A fresh harness per gain so the counters of one case cannot reach the next.
    Harness h;
    h.config.gain = c.gain;
    h.accept = refuse_at(1);
    h.put({0.5f, -0.5f}, 2);
    h.run();
    ASSERT_EQ(h.blocks.size(), 1u);
    EXPECT_EQ(h.blocks[0][0], c.out) << "gain " << c.gain;
    // The second sample is the negated first, -32767 in the clamped case, so clamping is
    // symmetric.
    EXPECT_EQ(h.blocks[0][1], static_cast<int16_t>(-c.out)) << "gain " << c.gain;
  }
}

TEST(CaptureConsumer, NonFiniteSamplesBecomeZeroAndAreCounted) {
  Harness h;
  h.accept = refuse_at(1);
  // NaN and infinity in the left channel; the right channel carries 0.5 to show that the finite
  // samples still convert.
  h.put({std::numeric_limits<float>::quiet_NaN(), 0.5f, std::numeric_limits<float>::infinity(), 0.5f}, 2);
  h.run();
  ASSERT_EQ(h.blocks.size(), 1u);
  EXPECT_EQ(h.blocks[0], (std::vector<int16_t>{0, 16384, 0, 16384}));
  EXPECT_EQ(h.data->nonfinite_samples.load(), 2u);
}

TEST(CaptureConsumer, ForeignRateIsResampledAndSaidOnce) {
  Harness h;
  // 480 frames each: 960 frames at 48000 Hz should become about 960 * 44100 / 48000 = 882 frames.
  std::vector<float> second(2 * 480, 0.25f);
  h.put(second, 2, 48000);
  h.put(second, 2, 48000);
  h.accept = refuse_at(2);
  h.run();
  ASSERT_EQ(h.blocks.size(), 2u);
  EXPECT_FALSE(h.infos[0].native_format_match);
  EXPECT_EQ(h.infos[0].source_frames, 480u);
  // 960 input frames at 48000 give about 882 frames at 44100 (the resampler
  // keeps one frame back for the seam).
  const std::size_t out_frames = (h.blocks[0].size() + h.blocks[1].size()) / 2;
  EXPECT_NEAR(static_cast<double>(out_frames), 960.0 * 44100.0 / 48000.0, 2.0);
  // output_frames reports the frames actually delivered in the block, not the source count.
  EXPECT_EQ(h.infos[0].output_frames, h.blocks[0].size() / 2);
  int resampler_lines = 0;
  for (const auto& l : h.lines) {
    if (l == "qoVASKgtk ALPHA09_FALLBACK_LINEAR_RESAMPLER_ACTIVE: source_rate=48000 target_rate=44100 "
             "expected_normal_path=false recommendation=verify_PipeWire_rate_negotiation_and_resample_quality_10") {
      ++resampler_lines;
    }
  }
  // The fallback resampler note is logged only once, even for two buffers at the foreign rate.
  EXPECT_EQ(resampler_lines, 1);
}

TEST(CaptureConsumer, StaleGenerationSlotsAreDropped) {
  Harness h;
  h.put({0.5f, 0.5f}, 2);  // generation 1
  // Raising the generation by hand makes the slot already written stale before the consumer reads
  // it.
  h.data->generation = 2;  // a new generation began after it was written
  h.data->epoch_reset_pending = true;
  h.put({0.25f, 0.25f}, 2);  // generation 2, first of its epoch
  h.accept = refuse_at(1);
  h.run();
  ASSERT_EQ(h.blocks.size(), 1u);
  EXPECT_EQ(h.blocks[0][0], 8192);
  EXPECT_EQ(h.infos[0].source_generation, 2u);
  EXPECT_TRUE(h.infos[0].source_epoch_first_block);
  EXPECT_TRUE(h.infos[0].data_discontinuity);
  EXPECT_EQ(h.infos[0].capture_flags, kCaptureFlagDiscontinuity);
  // Exactly one slot, the one written under generation 1, is dropped and counted.
  EXPECT_EQ(h.data->stale_generation_drops.load(), 1u);
}

TEST(CaptureConsumer, FirstSoundAfterSilenceIsReported) {
  Harness h;
  // Three silent one-frame buffers come before the first sound in packet 4.
  for (int i = 0; i < 3; ++i) h.put({0.0f, 0.0f}, 2);
  h.put({0.5f, 0.5f}, 2);
  // accept is read when each block arrives, so setting it between puts takes effect for the whole
  // run.
  h.accept = refuse_at(5);
  h.put({0.5f, 0.5f}, 2);
  h.run();
  EXPECT_NE(h.line_with("PIPEWIRE_GRAPH_CALLBACK_ACCEPTED: packet=1 frames=1 nonzero=false"), "");
  EXPECT_NE(h.line_with("PIPEWIRE_GRAPH_CALLBACK_ACCEPTED: packet=4 frames=1 nonzero=true"), "");
  EXPECT_NE(h.line_with("PIPEWIRE_PCM_STAGE: packet=4 "), "");
  EXPECT_EQ(h.line_with("PIPEWIRE_PCM_STAGE: packet=2 "), "");  // same clock second, silent
  EXPECT_EQ(h.result.discontinuities, 0u);
  EXPECT_EQ(h.result.last_source_generation, 1u);
}

TEST(CaptureConsumer, HealthLineAfterAMinute) {
  Harness h;
  h.put({0.5f, 0.5f}, 2);
  h.put({0.0f, 0.0f}, 2);
  h.accept = [&h](std::size_t n) {
    // Jumping the clock 60 s during the first callback makes the health line come due and puts the
    // last nonzero block 60000 ms back.
    if (n == 1) h.now += 60000000;
    return n < 2;
  };
  h.run();
  EXPECT_EQ(h.line_with("ALPHA13_CAPTURE_HEALTH:").rfind(
                "qoVASKgtk ALPHA13_CAPTURE_HEALTH: connected=false streaming=false callbacks=2 frames=2 "
                "real_packets=1 quiet_packets=1 nonzero_age_ms=60000 reconnect_waits=0 reconnect_timeouts=0 "
                "default_rebinds=0 endpoint_query_timeouts=",
                0),
            0u)
      << h.line_with("ALPHA13_CAPTURE_HEALTH:");
  EXPECT_NE(h.line_with("bound_sink=\"sink_x\""), "");
}

TEST(CaptureConsumer, ReconnectGraceEndsAfterExactly750ms) {
  Harness h;
  // The stream counts as unconnected from the start, so the reconnect grace runs from the first
  // poll.
  h.data->unconnected_since_us = kStart;
  h.run();
  // 750 polls of 1 ms each bring the unconnected time to 750 ms, where the grace ends.
  EXPECT_EQ(h.data->consumer_idle_polls.load(), 750u);
  EXPECT_EQ(h.error(), "ALPHA13 PipeWire stream remained UNCONNECTED beyond 750 ms");
  EXPECT_EQ(h.data->reconnect_timeouts.load(), 1u);
  EXPECT_TRUE(h.data->failed.load());
  EXPECT_NE(h.line_with("qoVASKgtk ALPHA13_PIPEWIRE_RECONNECT_TIMEOUT: unconnected_ms>=750 "
                        "action=rebuild_capture_epoch rtp_epoch_preserved=1"),
            "");
  // A timeout is an error of the capture, so the stop flag stays down.
  EXPECT_FALSE(h.stop.load());
}

TEST(CaptureConsumer, StallOfAStreamingStreamEndsAfter2s) {
  Harness h;
  h.put({0.5f, 0.5f}, 2);
  h.accept = [&h](std::size_t) {
    // Raising the callback counter and the streaming state at once makes the stall watch start
    // from this moment.
    h.data->process_callbacks.fetch_add(1);  // one more callback after the loop began
    h.data->streaming = true;
    return true;
  };
  h.run();
  // The stall needs strictly more than 2 s, so 2001 polls of 1 ms.
  EXPECT_EQ(h.data->consumer_idle_polls.load(), 2001u);
  EXPECT_EQ(h.error(), "ALPHA10 capture callback stalled for >2s while stream reports STREAMING");
  EXPECT_NE(h.line_with("qoVASKgtk ALPHA10_CAPTURE_STALL: callback_age_ms>2000 action=terminate_capture_domain"), "");
}

TEST(CaptureConsumer, PausedStreamWithoutCallbacksNeverStalls) {
  Harness h;
  h.data->streaming = false;
  h.accept = [](std::size_t) { return true; };
  std::size_t passes = 0;
  // Replaces the idle sleep to count passes and to stop the run after 5 simulated seconds with no
  // callback.
  h.clock.idle_sleep = [&h, &passes] {
    h.now += 1000;
    if (++passes == 5000) h.stop = true;  // 5 s without a callback
  };
  h.run();
  // A stream that is not streaming never reports a stall, however long it stays quiet.
  EXPECT_EQ(h.error(), "");
  EXPECT_FALSE(h.data->failed.load());
}

// The watcher's news ends the capture: a change of the default sink, or the
// watcher's own failure (after which a change would go unnoticed).
TEST(CaptureConsumer, DefaultSinkWatchEndsTheCapture) {
  struct Row {
    const char* name;
    bool changed;
    bool failed;
    const char* watcher_error;
    const char* error;
    uint64_t rebinds;
    const char* line;
  };
  const std::vector<Row> rows = {
      {"a change", true, false, "", "ALPHA13 default PipeWire sink changed", 1,
       "qoVASKgtk ALPHA13_DEFAULT_SINK_CHANGED: from=\"sink_x\" to=\"sink_y\" action=rebuild_capture_epoch "
       "rtp_epoch_preserved=1"},
      {"the watcher failed", false, true, "default sink watcher failed: std::bad_alloc",
       "default sink watcher failed: std::bad_alloc", 0, ""},
      {"the watcher failed without a reason", false, true, "", "default sink watcher failed", 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.put({0.5f, 0.5f}, 2);
    // A watch whose flags are set before the run, so the consumer reads the news at its first
    // check.
    DefaultSinkWatch watch;
    watch.bound_sink = "sink_x";
    watch.new_name = "sink_y";
    watch.changed = row.changed;
    watch.error = row.watcher_error;
    watch.failed = row.failed;
    CaptureConsumer c = h.consumer();
    c.watch = &watch;
    // A hang guard only: a capture that ignored the watch would idle on.
    int idle = 0;
    c.connection_lost = [&idle] { return std::string(++idle > 1000 ? "the watch was ignored" : ""); };
    h.run(c);
    EXPECT_EQ(h.error(), row.error);
    // The buffered slot is never delivered: the watch is checked before the ring is read.
    EXPECT_TRUE(h.blocks.empty());  // ends before the next block
    EXPECT_EQ(h.data->default_rebinds.load(), row.rebinds);
    EXPECT_EQ(h.line_with("ALPHA13_DEFAULT_SINK_CHANGED"), row.line);
  }
}

TEST(CaptureConsumer, DeadLoopbackChildEndsAManagedCapture) {
  Harness h;
  CaptureConsumer c = h.consumer();
  c.managed = true;
  int polls = 0;
  // Alive for polls 1 and 2, dead at the third check.
  c.loopback_alive = [&polls] { return ++polls < 3; };
  h.run(c);
  EXPECT_EQ(h.error(), "managed pw-loopback process exited while capture was active");
  EXPECT_EQ(h.line_with("LOOPBACK_DIED"), "qoVASKgtk PIPEWIRE_MANAGED_LOOPBACK_DIED: action=stop_capture");
  // Two idle polls happen before the dead child is seen.
  EXPECT_EQ(h.data->consumer_idle_polls.load(), 2u);
}

TEST(CaptureConsumer, FailureOfTheStreamEndsOnceTheRingIsDrained) {
  Harness h;
  h.put({0.5f, 0.5f}, 2);
  h.put({0.5f, 0.5f}, 2);
  // The failure is set before the run, yet the two slots already buffered are still delivered
  // first.
  capture_fail(*h.data, "PipeWire stream entered error state");
  h.run();
  EXPECT_EQ(h.blocks.size(), 2u);
  EXPECT_EQ(h.result.blocks, 2u);
  EXPECT_EQ(h.error(), "PipeWire stream entered error state");
}

TEST(CaptureConsumer, LostConnectionEndsACaptureTheStreamSaysNothingOf) {
  Harness h;
  CaptureConsumer c = h.consumer();
  // A lost connection ends an idle capture with that error text.
  c.connection_lost = [] { return std::string("PipeWire connection lost: gone"); };
  h.run(c);
  EXPECT_EQ(h.error(), "PipeWire connection lost: gone");
  // While the stream's own reconnect grace runs, that grace decides.
  Harness g;
  // Unconnected from the start, so the reconnect grace takes precedence over the connection loss.
  g.data->unconnected_since_us = kStart;
  CaptureConsumer d = g.consumer();
  d.connection_lost = [] { return std::string("PipeWire connection lost: gone"); };
  g.run(d);
  EXPECT_EQ(g.error(), "ALPHA13 PipeWire stream remained UNCONNECTED beyond 750 ms");
}

// What the block callback throws ends the capture with an error, never as
// a clean end: with the reason and its line, or, when memory ran out for
// them too, with the fixed reason of a failure without one.
TEST(CaptureConsumer, AnExceptionOfTheCallbackEndsWithAnErrorEvenWithoutMemoryForItsReason) {
  struct Row {
    const char* name;
    bool out_of_memory;  // the thread can allocate nothing from the throw on
    std::string error;
    bool line;
  };
  const std::vector<Row> rows = {
      {"the reason is built", false, "capture block callback threw: std::bad_alloc", true},
      {"memory ran out for the reason too", true, kCaptureFailedWithoutReason, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.put({0.5f, 0.5f}, 2);
    h.put({0.5f, 0.5f}, 2);
    const CaptureBlockCallback failing = [&row](const std::vector<int16_t>&, uint32_t, uint16_t,
                                                const WasapiLoopbackBlockInfo&) -> bool {
      // From here on allocations on this thread fail, so building the reason text fails as well.
      if (row.out_of_memory) test::fail_allocations_on_this_thread(true);
      throw std::bad_alloc();
    };
    CaptureConsumer c(*h.data, h.config, h.stop, failing);
    c.clock = &h.clock;
    c.diagnostics = &h.diag;
    h.run(c);
    // Switched off before the checks, because the test assertions themselves allocate.
    test::fail_allocations_on_this_thread(false);
    EXPECT_TRUE(h.data->failed.load());
    // A callback exception must not look like a refusal, which would raise stop.
    EXPECT_FALSE(h.stop.load()) << "an error, not a refused block";
    EXPECT_EQ(h.error(), row.error);
    EXPECT_EQ(h.result.blocks, 0u);
    // The exception line is expected only when there was memory to build it.
    EXPECT_EQ(h.line_with("qoVASKgtk PIPEWIRE_CAPTURE_EXCEPTION: packet=1 ") ==
                  "qoVASKgtk PIPEWIRE_CAPTURE_EXCEPTION: packet=1 reason=\"" + row.error +
                      "\" action=stop_capture_with_error",
              row.line);
  }
}

TEST(CaptureConsumer, StopEndsAtOnceWithoutError) {
  Harness h;
  h.put({0.5f, 0.5f}, 2);
  // Stop raised before the run ends it before the buffered slot is read.
  h.stop = true;
  h.run();
  EXPECT_TRUE(h.blocks.empty());
  EXPECT_EQ(h.error(), "");
  EXPECT_EQ(h.result.blocks, 0u);
}

}  // namespace
}  // namespace qov
