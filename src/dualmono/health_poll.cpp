/*
 * Tracks each worker's transport counters across supervisor ticks and decides when to request a
 * new pair generation. The tick reads both health files, and qoalpha15_health_poll_step passes
 * each reading to watch_worker with the left or right watch record. The step returns the log lines
 * and at most one cause without acting on them. Watch records live under g_alpha15_watch_mu and
 * are cleared by qoalpha15_reset_worker_watches.
 */
#include "dualmono/health_poll.hpp"

#include "core/clock.hpp"
#include "core/log_sink.hpp"
#include "dualmono/pair_recovery.hpp"
#include "dualmono/supervisor_records.hpp"

namespace qov {

std::mutex g_alpha15_watch_mu;
QoAlpha15WorkerWatch g_alpha15_watch_left;
QoAlpha15WorkerWatch g_alpha15_watch_right;

namespace {

// Each limit is compared with >. So stale means 5000 ms or more, a stall 2500 ms or more, and a
// summary comes after 60000 ms or more. A feedback streak needs 7 or more, an episode at least 16
// new requests, and the guard at least 256 asked.
constexpr uint64_t kStaleMs = 4999;        // no change for longer: stale
constexpr uint64_t kRtpStallMs = 2499;     // RTP still while PCM flows for longer: stalled
constexpr uint64_t kSummaryMs = 59999;     // summary lines once a minute
constexpr uint64_t kFeedbackStreakLimit = 6;
constexpr uint64_t kQuietPackets = 512;    // no new retransmit request for 512 packets: quiet
constexpr uint64_t kEpisodeMinRequested = 15;
constexpr uint64_t kGuardMinAsked = 255;

uint64_t g_last_summary_ms = 0;  // meter thread only

const char* b(bool v) { return v ? "true" : "false"; }

// The first three causes (a stale or stalled worker) replace an earlier one
// of the tick; the others only fill an empty slot.
void set_cause(Alpha15HealthPollResult& r, const char* cause, const std::string& role, bool replaces) {
  // Example: a left worker's render-poison cause is overtaken by a right worker whose RTP stalled
  // in the same tick, but a left stall is not overtaken by a right render-poison cause.
  if (!replaces && !r.cause.empty()) return;
  r.cause = cause;
  r.cause_role = role;
}

void take_baseline(QoAlpha15WorkerWatch& w, const QoAlpha15WorkerHealth& h, uint64_t now) {
  // All counters become the new reference and any open episode closes. Quiet and episode baselines
  // start at the current request count, so no episode opens until requests grow past it.
  w.baseline_valid = true;
  w.last_rtp_packets = h.rtp_packets;
  w.rtp_packets_at_pt85_change = h.rtp_packets;
  w.last_pcm_ingress_frames = h.pcm_ingress_frames;
  w.rtp_advance_ms = now;
  w.quiet_pt85_requested = h.pt85_requested;
  w.last_pt85_requested = h.pt85_requested;
  w.episode_pt85_requested = h.pt85_requested;
  w.episode_pt85_fulfilled = h.pt85_fulfilled;
  w.quiet_pt84_tx = h.pt84_tx;
  w.resync_episode_open = false;
}

std::string summary_line(const std::string& role, const QoAlpha15WorkerHealth& h) {
  return "qoVASKgtk ALPHA15_TRANSPORT_HEALTH: generation=" + std::to_string(g_alpha15_pair_generation.load()) +
         " role=" + role + " active_handle=" + b(h.active_handle) + " rtp_packets=" + std::to_string(h.rtp_packets) +
         " pcm_ingress_frames=" + std::to_string(h.pcm_ingress_frames) +
         " pt85_requested=" + std::to_string(h.pt85_requested) + " pt85_fulfilled=" + std::to_string(h.pt85_fulfilled) +
         " pt86_sent=" + std::to_string(h.pt86_sent) + " feedback_fail_streak=" + std::to_string(h.feedback_fail_streak) +
         " pt84_tx=" + std::to_string(h.pt84_tx) + " pt84_age_ms=" + std::to_string(h.last_pt84_age_ms) +
         " udp_send_fail=" + std::to_string(h.udp_send_fail) + " udp_error_streak=" + std::to_string(h.udp_error_streak) +
         " receiver_render_poisoned=" + b(h.receiver_render_poisoned) + " rtp_wraps=" + std::to_string(h.rtp_wraps) +
         " recovery_requests=" + std::to_string(g_alpha15_recovery_requests.load()) +
         " recovery_successes=" + std::to_string(g_alpha15_recovery_successes.load()) + " pair_recovery_armed=true";
}

// One worker's reading against its watch record (g_alpha15_watch_mu held).
void watch_worker(QoAlpha15WorkerWatch& w, const Alpha15HealthReading& rd, uint64_t now, bool summary_due,
                  Alpha15HealthPollResult& r) {
  if (!rd.parsed) {
    // A failed parse counts as stale only after a good parse and a baseline. The last_parse_ok_ms
    // < now check keeps the unsigned subtraction from wrapping.
    if (w.baseline_valid && w.last_parse_ok_ms != 0 && w.last_parse_ok_ms < now && now - w.last_parse_ok_ms > kStaleMs) {
      set_cause(r, "worker_health_ipc_stale", rd.role, true);
    }
    return;
  }
  const QoAlpha15WorkerHealth& h = rd.record;
  w.last_parse_ok_ms = now;
  // Freshness on the supervisor's own steady clock: the worker rewrites its
  // file four times a second with a new stamp, so a stamp that has not
  // changed for 5 s means the worker stopped writing, whatever either wall
  // clock says.
  if (w.stamp_change_ms == 0 || h.unix_ms != w.last_stamp_unix_ms) {
    w.last_stamp_unix_ms = h.unix_ms;
    w.stamp_change_ms = now;
  }
  // Stale is raised only once a baseline exists, and counters are not compared while the stamp is
  // stale.
  if (now - w.stamp_change_ms > kStaleMs) {
    if (w.baseline_valid) set_cause(r, "worker_health_timestamp_stale", rd.role, true);
    return;
  }
  // A counter going backwards means the worker's counters restarted. The reading then becomes the
  // new baseline, and nothing else is judged this tick.
  if (!w.baseline_valid || h.rtp_packets < w.last_rtp_packets || h.pcm_ingress_frames < w.last_pcm_ingress_frames ||
      h.pt85_requested < w.last_pt85_requested) {
    take_baseline(w, h, now);
    return;
  }

  // Stalled means RTP did not move this tick while a stream is active and PCM frames did, with the
  // last RTP advance over 2.5 s ago. Example: last advance at 10000 ms and now 12600 ms.
  if (h.rtp_packets > w.last_rtp_packets) {
    w.rtp_advance_ms = now;
  } else if (h.active_handle && h.pcm_ingress_frames > w.last_pcm_ingress_frames && w.rtp_advance_ms != 0 &&
             now - w.rtp_advance_ms > kRtpStallMs) {
    set_cause(r, "pcm_advancing_rtp_stalled", rd.role, true);
  }
  if (h.receiver_render_poisoned) set_cause(r, "worker_receiver_render_poisoned", rd.role, false);
  if (h.feedback_fail_streak > kFeedbackStreakLimit) set_cause(r, "f17_feedback_fail_streak", rd.role, false);

  // Retransmit episodes: a burst of requests that the worker answered with a
  // PT84 resync; a receiver that keeps asking although nearly everything is
  // resent is not rendering what it gets.
  const uint64_t req = h.pt85_requested;
  // While the request count is unchanged: once 512 or more RTP packets have passed since it last
  // changed, and an episode is open or requests grew past the quiet baseline, all baselines move
  // to now and the episode closes.
  if (req == w.last_pt85_requested) {
    const bool untouched = !w.resync_episode_open && req == w.quiet_pt85_requested;
    if (!untouched && h.rtp_packets >= w.rtp_packets_at_pt85_change + kQuietPackets) {
      w.resync_episode_open = false;
      w.quiet_pt85_requested = req;
      w.episode_pt85_requested = req;
      w.episode_pt85_fulfilled = h.pt85_fulfilled;
      w.rtp_packets_at_pt85_change = h.rtp_packets;
      w.quiet_pt84_tx = h.pt84_tx;
      r.lines.push_back("qoVASKgtk ALPHA15_F17_RTX_QUIET_RESET: role=" + rd.role +
                        " rtp_packets=" + std::to_string(h.rtp_packets) + " pt85_requested=" + std::to_string(req));
    }
  } else {
    w.last_pt85_requested = req;
    w.rtp_packets_at_pt85_change = h.rtp_packets;
  }
  // An episode opens when more than 15 requests have arrived since the quiet baseline and a PT84
  // was sent since then. Example: quiet at 100, req at 120 and pt84_tx up by one opens it with
  // episode_req=20. The req >= quiet check guards the unsigned subtraction.
  if (req >= w.quiet_pt85_requested && !w.resync_episode_open && req - w.quiet_pt85_requested > kEpisodeMinRequested &&
      h.pt84_tx > w.quiet_pt84_tx) {
    w.resync_episode_open = true;
    w.episode_pt85_requested = req;
    w.episode_pt85_fulfilled = h.pt85_fulfilled;
    r.lines.push_back("qoVASKgtk ALPHA15_F17_RTX_RESYNC_OBSERVED: role=" + rd.role +
                      " episode_req=" + std::to_string(req - w.quiet_pt85_requested) +
                      " pt84_tx=" + std::to_string(h.pt84_tx) +
                      " action=observe_worker_control_side_resync supervisor_does_not_send_pt84");
  }
  // The guard needs an open episode with more than 255 requests, at least 90% of them fulfilled,
  // and no /feedback failures. Example: asked 300 and served 270 gives 2700 >= 2700, which raises
  // the cause.
  if (req >= w.episode_pt85_requested) {
    const uint64_t asked = req - w.episode_pt85_requested;
    const uint64_t served = h.pt85_fulfilled > w.episode_pt85_fulfilled ? h.pt85_fulfilled - w.episode_pt85_fulfilled : 0;
    if (w.resync_episode_open && asked > kGuardMinAsked && 10 * served >= 9 * asked && h.feedback_fail_streak == 0) {
      set_cause(r, "f17_receiver_render_poison_guard", rd.role, false);
    }
  }

  w.last_rtp_packets = h.rtp_packets;
  w.last_pcm_ingress_frames = h.pcm_ingress_frames;
  if (summary_due) r.lines.push_back(summary_line(rd.role, h));
}

}  // namespace

// Default records clear both baselines and stamps, so each worker's first good reading afterwards
// becomes a baseline.
void qoalpha15_reset_worker_watches() {
  std::lock_guard lock(g_alpha15_watch_mu);
  g_alpha15_watch_left = QoAlpha15WorkerWatch{};
  g_alpha15_watch_right = QoAlpha15WorkerWatch{};
}

void qoalpha15_health_poll_reset_schedule() { g_last_summary_ms = 0; }

Alpha15HealthPollResult qoalpha15_health_poll_step(const std::vector<Alpha15HealthReading>& readings, uint64_t now_ms) {
  Alpha15HealthPollResult r;
  // Decided once per step, so both workers' summary lines land in the same tick. Example: last
  // summary at 1000 and now 61000 gives 60000 > 59999, so a summary is due.
  const bool summary_due = g_last_summary_ms == 0 || now_ms - g_last_summary_ms > kSummaryMs;
  for (const Alpha15HealthReading& rd : readings) {
    std::lock_guard lock(g_alpha15_watch_mu);
    QoAlpha15WorkerWatch& w = rd.role == "right" ? g_alpha15_watch_right : g_alpha15_watch_left;
    watch_worker(w, rd, now_ms, summary_due, r);
  }
  if (summary_due) g_last_summary_ms = now_ms;
  return r;
}

void qoalpha15_supervisor_poll_transport_health() {
  // No poll runs while recovery is disarmed or already in flight, so a running recovery is not
  // requested again.
  if (!g_alpha15_recovery_armed.load() || g_alpha15_recovery_inflight.load()) return;
  const auto handles = dualmono7_copy_worker_handles();
  if (handles.size() < 2) return;
  std::vector<Alpha15HealthReading> readings;
  readings.reserve(handles.size());
  for (const auto& h : handles) {
    Alpha15HealthReading rd;
    rd.role = h.role;
    rd.parsed = qoalpha15_parse_worker_health_file(h.alpha15_health_file, rd.record);
    readings.push_back(std::move(rd));
  }
  // A step can never be 0 ms after process start by the steady clock in
  // practice; + 1 keeps 0 free as "never".
  const Alpha15HealthPollResult r = qoalpha15_health_poll_step(readings, steady_clock_ns() / 1000000ULL + 1);
  for (const std::string& line : r.lines) tx_log(line);
  if (!r.cause.empty()) {
    g_alpha15_health_recoveries.fetch_add(1);
    qoalpha15_request_pair_generation_recovery(r.cause, r.cause_role, 0, 0);
  }
}

}  // namespace qov
