/*
 * Turns the health records of a stereo pair's two legs into log lines. runtime_health_read_views
 * fills one view per leg from each worker's health and meter files. runtime_health_step compares
 * each leg's record with what the previous call saw, kept in g_rh, emits event lines, and appends
 * the summary line when it is due. qoalpha17_supervisor_runtime_health_60s wires these to the live
 * handle list and the log. g_rh has no lock, so the step and the test reset must run on one
 * thread. An empty handle list clears g_rh, so the next pair starts with fresh baselines and an
 * immediate summary.
 */
#include "dualmono/runtime_health.hpp"

#include <cstdio>

#include "core/clock.hpp"
#include "core/log_sink.hpp"
#include "dualmono/meter_ipc.hpp"
#include "dualmono/pair_recovery.hpp"
#include "ui/gain_latch.hpp"
#include "ui/volume_grid.hpp"

namespace qov {

namespace {

// With integer milliseconds, "more than 59999" means summaries come at least 60000 ms apart.
constexpr uint64_t kSummaryMs = 59999;

// What the previous call saw of one leg.
struct RolePrev {
  // False until the leg's first record has been seen; the next record seen becomes a baseline
  // instead of a comparison.
  bool valid = false;
  bool active_handle = false;
  bool receiver_render_poisoned = false;
  uint64_t rtp_packets = 0;
  uint64_t rtp_wraps = 0;
  uint64_t seq_gap_count = 0;
  uint64_t timestamp_gap_count = 0;
  uint64_t pt86_fail = 0;
  uint64_t feedback_fail_streak = 0;
  uint64_t udp_error_streak = 0;
};

// Touched only on the meter thread.
struct RuntimeHealthState {
  uint64_t last_summary_ms = 0;
  RolePrev left_prev, right_prev;
};
RuntimeHealthState g_rh;

const char* b(bool v) { return v ? "true" : "false"; }
std::string u(uint64_t v) { return std::to_string(v); }

// Formats one double with a printf format; output longer than 63 characters is cut by snprintf.
std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), f, v);
  return buf;
}

// A streak change is worth a line at its start (from 0), its end (to 0)
// and at every change to 3 or more; not from 1 to 2.
bool streak_change_logged(uint64_t from, uint64_t to) { return from != to && (to == 0 || to >= 3 || from == 0); }

void copy_prev(RolePrev& p, const QoAlpha15WorkerHealth& h) {
  p.valid = true;
  p.active_handle = h.active_handle;
  p.receiver_render_poisoned = h.receiver_render_poisoned;
  p.rtp_packets = h.rtp_packets;
  p.rtp_wraps = h.rtp_wraps;
  p.seq_gap_count = h.seq_gap_count;
  p.timestamp_gap_count = h.timestamp_gap_count;
  p.pt86_fail = h.pt86_fail;
  p.feedback_fail_streak = h.feedback_fail_streak;
  p.udp_error_streak = h.udp_error_streak;
}

// Stores the record as the new previous state and logs its starting values, so later calls log
// only differences from it.
void baseline(RolePrev& p, const std::string& role, const QoAlpha15WorkerHealth& h, std::vector<std::string>& lines) {
  copy_prev(p, h);
  lines.push_back("qoVASKgtk ALPHA17_TRANSPORT_STATE_CHANGE: role=" + role + " event=health_baseline active_handle=" +
                  b(h.active_handle) + " rtp_packets=" + u(h.rtp_packets) + " wraps=" + u(h.rtp_wraps) +
                  " gain_db=" + fmt("%f", h.pcm_effective_gain_db));
}

