#pragma once
// The supervisor's side of a test-tone pair: each worker writes its tone
// status file once a second; the supervisor's meter thread reads both, logs
// one progress line per tone second and role, a final line per role, and
// once both are final the combined report (log and tone result window).
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace qov {

// One parsed tone status file.
struct QoZyproDualmoonTonetestWorkers2ParsedStatus {
  std::string role;
  std::string phase;
  bool started = false;
  bool completed = false;
  bool stopped = false;
  bool pass = false;
  bool transport_drained = false;
  uint64_t frame_pos = 0;
  uint64_t total_frames = 0;
  uint64_t accepted_packets = 0;
  uint64_t expected_packets = 0;
  uint64_t pad_frames = 0;
  uint64_t actual_rtp_packets = 0;
  uint64_t actual_alac_packets = 0;
  uint64_t actual_rtp_egress_frames = 0;
  uint64_t drain_wait_us = 0;
  uint64_t unix_ms = 0;
  int tone_channels = 2;
};

inline constexpr uint64_t kToneLastSecondNone = ~0ULL;

// All under g_dualmoon_tonetest_workers2_supervisor_status_mu.
extern std::mutex g_dualmoon_tonetest_workers2_supervisor_status_mu;
extern bool g_dualmoon_tonetest_workers2_supervisor_active;
extern std::chrono::steady_clock::time_point g_dualmoon_tonetest_workers2_supervisor_start_steady;
extern uint64_t g_dualmoon_tonetest_workers2_left_last_tone_second;
extern uint64_t g_dualmoon_tonetest_workers2_right_last_tone_second;
extern bool g_dualmoon_tonetest_workers2_left_final_seen;
extern bool g_dualmoon_tonetest_workers2_right_final_seen;
extern QoZyproDualmoonTonetestWorkers2ParsedStatus g_dualmoon_tonetest_workers2_left_final_status;
extern QoZyproDualmoonTonetestWorkers2ParsedStatus g_dualmoon_tonetest_workers2_right_final_status;
extern bool g_dualmoon_tonetest_workers2_combined_report_seen;

// A test-tone launch arms the follow-up (no line yet, nothing final, no
// report), then logs the test-tone prompt.
void dualmoon_tonetest_supervisor_arm();
// The supervisor stop ends it.
void dualmoon_tonetest_supervisor_disarm();
bool dualmoon_tonetest_supervisor_active();

// True exactly for "1", "true", "TRUE", "yes" and "on".
bool qozypro_dualmoon_tonetest_workers2_parse_bool_token(const std::string& token);

// Reads the tokens of one status file's text into `out` (fresh defaults
// first). False when a number cannot be read or does not fit its field: the
// file is then not taken this round.
bool dualmoon_tonetest_parse_status_text(const std::string& text, QoZyproDualmoonTonetestWorkers2ParsedStatus& out);

// "left: completed=... drain_wait_us=..." for the final and the combined report.
std::string qozypro_dualmoon_tonetest_workers2_combined_report_line(
    const QoZyproDualmoonTonetestWorkers2ParsedStatus& status);

// The lines of one role's status: a progress line per new tone second, the
// final line once. Called with the supervisor status mutex held.
void qozypro_dualmoon_tonetest_workers2_supervisor_log_role_progress(
    const QoZyproDualmoonTonetestWorkers2ParsedStatus& status, uint64_t& last_second, bool& final_seen,
    QoZyproDualmoonTonetestWorkers2ParsedStatus& final_out);

// One round of the meter thread: reads the workers' tone status files and,
// once both are final, publishes the combined report (logged twice, then
// the tone result window).
void qozypro_dualmoon_tonetest_workers2_supervisor_poll_worker_status();

}  // namespace qov
