// The test tone's texts: verdicts, the whole report of a complete run, and
// the progress line. Expected texts are written out by hand from the run's
// arithmetic.
#include <gtest/gtest.h>

#include "diagnostics/tone_test_report.hpp"

namespace qov {
namespace {

// A full 100 s run at 44100 Hz: 4410000 tone frames. Packets hold 352 frames, so ceil(4410000 /
// 352) = 12529 packets carry 12529 × 352 = 4410208 frames, leaving 208 pad frames. Every actual
// count equals the expected one, so no post-completion extra appears.
QoZyproH11ToneTestAudit complete_run() {
  QoZyproH11ToneTestAudit a;
  a.planned_tone_frames = 4410000;
  a.generated_tone_frames = 4410000;
  a.transport_frames = 4410208;
  a.pad_frames = 208;
  a.accepted_packets = 12529;
  a.source_blocks_accepted = 12529;
  a.bridge_blocks_submitted = 12529;
  a.actual_rtp_packets = 12529;
  a.actual_alac_packets = 12529;
  a.actual_rtp_egress_frames = 4410208;
  a.actual_homepod_translated_frames = 4410208;
  a.source_block_frames = 352;
  a.bridge_block_frames = 352;
  a.drain_wait_us = 1234;
  a.transport_drained = true;
  a.expected_cycles = 100000;
  a.rms_frames = 4410000;
  // 16422 / 32768 ≈ 0.501, which the report prints as -6.000 dBFS peak.
  a.peak_abs_sample = 16422;
  // Each frame contributes 8192², so RMS = 8192 / 32768 = 0.250, printed as -12.041 dBFS.
  a.sum_squares_left = 4410000.0L * 8192.0L * 8192.0L;  // RMS 8192: 0.250
  a.sum_squares_right = a.sum_squares_left;
  a.channel_mode = 2;
  a.producer_elapsed_us = 100000123;
  a.stop_source = "None";
  a.stop_detail = "none";
  a.stop_audit = "stop_requested=false stop_sequence=0 stop_session_id=7 stop_source=None stop_detail=none stop_thread=tid=1";
  return a;
}

// The math line follows from the run. 12528 full packets hold 4409856 frames, leaving a 144-frame
// tail (144 / 44100 s = 3265.306 us) and 208 pad frames (4716.553 us). 4410208 / 44100 s rounds to
// 100004717 us.
TEST(ToneReport, CompleteRunWholeText) {
  EXPECT_EQ(qozypro_h11_make_100s_tone_report(complete_run()),
            "qoAP_ WIP016H11H_1000HZ_100S_PURE_TONE_TEST_RESULT:\n"
            "verdict=PASS source=TestTone_1kHz graph_path=legacy_reservoir_bridge frequency_hz=1000 "
            "requested_duration_seconds=100 exact_tone_duration_us=100000000 level_dbfs=-6.000 channel_mode=stereo\n"
            "math: sample_rate=44100 packet_frames=352 packet_us=7981.859 planned_tone_frames=4410000 "
            "expected_packets=12529 tail_tone_frames=144 tail_tone_us=3265.306 packet_pad_frames=208 "
            "packet_pad_us=4716.553 transport_frames_including_final_zero_pad=4410208 transport_duration_us=100004717\n"
            "result: generated_tone_frames=4410000 accepted_packets=12529 transport_frames=4410208 pad_frames=208 "
            "expected_cycles=100000 backpressure_retries=0 producer_elapsed_us=100000123 remaining_tone_frames=0 "
            "remaining_tone_us=0 stopped=false stop_source=None stop_detail=none\n"
            "transport_audit: source_blocks_accepted=12529 source_block_frames=352 bridge_blocks_submitted=12529 "
            "bridge_block_frames=352 actual_alac_packets=12529 actual_rtp_packets=12529 "
            "actual_rtp_egress_frames=4410208 actual_homepod_translated_frames=4410208 transport_drained=true "
            "drain_wait_us=1234\n"
            "post_completion_audit: tone_payload_pass=true payload_expected_packets=12529 "
            "payload_expected_transport_frames=4410208 post_completion_alac_packets=0 post_completion_rtp_packets=0 "
            "post_completion_rtp_frames=0 actual_counts_include_drain_and_close_tail=true "
            "post_completion_extra_is_not_payload_failure=true m5_pt85_receiver_origin_conditional_not_tone_failure=true\n"
            "stop_audit: stop_requested=false stop_sequence=0 stop_session_id=7 stop_source=None stop_detail=none "
            "stop_thread=tid=1\n"
            "amplitude: ideal_peak_linear=0.501 ideal_rms_linear=0.354 measured_peak_linear=0.501 "
            "measured_peak_dbfs=-6.000 measured_rms_left_linear=0.250 measured_rms_left_dbfs=-12.041 "
            "measured_rms_right_linear=0.250 measured_rms_right_dbfs=-12.041\n"
            "invariants: exact_100s_tone_payload=true type96_packet_aligned=true "
            "final_packet_zero_pad_only_after_100s=true expected_100000_cycles=true rtp_count_reached=true "
            "rtp_egress_frames_reached=true transport_drained=true tone_payload_pass=true user_interrupted=false "
            "post_completion_extra_is_not_payload_failure=true m5_pt85_receiver_origin_conditional_not_tone_failure=true "
            "rtp_timestamp_step_unchanged=352 alac_path_unchanged=true transport_timing_unchanged=true");
}

// Each row starts from complete_run and changes only a few fields, so each verdict is traced to
// those fields alone.
TEST(ToneReport, VerdictTable) {
  struct Row {
    const char* name;
    void (*edit)(QoZyproH11ToneTestAudit&);
    const char* verdict;
    const char* also;  // a further fragment the report must hold
  } rows[] = {
      {"complete", [](QoZyproH11ToneTestAudit&) {}, "PASS", "remaining_tone_frames=0 "},
      {"user stop at 50 s",
       [](QoZyproH11ToneTestAudit& a) {
         // Half the tone, 2205000 frames, is left, and the report shows it as 2205000 frames and
         // 50000000 us remaining.
         a.generated_tone_frames = 2205000;
         a.accepted_packets = 6265;
         a.stopped = true;
         a.stop_source = "UserButton";
       },
       "INTERRUPTED_BY_USER_BEFORE_100S", "remaining_tone_frames=2205000 remaining_tone_us=50000000 "},
      {"fault stop at 50 s",
       [](QoZyproH11ToneTestAudit& a) {
         a.generated_tone_frames = 2205000;
         a.stopped = true;
         // A stop from any source other than UserButton gives STOPPED_BEFORE_100S, with the
         // payload marked as not passed.
         a.stop_source = "PlaybackWorkerFault";
       },
       "STOPPED_BEFORE_100S", "tone_payload_pass=false"},
      {"user stop after the whole tone",
       [](QoZyproH11ToneTestAudit& a) {
         a.stopped = true;
         // A user stop after all frames were generated is not counted as a user interruption,
         // since nothing remained.
         a.stop_source = "UserButton";
       },
       "STOPPED_BEFORE_100S", "user_interrupted=false"},
      {"not drained", [](QoZyproH11ToneTestAudit& a) { a.transport_drained = false; }, "FAIL_INCOMPLETE",
       "tone_payload_pass=true"},
      // Nothing left the sender: never a pass, whatever the source side shows.
      {"no packet sent",
       [](QoZyproH11ToneTestAudit& a) {
         a.actual_rtp_packets = 0;
         a.actual_rtp_egress_frames = 0;
       },
       "FAIL_INCOMPLETE", "rtp_count_reached=false rtp_egress_frames_reached=false"},
      {"short of packets", [](QoZyproH11ToneTestAudit& a) { a.actual_rtp_packets = 12528; }, "FAIL_INCOMPLETE",
       "rtp_count_reached=false"},
      {"drain tail beyond the payload",
       [](QoZyproH11ToneTestAudit& a) {
         // Two extra RTP packets, one extra ALAC packet and 704 = 2 × 352 extra frames are
         // reported as post-completion tail, and the verdict stays PASS.
         a.actual_rtp_packets = 12531;
         a.actual_alac_packets = 12530;
         a.actual_rtp_egress_frames = 4410208 + 704;
       },
       "PASS", "post_completion_alac_packets=1 post_completion_rtp_packets=2 post_completion_rtp_frames=704"},
      {"wrong pad", [](QoZyproH11ToneTestAudit& a) { a.pad_frames = 0; }, "FAIL_INCOMPLETE",
       "final_packet_zero_pad_only_after_100s=false"},
      {"silent run",
       [](QoZyproH11ToneTestAudit& a) {
         // A zero peak prints as 0.000 linear and -300.000 dBFS. The zero RMS sums with zero
         // rms_frames print 0.000, and the verdict is not affected.
         a.peak_abs_sample = 0;
         a.rms_frames = 0;
         a.sum_squares_left = a.sum_squares_right = 0.0L;
       },
       "PASS", "measured_peak_linear=0.000 measured_peak_dbfs=-300.000 measured_rms_left_linear=0.000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QoZyproH11ToneTestAudit a = complete_run();
    row.edit(a);
    EXPECT_EQ(qozypro_h11_tone_verdict(a), row.verdict);
    const std::string report = qozypro_h11_make_100s_tone_report(a);
    // The trailing space makes the match cover the whole verdict token, not a prefix of a longer
    // verdict.
    EXPECT_NE(report.find(std::string("verdict=") + row.verdict + " "), std::string::npos);
    EXPECT_NE(report.find(row.also), std::string::npos) << report;
  }
}

TEST(ToneReport, ProgressLines) {
  using std::chrono::steady_clock;
  // A default time point and 1234567 ns after it give elapsed_wall_us=1234, with the
  // sub-microsecond part dropped.
  const steady_clock::time_point start{};
  const steady_clock::time_point now = start + std::chrono::nanoseconds(1234567);
  // 2205000 / 4410000 fills 10 of the 20 bar cells. The packet total 12529 is not passed in; it is
  // derived from the planned frames as ceil(4410000 / 352).
  EXPECT_EQ(qozypro_h11f_make_100s_tone_progress_line("legacy_reservoir_bridge", 2205000, 4410000, 6265, 2816, 2816,
                                                      0, start, false, now),
            "qoAP_ WIP016H11H_1000HZ_100S_PROGRESS: progress=[##########..........] percent=50.00 "
            "graph_path=legacy_reservoir_bridge tone_frames=2205000/4410000 type96_packets=6265/12529 "
            "elapsed_wall_us=1234 elapsed_tone_us=50000000 remaining_tone_us=50000000 remaining_seconds=50.00 "
            "reservoir_level_frames=2816 profile_ahead_frames=2816 pad_frames_so_far=0 backpressure_retries=0 "
            "human_prompt=test_running_do_not_press_stop_result_window_opens_automatically exact_100s_target=true "
            "type96_packet_frames=352");
  const std::string done = qozypro_h11f_make_100s_tone_progress_line("legacy_reservoir_bridge", 4410000, 4410000,
                                                                     12529, 0, 2816, 208, start, true, now);
  // The done flag switches the prompt to finalizing; full frames give a full bar and zero
  // remaining.
  EXPECT_NE(done.find("progress=[####################] percent=100.00 "), std::string::npos) << done;
  EXPECT_NE(done.find(" elapsed_tone_us=100000000 remaining_tone_us=0 remaining_seconds=0.00 "), std::string::npos);
  EXPECT_NE(done.find("human_prompt=finalizing_result_window "), std::string::npos);
  // 126 packets: 44352 frames, 1005714 us of tone.
  const std::string first = qozypro_h11f_make_100s_tone_progress_line("legacy_reservoir_bridge", 44352, 4410000,
                                                                      126, 0, 2816, 0, start, false, now);
  // 44352 frames are 126 packets, and 44352 / 44100 s = 1005714 us. That is 1.01 percent, under
  // one 5 % cell, so the bar stays empty.
  EXPECT_NE(first.find("percent=1.01 "), std::string::npos) << first;
  EXPECT_NE(first.find("progress=[....................]"), std::string::npos) << first;
  EXPECT_NE(first.find(" elapsed_tone_us=1005714 remaining_tone_us=98994286 remaining_seconds=98.99 "),
            std::string::npos)
      << first;
  // Zero planned frames with done set show as 100 percent, and an empty graph path prints as
  // unknown.
  const std::string zero = qozypro_h11f_make_100s_tone_progress_line("", 0, 0, 0, 0, 0, 0, start, true, now);
  EXPECT_NE(zero.find("progress=[####################] percent=100.00 graph_path=unknown "), std::string::npos)
      << zero;
}

}  // namespace
}  // namespace qov
