/*
 * Tests for the health-line renderers, which turn stream snapshots and shadow snapshots into
 * space-separated key=value log lines. The 5 s lines take a current and an earlier snapshot and
 * report each window count as current minus earlier, and the expectations show 0 where a counter
 * went back. Values are read by key through line_value and line_keys, so the tests pin field
 * values and key counts. Where the whole text or a prefix is compared, they also pin the exact key
 * order.
 */
#include "health/render_health_lines.hpp"

#include <gtest/gtest.h>

#include "core/log_sink.hpp"
#include "health/line_fields.hpp"

namespace qov {
namespace {

using test::line_keys;
using test::line_value;

// Baseline stream snapshot shared by the tests: a packet queue of depth 6 under a ceiling of 8,
// and 990 RTP packets against 1000 real PCM packets, so the RTP-to-PCM difference comes out as
// -10.
QoStreamHealthSnapshot queue_snapshot() {
  QoStreamHealthSnapshot s;
  s.packet_spsc_enqueued_total = 1000;
  s.packet_spsc_dequeued_total = 994;
  s.packet_spsc_depth_now = 6;
  s.packet_spsc_active_ceiling_packets = 8;
  s.packet_spsc_head_age_us = 12345;
  s.packet_spsc_full_observations_total = 4;
  s.rtp_packets_total = 990;
  s.final_pcm_real_packets_total = 1000;
  s.pcm_queue_depth = 3;
  s.ddr_cache_frames = 2816;
  return s;
}

TEST(RenderHealthLines, PacketQueueLineFromTwoSnapshots) {
  const QoStreamHealthSnapshot now = queue_snapshot();
  QoStreamHealthSnapshot before = now;
  // Against the current totals, 1000 − 700 gives 300 enqueued in the window and 994 − 790 gives
  // 204 dequeued, so the net fill is 96.
  before.packet_spsc_enqueued_total = 700;
  before.packet_spsc_dequeued_total = 790;  // drained more than it filled
  before.packet_spsc_full_observations_total = 9;  // went back: 0
  // Only the current shadow snapshot carries route events and PT85 requests, so with the default
  // earlier one route_events_5s equals the total of 2.
  rc2a::Snapshot sn;
  sn.state = rc2a::ShadowState::Healthy;
  sn.route_events = 2;
  sn.pt85_requested = 70;
  rc2a::Snapshot sb;
  const std::string line = rc3a_route_suspect_packet_queue_proof_5s_line(4, 15, now, before, sn, sb);
  // rfind at position 0 checks a prefix, so this pins the exact order of the leading fields
  // without fixing the tail.
  EXPECT_EQ(line.rfind("qoAP_ PACKET_QUEUE_FRAME_CEILING_CLAMP_5S: session_id=4 elapsed_s=15 observe_only=false "
                       "watchdog=false rebuild=false classifier=false rtp_rtsp_change=false shadow_state=Healthy "
                       "route_events_5s=2 interface_events_5s=0 route_transitions_5s=0 route_events_total=2 "
                       "interface_events_total=0 last_route_event_kind=none last_route_event_transition=none "
                       "udp_fail_total=0 feedback_fail_streak=0 pt85_requested_total=70 pt86_fulfilled_total=0 ",
                       0),
            0u)
      << line;
  // A commit_depth_calc of 6 equals the current totals 1000 − 994, and a head age of 12345 µs
  // prints as 12.345 ms with three decimals.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"packet_spsc_enqueue_5s", "300"},        {"packet_spsc_dequeue_5s", "204"},
      {"packet_spsc_net_fill_5s", "96"},        {"packet_spsc_commit_depth_calc", "6"},
      {"packet_spsc_commit_lock_ok", "true"},   {"packet_spsc_full_observations_5s", "0"},
      {"packet_spsc_full_now", "false"},        {"packet_spsc_high_now", "true"},
      {"packet_spsc_head_age_ms", "12.345"},    {"rtp_final_pcm_diff_packets", "-10"},
      {"patch10c_ladder_stepdowns_total", "0"}, {"patch10c_ladder_holds_total", "0"},
      {"interpretation", "frame_ceiling_clamp_active_startup_safe_no_rtsp_rebuild_no_silence_classifier"}};
  for (const auto& [k, v] : values) EXPECT_EQ(line_value(line, k), v) << k;
  // The full key count catches any added or removed field.
  EXPECT_EQ(line_keys(line).size(), 81u);

