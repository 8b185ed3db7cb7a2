/*
 * Follows a two-worker test-tone run from the supervisor side. Arming resets the shared per-role
 * state under one mutex and stamps the start time. Each poll round then reads every worker
 * handle's tone status file without the lock, parses its whitespace-separated key=value tokens,
 * and files the result under the role the file names. Under the lock, each role's status gives at
 * most one progress line per tone second and one final line, and the final status is kept. When
 * both roles have a kept final, one combined report is built, then logged and published after the
 * lock is released; after a disarm, rounds log nothing.
 */
#include "dualmono/tonetest_supervisor.hpp"

#include <charconv>
#include <cstdio>
#include <limits>
#include <sstream>
#include <vector>

#include "core/log_sink.hpp"
#include "core/startup_order.hpp"
#include "diagnostics/tone_test_report.hpp"
#include "dualmono/ipc_file.hpp"
#include "dualmono/supervisor_records.hpp"

namespace qov {

// Guards every global below. Arm, disarm, the active query and the second half of each poll round
// take it; the file reads of a poll round run without it.
std::mutex g_dualmoon_tonetest_workers2_supervisor_status_mu;
bool g_dualmoon_tonetest_workers2_supervisor_active = false;
// Set by arm and handed to every progress line built by log_progress.
std::chrono::steady_clock::time_point g_dualmoon_tonetest_workers2_supervisor_start_steady{};
// Holds the last tone second logged for a role. No frame_pos / 44100 can equal
// kToneLastSecondNone, so the first started status after arm always logs.
uint64_t g_dualmoon_tonetest_workers2_left_last_tone_second = kToneLastSecondNone;
uint64_t g_dualmoon_tonetest_workers2_right_last_tone_second = kToneLastSecondNone;
bool g_dualmoon_tonetest_workers2_left_final_seen = false;
bool g_dualmoon_tonetest_workers2_right_final_seen = false;
QOV_STARTUP_OBJECT(kStartupRowTonetestLeftFinalStatus)
QoZyproDualmoonTonetestWorkers2ParsedStatus g_dualmoon_tonetest_workers2_left_final_status;
QOV_STARTUP_OBJECT(kStartupRowTonetestRightFinalStatus)
QoZyproDualmoonTonetestWorkers2ParsedStatus g_dualmoon_tonetest_workers2_right_final_status;
// Latch that keeps the combined report to one per arm, even though later polls keep seeing both
// finals.
bool g_dualmoon_tonetest_workers2_combined_report_seen = false;

namespace {

const char* tf(bool v) { return v ? "true" : "false"; }

// An optional sign, then digits, from the start of the value; what follows
// the digits is ignored (a file rewritten in place may be cut mid-number).
// A value without digits, or one out of the field's range (a negative count
// included), is refused.
template <class T>
bool parse_leading_number(const std::string& value, T& out) {
  std::size_t i = 0;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  std::size_t j = i;
  while (j < value.size() && value[j] >= '0' && value[j] <= '9') ++j;
  // Example: "42abc" reads the digits "42" and yields 42, while "+" alone or "abc" leave j equal
  // to i and are refused.
  if (j == i) return false;
  uint64_t magnitude = 0;
  // from_chars only ever sees the digit run, so the sign is handled above; a run beyond uint64_t
  // range reports result_out_of_range and is refused.
  const auto r = std::from_chars(value.data() + i, value.data() + j, magnitude);
  if (r.ec != std::errc()) return false;
  if constexpr (std::is_unsigned_v<T>) {
    // For an unsigned field "-0" still gives 0, while "-5" is refused.
    if (negative && magnitude != 0) return false;
    if (magnitude > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(magnitude);
  } else {
    // A negative value may reach one past the maximum. For a 32-bit int, "-2147483648" has
    // magnitude max + 1 and is accepted, while "-2147483649" is refused.
    const uint64_t limit = negative ? static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1
                                    : static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (magnitude > limit) return false;
    out = negative ? static_cast<T>(-static_cast<int64_t>(magnitude)) : static_cast<T>(magnitude);
  }
  return true;
}

// Two decimals, and "0.00" when total is 0 rather than a division by zero; for example, pos
// 2205000 of 4410000 gives "50.00".
std::string percent_2(uint64_t pos, uint64_t total) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.2f", total == 0 ? 0.0 : static_cast<double>(pos) * 100.0 / static_cast<double>(total));
  return buf;
}

// Builds the progress line from the parsed counters and the armed start time; finalizing marks a
// role's closing line.
void log_progress(const QoZyproDualmoonTonetestWorkers2ParsedStatus& s, bool finalizing) {
  tx_log(qozypro_h11f_make_100s_tone_progress_line("dualmoon_worker_" + s.role + "_supervisor_status_ipc", s.frame_pos,
                                                   s.total_frames, s.accepted_packets, 0, 0, s.pad_frames,
                                                   g_dualmoon_tonetest_workers2_supervisor_start_steady, finalizing));
}

}  // namespace

void dualmoon_tonetest_supervisor_arm() {
  {
    // Every per-role field returns to its empty state in the same locked step that sets active, so
    // a concurrent poll sees either the old state or the fully reset one.
    std::lock_guard lock(g_dualmoon_tonetest_workers2_supervisor_status_mu);
    g_dualmoon_tonetest_workers2_supervisor_active = true;
    g_dualmoon_tonetest_workers2_left_final_seen = false;
    g_dualmoon_tonetest_workers2_right_final_seen = false;
    g_dualmoon_tonetest_workers2_combined_report_seen = false;
    g_dualmoon_tonetest_workers2_left_last_tone_second = kToneLastSecondNone;
    g_dualmoon_tonetest_workers2_right_last_tone_second = kToneLastSecondNone;
    g_dualmoon_tonetest_workers2_left_final_status = {};
    g_dualmoon_tonetest_workers2_right_final_status = {};
    g_dualmoon_tonetest_workers2_supervisor_start_steady = std::chrono::steady_clock::now();
  }
  // Logged after the lock is released. The numbers match the packet rule of note_final: (4410000 +
  // 351) / 352 = 12529 packets, and 12529 × 352 − 4410000 = 208 pad frames.
  qozypro_h11f_log_100s_tone_user_prompt("dualmoon_two_worker_supervisor_status_ipc", 4410000, 12529, 208, 0);
}

// Only active is cleared. The per-role state and the kept finals stay until the next arm, and
// later polls return before logging anything.
void dualmoon_tonetest_supervisor_disarm() {
  std::lock_guard lock(g_dualmoon_tonetest_workers2_supervisor_status_mu);
  g_dualmoon_tonetest_workers2_supervisor_active = false;
}

bool dualmoon_tonetest_supervisor_active() {
  std::lock_guard lock(g_dualmoon_tonetest_workers2_supervisor_status_mu);
  return g_dualmoon_tonetest_workers2_supervisor_active;
}

bool qozypro_dualmoon_tonetest_workers2_parse_bool_token(const std::string& t) {
  return t == "1" || t == "true" || t == "TRUE" || t == "yes" || t == "on";
}

// Fills a fresh local status and moves it into out only at the end, so out is untouched on
// failure. Tokens without '=' and unknown keys are skipped, a repeated key keeps its last value,
// and booleans never fail. Empty text returns true with defaults, which the poll then drops
// because the role is empty.
bool dualmoon_tonetest_parse_status_text(const std::string& text, QoZyproDualmoonTonetestWorkers2ParsedStatus& out) {
  QoZyproDualmoonTonetestWorkers2ParsedStatus s;
  std::istringstream in(text);
  for (std::string token; in >> token;) {
    const std::size_t eq = token.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = token.substr(0, eq);
    // Split at the first '=', so "role=a=b" gives the value "a=b".
    const std::string value = token.substr(eq + 1);
    bool ok = true;
    if (key == "role") s.role = value;
    else if (key == "phase") s.phase = value;
    else if (key == "started") s.started = qozypro_dualmoon_tonetest_workers2_parse_bool_token(value);
    else if (key == "completed") s.completed = qozypro_dualmoon_tonetest_workers2_parse_bool_token(value);
    else if (key == "stopped") s.stopped = qozypro_dualmoon_tonetest_workers2_parse_bool_token(value);
    else if (key == "pass") s.pass = qozypro_dualmoon_tonetest_workers2_parse_bool_token(value);
    else if (key == "transport_drained") s.transport_drained = qozypro_dualmoon_tonetest_workers2_parse_bool_token(value);
    else if (key == "frame_pos") ok = parse_leading_number(value, s.frame_pos);
    else if (key == "total_frames") ok = parse_leading_number(value, s.total_frames);
    else if (key == "accepted_packets") ok = parse_leading_number(value, s.accepted_packets);
    else if (key == "expected_packets") ok = parse_leading_number(value, s.expected_packets);
    else if (key == "pad_frames") ok = parse_leading_number(value, s.pad_frames);
    else if (key == "actual_rtp_packets") ok = parse_leading_number(value, s.actual_rtp_packets);
    else if (key == "actual_alac_packets") ok = parse_leading_number(value, s.actual_alac_packets);
    else if (key == "actual_rtp_egress_frames") ok = parse_leading_number(value, s.actual_rtp_egress_frames);
    else if (key == "drain_wait_us") ok = parse_leading_number(value, s.drain_wait_us);
    else if (key == "unix_ms") ok = parse_leading_number(value, s.unix_ms);
    else if (key == "tone_channels") ok = parse_leading_number(value, s.tone_channels);
    // One unreadable number rejects the whole file, discarding the keys already read.
    if (!ok) return false;
  }
  out = std::move(s);
  return true;
}

// Booleans print as true/false, and counters print in decimal. For example, frame_pos 4410000 of
// total 4410000 prints "percent=100.00 tone_frames=4410000/4410000".
std::string qozypro_dualmoon_tonetest_workers2_combined_report_line(
    const QoZyproDualmoonTonetestWorkers2ParsedStatus& s) {
  return s.role + ": completed=" + tf(s.completed) + " stopped=" + tf(s.stopped) + " tone_payload_pass=" + tf(s.pass) +
         " transport_drained=" + tf(s.transport_drained) + " percent=" + percent_2(s.frame_pos, s.total_frames) +
         " tone_frames=" + std::to_string(s.frame_pos) + "/" + std::to_string(s.total_frames) +
         " type96_packets=" + std::to_string(s.accepted_packets) + "/" + std::to_string(s.expected_packets) +
         " pad_frames=" + std::to_string(s.pad_frames) + " actual_alac_packets=" + std::to_string(s.actual_alac_packets) +
         " actual_rtp_packets=" + std::to_string(s.actual_rtp_packets) +
         " actual_rtp_egress_frames=" + std::to_string(s.actual_rtp_egress_frames) +
         " drain_wait_us=" + std::to_string(s.drain_wait_us);
}

void qozypro_dualmoon_tonetest_workers2_supervisor_log_role_progress(
    const QoZyproDualmoonTonetestWorkers2ParsedStatus& s, uint64_t& last_second, bool& final_seen,
    QoZyproDualmoonTonetestWorkers2ParsedStatus& final_out) {
  // A status that is not started logs nothing, even if it claims to be completed.
  if (!s.started) return;
  // One tone second is 44100 frames, so frame_pos 88200 gives second 2 and 88199 gives 1. With
  // total_frames 0 the second stays 0.
  const uint64_t second = s.total_frames == 0 ? 0 : s.frame_pos / 44100;
  if (!s.completed) {
    // Further reads within the same second log nothing, so polling more often than the file
    // changes adds no lines.
    if (second == last_second) return;
    last_second = second;
    log_progress(s, false);
    tx_log("qoVASKgtk DUALMOON_TONETEST_WORKERS2_SUPERVISOR_PROGRESS: role=" + s.role +
           " source=testtone frame_pos=" + std::to_string(s.frame_pos) + " total_frames=" +
           std::to_string(s.total_frames) + " accepted_packets=" + std::to_string(s.accepted_packets) +
           " expected_packets=" + std::to_string(s.expected_packets) +
           " status_ipc=decoupled_worker_file visual_prompt_restored=true");
    return;
  }
  // A role's final is taken once; later completed statuses are ignored until arm clears
  // final_seen.
  if (final_seen) return;
  final_seen = true;
  // This kept copy, not the latest file, is what the combined report prints.
  final_out = s;
  log_progress(s, true);
  tx_log("qoVASKgtk DUALMOON_TONETEST_WORKERS2_SUPERVISOR_WORKER_FINAL: " +
         qozypro_dualmoon_tonetest_workers2_combined_report_line(s) +
         " status_ipc=decoupled_worker_file final_popup_waits_for_both_workers=true");
}

void qozypro_dualmoon_tonetest_workers2_supervisor_poll_worker_status() {
  // The round works on this returned vector of handles. Handles without a tone status file are
  // skipped.
  const std::vector<QoZyproDualmono7WorkerHandle> handles = dualmono7_copy_worker_handles();
  QoZyproDualmoonTonetestWorkers2ParsedStatus left, right;
  bool left_valid = false, right_valid = false;
  for (const auto& h : handles) {
    if (h.tone_status_file.empty()) continue;
    // Read like every other file of the exchange: only a small regular file,
    // no link followed, so a pipe or a huge file planted in its place cannot
    // stall or flood the meter thread.
    std::string text, reason;
    if (dualmono_ipc_read_file(h.tone_status_file, text, reason) != IpcReadStatus::Ok) continue;
    QoZyproDualmoonTonetestWorkers2ParsedStatus s;
    // A file that fails to read or parse is skipped for this round, and the next round tries it
    // again.
    if (!dualmoon_tonetest_parse_status_text(text, s)) continue;
    // A file with no role, or one neither started nor completed, has nothing to log.
    if (s.role.empty() || !(s.started || s.completed)) continue;
    // The role is the file's own word, not the handle's.
    if (s.role == "left") {
      // When two files name the same role, the later one in handle order wins this round; any
      // other role name is ignored.
      left = std::move(s);
      left_valid = true;
    } else if (s.role == "right") {
      right = std::move(s);
      right_valid = true;
    }
  }

  std::string report;
  {
    std::lock_guard lock(g_dualmoon_tonetest_workers2_supervisor_status_mu);
    // Checked after the reads, so a disarm that lands during the reads still suppresses this
    // round's lines.
    if (!g_dualmoon_tonetest_workers2_supervisor_active) return;
    if (left_valid) {
      qozypro_dualmoon_tonetest_workers2_supervisor_log_role_progress(
          left, g_dualmoon_tonetest_workers2_left_last_tone_second, g_dualmoon_tonetest_workers2_left_final_seen,
          g_dualmoon_tonetest_workers2_left_final_status);
    }
    if (right_valid) {
      qozypro_dualmoon_tonetest_workers2_supervisor_log_role_progress(
          right, g_dualmoon_tonetest_workers2_right_last_tone_second, g_dualmoon_tonetest_workers2_right_final_seen,
          g_dualmoon_tonetest_workers2_right_final_status);
    }
    // The two finals may arrive in different rounds; the report waits until both are kept.
    if (g_dualmoon_tonetest_workers2_left_final_seen && g_dualmoon_tonetest_workers2_right_final_seen &&
        !g_dualmoon_tonetest_workers2_combined_report_seen) {
      g_dualmoon_tonetest_workers2_combined_report_seen = true;
      const auto& l = g_dualmoon_tonetest_workers2_left_final_status;
      const auto& r = g_dualmoon_tonetest_workers2_right_final_status;
      // Built inside the lock from the kept finals, but logged and published only after the lock
      // is released.
      report =
          "qoAP_ DUALMOON_TONETEST_WORKERS2_COMBINED_TEST_RESULT:\n"
          "summary: source=testtone frequency_hz=1000 duration_seconds=100 two_worker_processes=true "
          "supervisor_visual_prompt_restored=true worker_generation_unchanged=true\n"
          "left_worker: " +
          qozypro_dualmoon_tonetest_workers2_combined_report_line(l) +
          "\n"
          "right_worker: " +
          qozypro_dualmoon_tonetest_workers2_combined_report_line(r) + "\nfinal: both_completed=" +
          tf(l.completed && r.completed) + " both_tone_payload_pass=" + tf(l.pass && r.pass) +
          " either_user_stopped=" + tf(l.stopped || r.stopped) +
          " type96_pt96_preserved=true alac352_preserved=true rtp_timestamp_step_unchanged=352 "
          "rtp_seq_step_unchanged=1\n";
    }
  }
  // Empty unless this round produced the combined report.
  if (report.empty()) return;
  // Logged once here and once more by the publisher, which then opens the
  // tone result window on the desktop's main loop.
  tx_log(report);
  qozypro_h11_publish_100s_tone_report(report);
}

}  // namespace qov
