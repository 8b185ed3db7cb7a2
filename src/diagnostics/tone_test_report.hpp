#pragma once
// The texts around one 1 kHz / 100 s test-tone run: the two start lines, the
// progress line, the run's result record and the multi-line result report
// with its verdict, and publishing that report (log, then the desktop's
// result window through a hook the window installs).
#include <chrono>
#include <cstdint>
#include <string>

namespace qov {

inline constexpr uint64_t kToneTotalFrames = 4410000;
inline constexpr uint64_t kToneExpectedPackets = 12529;
inline constexpr uint64_t kToneFinalPadFrames = 208;
inline constexpr uint64_t kToneTransportFrames = 4410208;
inline constexpr uint64_t kToneExpectedCycles = 100000;

// The result record of one run, filled once at its end.
struct QoZyproH11ToneTestAudit {
  uint64_t planned_tone_frames = 0;
  uint64_t generated_tone_frames = 0;
  uint64_t transport_frames = 0;
  uint64_t pad_frames = 0;
  uint64_t accepted_packets = 0;
  uint64_t source_blocks_accepted = 0;
  uint64_t bridge_blocks_submitted = 0;
  uint64_t actual_rtp_packets = 0;
  uint64_t actual_alac_packets = 0;
  uint64_t actual_rtp_egress_frames = 0;
  uint64_t actual_homepod_translated_frames = 0;
  uint64_t source_block_frames = 0;
  uint64_t bridge_block_frames = 0;
  uint64_t drain_wait_us = 0;
  bool transport_drained = false;
  uint64_t backpressure_retries = 0;
  uint64_t expected_cycles = 0;
  uint64_t rms_frames = 0;
  uint64_t peak_abs_sample = 0;
  long double sum_squares_left = 0.0L;
  long double sum_squares_right = 0.0L;
  uint32_t channel_mode = 2;
  bool stopped = false;
  bool graph_staged = false;
  uint64_t producer_elapsed_us = 0;
  std::string stop_source = "None";
  std::string stop_detail = "none";
  std::string stop_audit;
};

// The time-stamp policy line, then the user prompt line.
void qozypro_h11f_log_100s_tone_user_prompt(const std::string& graph_path, uint64_t total_tone_frames,
                                            uint64_t expected_type96_packets, uint64_t final_zero_pad_frames,
                                            uint64_t profile_ahead_frames);

// `now` is the steady clock read on entry (a parameter, so the line can be
// checked for a given instant).
std::string qozypro_h11f_make_100s_tone_progress_line(const std::string& graph_path, uint64_t tone_frames_done,
                                                      uint64_t total_tone_frames, uint64_t packets_so_far,
                                                      uint64_t reservoir_level_frames, uint64_t profile_ahead_frames,
                                                      uint64_t pad_frames_so_far,
                                                      std::chrono::steady_clock::time_point start, bool finalizing,
                                                      std::chrono::steady_clock::time_point now);
std::string qozypro_h11f_make_100s_tone_progress_line(const std::string& graph_path, uint64_t tone_frames_done,
                                                      uint64_t total_tone_frames, uint64_t packets_so_far,
                                                      uint64_t reservoir_level_frames, uint64_t profile_ahead_frames,
                                                      uint64_t pad_frames_so_far,
                                                      std::chrono::steady_clock::time_point start, bool finalizing);

// "INTERRUPTED_BY_USER_BEFORE_100S", "STOPPED_BEFORE_100S", "PASS" or
// "FAIL_INCOMPLETE". PASS needs packets and frames that really left: a count
// of 0 sent RTP packets or egress frames never counts as reached.
std::string qozypro_h11_tone_verdict(const QoZyproH11ToneTestAudit& audit);

// The nine-line report, no newline after the last line.
std::string qozypro_h11_make_100s_tone_report(const QoZyproH11ToneTestAudit& audit);

// Where the desktop opens its result window: the window installs it, on the
// understanding that it returns at once and builds the window on its own
// thread. Without it (a headless process) publishing logs one line instead.
using ToneReportPopupHook = void (*)(const std::string& report);
void set_tone_report_popup_hook(ToneReportPopupHook hook);

// Logs the report as one record, then hands it to the popup hook.
void qozypro_h11_publish_100s_tone_report(const std::string& report);

}  // namespace qov