  // A queue that drained more than it filled in the window.
  QoStreamHealthSnapshot drained = before;
  // Against the same earlier snapshot this gives 800 − 700 = 100 enqueued and 1000 − 790 = 210
  // dequeued, a net fill of -110. The net fill keeps its sign, while the commit depth, with
  // dequeued totals above enqueued ones, shows 0.
  drained.packet_spsc_enqueued_total = 800;
  drained.packet_spsc_dequeued_total = 1000;
  const std::string l2 = rc3a_route_suspect_packet_queue_proof_5s_line(4, 20, drained, before, sn, sb);
  EXPECT_EQ(line_value(l2, "packet_spsc_enqueue_5s"), "100");
  EXPECT_EQ(line_value(l2, "packet_spsc_dequeue_5s"), "210");
  EXPECT_EQ(line_value(l2, "packet_spsc_net_fill_5s"), "-110");
  EXPECT_EQ(line_value(l2, "packet_spsc_commit_depth_calc"), "0");
}

// Identical snapshots must yield zero for every window count, and the ceiling cases pin when the
// queue reads as full or high.
TEST(RenderHealthLines, EqualSnapshotsAndCeilings) {
  const QoStreamHealthSnapshot s = queue_snapshot();
  const rc2a::Snapshot sh;
  const std::string line = rc3a_route_suspect_packet_queue_proof_5s_line(1, 5, s, s, sh, sh);
  for (const char* k : {"route_events_5s", "packet_spsc_enqueue_5s", "packet_spsc_dequeue_5s", "packet_spsc_net_fill_5s",
                        "soft_reanchor_requests_5s", "packet_spsc_frame_ceiling_dropped_packets_5s"})
    EXPECT_EQ(line_value(line, k), "0") << k;
  struct Case {
    uint64_t ceiling, depth;
    bool full, high;
  };
  // A ceiling of 0 reports neither full nor high, even at depth 50. With a ceiling of 8, depth 8
  // is full and high, depth 6 is high only, and depth 5 is neither.
  for (const Case c : {Case{0, 50, false, false}, Case{8, 6, false, true}, Case{8, 5, false, false},
                       Case{8, 8, true, true}}) {
    QoStreamHealthSnapshot q = s;
    q.packet_spsc_active_ceiling_packets = c.ceiling;
    q.packet_spsc_depth_now = c.depth;
    const std::string l = rc3a_route_suspect_packet_queue_proof_5s_line(1, 5, q, q, sh, sh);
    EXPECT_EQ(line_value(l, "packet_spsc_full_now"), c.full ? "true" : "false") << c.ceiling << "/" << c.depth;
    EXPECT_EQ(line_value(l, "packet_spsc_high_now"), c.high ? "true" : "false") << c.ceiling << "/" << c.depth;
  }
}

// Exercises the 5 s render line with an exact full-text comparison, covering delta arithmetic,
// number formatting and enum names.
TEST(RenderHealthLines, RenderHealthLine) {
  AudioRenderHealthSample a;
  a.ingress_frames_delta = 220500;
  a.source_rms_1s = 0.123456789;
  a.source_peak_1s = 0.5;
  a.source_low_energy_1s = false;
  a.alac_packets_delta = 626;
  a.rtp_packets_delta = 625;
  a.rtp_bytes_delta = 562500;
  a.rtp_late_events_delta = 3;
  a.pacing_glitch = true;
  const QoStreamHealthSnapshot now = queue_snapshot();
  rc2a::Snapshot sn;
  sn.state = rc2a::ShadowState::Degraded;
  sn.udp_ok = 1250;
  sn.udp_fail = 2;
  sn.udp_error_streak = 1;
  sn.udp_error_class = rc2a::UdpErrorClass::retryable_pressure;
  sn.feedback_fail_streak = 1;
  sn.pt84_age_ms = 4100;
  sn.pt85_requested = 12;
  sn.pt86_fulfilled = 10;
  rc2a::Snapshot sb;
  sb.udp_ok = 625;
  sb.udp_fail = 3;  // went back: 0
  sb.pt85_requested = 2;
  // In the expected text, udp_ok is 1250 − 625 = 625, udp_fail 2 − 3 shows 0, pt85 is 12 − 2 = 10
  // and pt86 is 10 − 0 = 10. source_rms 0.123456789 prints as 0.1234568, and packet_queue_depth
  // shows pcm_queue_depth (3), not the packet queue depth (6).
  const std::string line = rc2a5_render_health_5s_line(8, 10, a, now, sn, sb, "active", 0, 0, false);
  EXPECT_EQ(line,
            "qoVASK_RC2A5_RENDER_HEALTH_5S: session_id=8 elapsed_s=10 media_state=active media_active=true "
            "media_idle_ms=0 idle_park_seconds=0 idle_park_requested=false counter_reset_detected=false "
            "pcm_frames_delta=220500 source_rms=0.1234568 source_peak=0.5 source_low_energy=false "
            "alac_packets_delta=626 rtp_packets_delta=625 rtp_bytes_delta=562500 udp_ok_delta=625 udp_fail_delta=0 "
            "udp_error_streak=1 udp_error_class=retryable_pressure feedback_fail_streak=1 pt84_age_ms=4100 "
            "pt85_delta=10 pt86_delta=10 packet_queue_depth=3 homepod_queue_depth=0 ddr_frames=2816 "
            "ddr_target_frames=0 rtp_late_events_delta=3 pacing_glitch=true shadow_state=Degraded "
            "behavior_authority=false");

  // Enum values outside the named range must render as Unknown and unknown.
  rc2a::Snapshot odd;
  odd.state = static_cast<rc2a::ShadowState>(9);
  odd.udp_error_class = static_cast<rc2a::UdpErrorClass>(4);
  // media_active is true only for the exact text active: a different case, a trailing blank or a
  // longer word all give false.
  for (const char* media : {"Active", "active ", "idle_after_active"}) {
    const std::string l = rc2a5_render_health_5s_line(8, 10, a, now, odd, odd, media, 5000, 10, true);
    EXPECT_EQ(line_value(l, "media_active"), "false") << media;
    EXPECT_EQ(line_value(l, "shadow_state"), "Unknown");
    EXPECT_EQ(line_value(l, "udp_error_class"), "unknown");
    EXPECT_EQ(line_value(l, "idle_park_requested"), "true");
  }
}

// The 1 s audio render line must carry a retired token and no error token, which the log sink
// helpers check.
TEST(RenderHealthLines, AudioRenderLineIsDroppedBySink) {
  AudioRenderHealthSample a;
  a.network_state = "degraded_control";
  a.graph_state = "recovering";
  a.source_starved = true;
  a.rtp_starved = true;
  const std::string line = audio_render_health_1s_line(3, a);
  EXPECT_EQ(line.rfind("qoVASKgtk AUDIO_RENDER_HEALTH_1S: session_id=3 ", 0), 0u);
  // Streak counters stay 0 even with both starvation flags set.
  EXPECT_EQ(line_value(line, "render_risk_streak"), "0");
  EXPECT_EQ(line_value(line, "reservoir_low_streak"), "0");
  EXPECT_EQ(line_value(line, "reservoir_critical_streak"), "0");
  // action must be the final key of the line.
  EXPECT_EQ(line_keys(line).back(), "action");
  EXPECT_EQ(line_value(line, "action"), "render_risk_classifier_masked_less_cpu_hogs");
  EXPECT_FALSE(log_line_has_error_token(line));
  EXPECT_TRUE(log_line_has_retired_token(line));
}

}  // namespace
}  // namespace qov
