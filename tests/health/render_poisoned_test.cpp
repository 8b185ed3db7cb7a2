/*
 * Tests whether a receiver is judged render-poisoned, and the recovery line logged for it. Every
 * verdict row starts from one baseline that passes and changes a single input or a small group of
 * inputs, so each row pins one boundary or one veto. The recovery test compares the full text of
 * the line, including the thresholds it reports.
 */
#include "health/render_poisoned.hpp"

#include <gtest/gtest.h>

#include "health/line_fields.hpp"

namespace qov {
namespace {

// Everything in place for a poisoned receiver: a served storm, a clean
// sender, a PT84 60 s old.
RenderPoisonedInputs poisoned() {
  RenderPoisonedInputs in;
  // 64 requested PT85 packets is the smallest storm that counts; the table shows 63 fails.
  in.pt85_requested_total = 64;
  in.pt85_fulfilled_total = 64;
  in.pt84_tx = 3;
  // 60 s is past the 30 s minimum PT84 age, so the baseline passes without any resync latch.
  in.pt84_age_ms = 60000;
  // 8192 RTP packets and a queue depth of 6 are the lowest values that pass; one fewer of either
  // fails.
  in.health_now.rtp_packets_total = 8192;
  in.health_now.packet_spsc_depth_now = 6;
  in.health_now.final_pcm_real_packets_total = 8000;
  return in;
}

TEST(RenderPoisoned, VerdictTable) {
  struct Case {
    const char* name;
    void (*apply)(RenderPoisonedInputs&);
    bool verdict;
  };
  // Served-ratio boundaries: of 64 requested, 57 served passes and 56 fails; of 100 requested, 90
  // passes and 89 fails. Each veto row sets one failure counter, event delta or flag to a non-zero
  // or true value and expects false.
  const Case cases[] = {
      {"poisoned", [](RenderPoisonedInputs&) {}, true},
      {"63_requested", [](RenderPoisonedInputs& i) { i.pt85_requested_total = i.pt85_fulfilled_total = 63; }, false},
      {"64_requested_58_served", [](RenderPoisonedInputs& i) { i.pt85_fulfilled_total = 58; }, true},
      {"64_requested_57_served", [](RenderPoisonedInputs& i) { i.pt85_fulfilled_total = 57; }, true},
      {"64_requested_56_served", [](RenderPoisonedInputs& i) { i.pt85_fulfilled_total = 56; }, false},
      {"100_requested_89_served",
       [](RenderPoisonedInputs& i) {
         // 89 of 100 is 89 % served and fails, while 57 of 64 (about 89.06 %) passes, so the cut
         // lies between those two ratios.
         i.pt85_requested_total = 100;
         i.pt85_fulfilled_total = 89;
       },
       false},
      {"100_requested_90_served",
       [](RenderPoisonedInputs& i) {
         i.pt85_requested_total = 100;
         i.pt85_fulfilled_total = 90;
       },
       true},
      {"pt86_send_failed", [](RenderPoisonedInputs& i) { i.pt86_send_failed = 1; }, false},
      {"udp_fail", [](RenderPoisonedInputs& i) { i.udp_fail = 1; }, false},
      {"seq_gap", [](RenderPoisonedInputs& i) { i.health_now.seq_gap_total = 1; }, false},
      {"ts_gap", [](RenderPoisonedInputs& i) { i.health_now.timestamp_gap_total = 1; }, false},
      {"route_event", [](RenderPoisonedInputs& i) { i.route_event_delta = 1; }, false},
      {"interface_event", [](RenderPoisonedInputs& i) { i.interface_event_delta = 1; }, false},
      {"feedback_streak_1", [](RenderPoisonedInputs& i) { i.feedback_fail_streak = 1; }, false},
      {"8191_packets", [](RenderPoisonedInputs& i) { i.health_now.rtp_packets_total = 8191; }, false},
      {"queue_of_5", [](RenderPoisonedInputs& i) { i.health_now.packet_spsc_depth_now = 5; }, false},
      {"no_real_pcm", [](RenderPoisonedInputs& i) { i.health_now.final_pcm_real_packets_total = 0; }, false},
      {"no_pt84_at_all", [](RenderPoisonedInputs& i) { i.pt84_tx = 0; }, false},
      {"pt84_29999_ms_no_latch", [](RenderPoisonedInputs& i) { i.pt84_age_ms = 29999; }, false},
      {"pt84_30000_ms", [](RenderPoisonedInputs& i) { i.pt84_age_ms = 30000; }, true},
      {"young_pt84_after_plateau_resync",
       [](RenderPoisonedInputs& i) {
         // A PT84 younger than 30 s passes only with a plateau or early resync latch set, or with
         // a resync anchor recorded.
         i.pt84_age_ms = 1000;
         i.plateau_resync_done = true;
       },
       true},
      {"young_pt84_after_early_resync",
       [](RenderPoisonedInputs& i) {
         i.pt84_age_ms = 1000;
         i.early_resync_done = true;
       },
       true},
      {"young_pt84_served_since_anchor",
       [](RenderPoisonedInputs& i) {
         // An anchor equal to the served total of 64 passes.
         i.pt84_age_ms = 1000;
         i.pt85_fulfilled_at_last_resync = 64;
       },
       true},
      {"young_pt84_anchor_above_total",
       [](RenderPoisonedInputs& i) {
         // An anchor of 65, above the served total, fails.
         i.pt84_age_ms = 1000;
         i.pt85_fulfilled_at_last_resync = 65;
       },
       false},
      {"young_pt84_58_served_with_latch",
       [](RenderPoisonedInputs& i) {
         // With a young PT84, 58 of 64 served fails even with the latch set, although 58 of 64
         // passes when the PT84 is old enough.
         i.pt84_age_ms = 1000;
         i.pt85_fulfilled_total = 58;
         i.plateau_resync_done = true;
       },
       false},
      {"resync_this_tick", [](RenderPoisonedInputs& i) { i.pt84_resync_sent_this_tick = true; }, false},
      {"rebuild_already", [](RenderPoisonedInputs& i) { i.rebuild_requested = true; }, false},
      {"stop_under_way", [](RenderPoisonedInputs& i) { i.global_stop = true; }, false},
  };
  // Each row starts from a fresh copy of the baseline, so changes never carry over between rows.
  for (const Case& c : cases) {
    RenderPoisonedInputs in = poisoned();
    c.apply(in);
    EXPECT_EQ(render_poisoned_verdict(in), c.verdict) << c.name;
  }
}

TEST(RenderPoisoned, RecoveryLine) {
  // 66 of 70 served still passes the ratio, and the line prints the served count as
  // pt86_fulfilled_total.
  RenderPoisonedInputs in = poisoned();
  in.pt85_requested_total = 70;
  in.pt85_fulfilled_total = 66;
  in.health_now.rtp_late_events_total = 2;
  // The source name is printed unquoted even with spaces, and the last argument is appended
  // verbatim after the fixed fields.
  const std::string line = render_poisoned_recovery_line(12, "PipeWire Output Monitor", 1, in, false, 0,
                                                         "qoAP_ RC2A_SHADOW_RECEIVER_RENDER_POISONED: state=x");
  // threshold_pt85_packets=64 and min_pt84_age_ms=30000 match the boundaries the verdict table
  // pins.
  EXPECT_EQ(line,
            "qoVASKgtk RECEIVER_RENDER_POISONED_RECOVERY_FSM: session_id=12 source=PipeWire Output Monitor "
            "profile=\"Monitoring_60ms\" reason=receiver_render_poisoned_pt85_storm pt85_requested_total=70 "
            "pt86_fulfilled_total=66 pt86_send_failed=0 pt84_tx=3 pt84_age_ms=60000 threshold_pt85_packets=64 "
            "min_pt84_age_ms=30000 rtp_packets_total=8192 packet_spsc_depth_now=6 final_pcm_real_packets_total=8000 "
            "seq_gap_total=0 timestamp_gap_total=0 rtp_late_events_total=2 rtp_reset_events_total=0 "
            "feedback_fail_streak=0 udp_fail_total=0 route_event_delta=0 interface_event_delta=0 "
            "graph_rebuild_ok=false rtsp_teardown_ok=true recovery_requested=true session_stop=true "
            "action=stop_current_stream_and_full_fresh_discovery_SETUP_RECORD_start_streaming "
            "streamhandle_close=existing_recovery_cleanup rtsp_disconnect=existing_recovery_cleanup "
            "audio_layer_unchanged=true pcm_alac_unchanged=true rtp_timestamp_step_preserved=352 "
            "rtp_sequence_mutation=false pt84_format_unchanged=true pt85_format_unchanged=true "
            "pt86_envelope_unchanged=true qoAP_ RC2A_SHADOW_RECEIVER_RENDER_POISONED: state=x");
}

}  // namespace
}  // namespace qov
