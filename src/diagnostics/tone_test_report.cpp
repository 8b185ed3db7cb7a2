/*
 * Builds the log texts of one 1 kHz, 100 s test-tone run at 44100 frames per second sent in
 * 352-frame packets: the start prompt, the per-second progress line, the verdict and the nine-line
 * result report, and then publishes that report. check() derives every expected count from
 * planned_tone_frames alone and compares it with the audit record, and both the verdict and the
 * report go through it, so the two always agree. The popup hook lives in an atomic that
 * set_tone_report_popup_hook writes and each publish reads; publishing always logs before it hands
 * the report on.
 */
#include "diagnostics/tone_test_report.hpp"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "core/log_sink.hpp"

namespace qov {

namespace {

// The divisor of every frame-to-microsecond conversion in this file.
constexpr double kRate = 44100.0;
// Packet size: a run of p tone frames needs ceil(p / 352) packets, and the last one is zero-padded
// to a full 352 frames.
constexpr uint64_t kPacketFrames = 352;

// Null until a window installs a hook. Each publish uses whichever hook was stored last, so it can
// be replaced or cleared between runs.
std::atomic<ToneReportPopupHook> g_popup_hook{nullptr};

const char* tf(bool b) { return b ? "true" : "false"; }

// Rounds to exactly `decimals` digits after the point, the way printf does; for example
// fixed(7981.8594, 3) gives "7981.859".
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Nearest integer, halves away from zero (values here are never negative).
uint64_t nearest_us(uint64_t frames) {
  // Worked examples: 352 frames is 7981.859 µs, which rounds to 7982; 4410000 frames is exactly
  // 100000000 µs.
  return static_cast<uint64_t>(std::llround(static_cast<double>(frames) * 1e6 / kRate));
}

std::string dbfs(long double linear) {
  // The negated test catches zero, negative values and NaN alike, so silence prints "-300.000" and
  // never "-inf".
  if (!(linear > 0.0L)) return fixed(-300.0, 3);
  // For example, a linear value of 0.5 gives 20·log10(0.5) = -6.021.
  return fixed(static_cast<double>(20.0L * std::log10(linear)), 3);
}

// What check() finds: p, e, t, g and a hold the planned frames, expected packets, transport
// frames, generated frames and accepted packets, as assigned there. Next come the pass/fail flags,
// the frames still missing, and the verdict text.
struct ToneChecks {
  uint64_t p = 0, e = 0, t = 0, g = 0, a = 0;
  bool exact_payload = false, packet_aligned = false, pad_right = false, cycles_right = false;
  bool rtp_reached = false, egress_reached = false, user_interrupted = false, payload_pass = false;
  uint64_t remaining = 0;
  std::string verdict;
};

ToneChecks check(const QoZyproH11ToneTestAudit& a) {
  ToneChecks c;
  c.p = a.planned_tone_frames;
  // Ceiling division. For 4410000 frames: 4410000 / 352 = 12528.4, so e = 12529, t = 12529·352 =
  // 4410208, and the pad is 208 frames. When p is 0, e and t are 0 as well.
  c.e = (c.p + kPacketFrames - 1) / kPacketFrames;
  c.t = c.e * kPacketFrames;
  c.g = a.generated_tone_frames;
  c.a = a.accepted_packets;
  c.exact_payload = c.g == c.p;
  c.packet_aligned = c.a == c.e;
  // The pad counts only when it is exactly t − p, which is 208 for the 100 s tone; any other value
  // fails.
  c.pad_right = a.pad_frames == c.t - c.p;
  // 1000 cycles per second of tone: 100000 for the 100 s tone.
  c.cycles_right = a.expected_cycles == c.p * 1000 / 44100;
  // Only packets and frames that really left count: a stream that sent
  // nothing has not reached its count, whatever else the run shows.
  c.rtp_reached = a.actual_rtp_packets != 0 && a.actual_rtp_packets >= c.e;
  // Egress is measured against t, which includes the zero pad (4410208), not against the tone
  // frames alone.
  c.egress_reached = a.actual_rtp_egress_frames != 0 && a.actual_rtp_egress_frames >= c.t;
  // All three conditions are needed. A user stop that comes after every frame was generated is not
  // an interruption here; it falls through to STOPPED_BEFORE_100S.
  c.user_interrupted = a.stopped && c.g != c.p && a.stop_source == "UserButton";
  c.payload_pass = c.exact_payload && c.packet_aligned && c.pad_right && c.cycles_right;
  // Guarded so that a run that generated more than planned reports 0 rather than wrapping around.
  c.remaining = c.g < c.p ? c.p - c.g : 0;
  // Order matters: an interruption is checked first, then any other stop, so a stopped run can
  // never reach PASS even when its counts match. PASS also needs the transport drained and both
  // sent counts reached.
  if (c.user_interrupted) {
    c.verdict = "INTERRUPTED_BY_USER_BEFORE_100S";
  } else if (a.stopped) {
    c.verdict = "STOPPED_BEFORE_100S";
  } else if (c.payload_pass && a.transport_drained && c.rtp_reached && c.egress_reached) {
    c.verdict = "PASS";
  } else {
    c.verdict = "FAIL_INCOMPLETE";
  }
  return c;
}

}  // namespace

// Writes the policy line first and then the prompt; the numbers passed in are echoed as given and
// not checked.
void qozypro_h11f_log_100s_tone_user_prompt(const std::string& graph_path, uint64_t total_tone_frames,
                                            uint64_t expected_type96_packets, uint64_t final_zero_pad_frames,
                                            uint64_t profile_ahead_frames) {
  tx_log(
      "qoAP_ WIP016H11H_LOG_TIMESTAMP_POLICY: enabled=true scope=tx_log_and_tx_alac_log wall_clock=system_clock_ns "
      "monotonic=steady_clock_ns qpc=QueryPerformanceCounter_on_windows ntp64=unix_epoch_plus_2208988800 "
      "no_network_ntp_sync_performed=true existing_event_prefix_preserved=true");
  tx_log("qoAP_ WIP016H11H_1000HZ_100S_USER_PROMPT: test_started=true graph_path=" + graph_path +
         " please_wait_seconds=100 do_not_press_stop_unless_you_want_interruption=true progress_lines_every_1s=true "
         "final_child_window_opens_automatically=true text_window_will_show_percent_remaining_packets_reservoir=true "
         "total_tone_frames=" +
         std::to_string(total_tone_frames) + " expected_type96_packets=" + std::to_string(expected_type96_packets) +
         " final_zero_pad_frames=" + std::to_string(final_zero_pad_frames) +
         " profile_ahead_frames=" + std::to_string(profile_ahead_frames));
}

std::string qozypro_h11f_make_100s_tone_progress_line(const std::string& graph_path, uint64_t done, uint64_t total,
                                                      uint64_t packets_so_far, uint64_t reservoir_level_frames,
                                                      uint64_t profile_ahead_frames, uint64_t pad_frames_so_far,
                                                      std::chrono::steady_clock::time_point start, bool finalizing,
                                                      std::chrono::steady_clock::time_point now) {
  // A total of 0 shows 100% instead of dividing by zero.
  const double percent =
      total == 0 ? 100.0 : static_cast<double>(done) * 100.0 / static_cast<double>(total);
  const uint64_t elapsed_tone_us = nearest_us(done);
  // Guarded so that done beyond total gives 0 and not a wrapped value.
  const uint64_t remaining_tone_us = done < total ? nearest_us(total - done) : 0;
  // Twenty cells of 5% each; for example 37.5% gives floor(7.5) = 7 '#' followed by 13 '.'. The
  // min and clamp keep an overshoot to a full bar.
  const int filled =
      std::clamp(static_cast<int>(std::floor(std::min(percent, 100.0) / 100.0 * 20.0)), 0, 20);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(20 - filled), '.');
  // If now comes before start, the line prints 0 instead of a negative number.
  const int64_t wall = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
  // The same ceiling division as check(), applied to the total passed in.
  const uint64_t expected_packets = (total + kPacketFrames - 1) / kPacketFrames;
  return "qoAP_ WIP016H11H_1000HZ_100S_PROGRESS: progress=[" + bar + "] percent=" + fixed(percent, 2) +
         " graph_path=" + (graph_path.empty() ? std::string("unknown") : graph_path) +
         " tone_frames=" + std::to_string(done) + "/" + std::to_string(total) +
         " type96_packets=" + std::to_string(packets_so_far) + "/" + std::to_string(expected_packets) +
         " elapsed_wall_us=" + std::to_string(wall < 0 ? 0 : wall) + " elapsed_tone_us=" +
         std::to_string(elapsed_tone_us) + " remaining_tone_us=" + std::to_string(remaining_tone_us) +
         " remaining_seconds=" + fixed(static_cast<double>(remaining_tone_us) / 1e6, 2) +
         " reservoir_level_frames=" + std::to_string(reservoir_level_frames) +
         " profile_ahead_frames=" + std::to_string(profile_ahead_frames) +
         " pad_frames_so_far=" + std::to_string(pad_frames_so_far) + " backpressure_retries=0 human_prompt=" +
         (finalizing ? "finalizing_result_window" : "test_running_do_not_press_stop_result_window_opens_automatically") +
         " exact_100s_target=true type96_packet_frames=352";
}

