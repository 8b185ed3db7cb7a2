/*
 * Checks the one-second master clock health line, built from current inputs and the previous
 * second's counters: totals become deltas, counters that went back are flagged, starvation and
 * network and control states are derived, and when a sample pointer is given an
 * AudioRenderHealthSample gets the same figures. The line is read back with line_keys and
 * line_value, so checks go key by key rather than over the whole text.
 */
#include "health/master_clock_health_line.hpp"

#include <gtest/gtest.h>

#include "health/line_fields.hpp"

namespace qov {
namespace {

using test::line_keys;
using test::line_value;

// The keys of the one-second line in their order, written out from the
// line's layout.
const std::vector<std::string> kKeys = {
    "session_id", "master", "source", "profile", "qpc_100ns", "rtp_packets_delta", "rtp_expected_delta",
    "rtp_bytes_delta", "seq_gap_delta", "timestamp_gap_delta", "rtp_late_events_delta", "rtp_reset_events_delta",
    "rtp_max_late_us", "pacing_glitch_probe", "pacing_glitch_threshold_frames",
    "pacing_glitch_threshold_us_report_only", "arbitrary_ms_policy_authority", "receiver_feedback_pll",
    "receiver_pll_period_slew_enabled", "receiver_pll_locked", "receiver_pll_applied_ppm", "corrected_packet_ms",
    "jitter_ms", "last_abs_d_ms", "ingress_frames_delta", "egress_frames_delta", "submitted_blocks_delta",
    "rejected_blocks_delta", "adaptive_frames", "hanoi_core_frames", "hanoi_target_frames", "hanoi_cache_ms",
    "hanoi_cache_label", "hanoi_cache_hard_recovery_allowed", "hanoi_low_watermark_frames",
    "hanoi_critical_low_frames", "hanoi_recovery_active", "hanoi_recovery_entries", "hanoi_capacity_seconds",
    "send_queue_depth", "packet_spsc_physical_capacity_packets", "packet_spsc_active_profile_target_frames",
    "packet_spsc_active_ceiling_packets", "packet_spsc_active_ceiling_frames", "packet_spsc_active_queued_frames",
    "packet_spsc_over_ceiling_packets", "packet_spsc_over_ceiling_frames",
    "packet_spsc_frame_ceiling_dropped_packets_total", "packet_spsc_frame_ceiling_dropped_frames_total",
    "frame_domain_authority", "arbitrary_ms_cutoff", "packet_spsc_enqueued_total", "packet_spsc_dequeued_total",
    "packet_spsc_commit_depth_calc", "packet_spsc_commit_lock_ok", "committed_packet_authority",
    "packet_spsc_full_observations_total", "packet_spsc_high_pressure_observations_total",
    "packet_spsc_max_depth_total", "packet_spsc_last_enqueue_depth", "packet_spsc_last_dequeue_depth",
    "packet_spsc_head_age_us", "packet_spsc_last_dequeue_age_us", "packet_spsc_max_dequeue_age_us",
    "soft_reanchor_requests_total", "soft_reanchor_success_total", "soft_reanchor_dropped_packets_total",
    "wasapi_ddr_spsc_reprime_requests_total", "wasapi_ddr_spsc_reprime_success_total",
    "wasapi_ddr_spsc_reprime_blocked_dequeues_total", "wasapi_ddr_spsc_reprime_paused",
    "wasapi_ddr_spsc_reprime_target_packets", "wasapi_ddr_spsc_reprime_target_frames", "pcm_queue_depth",
    "beta1a5_experiment30_enabled", "beta1a5_experiment30_failed", "beta1a5_experiment30_draining",
    "beta1a5_source_ddr_frames", "beta1a5_inflight_frames", "beta1a5_committed_source_frames",
    "beta1a5_packet_spsc_frames", "beta1a5_total_graph_frames", "beta1a5_low_water_state",
    "beta1a5_low_water_events", "beta1a5_refill_boost_entries", "beta1a5_critical_guard_entries",
    "beta1a5_packet_queue_empty_events", "beta1a5_min_playable_reserve_packets", "beta1a5_max_refill_duration_us",
    "beta1a5_elapsed_sec", "beta1a5_survival_target_sec", "beta1a5_survival_pass", "beta1a5_survival_ever_passed",
    "beta1a5_failed_after_survival", "beta1a5_producer_stop_requested", "ddr_cache_frames", "ddr_target_frames",
    "ddr_target_ms", "ddr_ratio", "ddr_ratio_target", "ddr_underflow_packets", "ddr_continuity_packets",
    "alac_packets_delta", "alac_small_delta", "feedback_attempt_delta", "feedback_ok_delta", "feedback_fail_delta",
    "feedback_fail_streak", "pt85_delta", "pt85_requested_delta", "pt85_fulfilled_delta", "pt85_missed_delta",
    "pt85_rejected_delta", "pt86_replies_sent_delta", "pt86_send_fail_delta", "pt85_cache_mismatch_delta",
    "pt85_peer_mismatch_accepted_delta", "rtx_cache_hit_delta", "rtx_cache_miss_delta", "pt85_burst_max",
    "rtx_cache_depth", "rtx_cache_capacity", "network_state", "control_state", "graph_state",
    "adaptive_latency_raise_requested", "adaptive_latency_target", "active_governor_profile", "first_udp_send_ok",
    "sender_thread_running", "audio_worker_running", "producer_done", "reservoir_low", "reservoir_critical",
    "source_starved", "source_rms_1s", "source_peak_1s", "source_low_energy_1s", "source_energy_samples_1s",
    "rtp_starved", "gentle_pll_active", "gentle_pll_ppm", "gentle_pll_inserted_frames", "gentle_pll_dropped_frames",
    "gentle_pll_sample_surgery_enabled", "gentle_pll_policy", "rtp_invariants"};

// A stream one second into a healthy test-tone run.
MasterClockHealthInputs known_inputs() {
  // Values are picked so outputs can be traced: 400 as sum of squares over 100 samples gives rms
  // 2, 5 clipped of 100 gives a 0.05 clip ratio, and packet_frames 352 gives the 352-frame glitch
  // threshold.
  MasterClockHealthInputs in;
  in.session_id = 17;
  in.source_name = "Test Tone";
  in.profile = kProfileMonitoring60;
  in.qpc_100ns = 123456789;
  QoStreamHealthSnapshot& s = in.stream;
  s.rtp_packets_total = 250;
  s.rtp_expected_packets = 250;
  s.rtp_bytes_total = 250 * 900;
  s.rtp_late_events_total = 2;
  s.rtp_reset_events_total = 1;
  s.rtp_pacing_max_late_us = 4000;
  s.pcm_ingress_frames = 88200;
  s.pcm_queued_blocks = 250;
  s.pcm_rejected_blocks = 3;
  s.alac_packets_total = 251;
  s.alac_small_packets_total = 4;
  // 88000 differs from the 88200 ingress frames, so the sample's egress delta can be told apart
  // from the line's egress_frames_delta.
  s.final_pcm_frames_total = 88000;
  s.final_pcm_real_packets_total = 240;
  s.final_pcm_zero_packets_total = 10;
  s.final_pcm_peak_last = 16422;
  s.packet_spsc_depth_now = 8;
  s.packet_spsc_enqueued_total = 258;
  s.packet_spsc_dequeued_total = 250;
  s.jitter_ms = 0.25;
  s.receiver_pll_corrected_packet_ms = 7.98185941;
  s.ddr_ratio = 1.0;
  // Expected to print as Unknown on the line.
  s.beta1a5_low_water_state = 9;
  // Two PT85 requests over an all-zero prev are what make network_state degraded_rtx in the first
  // test.
  in.rtx.pt85_requests = 2;
  in.rtx.pt85_requested_packets = 5;
  in.rtx.pt85_fulfilled = 5;
  in.rtx.size = 250;
  in.rtx.capacity = 16384;
  in.reservoir.energy.sum_squares = 4.0 * 100;  // rms 2 over 100 samples
  in.reservoir.energy.peak = 3.0;
  in.reservoir.energy.samples = 100;
  in.reservoir.energy.clipped_samples = 5;
  in.feedback_attempts = 1;
  in.feedback_ok = 1;
  in.packet_frames = 352;
  return in;
}

TEST(MasterClockHealthLine, KnownSnapshotKeysValuesAndSample) {
  // With prev all zero each delta equals its total, e.g. rtp_packets_delta=250.
  MasterClockHealthPrev prev;  // the monitor's first second: all zero
  AudioRenderHealthSample a;
  const std::string line = build_master_clock_health_1s_line(known_inputs(), prev, &a);
  // rfind at position 0 demands the line begin with this tag and these fields in order, source
  // unquoted and profile quoted.
  ASSERT_EQ(line.rfind("qoVASKgtk MASTER_CLOCK_GRAPH_HEALTH_1S: session_id=17 master=rtp_frame_quantum "
                       "source=Test Tone profile=\"Monitoring_60ms\" qpc_100ns=123456789 rtp_packets_delta=250 ",
                       0),
            0u)
      << line;
  // "source=Test Tone" holds a blank; read the keys from "profile" on.
  std::vector<std::string> keys = line_keys(line.substr(line.find(" profile=")));
  // The first three expected keys, session_id, master and source, come before profile and are
  // dropped.
  std::vector<std::string> want(kKeys.begin() + 3, kKeys.end());
  EXPECT_EQ(keys, want);

  // ddr_ratio prints seven decimals and jitter six; hanoi_core_frames 2816 is 8 × 352; a
  // monitoring profile asks to raise latency to MusicStreaming_2000ms.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"rtp_expected_delta", "250"}, {"rtp_late_events_delta", "2"}, {"pacing_glitch_probe", "false"},
      {"pacing_glitch_threshold_frames", "352"}, {"corrected_packet_ms", "7.98185941"},
      {"receiver_pll_applied_ppm", "0"}, {"jitter_ms", "0.250000"}, {"ingress_frames_delta", "88200"},
      {"egress_frames_delta", "88200"}, {"rejected_blocks_delta", "3"}, {"hanoi_core_frames", "2816"},
      {"hanoi_cache_label", "monitoring_60ms"}, {"packet_spsc_commit_depth_calc", "8"},
      {"packet_spsc_commit_lock_ok", "true"}, {"beta1a5_low_water_state", "Unknown"}, {"ddr_ratio", "1.0000000"},
      {"alac_small_delta", "4"}, {"feedback_attempt_delta", "1"}, {"pt85_delta", "2"},
      {"pt85_requested_delta", "5"}, {"network_state", "degraded_rtx"}, {"control_state", "healthy"},
      {"graph_state", "single_authorized_rtp_media_fifo"}, {"adaptive_latency_raise_requested", "true"},
      {"adaptive_latency_target", "MusicStreaming_2000ms"}, {"active_governor_profile", "\"Monitoring_60ms\""},
      {"source_rms_1s", "2.0000000"}, {"source_peak_1s", "3.0000000"}, {"source_low_energy_1s", "false"},
      {"source_energy_samples_1s", "100"}, {"source_starved", "false"}, {"rtp_starved", "false"},
      {"rtp_invariants", "timestamp_plus_352_header_seq_timestamp_ssrc_stable"}};
  for (const auto& [k, v] : values) EXPECT_EQ(line_value(line, k), v) << k;

