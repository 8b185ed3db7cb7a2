// The live source of a session as one run, on a stand-in capture: the
// settings it hands to the capture, the machine's opening and end records,
// the primer beside the capture, the summary, the end of source, and the
// order of the lines.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/scope_exit.hpp"
#include "core/thread_start.hpp"
#include "pipeline/packet_path_support.hpp"
#include "pipeline/pcm_reservoir.hpp"
#include "playback/capture_gap_primer.hpp"
#include "playback/live_capture_pump.hpp"
#include "policy/live_source_machine.hpp"
#include "support/failing_allocation.hpp"
#include "support/wait_until.hpp"

namespace qov {
namespace {

using namespace std::chrono_literals;
using S = QoZyproWasapiSourceMachine::State;

// The primer logs from its own thread.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  SessionLogFn fn() {
    return [this](const std::string& l) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(l);
    };
  }
  // Index of the first line starting with `prefix`, -1 if none.
  int index(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  }
  std::string at(int i) {
    std::lock_guard<std::mutex> lock(mu);
    return i < 0 ? std::string() : lines[static_cast<std::size_t>(i)];
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(mu);
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

std::vector<int16_t> constant_block(int16_t v, std::size_t frames = 352) {
  std::vector<int16_t> b(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    b[2 * i] = v;
    b[2 * i + 1] = static_cast<int16_t>(-v);
  }
  return b;
}

TEST(LiveCapturePump, AudibleCaptureBesideThePrimer) {
  auto handle = test::make_stream("", 0, test::test_epoch(5, 500));
  PcmReservoir reservoir;
  QoZyproWasapiSourceMachine machine;
  machine.reset("playback_worker_start");
  std::atomic<bool> capture_stop{false};
  Lines lines;
  WasapiLoopbackConfig seen;
  bool logger_set = false;

  LiveCapturePumpArgs a;
  a.endpoint_ordinal = 3;
  a.endpoint_id = "qov sink \"a\"";
  a.buffer_profile = kProfileMusicStreaming2000;
  a.source_block_frames = 1760;
  a.requested_prebuffer_frames = 88352;
  a.effective_prebuffer_frames = 88352;
  a.stream_handle = handle.get();
  a.reservoir = &reservoir;
  a.live_source_machine = &machine;
  a.capture_stop = &capture_stop;
  a.log = lines.fn();
  a.capture = [&](const WasapiLoopbackConfig& c, std::atomic<bool>& stop, const CaptureBlockCallback& cb) {
    seen = c;
    logger_set = static_cast<bool>(c.logger);
    EXPECT_EQ(&stop, &capture_stop);
    // The primer runs before the first block: a cold start primes eight
    // packets at once. Wait for them (a hang guard only).
    (void)test::wait_until([&] { return reservoir.ingress_frames.load() >= 8 * 352; }, 30s, 1ms);
    WasapiLoopbackResult r;
    for (int i = 0; i < 10; ++i) {
      WasapiLoopbackBlockInfo info;
      info.source_generation = 1;
      info.source_epoch_first_block = i == 0;
      const std::vector<int16_t> block = constant_block(1000);
      if (!cb(block, 44100, 2, info)) break;
      ++r.blocks;
      r.frames += 352;
      r.samples += 704;
    }
    return r;
  };

  const LiveCapturePumpOutcome out = run_live_capture_source(a);
  handle->close();

  // The capture's settings.
  EXPECT_EQ(seen.endpoint_ordinal, 3);
  EXPECT_EQ(seen.endpoint_id, "qov sink \"a\"");
  EXPECT_EQ(seen.output_sample_rate, 44100u);
  EXPECT_EQ(seen.output_channels, 2u);
  EXPECT_EQ(seen.packet_frames, 1760u);
  EXPECT_EQ(seen.graph_sample_rate, 44100u);
  EXPECT_EQ(seen.capture_buffer_ms, 250u);
  EXPECT_EQ(seen.idle_sleep_ms, 5u);
  EXPECT_EQ(seen.gain, 1.0f);
  EXPECT_TRUE(seen.allow_reconnect);
  EXPECT_EQ(seen.link_wait_ms, 15000u);
  EXPECT_TRUE(logger_set);

  ASSERT_GE(out.primer_packets, 8u) << lines.all();
  EXPECT_EQ(out.renderable_packets, 10u);
  EXPECT_EQ(reservoir.ingress_frames.load(), 3520u + 352u * out.primer_packets);
  EXPECT_TRUE(reservoir.producer_done.load());
  // The machine's count is the frames of the blocks, not twice them.
  EXPECT_EQ(machine.state(), S::FramesArriving);
  EXPECT_EQ(machine.frames_seen(), 3520u);

  // The opening record keeps the last move only.
  const int begin = lines.index("qoAP_ WIP016H4_WASAPI_SOURCE_TRANSITION:");
  EXPECT_EQ(lines.at(begin),
            "qoAP_ WIP016H4_WASAPI_SOURCE_TRANSITION: op=wasapi_loopback_started from=FormatResolved "
            "to=LoopbackStarted frames_seen=0\n"
            "qoAP_ WIP016H7_WASAPI_SOURCE_FSM_BEGIN: state=LoopbackStarted frames_seen=0 silent_streak=0 "
            "last_transition=FormatResolved->LoopbackStarted:wasapi_loopback_started\n");
  const int pump = lines.index("qoVASKgtk PUMP_BEGIN");
  EXPECT_EQ(lines.at(pump),
            "qoVASKgtk PUMP_BEGIN source=wasapi endpoint_ordinal=3 endpoint_id=\"qov sink \"a\"\" "
            "source_block_frames=1760 requested_prebuffer_frames=88352 effective_wasapi_prebuffer_frames=88352 "
            "wasapi_capture_buffer_ms=250 wasapi_idle_sleep_ms=5 setup_latency_min=22050 "
            "setup_latency_min_serialized=22050 setup_latency_contract=matches_bplist setup_latency_max=132300 "
            "type96_three_policy_profile=true rtp_packet_clock_unchanged=true "
            "receiver_latency_guard=serialized_latencyMin_22050_product_floor "
            "h11o_native_qpc_source_age_governor=true h11n_true_source_age_governor=true "
            "h11j_wasapi_latency_governor=true target_frames=2816 soft_high_frames=4224 hard_high_frames=5632 "
            "emergency_high_frames=11025");
  const int primer_start = lines.index("qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_START:");
  const int primer_end = lines.index("qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_END:");
  const int summary = lines.index("qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_SUMMARY:");
  const int end = lines.index("qoAP_ WIP016H7_WASAPI_SOURCE_FSM_END:");
  const int finished = lines.index("WASAPI capture finished");
  EXPECT_EQ(lines.index("qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_DISABLED"), -1);
  // Opening, pump line, primer, (its end before the summary: it was joined), summary, end record, finished.
  EXPECT_LT(begin, pump);
  EXPECT_LT(pump, primer_start);
  EXPECT_LT(primer_end, summary) << lines.all();
  EXPECT_EQ(end, summary + 1);
  EXPECT_EQ(finished, end + 1);
  const std::string n = std::to_string(out.primer_packets);
  // The probe counters depend on when the primer's ticks fell; the rest is fixed.
  const std::string sum = lines.at(summary);
  EXPECT_EQ(sum.rfind("qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_SUMMARY: enabled=true primer_packets=" + n +
                          " real_wasapi_callbacks=10 real_wasapi_frames=3520 source_owned_packets=10 "
                          "source_owned_silent_packets=0 real_renderable_packets=10 source_owned_allzero_packets=0 "
                          "source_gap_events=1 patch4_gap_probe_hits=",
                      0),
            0u)
      << sum;
  EXPECT_NE(sum.find(" patch4_gap_hysteresis_ticks=6 patch4_early_bridge_ms=35 patch4_early_bridge_hysteresis_ticks=2 "
                     "patch4_gap_clock=local_monotonic_capture_callback_heartbeat_qpc soft_ramp_enabled=true "
                     "soft_ramp_ms=400 soft_ramp_events=1 soft_ramp_frames_scaled=3520 "
                     "handoff_to_nonzero_wasapi=true "
                     "note=patch4_early_capture_stall_bridge_before_spsc_starve_capture_heartbeat_is_source_alive_"
                     "allzero_silent_ingested_not_pt85_not_alac_change"),
            std::string::npos)
      << sum;
  EXPECT_EQ(lines.at(end),
            "qoAP_ WIP016H7_WASAPI_SOURCE_FSM_END: state=FramesArriving frames_seen=3520 silent_streak=0 "
            "last_transition=FormatResolved->LoopbackStarted:wasapi_loopback_started\n");
  EXPECT_EQ(lines.at(finished), "WASAPI capture finished callbacks=10 frames=3520 samples=7040");
}

// How the end record reads for a capture that failed, one that delivered
// nothing and one that delivered only silence; the primer is off.
TEST(LiveCapturePump, EndRecordsWithThePrimerOff) {
  const struct {
    const char* error;
    int silent_blocks;
    const char* end_entry;
    const char* finished;
  } cases[] = {
      {"pipewire: stream error", 0,
       "qoAP_ WIP016H4_WASAPI_SOURCE_FAIL: detail=\"pipewire: stream error\"\n"
       "qoAP_ WIP016H7_WASAPI_SOURCE_FSM_END: state=SourceFailed frames_seen=0 silent_streak=0 "
       "last_transition=fail:pipewire: stream error last_error=pipewire: stream error\n",
       "WASAPI capture finished callbacks=0 frames=0 samples=0 error=pipewire: stream error"},
      {"", 0,
       "qoAP_ WIP016H4_WASAPI_SOURCE_AUTO: from=LoopbackStarted to=NoFramesTimeout frames_seen=0 rms=0.000000 "
       "weak_input_not_silence=false zero_rms_gate=false silence_classification=frames_arriving\n"
       "qoAP_ WIP016H7_WASAPI_SOURCE_FSM_END: state=NoFramesTimeout frames_seen=0 silent_streak=0 "
       "last_transition=FormatResolved->LoopbackStarted:wasapi_loopback_started\n",
       "WASAPI capture finished callbacks=0 frames=0 samples=0"},
      {"", 3,
       "qoAP_ WIP016H7_WASAPI_SOURCE_FSM_END: state=SilentButAlive frames_seen=1056 silent_streak=3 "
       "last_transition=FormatResolved->LoopbackStarted:wasapi_loopback_started\n",
       "WASAPI capture finished callbacks=3 frames=1056 samples=2112"},
  };
  for (const auto& c : cases) {
    PcmReservoir reservoir;
    QoZyproWasapiSourceMachine machine;
    machine.reset("playback_worker_start");
    std::atomic<bool> capture_stop{false};
    Lines lines;
    PrimerSettings off;
    off.primer_enabled = false;
    LiveCapturePumpArgs a;
    a.reservoir = &reservoir;
    a.live_source_machine = &machine;
    a.capture_stop = &capture_stop;
    a.primer_settings = &off;
    a.log = lines.fn();
    a.capture = [&c](const WasapiLoopbackConfig&, std::atomic<bool>&, const CaptureBlockCallback& cb) {
      WasapiLoopbackResult r;
      for (int i = 0; i < c.silent_blocks; ++i) {
        WasapiLoopbackBlockInfo info;
        info.source_generation = 1;
        cb(constant_block(0), 44100, 2, info);
        ++r.blocks;
        r.frames += 352;
        r.samples += 704;
      }
      r.error = c.error;
      return r;
    };
    const LiveCapturePumpOutcome out = run_live_capture_source(a);

    EXPECT_EQ(lines.at(lines.index("qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_DISABLED")),
              "qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_DISABLED: "
              "env=QOZYPRO_KSGAP7_DISABLE_WASAPI_HOST_PAUSE_RESUME_PRIMER_or_legacy_KSGAP6_disable "
              "expected_behavior=may_fail_manual_host_pause_unpause_resume");
    EXPECT_EQ(lines.index("qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_START"), -1);
    EXPECT_EQ(out.primer_packets, 0u);
    EXPECT_NE(lines.at(lines.index("qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_SUMMARY:"))
                  .find(" enabled=false primer_packets=0 "),
              std::string::npos);
    EXPECT_TRUE(reservoir.producer_done.load());
    EXPECT_EQ(reservoir.ingress_frames.load(), 352u * static_cast<uint64_t>(c.silent_blocks));
    const int summary = lines.index("qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_SUMMARY:");
    EXPECT_EQ(lines.at(summary + 1), c.end_entry) << lines.all();
    EXPECT_EQ(lines.at(summary + 2), c.finished);
  }
}

// The primer beside the capture is joined on every way out: when it cannot
// start, the source ends before the capture with the reason as its error;
// when the capture throws while the primer runs, the primer is stopped and
// joined before the exception leaves (the session's containment takes it
// from there); when the primer fails while the capture runs, it stops the
// capture and the source ends with the primer's reason as its error, or with
// the fixed reason when memory ran out for that text too (never as a clean
// end).
TEST(LiveCapturePump, ThePrimerNeverOutlivesTheSource) {
  const std::string refused = "capture gap primer thread could not start: thread start refused for test: " +
                              std::make_error_code(std::errc::resource_unavailable_try_again).message();
  const std::string primer_failed = "capture gap primer failed: std::bad_alloc";
  struct Row {
    const char* name;
    bool refuse_primer;
    bool capture_throws;
    bool primer_throws;
    bool primer_out_of_memory = false;  // its thread can allocate nothing from the throw on
  };
  for (const Row& row : {Row{"the primer is refused", true, false, false},
                         Row{"the capture throws", false, true, false},
                         Row{"the primer fails while the capture runs", false, false, true},
                         Row{"the primer fails and its reason cannot be built", false, false, true, true}}) {
    SCOPED_TRACE(row.name);
    PcmReservoir reservoir;
    QoZyproWasapiSourceMachine machine;
    machine.reset("playback_worker_start");
    std::atomic<bool> capture_stop{false};
    Lines lines;
    PrimerSettings on;  // the defaults: the primer enabled
    LiveCapturePumpArgs a;
    a.reservoir = &reservoir;
    a.live_source_machine = &machine;
    a.capture_stop = &capture_stop;
    a.primer_settings = &on;
    std::atomic<bool> primer_threw{false};
    const SessionLogFn keep = lines.fn();
    a.log = [&](const std::string& l) {
      keep(l);
      // The primer's fourth packet line runs out of memory.
      if (row.primer_throws && l.rfind("qoAP_ KSGAP7_PATCH4_WASAPI_TRUE_GAP_PRIMER_PACKET: packets=4 ", 0) == 0 &&
          !primer_threw.exchange(true)) {
        // The primer's thread ends after its handler: it is never disarmed.
        if (row.primer_out_of_memory) test::fail_allocations_on_this_thread(true);
        throw std::bad_alloc();
      }
    };
    int captures = 0;
    a.capture = [&](const WasapiLoopbackConfig&, std::atomic<bool>& stop, const CaptureBlockCallback&) {
      ++captures;
      if (row.primer_throws) {
        // The capture runs until its stop, which only the failed primer
        // raises here (a hang guard only).
        EXPECT_TRUE(test::wait_until([&] { return stop.load(); }, 30s, 1ms));
        return WasapiLoopbackResult{};
      }
      // The primer runs: a cold start primes eight packets at once (a hang
      // guard only).
      EXPECT_TRUE(test::wait_until([&] { return reservoir.ingress_frames.load() >= 8 * 352; }, 30s, 1ms));
      if (row.capture_throws) throw std::runtime_error("capture fault");
      return WasapiLoopbackResult{};
    };
    set_refused_thread_starts_for_test(row.refuse_primer ? std::vector<std::string>{"capture gap primer"}
                                                         : std::vector<std::string>{});
    const ScopeExit clear([] { set_refused_thread_starts_for_test({}); });
    if (row.capture_throws) {
      EXPECT_THROW(run_live_capture_source(a), std::runtime_error);
      EXPECT_EQ(captures, 1);
      continue;
    }
    const LiveCapturePumpOutcome out = run_live_capture_source(a);
    if (row.primer_throws) {
      const std::string error = row.primer_out_of_memory ? kPrimerFailedWithoutReason : primer_failed;
      EXPECT_EQ(captures, 1);
      EXPECT_TRUE(primer_threw.load());
      EXPECT_TRUE(capture_stop.load());
      EXPECT_EQ(out.result.error, error);
      EXPECT_EQ(out.primer_packets, 4u);
      EXPECT_TRUE(reservoir.producer_done.load());
      // Its line needs memory as well.
      EXPECT_EQ(lines.index("qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_THREAD_EXCEPTION: what=\"std::bad_alloc\" "
                            "action=end_live_source_with_error") != -1,
                !row.primer_out_of_memory)
          << lines.all();
      EXPECT_NE(lines.index("qoAP_ WIP016H4_WASAPI_SOURCE_FAIL: detail=\"" + error + "\""), -1) << lines.all();
      EXPECT_EQ(lines.at(lines.index("WASAPI capture finished")),
                "WASAPI capture finished callbacks=0 frames=0 samples=0 error=" + error);
      continue;
    }
    EXPECT_EQ(captures, 0) << "no capture without its primer";
    EXPECT_EQ(out.result.error, refused);
    EXPECT_EQ(out.primer_packets, 0u);
    EXPECT_TRUE(reservoir.producer_done.load());
    EXPECT_EQ(lines.at(lines.index("qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_THREAD_FAILED:")),
              "qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_THREAD_FAILED: reason=\"" + refused +
                  "\" action=end_live_source_before_capture");
    EXPECT_EQ(lines.index("qoAP_ KSGAP7_WASAPI_HOST_PAUSE_RESUME_PRIMER_START:"), -1);
    EXPECT_NE(lines.index("qoAP_ WIP016H4_WASAPI_SOURCE_FAIL: detail=\"" + refused + "\""), -1) << lines.all();
    EXPECT_EQ(lines.at(lines.index("WASAPI capture finished")),
              "WASAPI capture finished callbacks=0 frames=0 samples=0 error=" + refused);
  }
}

TEST(LiveCapturePump, CaptureSettingsPerProfile) {
  const struct {
    AirRxBufferProfile profile;
    uint32_t buffer_ms;
    uint32_t idle_ms;
  } cases[] = {{kProfileExperiment30, 30, 1}, {kProfileMonitoring60, 60, 2}, {kProfileMusicStreaming2000, 250, 5}};
  for (const auto& c : cases) {
    const WasapiLoopbackConfig cfg = live_capture_config(0, "", c.profile, 352);
    EXPECT_EQ(cfg.capture_buffer_ms, c.buffer_ms);
    EXPECT_EQ(cfg.idle_sleep_ms, c.idle_ms);
    EXPECT_EQ(cfg.endpoint_id, "");  // the default sink
    EXPECT_EQ(cfg.graph_sample_rate, 44100u);
  }
}

}  // namespace
}  // namespace qov