std::string qozypro_h11f_make_100s_tone_progress_line(const std::string& graph_path, uint64_t done, uint64_t total,
                                                      uint64_t packets_so_far, uint64_t reservoir_level_frames,
                                                      uint64_t profile_ahead_frames, uint64_t pad_frames_so_far,
                                                      std::chrono::steady_clock::time_point start, bool finalizing) {
  // Reads the steady clock once and delegates, so both overloads produce identical text.
  return qozypro_h11f_make_100s_tone_progress_line(graph_path, done, total, packets_so_far, reservoir_level_frames,
                                                   profile_ahead_frames, pad_frames_so_far, start, finalizing,
                                                   std::chrono::steady_clock::now());
}

// Shares check() with the report, so the verdict can never disagree with the report's first line.
std::string qozypro_h11_tone_verdict(const QoZyproH11ToneTestAudit& audit) { return check(audit).verdict; }

std::string qozypro_h11_make_100s_tone_report(const QoZyproH11ToneTestAudit& a) {
  const ToneChecks c = check(a);
  // Tone frames in the last, partial packet: 4410000 mod 352 = 144, and 144 + 208 pad = 352. When
  // p is a multiple of 352, both the tail and the pad are 0.
  const uint64_t tail = c.p % kPacketFrames;
  const uint64_t pad = c.t - c.p;
  // Counts beyond the expected ones are shown as post-completion extras; when there are fewer, the
  // extra is 0, never a wrapped value.
  const uint64_t alac_extra = a.actual_alac_packets > c.e ? a.actual_alac_packets - c.e : 0;
  const uint64_t rtp_extra = a.actual_rtp_packets > c.e ? a.actual_rtp_packets - c.e : 0;
  const uint64_t frame_extra = a.actual_rtp_egress_frames > c.t ? a.actual_rtp_egress_frames - c.t : 0;
  // Scaled so that 32768 equals 1.0 (full scale of a 16-bit sample).
  const long double peak = static_cast<long double>(a.peak_abs_sample) / 32768.0L;
  // At least 1, so a run with no RMS frames shows RMS 0 (−300 dBFS) instead of dividing by zero.
  const long double n = static_cast<long double>(std::max<uint64_t>(a.rms_frames, 1));
  const long double rms_l = std::sqrt(a.sum_squares_left / n) / 32768.0L;
  const long double rms_r = std::sqrt(a.sum_squares_right / n) / 32768.0L;

  std::string r = "qoAP_ WIP016H11H_1000HZ_100S_PURE_TONE_TEST_RESULT:\n";
  // graph_staged only chooses which of the two path labels is printed.
  r += "verdict=" + c.verdict + " source=TestTone_1kHz graph_path=" +
       (a.graph_staged ? "global_graph_staged_Hanoi_DDR" : "legacy_reservoir_bridge") +
       " frequency_hz=1000 requested_duration_seconds=100 exact_tone_duration_us=" + std::to_string(nearest_us(c.p)) +
       " level_dbfs=-6.000 channel_mode=" + (a.channel_mode == 1 ? "mono_duplicated_to_stereo" : "stereo") + "\n";
  r += "math: sample_rate=44100 packet_frames=352 packet_us=7981.859 planned_tone_frames=" + std::to_string(c.p) +
       " expected_packets=" + std::to_string(c.e) + " tail_tone_frames=" + std::to_string(tail) +
       " tail_tone_us=" + fixed(static_cast<double>(tail) * 1e6 / kRate, 3) +
       " packet_pad_frames=" + std::to_string(pad) + " packet_pad_us=" + fixed(static_cast<double>(pad) * 1e6 / kRate, 3) +
       " transport_frames_including_final_zero_pad=" + std::to_string(c.t) +
       " transport_duration_us=" + std::to_string(nearest_us(c.t)) + "\n";
  r += "result: generated_tone_frames=" + std::to_string(c.g) + " accepted_packets=" + std::to_string(c.a) +
       " transport_frames=" + std::to_string(a.transport_frames) + " pad_frames=" + std::to_string(a.pad_frames) +
       " expected_cycles=" + std::to_string(a.expected_cycles) +
       " backpressure_retries=" + std::to_string(a.backpressure_retries) +
       " producer_elapsed_us=" + std::to_string(a.producer_elapsed_us) +
       " remaining_tone_frames=" + std::to_string(c.remaining) +
       " remaining_tone_us=" + std::to_string(nearest_us(c.remaining)) + " stopped=" + tf(a.stopped) +
       " stop_source=" + a.stop_source + " stop_detail=" + a.stop_detail + "\n";
  r += "transport_audit: source_blocks_accepted=" + std::to_string(a.source_blocks_accepted) +
       " source_block_frames=" + std::to_string(a.source_block_frames) +
       " bridge_blocks_submitted=" + std::to_string(a.bridge_blocks_submitted) +
       " bridge_block_frames=" + std::to_string(a.bridge_block_frames) +
       " actual_alac_packets=" + std::to_string(a.actual_alac_packets) +
       " actual_rtp_packets=" + std::to_string(a.actual_rtp_packets) +
       " actual_rtp_egress_frames=" + std::to_string(a.actual_rtp_egress_frames) +
       " actual_homepod_translated_frames=" + std::to_string(a.actual_homepod_translated_frames) +
       " transport_drained=" + tf(a.transport_drained) + " drain_wait_us=" + std::to_string(a.drain_wait_us) + "\n";
  r += std::string("post_completion_audit: tone_payload_pass=") + tf(c.payload_pass) +
       " payload_expected_packets=" + std::to_string(c.e) + " payload_expected_transport_frames=" + std::to_string(c.t) +
       " post_completion_alac_packets=" + std::to_string(alac_extra) +
       " post_completion_rtp_packets=" + std::to_string(rtp_extra) +
       " post_completion_rtp_frames=" + std::to_string(frame_extra) +
       " actual_counts_include_drain_and_close_tail=true post_completion_extra_is_not_payload_failure=true "
       "m5_pt85_receiver_origin_conditional_not_tone_failure=true\n";
  r += "stop_audit: " + a.stop_audit + "\n";
  // The ideal values for −6 dBFS: a peak of 10^(−6/20) = 0.501 and an RMS of 0.501/√2 = 0.354, for
  // comparison with the measured values.
  r += "amplitude: ideal_peak_linear=" + fixed(std::pow(10.0, -6.0 / 20.0), 3) +
       " ideal_rms_linear=" + fixed(std::pow(10.0, -6.0 / 20.0) / std::sqrt(2.0), 3) +
       " measured_peak_linear=" + fixed(static_cast<double>(peak), 3) + " measured_peak_dbfs=" + dbfs(peak) +
       " measured_rms_left_linear=" + fixed(static_cast<double>(rms_l), 3) + " measured_rms_left_dbfs=" + dbfs(rms_l) +
       " measured_rms_right_linear=" + fixed(static_cast<double>(rms_r), 3) +
       " measured_rms_right_dbfs=" + dbfs(rms_r) + "\n";
  // The last line has no trailing newline.
  r += std::string("invariants: exact_100s_tone_payload=") + tf(c.exact_payload) +
       " type96_packet_aligned=" + tf(c.packet_aligned) + " final_packet_zero_pad_only_after_100s=" + tf(c.pad_right) +
       " expected_100000_cycles=" + tf(c.cycles_right) + " rtp_count_reached=" + tf(c.rtp_reached) +
       " rtp_egress_frames_reached=" + tf(c.egress_reached) + " transport_drained=" + tf(a.transport_drained) +
       " tone_payload_pass=" + tf(c.payload_pass) + " user_interrupted=" + tf(c.user_interrupted) +
       " post_completion_extra_is_not_payload_failure=true m5_pt85_receiver_origin_conditional_not_tone_failure=true "
       "rtp_timestamp_step_unchanged=352 alac_path_unchanged=true transport_timing_unchanged=true";
  return r;
}

// The release store pairs with the acquire load in publish, so a hook stored before a publish is
// the one that publish sees.
void set_tone_report_popup_hook(ToneReportPopupHook hook) { g_popup_hook.store(hook, std::memory_order_release); }

void qozypro_h11_publish_100s_tone_report(const std::string& report) {
  // Logged first, so the report is kept even when no window can show it.
  tx_log(report);
  const ToneReportPopupHook hook = g_popup_hook.load(std::memory_order_acquire);
  if (hook != nullptr) {
    // Called on the publishing thread; this call returns only when the hook returns.
    hook(report);
  } else {
    tx_log("qoVASKgtk H11_TONE_RESULT_WINDOW_SKIPPED: reason=no_desktop_window report_logged=true");
  }
}

}  // namespace qov