// A leg's first record becomes a baseline. A falling packet count marks a restarted worker and
// re-baselines. Otherwise each tracked field is compared with the previous call, and the record is
// saved for the next one.
void leg_events(RolePrev& p, const std::string& role, const QoAlpha15WorkerHealth& h, std::vector<std::string>& lines) {
  const std::string state = "qoVASKgtk ALPHA17_TRANSPORT_STATE_CHANGE: role=" + role;
  if (!p.valid) {
    baseline(p, role, h, lines);
    return;
  }
  // Example: previous 50000 packets, now 120. The counters belong to a new worker, so the previous
  // state is cleared and no other comparison runs against the old numbers.
  if (h.rtp_packets < p.rtp_packets) {
    lines.push_back(state + " event=generation_counter_reset old_rtp_packets=" + u(p.rtp_packets) +
                    " new_rtp_packets=" + u(h.rtp_packets) + " generation=" + u(g_alpha15_pair_generation.load()));
    p = RolePrev{};
    baseline(p, role, h, lines);
    return;
  }
  if (h.active_handle != p.active_handle) {
    lines.push_back(state + " event=active_handle from=" + b(p.active_handle) + " to=" + b(h.active_handle) +
                    " rtp_packets=" + u(h.rtp_packets));
  }
  // One line however many wraps happened since the last call; it carries the current total.
  if (h.rtp_wraps > p.rtp_wraps) {
    lines.push_back("qoVASKgtk ALPHA17_RTP_SEQUENCE_WRAP: role=" + role + " wraps=" + u(h.rtp_wraps) +
                    " last_seq=" + u(h.rtp_last_seq) + " last_ts=" + u(h.rtp_last_ts) +
                    " rtp_packets=" + u(h.rtp_packets) + " generation=" + u(g_alpha15_pair_generation.load()));
  }
  if (h.receiver_render_poisoned != p.receiver_render_poisoned) {
    lines.push_back(state + " event=receiver_render_poisoned from=" + b(p.receiver_render_poisoned) +
                    " to=" + b(h.receiver_render_poisoned) +
                    " poisoned_events=" + u(h.receiver_render_poisoned_events) +
                    " pt85_requested=" + u(h.pt85_requested) + " pt85_fulfilled=" + u(h.pt85_fulfilled));
  }
  if (streak_change_logged(p.feedback_fail_streak, h.feedback_fail_streak)) {
    lines.push_back(state + " event=feedback_fail_streak from=" + u(p.feedback_fail_streak) +
                    " to=" + u(h.feedback_fail_streak) + " feedback_ok=" + u(h.feedback_ok) +
                    " feedback_fail=" + u(h.feedback_fail));
  }
  if (streak_change_logged(p.udp_error_streak, h.udp_error_streak)) {
    lines.push_back(state + " event=udp_error_streak from=" + u(p.udp_error_streak) + " to=" + u(h.udp_error_streak) +
                    " udp_send_fail=" + u(h.udp_send_fail));
  }
  // One line when either gap counter rose, giving both totals.
  if (h.seq_gap_count > p.seq_gap_count || h.timestamp_gap_count > p.timestamp_gap_count) {
    lines.push_back("qoVASKgtk ALPHA17_RTP_CONTINUITY_EVENT: role=" + role + " seq_gaps=" + u(h.seq_gap_count) +
                    " timestamp_gaps=" + u(h.timestamp_gap_count) + " rtp_packets=" + u(h.rtp_packets));
  }
  if (h.pt86_fail > p.pt86_fail) {
    lines.push_back("qoVASKgtk ALPHA17_PT86_SEND_FAILURE_EVENT: role=" + role + " pt86_fail=" + u(h.pt86_fail) +
                    " pt86_sent=" + u(h.pt86_sent) + " pt85_requested=" + u(h.pt85_requested));
  }
  copy_prev(p, h);
}

// Latch values are milli-dB: -6500 becomes -6.5 before qozygtk_volume_db_snap. The kGainLatchNone
// sentinel prints as "invalid" instead of a number.
std::string latch_db(int64_t mdb) {
  if (mdb == kGainLatchNone) return "invalid";
  return fmt("%f", qozygtk_volume_db_snap(static_cast<double>(mdb) / 1000.0));
}

}  // namespace

// Flags print as 1/0. The transport fields are appended only when the health file parsed, so a leg
// without health shows only presence, pid, age and meter.
std::string runtime_health_view_text(const char* label, const RuntimeHealthView& v) {
  std::string s = std::string(label) + "{present=" + (v.present ? "1" : "0") + ",pid=" + std::to_string(v.pid) +
                  ",health=" + (v.health ? "1" : "0") + ",age_ms=" + std::to_string(v.age_ms) +
                  ",meter=" + (v.meter ? "1" : "0") + ",rms_db=" + fmt("%.2f", v.rms_db) +
                  ",peak_db=" + fmt("%.2f", v.peak_db) + ",meter_blocks=" + u(v.meter_blocks);
  if (v.health) {
    const QoAlpha15WorkerHealth& h = v.record;
    s += std::string(",active=") + (h.active_handle ? "1" : "0") + ",rtp=" + u(h.rtp_packets) +
         ",seq=" + u(h.rtp_last_seq) + ",ts=" + u(h.rtp_last_ts) + ",wraps=" + u(h.rtp_wraps) +
         ",late=" + u(h.rtp_late_events) + ",reset=" + u(h.rtp_reset_events) + ",maxLateUs=" + u(h.rtp_max_late_us) +
         ",seqGap=" + u(h.seq_gap_count) + ",tsGap=" + u(h.timestamp_gap_count) + ",alac=" + u(h.alac_packets) +
         ",pcmFrames=" + u(h.pcm_ingress_frames) + ",real=" + u(h.final_pcm_real_packets) +
         ",zero=" + u(h.final_pcm_zero_packets) + ",qDepth=" + u(h.send_queue_depth) +
         ",gainDb=" + fmt("%.3f", h.pcm_effective_gain_db) + ",pt85=" + u(h.pt85_requested) + "/" +
         u(h.pt85_fulfilled) + "/" + u(h.pt85_missed) + ",pt86=" + u(h.pt86_sent) + "/" + u(h.pt86_fail) +
         ",fb=" + u(h.feedback_ok) + "/" + u(h.feedback_fail) + "/" + u(h.feedback_fail_streak) +
         ",pt84=" + u(h.pt84_tx) + "/age" + u(h.last_pt84_age_ms) + ",udp=" + u(h.udp_send_fail) + "/" +
         u(h.udp_error_streak) + ",poison=" + (h.receiver_render_poisoned ? "1" : "0");
  }
  return s + "}";
}

