// The monitor's tick loop driven by scripted snapshots: the order of the
// sections of one tick, the cadences, the sequence-wrap watch, the idle park,
// the stop flags and the render-poisoned recovery.
#include "health/monitor_run.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "health/line_fields.hpp"

namespace qov {
namespace {

using test::line_value;

// Substring test that every line filter in this file is built on.
bool has(const std::string& t, const std::string& p) { return t.find(p) != std::string::npos; }

// Holds the real RTSP, graph and governor machines that the loop drives, the scripted snapshots
// that its ports hand out, and recorders for what the loop writes or calls. Each test builds a
// fresh rig, edits fields or sets before_tick, then calls run().
struct MonitorRig {
  QoZyproWip016GraphAuthority graph;
  BrenkMirrorRtspSessionMachine rtsp;
  QoZyproRuntimeBufferGovernorMachine gov;
  SessionCycleFlags flags;
  // Passed to the loop through args; after a run it holds the number of ticks that ran (21 in the
  // cadence test).
  std::atomic<uint64_t> ticks{0};
  std::mutex rc_mu;
  std::string rc_detail;
  std::mutex runtime_mu;

  QoStreamHealthSnapshot stream;
  QoRtxHealthSnapshot rtx;
  rc2a::Snapshot shadow;
  ReservoirHealthView view;
  std::map<std::string, std::string> envs;
  bool global_stop = false;
  bool flowing = true;  // the stream advances by one second of packets per tick
  // The last tick that runs: at the sleep step for tick stop_after + 1, sleep_step raises
  // monitor_stop instead of feeding another second.
  uint64_t stop_after = 3;
  // Called inside sleep_step after advance(), so any edit it makes to stream, rtx or shadow is
  // what the tick with that number reads.
  std::function<void(uint64_t tick)> before_tick;

  std::vector<std::string> lines;
  std::vector<uint32_t> bursts;
  int recovering_marks = 0;
  int poisoned_notes = 0;
  uint64_t steps = 0;
  MonitorSessionArgs args;

  // Steps the RTSP machine and the graph authority through their start calls in a fixed order
  // before the loop starts, and clears the cycle flags, so each run starts from the same machine
  // states.
  MonitorRig() {
    std::string log;
    rtsp.reset(7, "t");
    rtsp.set_connected(log);
    rtsp.set_paired(log);
    rtsp.process_setup_phase1(log);
    rtsp.process_setup_phase2(log);
    rtsp.note_record_ok(log);
    rtsp.start_playing(log);
    graph.reset(7, "t");
    graph.arm("t");
    graph.prime("t");
    graph.start_running(1, 352, "record", 1);
    gov.reset(7, "t");
    flags.reset_for_cycle();
    // Starting snapshot: a queue depth of 8 against a ceiling of 2816 frames, and a valid last
    // sequence of 1000, far from the wrap zone.
    stream.packet_spsc_depth_now = 8;
    stream.packet_spsc_active_ceiling_frames = 2816;
    stream.rtp_last_seq_valid = true;
    stream.rtp_last_seq = 1000;
    view.cache.hanoi_cache_label = "monitoring_60ms";
    args.graph_authority = &graph;
    args.rtsp_session_machine = &rtsp;
    args.buffer_governor_machine = &gov;
    args.flags = &flags;
    args.monitor_ticks = &ticks;
    args.render_continuity_mutex = &rc_mu;
    args.render_continuity_detail = &rc_detail;
    args.session_id = 7;
    args.source_mode = 2;
  }

  // One second of flow: 125 packets of 352 frames (125 * 352 = 44000 frames) and 900 bytes each,
  // added to every counter that the health sections take deltas of.
  void advance() {
    stream.rtp_packets_total += 125;
    stream.rtp_expected_packets += 125;
    stream.rtp_bytes_total += 125 * 900;
    stream.alac_packets_total += 125;
    stream.pcm_ingress_frames += 44000;
    stream.final_pcm_real_packets_total += 125;
    stream.final_pcm_frames_total += 44000;
    // The cast keeps the sequence 16-bit, so it wraps like a real RTP sequence: for example, 65500
    // + 125 = 65625 becomes 89.
    stream.rtp_last_seq = static_cast<uint16_t>(stream.rtp_last_seq + 125);
  }