  // The sample keeps rtp_egress_frames_delta from final_pcm_frames_total (88000), not the 88200 on
  // the line, and 5 clipped of 100 samples gives 0.05.
  EXPECT_EQ(a.rtp_packets_delta, 250u);
  EXPECT_EQ(a.final_pcm_real_packets_delta, 240u);
  EXPECT_EQ(a.rtp_egress_frames_delta, 88000u);
  EXPECT_EQ(a.counter_regression_mask, 0u);
  EXPECT_FALSE(a.counter_reset_detected);
  EXPECT_DOUBLE_EQ(a.source_clip_ratio_1s, 0.05);
  EXPECT_TRUE(a.transport_flowing);
  EXPECT_EQ(a.hanoi_target_frames, 2816u);
  EXPECT_EQ(a.network_state, "degraded_rtx");
}

// A glitch needs at least one new late event and a max lateness above 7982 µs: 7982 is none, 7983
// is one, and 9000 with no new late event is none.
TEST(MasterClockHealthLine, PacingGlitchNeedsLateEventsAndMoreThan7982Us) {
  struct Case {
    uint64_t late_delta;
    uint64_t max_late_us;
    bool glitch;
  };
  const Case cases[] = {{1, 7982, false}, {1, 7983, true}, {0, 9000, false}, {3, 20000, true}};
  for (const Case& c : cases) {
    MasterClockHealthInputs in = known_inputs();
    MasterClockHealthPrev prev;
    // Filling prev from the same stream zeroes every delta, so only the late events added here
    // count.
    fill_prev_from_stream(prev, in.stream, in.rtx);
    in.stream.rtp_late_events_total += c.late_delta;
    in.stream.rtp_pacing_max_late_us = c.max_late_us;
    AudioRenderHealthSample a;
    const std::string line = build_master_clock_health_1s_line(in, prev, &a);
    EXPECT_EQ(a.pacing_glitch, c.glitch) << c.max_late_us;
    EXPECT_EQ(line_value(line, "pacing_glitch_probe"), c.glitch ? "true" : "false");
    EXPECT_EQ(line_value(line, "pacing_glitch_threshold_us_report_only"), "7982");
  }
}

// Each case lowers counters below prev; any regression sets counter_reset_detected and zeroes the
// ingress, RTP packet and RTP byte deltas, even when only another counter went back.
TEST(MasterClockHealthLine, CountersGoingBackGiveZeroDeltasAndTheMask) {
  struct Case {
    const char* name;
    void (*shrink)(MasterClockHealthInputs&);
    uint32_t mask;
  };
  // Bits: 1 ingress, 2 ALAC, 4 RTP packets, 8 RTP bytes, 16 feedback OK, 32 expected packets, 64
  // shared by small ALAC, submitted blocks, egress frames and ingress; an empty stream sets every
  // bit but 16, since feedback_ok lies outside the stream.
  const Case cases[] = {
      {"ingress", [](MasterClockHealthInputs& in) { in.stream.pcm_ingress_frames = 10; }, 1 | 64},
      {"alac", [](MasterClockHealthInputs& in) { in.stream.alac_packets_total = 1; }, 2},
      {"rtp_packets", [](MasterClockHealthInputs& in) { in.stream.rtp_packets_total = 1; }, 4},
      {"rtp_bytes", [](MasterClockHealthInputs& in) { in.stream.rtp_bytes_total = 1; }, 8},
      {"feedback_ok", [](MasterClockHealthInputs& in) { in.feedback_ok = 0; }, 16},
      {"expected", [](MasterClockHealthInputs& in) { in.stream.rtp_expected_packets = 1; }, 32},
      {"small_alac", [](MasterClockHealthInputs& in) { in.stream.alac_small_packets_total = 0; }, 64},
      {"submitted", [](MasterClockHealthInputs& in) { in.stream.pcm_queued_blocks = 0; }, 64},
      {"rtp_egress_frames", [](MasterClockHealthInputs& in) { in.stream.final_pcm_frames_total = 0; }, 64},
      {"new_stream", [](MasterClockHealthInputs& in) { in.stream = QoStreamHealthSnapshot{}; }, 1 | 2 | 4 | 8 | 32 | 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MasterClockHealthInputs base = known_inputs();
    MasterClockHealthPrev prev;
    fill_prev_from_stream(prev, base.stream, base.rtx);
    // fill_prev_from_stream takes only stream and rtx, so the feedback baseline is copied by hand;
    // feedback_ok 0 against 1 then sets bit 16.
    prev.feedback_ok = base.feedback_ok;
    MasterClockHealthInputs in = base;
    c.shrink(in);
    AudioRenderHealthSample a;
    const std::string line = build_master_clock_health_1s_line(in, prev, &a);
    EXPECT_EQ(a.counter_regression_mask, c.mask);
    EXPECT_TRUE(a.counter_reset_detected);
    EXPECT_EQ(a.ingress_frames_delta, 0u);
    EXPECT_EQ(a.rtp_packets_delta, 0u);
    EXPECT_EQ(line_value(line, "rtp_bytes_delta"), "0");
  }
}

TEST(MasterClockHealthLine, FlowFlagsFromIngressAndRtpTotals) {
  struct Case {
    const char* name;
    uint64_t prev_ingress, cur_ingress, prev_rtp, cur_rtp;
    bool source_starved, rtp_starved;
  };
  // Source starved when RTP grew but ingress did not, even from zero; RTP starved when ingress
  // grew but RTP did not; a first second with nothing moving is neither, and ingress going back
  // reports neither.
  const Case cases[] = {
      {"first_second_nothing_yet", 0, 0, 0, 0, false, false},
      {"rtp_before_any_source", 0, 0, 0, 5, true, false},
      {"source_stalled", 1000, 1000, 10, 20, true, false},
      {"rtp_stalled", 1000, 2000, 20, 20, false, true},
      {"both_flowing", 1000, 2000, 20, 30, false, false},
      {"ingress_went_back", 2000, 1000, 20, 20, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MasterClockHealthInputs in = known_inputs();
    MasterClockHealthPrev prev;
    // Ingress is compared against prev.ingress_frames, set apart from prev.stream.
    prev.ingress_frames = c.prev_ingress;
    prev.stream.rtp_packets_total = c.prev_rtp;
    in.stream.pcm_ingress_frames = c.cur_ingress;
    in.stream.rtp_packets_total = c.cur_rtp;
    AudioRenderHealthSample a;
    build_master_clock_health_1s_line(in, prev, &a);
    EXPECT_EQ(a.source_starved, c.source_starved);
    EXPECT_EQ(a.rtp_starved, c.rtp_starved);
  }
}

TEST(MasterClockHealthLine, NetworkStateOrder) {
  struct Case {
    const char* name;
    void (*apply)(MasterClockHealthInputs&);
    const char* network;
    const char* control;
  };
  // Pairs fix the ranking: a gap beats lateness, PT85 beats a gap, misses beat PT85. A feedback
  // failure gives degraded_control while control_state stays healthy until streak 2; a rebuild
  // makes network, control and graph state all recovering.
  const Case cases[] = {
      {"healthy", [](MasterClockHealthInputs&) {}, "healthy", "healthy"},
      {"late", [](MasterClockHealthInputs& in) { in.stream.rtp_late_events_total += 1; }, "degraded_local_pacing",
       "healthy"},
      {"gap_beats_late",
       [](MasterClockHealthInputs& in) {
         in.stream.rtp_late_events_total += 1;
         in.stream.timestamp_gap_total += 1;
       },
       "degraded_rtp_gap", "healthy"},
      {"pt85_beats_gap",
       [](MasterClockHealthInputs& in) {
         in.stream.seq_gap_total += 1;
         in.rtx.pt85_requests += 1;
       },
       "degraded_rtx", "healthy"},
      {"missed_beats_pt85",
       [](MasterClockHealthInputs& in) {
         in.rtx.pt85_requests += 1;
         in.rtx.pt85_missed += 1;
       },
       "degraded_rtx_unfulfilled", "healthy"},
      {"feedback_fail_delta", [](MasterClockHealthInputs& in) { in.feedback_fail += 1; }, "degraded_control",
       "healthy"},
      {"streak", [](MasterClockHealthInputs& in) { in.feedback_fail_streak = 2; }, "degraded_control", "degraded"},
      {"rebuild_wins",
       [](MasterClockHealthInputs& in) {
         in.feedback_fail_streak = 2;
         in.rebuild_requested = true;
       },
       "recovering", "recovering"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MasterClockHealthInputs base = known_inputs();
    MasterClockHealthPrev prev;
    fill_prev_from_stream(prev, base.stream, base.rtx);
    // Copying both feedback counters leaves zero feedback deltas, so only the case's own change
    // shows.
    prev.feedback_ok = base.feedback_ok;
    prev.feedback_fail = base.feedback_fail;
    MasterClockHealthInputs in = base;
    c.apply(in);
    // A null sample pointer is accepted and only the line is built.
    const std::string line = build_master_clock_health_1s_line(in, prev, nullptr);
    EXPECT_EQ(line_value(line, "network_state"), c.network);
    EXPECT_EQ(line_value(line, "control_state"), c.control);
    EXPECT_EQ(line_value(line, "graph_state"),
              in.rebuild_requested ? "recovering" : "single_authorized_rtp_media_fifo");
  }
}

TEST(MasterClockHealthLine, EnergyWindowPacketFramesProfileAndLabel) {
  {
    // An empty window reports not low energy and zero rms and clip ratio, with no division by zero
    // samples.
    MasterClockHealthInputs in = known_inputs();
    in.reservoir.energy = SourceEnergyWindow{};
    AudioRenderHealthSample a;
    const std::string line = build_master_clock_health_1s_line(in, MasterClockHealthPrev{}, &a);
    EXPECT_FALSE(a.source_low_energy_1s);
    EXPECT_EQ(a.source_rms_1s, 0.0);
    EXPECT_EQ(a.source_clip_ratio_1s, 0.0);
    EXPECT_EQ(line_value(line, "source_energy_samples_1s"), "0");
  }
  {
    MasterClockHealthInputs in = known_inputs();
    in.reservoir.energy = SourceEnergyWindow{};
    // 882 samples that are all zero count as low energy with peak 0.
    in.reservoir.energy.samples = 882;  // only zero samples
    AudioRenderHealthSample a;
    build_master_clock_health_1s_line(in, MasterClockHealthPrev{}, &a);
    EXPECT_TRUE(a.source_low_energy_1s);
    EXPECT_EQ(a.source_peak_1s, 0.0);
  }
  {
    MasterClockHealthInputs in = known_inputs();
    // packet_frames 0 still gives the 352-frame threshold and 2816 core frames.
    in.packet_frames = 0;
    // Already on MusicStreaming, no raise is asked; active_governor_profile follows this cache
    // profile, while profile follows in.profile.
    in.reservoir.cache.profile = kProfileMusicStreaming2000;
    // An empty label prints as unknown.
    in.reservoir.cache.hanoi_cache_label = "";
    in.profile = kProfileExperiment30;
    const std::string line = build_master_clock_health_1s_line(in, MasterClockHealthPrev{}, nullptr);
    EXPECT_EQ(line_value(line, "pacing_glitch_threshold_frames"), "352");
    EXPECT_EQ(line_value(line, "hanoi_core_frames"), "2816");
    EXPECT_EQ(line_value(line, "adaptive_latency_raise_requested"), "false");
    EXPECT_EQ(line_value(line, "adaptive_latency_target"), "already_max_or_manual_music_streaming");
    EXPECT_EQ(line_value(line, "active_governor_profile"), "\"MusicStreaming_2000ms\"");
    EXPECT_EQ(line_value(line, "hanoi_cache_label"), "unknown");
    EXPECT_NE(line.find(" profile=\"Experiment_30ms (lab-only)\" "), std::string::npos);
  }
}

}  // namespace
}  // namespace qov