void runtime_health_read_views(const std::vector<QoZyproDualmono7WorkerHandle>& handles, uint64_t now_unix_ms,
                               RuntimeHealthView& left, RuntimeHealthView& right) {
  // Both views are reset first, so a role with no handle reads as not present. Any role other than
  // "right" fills the left view, so a second such handle overwrites the first.
  left = RuntimeHealthView{};
  right = RuntimeHealthView{};
  for (const auto& h : handles) {
    RuntimeHealthView& v = h.role == "right" ? right : left;
    v.present = true;
    v.pid = h.pid;
    v.health = qoalpha15_parse_worker_health_file(h.alpha15_health_file, v.record);
    // age_ms stays -1 when there is no health record or its unix_ms is later than now, so the
    // unsigned subtraction cannot wrap.
    if (v.health && now_unix_ms >= v.record.unix_ms) v.age_ms = static_cast<int64_t>(now_unix_ms - v.record.unix_ms);
    v.meter = qozypro_dualmono7_parse_meter_file(h.meter_file, v.rms_db, v.peak_db, v.meter_blocks);
  }
}

void runtime_health_reset_for_test() { g_rh = RuntimeHealthState{}; }

// Event lines follow the order of roles, then the summary comes last. A leg whose health did not
// parse is skipped and keeps its previous state, so its changes are logged when it next parses.
std::vector<std::string> runtime_health_step(bool handles_present, const std::vector<std::string>& roles,
                                             const RuntimeHealthView& left, const RuntimeHealthView& right,
                                             uint64_t now_steady_ms) {
  std::vector<std::string> lines;
  if (!handles_present) {
    g_rh = RuntimeHealthState{};
    return lines;
  }
  for (const std::string& role : roles) {
    const bool is_right = role == "right";
    const RuntimeHealthView& v = is_right ? right : left;
    if (!v.health) continue;
    leg_events(is_right ? g_rh.right_prev : g_rh.left_prev, role, v.record, lines);
  }
  // last_summary_ms of 0 means no summary yet, so a steady time of 0 must never be passed in; the
  // caller adds 1 ms.
  if (g_rh.last_summary_ms == 0 || now_steady_ms - g_rh.last_summary_ms > kSummaryMs) {
    g_rh.last_summary_ms = now_steady_ms;
    // Sync values are microseconds shown as milliseconds: 1500 gives "1.500000".
    const auto us_ms = [](int64_t us) { return fmt("%f", static_cast<double>(us) / 1000.0); };
    lines.push_back("qoVASKgtk ALPHA17_RUNTIME_HEALTH_60S: generation=" + u(g_alpha15_pair_generation.load()) +
                    " recovery_armed=" + b(g_alpha15_recovery_armed.load()) +
                    " recovery_inflight=" + b(g_alpha15_recovery_inflight.load()) +
                    " recovery=" + u(g_alpha15_recovery_requests.load()) + "/" +
                    u(g_alpha15_recovery_successes.load()) + "/" + u(g_alpha15_recovery_failures.load()) +
                    " health_recoveries=" + u(g_alpha15_health_recoveries.load()) +
                    " gain_revision=" + u(g_alpha16_gain_latch_revision.load()) +
                    " gain_latch_db=" + latch_db(g_alpha16_left_gain_mdb.load()) + "/" +
                    latch_db(g_alpha16_right_gain_mdb.load()) +
                    " sync_first_delta_ms=" + us_ms(g_dualmoon_syncobserve_first_rtp_delta_us.load()) +
                    " sync_drift_ms=" + us_ms(g_dualmoon_syncobserve_last_drift_us.load()) +
                    " sync_max_abs_drift_ms=" + us_ms(g_dualmoon_syncobserve_max_abs_drift_us.load()) + " " +
                    runtime_health_view_text("L", left) + " " + runtime_health_view_text("R", right));
  }
  return lines;
}

void qoalpha17_supervisor_runtime_health_60s() {
  // Works on a copy of the handles, so the list may change during the file reads without affecting
  // this tick.
  const auto handles = dualmono7_copy_worker_handles();
  RuntimeHealthView left, right;
  std::vector<std::string> roles;
  if (!handles.empty()) {
    runtime_health_read_views(handles, now_unix_ms(), left, right);
    for (const auto& h : handles) roles.push_back(h.role);
  }
  for (const std::string& line :
       runtime_health_step(!handles.empty(), roles, left, right, steady_clock_ns() / 1000000ULL + 1)) {
    tx_log(line);
  }
}

}  // namespace qov