  // Each port captures this, so a snapshot lambda returns the rig field as it stands at call time,
  // and edits made between ticks show up on the next read.
  MonitorPorts ports() {
    MonitorPorts p;
    p.stream_snapshot = [this] { return stream; };
    p.rtx_snapshot = [this] { return rtx; };
    p.shadow_snapshot = [this] { return shadow; };
    p.take_reservoir_view = [this] { return view; };
    p.reservoir_cache = [this] { return view.cache; };
    // Governor decisions are dropped and reprime requests report failure, so neither acts on the
    // rig's state.
    p.apply_governor_decision = [](const QoZyproRuntimeBufferGovernorMachine::Decision&) {};
    p.request_reprime = [](uint64_t, uint64_t, const std::string&) { return false; };
    // Records each requested burst size and always reports success; the detail text is what shows
    // up as the PT84_RESYNC_BURST_TEST line in the section-order test.
    p.pt84_burst = [this](uint32_t n, uint32_t, std::string& detail) {
      bursts.push_back(n);
      detail = "qoVASKgtk PT84_RESYNC_BURST_TEST: n=" + std::to_string(n);
      return true;
    };
    p.notify_media = [] {};
    p.runtime_mu = &runtime_mu;
    // Fails the test if runtime_mu can be taken here, so the loop has to hold that mutex while it
    // marks the session as recovering.
    p.mark_recovering = [this](std::string& log) {
      EXPECT_FALSE(runtime_mu.try_lock());
      ++recovering_marks;
      log += "qoVASKgtk SESSION_SERIALIZER_RECOVERING: test";
    };
    p.note_render_poisoned = [this](uint64_t, uint64_t, uint64_t, const std::string&) { ++poisoned_notes; };
    // Builds a fixed line for a label, which the recovery record is expected to embed (see the
    // poisoned-recovery test).
    p.shadow_line = [](const char* label) { return std::string("qoAP_ ") + label + ": state=test"; };
    p.capture_diagnostics = [] { return PipeWireDiagnosticSnapshot{}; };
    p.experiment30_ack = [] { return true; };
    p.global_stop = [this] { return global_stop; };
    // Names absent from envs read as unset (nullopt), as opposed to set but empty.
    p.env = [this](const char* name) -> std::optional<std::string> {
      const auto it = envs.find(name);
      if (it == envs.end()) return std::nullopt;
      return it->second;
    };
    p.log = [this](const std::string& l) { lines.push_back(l); };
    // Every tenth call ends one wait, so the tick number is steps / 10: call 30 prepares tick 3.
    // Calls that are not a multiple of ten return at once without touching the rig.
    p.sleep_step = [this] {
      ++steps;
      if (steps % 10 != 0) return;
      const uint64_t tick = steps / 10;
      // Once past stop_after, no data is fed and monitor_stop is raised, which ends the loop.
      if (tick > stop_after) {
        flags.monitor_stop.store(true);
        return;
      }
      if (flowing) advance();
      if (before_tick) before_tick(tick);
    };
    // Returns the same instant on every call.
    p.steady_ns = [] { return uint64_t{5'000'000'000}; };
    return p;
  }

  // Runs the loop on the calling thread until it returns, with ports built fresh for this run.
  void run() {
    const MonitorPorts p = ports();
    run_monitor_loop(args, p);
  }

  // The lines of tick n (1-based): from its one-second line to the next.
  std::vector<std::string> tick_lines(int n) const {
    // A line counts toward tick n once n one-second lines have been seen, so the start lines (seen
    // == 0) never belong to a tick.
    std::vector<std::string> out;
    int seen = 0;
    for (const auto& l : lines) {
      if (has(l, "MASTER_CLOCK_GRAPH_HEALTH_1S:")) ++seen;
      // The break keeps the exit line out of the last tick.
      if (has(l, "MASTER_CLOCK_GRAPH_HEALTH_THREAD_EXIT")) break;
      if (seen == n) out.push_back(l);
    }
    return out;
  }
  // All recorded lines that contain part, in the order they were logged.
  std::vector<std::string> with(const std::string& part) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (has(l, part)) out.push_back(l);
    return out;
  }
};

// The tag of a line: the text up to its first ':'.
std::string tag_of(const std::string& line) { return line.substr(0, line.find(':')); }

// Ten flowing ticks, with tick 10 scripted so that every optional section fires at once. Tick 10
// is also a multiple of 5, so the five-second sections appear, and the tags of that tick are
// checked in order.
TEST(MonitorTick, SectionOrderOfOneTick) {
  MonitorRig r;
  r.stop_after = 10;
  r.before_tick = [&r](uint64_t tick) {
    if (tick != 10) return;
    r.stream.rtp_late_events_total += 2;  // the frame-quantum audit
    r.stream.rtp_last_seq = 64000;        // the pre-wrap zone
    r.stream.alac_small_packets_total = 0;
    r.stream.homepod_translated_frames = 1;  // egress went back: a counter reset
    r.rtx.pt85_requests += 2;                 // PT85 pressure while the sender is clean
    r.rtx.pt85_requested_packets += 20;
    r.rtx.pt85_fulfilled += 20;
  };
  r.run();
  std::vector<std::string> tags;
  for (const auto& l : r.tick_lines(10))
    if (!has(l, "RUNTIME_BUFFER_GOVERNOR_DECISION")) tags.push_back(tag_of(l));
  const std::vector<std::string> want = {
      "qoVASKgtk MASTER_CLOCK_GRAPH_HEALTH_1S",
      "qoAP_ GLOBAL_MASTER_CLOCK_FRAME_QUANTUM_AUDIT",
      "qoAP_ KSGAP6_RTP_SEQ16_WRAP_CONTINUITY_OBSERVE_ONLY",
      "qoAP_ RC2A6_PATCH2_COUNTER_RESET_EVENT",
      "qoVASK_RC2A5_RENDER_HEALTH_5S",
      "qoAP_ FINAL_SEND_CONTENT_PROOF_5S",
      "qoAP_ PACKET_QUEUE_FRAME_CEILING_CLAMP_5S",
      "qoVASKgtk AUDIO_RENDER_HEALTH_1S",
      "qoVASKgtk PT84_RESYNC_BURST_TEST",
      "qoVASKgtk EARLY_PT85_RENDER_ACCEPTANCE_RESYNC",
      "qoVASKgtk NETWORK_CACHE_SCORE",
      "qoVASKgtk BACKLOG_SAFE_RECOVERY_RTX_ACTIVITY",
  };
  EXPECT_EQ(tags, want);
  // The governor's decision line, when the tick has one, comes after the
  // audit and before the later sections.
  const auto t10 = r.tick_lines(10);
  // Any decision line is never the first line of the tick, and it is directly followed by the
  // sequence-wrap line.
  for (std::size_t i = 0; i < t10.size(); ++i) {
    if (!has(t10[i], "RUNTIME_BUFFER_GOVERNOR_DECISION")) continue;
    EXPECT_GE(i, 1u);
    EXPECT_TRUE(has(t10[i + 1], "SEQ16")) << t10[i + 1];
  }
  // The first reset of the run gets id 1; the egress counter going back is the case expected to
  // set bit 0x40 of the mask.
  const std::string reset = r.with("COUNTER_RESET_EVENT")[0];
  EXPECT_EQ(line_value(reset, "counter_reset_event_id"), "1");
  EXPECT_EQ(line_value(reset, "reset_mask"), "0x40");
  EXPECT_EQ(line_value(reset, "wasapi_forensics_applicable"), "false");
  EXPECT_EQ(line_value(reset, "snapshot_consistent"), "true");
  EXPECT_EQ(line_value(reset, "endpoint_name"), "\"\"");
  EXPECT_EQ(line_value(r.with("FRAME_QUANTUM_AUDIT")[0], "queue_starved_below_one_packet"), "false");
  EXPECT_EQ(r.lines.back(), "qoVASKgtk MASTER_CLOCK_GRAPH_HEALTH_THREAD_EXIT: stopped=true");
}

// Twenty-one quiet, flowing ticks: the start lines, the 10 s and 5 s cadences, the window deltas
// and the continuity summary.
TEST(MonitorTick, StartLinesCadencesAndContinuity) {
  MonitorRig r;
  r.stop_after = 21;
  r.run();
  // Both start lines come before the first tick. With the idle-park env unset, the policy line
  // reports it as disabled with a threshold of 0.
  EXPECT_TRUE(has(r.lines[0], "qoVASKgtk WIP016_MASTER_CLOCK_GRAPH_HEALTH_READY: interval_ms=1000 always_on=true "));
  EXPECT_TRUE(has(r.lines[0], "purpose=glitch_pause_diagnosis_without_GB_logs graph_authority: session_id=7"));
  EXPECT_EQ(r.lines[1],
            "qoAP_ RC2A6_PATCH1_IDLE_PARK_POLICY: enabled=false threshold_seconds=0 requires_prior_media_active=true "
            "action=clean_session_park_not_rebuild default_disabled=true env=QOZYPRO_RC2A6_IDLE_PARK_SECONDS");
  std::vector<int> governor_ticks, five_ticks;
  for (int t = 1; t <= 21; ++t) {
    for (const auto& l : r.tick_lines(t)) {
      if (has(l, "BUFFER_GOVERNOR_10S")) governor_ticks.push_back(t);
      if (has(l, "RC2A5_RENDER_HEALTH_5S")) five_ticks.push_back(t);
    }
  }
  // The 10 s governor line falls on the first tick and then on every tenth tick; the 5 s lines
  // fall on every fifth tick, starting at tick 5.
  EXPECT_EQ(governor_ticks, (std::vector<int>{1, 11, 21}));
  EXPECT_EQ(five_ticks, (std::vector<int>{5, 10, 15, 20}));
  EXPECT_EQ(line_value(r.with("RC2A5_RENDER_HEALTH_5S")[0], "elapsed_s"), "5");
  EXPECT_EQ(line_value(r.with("RC2A5_RENDER_HEALTH_5S")[0], "media_state"), "active");
  // The second 5 s window spans ticks 6 to 10, that is 5 × 44000 = 220000 frames; likewise 5 × 125
  // = 625 packets sent.
  EXPECT_EQ(line_value(r.with("RC2A5_RENDER_HEALTH_5S")[1], "pcm_frames_delta"), "220000");
  EXPECT_EQ(line_value(r.with("FINAL_SEND_CONTENT_PROOF_5S")[0], "rtp_sent_packets_5s"), "625");
  EXPECT_EQ(r.ticks.load(), 21u);
  // The continuity summary counts all 21 windows, none of them risky.
  EXPECT_EQ(r.rc_detail.rfind("windows=21 risk_windows=0 max_render_risk_streak=0 latest_render_risk=false ", 0), 0u)
      << r.rc_detail;
  EXPECT_TRUE(has(r.rc_detail, " latest_ddr_ratio=1.000000 "));
  EXPECT_EQ(r.with("MASTER_CLOCK_GRAPH_HEALTH_1S:").size(), 21u);
  // A quiet, flowing session writes nothing of the PT85 stage.
  EXPECT_TRUE(r.with("NETWORK_CACHE_SCORE").empty());
  EXPECT_TRUE(r.bursts.empty());
}

// One idle tick per case, with the last sequence placed relative to the wrap. The line appears
// when 65535 − last ≤ 2048: 63487 leaves 2048 and is in, 63486 leaves 2049 and is out. Stream type
// 103 and a global stop suppress the line.
TEST(MonitorTick, SequenceWrapWatch) {
  struct Case {
    const char* name;
    uint16_t last;
    uint32_t stream_type;
    bool global_stop;
    const char* until;  // nullptr = no line
  };
  const Case cases[] = {
      {"outside", 63486, 96, false, nullptr},
      {"zone_start", 63487, 96, false, "2048"},
      {"last_before_wrap", 65535, 96, false, "0"},
      {"type_103", 65000, 103, false, nullptr},
      {"stopping", 65000, 96, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorRig r;
    r.flowing = false;
    r.stop_after = 1;
    r.args.stream_type = c.stream_type;
    r.global_stop = c.global_stop;
    r.stream.rtp_last_seq = c.last;
    r.stream.rtp_last_ts_valid = true;
    r.stream.rtp_last_ts = 123456;
    r.run();
    const auto l = r.with("SEQ16_WRAP_CONTINUITY_OBSERVE_ONLY");
    if (c.until == nullptr) {
      EXPECT_TRUE(l.empty());
      continue;
    }
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(line_value(l[0], "packets_until_raw_seq_wrap"), c.until);
    EXPECT_EQ(line_value(l[0], "last_seq"), std::to_string(c.last));
    // The next sequence wraps, so a last sequence of 65535 gives 0.
    EXPECT_EQ(line_value(l[0], "next_seq"), std::to_string((c.last + 1) % 65536));
    EXPECT_EQ(line_value(l[0], "last_timestamp"), "123456");
    EXPECT_EQ(line_value(l[0], "raw_seq_prewrap_margin_packets"), "2048");
  }
}

// The first block: 64000 logs with wrap count 0. Moving to 65000 in the same zone with the same
// wrap count logs nothing. Wrapping to 100 leaves the zone, and 64500 with one wrap is a new zone
// that logs again. The watch only observes and never requests a rebuild.
TEST(MonitorTick, SequenceWrapLineOncePerZoneAndLegacyRekey) {
  {
    MonitorRig r;
    r.flowing = false;
    r.stop_after = 6;
    r.stream.rtp_last_seq = 64000;
    r.before_tick = [&r](uint64_t tick) {
      if (tick == 2) r.stream.rtp_last_seq = 65000;  // same zone, same wrap count
      if (tick == 4) {
        r.stream.rtp_last_seq = 100;
        r.stream.rtp_wraps = 1;
      }
      if (tick == 5) r.stream.rtp_last_seq = 64500;  // the next zone
    };
    r.run();
    const auto l = r.with("SEQ16_WRAP_CONTINUITY_OBSERVE_ONLY");
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(line_value(l[0], "wrap_count"), "0");
    EXPECT_EQ(line_value(l[1], "wrap_count"), "1");
    EXPECT_FALSE(r.flags.rebuild_requested());
  }
  {
    MonitorRig r;
    r.flowing = false;
    r.stop_after = 3;
    // With the legacy opt-in, the zone instead triggers a rekey: 65535 − 64000 = 1535 packets
    // until the wrap. It requests a rebuild, raises capture_stop and puts the graph into
    // Rebuilding, so only one tick runs even though stop_after is 3.
    r.envs[kLegacySeq16RekeyEnv] = "1";
    r.stream.rtp_last_seq = 64000;
    r.run();
    const auto l = r.with("KSGAP6_RTP_SEQ16_PREWRAP_LEGACY_REKEY_OPT_IN:");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_TRUE(has(l[0], "rtp_packets_total=0 raw_seq_prewrap_margin_packets=2048 seq_space_packets=65536 "
                          "packets_until_raw_seq_wrap=1535 last_seq=64000 next_seq=64001 last_timestamp=0 "
                          "rtp_timestamp_step_preserved=352"));
    EXPECT_TRUE(r.flags.rebuild_requested());
    EXPECT_TRUE(r.flags.capture_stop.load());
    EXPECT_EQ(r.graph.phase(), QoZyproWip016GraphAuthority::Phase::Rebuilding);
    // The capture stop ends the loop after that tick.
    EXPECT_EQ(r.with("MASTER_CLOCK_GRAPH_HEALTH_1S:").size(), 1u);
  }
  {
    // A rebuild that is already requested blocks the legacy rekey, while the observe-only line is
    // still written. capture_stop is cleared so that the tick still runs.
    MonitorRig r;
    r.flowing = false;
    r.stop_after = 1;
    r.envs[kLegacySeq16RekeyEnv] = "1";
    r.flags.request_rebuild();
    r.flags.capture_stop.store(false);
    r.stream.rtp_last_seq = 64000;
    r.before_tick = [](uint64_t) {};
    r.run();
    EXPECT_EQ(r.with("SEQ16_WRAP_CONTINUITY_OBSERVE_ONLY").size(), 1u);
    EXPECT_TRUE(r.with("LEGACY_REKEY_OPT_IN").empty());
  }
}

// The threshold comes from the env: unset or non-numeric input gives 0 (off), and 100000 is
// clamped to 86400. Idle ticks are counted only after media was once active. Two active ticks
// followed by idleness from tick 3 park at tick 12 (ten idle ticks); a blip at tick 6 restarts the
// count, so idle ticks 7 to 16 park at 16.
TEST(MonitorTick, IdlePark) {
  struct Case {
    const char* name;
    const char* env;       // nullptr = unset
    uint64_t active_ticks;  // ticks of media before the stream goes idle
    int blip_at;            // a single active tick at this tick (0 = none)
    int park_tick;          // 0 = never parked
    const char* threshold;
  };
  const Case cases[] = {
      {"off_by_default", nullptr, 2, 0, 0, "0"},
      {"no_digits", "abc", 2, 0, 0, "0"},
      {"never_active", "10", 0, 0, 0, "10"},
      {"tenth_idle_tick", "10", 2, 0, 12, "10"},
      {"blip_restarts", "10", 2, 6, 16, "10"},
      {"clamped", "100000", 0, 0, 0, "86400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorRig r;
    if (c.env != nullptr) r.envs[kIdleParkSecondsEnv] = c.env;
    r.flowing = false;
    r.stop_after = 25;
    r.before_tick = [&r, &c](uint64_t tick) {
      // The stream moves only on the scripted active ticks and on the blip tick; on every other
      // tick it stays idle.
      if (tick <= c.active_ticks || static_cast<int>(tick) == c.blip_at) r.advance();
    };
    r.run();
    // The start policy line echoes the threshold as parsed and clamped.
    EXPECT_EQ(line_value(r.lines[1], "threshold_seconds"), c.threshold);
    const auto park = r.with("RC2A6_PATCH1_PROLONGED_IDLE_PARK:");
    if (c.park_tick == 0) {
      EXPECT_TRUE(park.empty());
      EXPECT_FALSE(r.flags.capture_stop.load());
      // A stream that never moved reports idle_prestart rather than idle_after_active.
      if (c.active_ticks == 0) {
        EXPECT_EQ(line_value(r.with("RC2A5_RENDER_HEALTH_5S")[0], "media_state"), "idle_prestart");
      }
      continue;
    }
    ASSERT_EQ(park.size(), 1u);
    EXPECT_EQ(park[0], "qoAP_ RC2A6_PATCH1_PROLONGED_IDLE_PARK: session_id=7 media_state=idle_after_active "
                       "idle_seconds=10 threshold_seconds=10 action=session_stop_clean_park recovery_requested=false "
                       "graph_rebuild=false behavior_authority=explicit_opt_in_idle_policy");
    EXPECT_EQ(r.tick_lines(c.park_tick).size() > 0, true);
    bool in_tick = false;
    for (const auto& l : r.tick_lines(c.park_tick)) in_tick = in_tick || has(l, "PROLONGED_IDLE_PARK");
    EXPECT_TRUE(in_tick);
    // A stop, not a rebuild: the loop ends at its next check.
    EXPECT_TRUE(r.flags.capture_stop.load());
    EXPECT_FALSE(r.flags.rebuild_requested());
    // The park ends the loop after its own tick, so the count of one-second lines equals the park
    // tick.
    EXPECT_EQ(r.with("MASTER_CLOCK_GRAPH_HEALTH_1S:").size(), static_cast<std::size_t>(c.park_tick));
  }
}

// capture_stop raised before tick 2 still lets tick 2 run and then ends the loop, whereas
// monitor_stop raised at the same point prevents tick 2 from running.
TEST(MonitorTick, StopFlagsDuringTheWait) {
  {
    MonitorRig r;
    r.stop_after = 100;
    r.before_tick = [&r](uint64_t tick) {
      if (tick == 2) r.flags.capture_stop.store(true);  // this tick still runs
    };
    r.run();
    EXPECT_EQ(r.with("MASTER_CLOCK_GRAPH_HEALTH_1S:").size(), 2u);
    EXPECT_EQ(r.lines.back(), "qoVASKgtk MASTER_CLOCK_GRAPH_HEALTH_THREAD_EXIT: stopped=true");
  }
  {
    MonitorRig r;
    r.stop_after = 100;
    r.before_tick = [&r](uint64_t tick) {
      if (tick == 2) r.flags.monitor_stop.store(true);  // no further tick
    };
    r.run();
    EXPECT_EQ(r.with("MASTER_CLOCK_GRAPH_HEALTH_1S:").size(), 1u);
    EXPECT_EQ(r.lines.back(), "qoVASKgtk MASTER_CLOCK_GRAPH_HEALTH_THREAD_EXIT: stopped=true");
  }
}

// A PT85 storm fully served by a clean sender, long after the stream began:
// the early burst, the plateau burst on the next tick, then, with nothing
// changed at the receiver, the recovery on the first tick without a burst.
TEST(MonitorTick, RenderPoisonedRecoveryEndsTheMonitor) {
  // Both streams start at 9000 packets with an old PT84 (1 s). Tick 2 adds 70 PT85 packets, all of
  // them fulfilled, which gives the early burst of 4 (70 ≥ 24); the plateau burst follows on tick
  // 3, and the recovery on tick 4 stops the loop well before stop_after.
  MonitorRig r;
  r.stop_after = 10;
  r.stream.rtp_packets_total = 9000;
  r.stream.final_pcm_real_packets_total = 9000;
  r.shadow.pt84_tx = 1;
  r.shadow.pt84_age_ms = 1000;
  r.before_tick = [&r](uint64_t tick) {
    if (tick == 2) {
      r.rtx.pt85_requests += 10;
      r.rtx.pt85_requested_packets += 70;
      r.rtx.pt85_fulfilled += 70;
      r.shadow.pt85_requested = 70;
      r.shadow.pt86_fulfilled = 70;
    }
  };
  r.run();
  EXPECT_EQ(r.bursts, (std::vector<uint32_t>{4, 4}));
  EXPECT_EQ(r.with("MODERATE_PT85_RENDER_ACCEPTANCE_PLATEAU_RESYNC").size(), 1u);
  const auto t2 = r.tick_lines(2);
  bool burst_in_2 = false, recovery_in_2 = false;
  for (const auto& l : t2) {
    burst_in_2 = burst_in_2 || has(l, "EARLY_PT85_RENDER_ACCEPTANCE_RESYNC");
    recovery_in_2 = recovery_in_2 || has(l, "RECEIVER_RENDER_POISONED_RECOVERY_FSM");
  }
  EXPECT_TRUE(burst_in_2);
  // A tick that sent a resync burst never also runs the recovery.
  EXPECT_FALSE(recovery_in_2) << "no recovery in the tick of a resync burst";
  const auto rec = r.with("qoVASKgtk RECEIVER_RENDER_POISONED_RECOVERY_FSM: session_id=7 ");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_TRUE(has(rec[0], " pt85_requested_total=70 pt86_fulfilled_total=70 "));
  EXPECT_TRUE(has(rec[0], " graph_rebuild_ok=true rtsp_teardown_ok=true recovery_requested=true "));
  EXPECT_TRUE(has(rec[0], "pt86_envelope_unchanged=true qoAP_ RC2A_SHADOW_RECEIVER_RENDER_POISONED: state=test"));
  // The recovery raises capture_stop, so tick 4 is the last tick.
  EXPECT_EQ(r.with("MASTER_CLOCK_GRAPH_HEALTH_1S:").size(), 4u);
  EXPECT_EQ(r.poisoned_notes, 1);
  EXPECT_EQ(r.recovering_marks, 1);
  EXPECT_TRUE(r.flags.rebuild_requested());
  EXPECT_TRUE(r.flags.capture_stop.load());
  EXPECT_EQ(r.graph.phase(), QoZyproWip016GraphAuthority::Phase::Rebuilding);
  EXPECT_EQ(r.rtsp.state(), BrenkMirrorRtspSessionMachine::State::TearingDown);
  // The teardown and recovering lines come before the record; the exit line last.
  const std::size_t n = r.lines.size();
  EXPECT_TRUE(has(r.lines[n - 3], "SESSION_SERIALIZER_RECOVERING")) << r.lines[n - 3];
  EXPECT_TRUE(has(r.lines[n - 2], "RECEIVER_RENDER_POISONED_RECOVERY_FSM"));
  EXPECT_EQ(r.lines[n - 1], "qoVASKgtk MASTER_CLOCK_GRAPH_HEALTH_THREAD_EXIT: stopped=true");
}

// A rebuild is already pending, and a very old PT84 with a fully served PT85 envelope is present
// from the start. No poisoned-recovery line is written, all four ticks run, and the one-second
// line reports the network state as recovering.
TEST(MonitorTick, NoRecoveryWhenARebuildIsAlreadyRequested) {
  MonitorRig r;
  r.stop_after = 4;
  r.flags.request_rebuild();
  // request_rebuild is followed by clearing capture_stop, so that the ticks still run.
  r.flags.capture_stop.store(false);  // the test keeps the loop running
  r.stream.rtp_packets_total = 9000;
  r.stream.final_pcm_real_packets_total = 9000;
  r.shadow.pt84_tx = 1;
  r.shadow.pt84_age_ms = 60000;
  r.shadow.pt85_requested = 70;
  r.shadow.pt86_fulfilled = 70;
  r.run();
  EXPECT_TRUE(r.with("RECEIVER_RENDER_POISONED").empty());
  EXPECT_EQ(r.with("MASTER_CLOCK_GRAPH_HEALTH_1S:").size(), 4u);
  EXPECT_EQ(line_value(r.with("MASTER_CLOCK_GRAPH_HEALTH_1S:")[0], "network_state"), "recovering");
}

}  // namespace
}  // namespace qov
