/*
 * Turns a snapshot of the worker handles into log lines about a pair's start and drift. The
 * handles pick the launch epoch. A new epoch arms the observer, resets the shared
 * g_dualmoon_syncobserve_* values and dumps at once; after that, dumps come at most every 15 s.
 * Each dump rereads both status files and caches a leg's record only while it shows live RTP
 * egress in that epoch. It then reports from the cache, so a leg that later moves to an exit phase
 * keeps its last live figures.
 */
#include "dualmono/sync_observer.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "core/clock.hpp"
#include "core/log_sink.hpp"
#include "core/text.hpp"
#include "dualmono/ipc_file.hpp"
#include "dualmono/sync_barrier_supervisor.hpp"
#include "dualmono/sync_files.hpp"

namespace qov {

namespace {

constexpr uint64_t kDumpEveryMs = 14999;  // a dump once at least 15 s passed

// Touched only on the meter thread.
struct ObserverState {
  // The epoch being watched; it is empty while the observer is unarmed.
  std::string observed_epoch;
  // Each leg's last record that was live in this epoch; the valid flags tell whether such a record
  // has been seen yet.
  QoZyproDualmoonSyncBarrier1Status cached_left, cached_right;
  bool cached_left_valid = false, cached_right_valid = false;
  uint64_t dump_index = 0;
  uint64_t last_dump_ms = 0;
};
// No lock guards this state, so steps must never run concurrently.
ObserverState g_obs;

const char* b(bool v) { return v ? "true" : "false"; }

std::string fmt_f(double v) {
  char buf[64];
  // %f prints six decimals, so 12.5 becomes 12.500000.
  std::snprintf(buf, sizeof(buf), "%f", v);
  return buf;
}

// An empty field prints as none, and anything else is escaped because it comes from a worker's
// file.
std::string text_or_none(const std::string& s) { return s.empty() ? std::string("none") : escape_peer_text(s); }

void forget_legs() {
  // Zeroing last_dump_ms makes the next step dump without waiting; the caller handles the epoch.
  g_obs.last_dump_ms = 0;
  g_obs.dump_index = 0;
  g_obs.cached_left = QoZyproDualmoonSyncBarrier1Status{};
  g_obs.cached_right = QoZyproDualmoonSyncBarrier1Status{};
  g_obs.cached_left_valid = g_obs.cached_right_valid = false;
}

struct LegRead {
  bool file_present = false;
  bool status = false;
  bool live = false;
  QoZyproDualmoonSyncBarrier1Status record;
};

LegRead read_leg(const QoZyproDualmono7WorkerHandle* h, const std::string& epoch) {
  LegRead r;
  if (h == nullptr) return r;
  std::string text, reason;
  r.file_present = dualmono_ipc_read_file(h->sync_status_file, text, reason) == IpcReadStatus::Ok;
  // The record is parsed even when the epoch differs, so its phase and source still appear in the
  // pending line; status additionally needs a matching epoch.
  r.status = r.file_present && dualmoon_sync_parse_status_text(text, r.record) && r.record.sync_epoch == epoch;
  // Live means the leg is in phase rtp_egress with a nonzero first send time.
  r.live = r.status && r.record.phase == "rtp_egress" && r.record.first_rtp_qpc != 0;
  return r;
}

// A time in ms as whole microseconds, truncated, held within +-INT64_MAX: a
// malformed status file can claim a drift far beyond what int64 holds in us,
// and the bound keeps the magnitude of the result representable too.
int64_t saturated_us(double ms) {
  const double us = std::trunc(ms * 1000.0);
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // The negated test also maps NaN to the upper bound.
  if (!(us < kLimit)) return std::numeric_limits<int64_t>::max();
  if (!(us > -kLimit)) return -std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(us);
}

void raise_max(int64_t v) {
  // On failure, compare_exchange_weak reloads cur, so the loop ends once v is stored or the stored
  // maximum is at least v; the maximum only rises until the next arm resets it.
  int64_t cur = g_dualmoon_syncobserve_max_abs_drift_us.load();
  while (v > cur && !g_dualmoon_syncobserve_max_abs_drift_us.compare_exchange_weak(cur, v)) {
  }
}

}  // namespace

void dualmoon_sync_observer_reset_for_test() {
  g_obs = ObserverState{};
}

std::vector<std::string> dualmoon_sync_observer_step(const std::vector<QoZyproDualmono7WorkerHandle>& handles,
                                                     uint64_t now_steady_ms, uint64_t now_unix_ms) {
  std::vector<std::string> lines;
  const QoZyproDualmono7WorkerHandle* left = nullptr;
  const QoZyproDualmono7WorkerHandle* right = nullptr;
  for (const auto& h : handles) {
    // A handle without a status file is ignored, and when several handles share a role, the last
    // one wins.
    if (h.sync_status_file.empty()) continue;
    if (h.role == "left") left = &h;
    if (h.role == "right") right = &h;
  }
  if (left == nullptr && right == nullptr) {
    // The reset line appears once: on the first call that finds no handles after an epoch was
    // being watched.
    if (!g_obs.observed_epoch.empty()) {
      lines.push_back(
          "qoVASKgtk DUALMOON_SYNC_RTP_EGRESS1_LOGFIX2_SAFE_OBSERVER_RESET: reason=no_active_dualmoon_worker_handles "
          "observer=supervisor_meter_ipc_thread non_owning=true barrier_thread_short_lived=true "
          "audio_behavior_change=false");
    }
    g_obs.observed_epoch.clear();
    forget_legs();
    return lines;
  }
  // The left handle's epoch wins; the right handle's epoch is used only when there is no left
  // handle.
  const std::string epoch = left != nullptr ? left->sync_epoch : right->sync_epoch;
  // An empty epoch leaves all state untouched and logs nothing.
  if (epoch.empty()) return lines;

  if (epoch != g_obs.observed_epoch) {
    g_obs.observed_epoch = epoch;
    forget_legs();
    // -1 marks the first-send offset as unknown; a stored offset is never negative, because
    // delta_ms is an absolute value.
    g_dualmoon_syncobserve_first_rtp_delta_us.store(-1);
    g_dualmoon_syncobserve_last_drift_us.store(0);
    g_dualmoon_syncobserve_max_abs_drift_us.store(0);
    g_dualmoon_syncobserve_last_update_ms.store(0);
    lines.push_back("qoVASKgtk DUALMOON_SYNC_RTP_EGRESS1_LOGFIX2_SAFE_OBSERVER_ARMED: sync_epoch=" +
                    escape_peer_text(epoch) + " left_handle=" + b(left != nullptr) +
                    " right_handle=" + b(right != nullptr) +
                    " cadence_s=15 observer=supervisor_meter_ipc_thread non_owning=true owns_ready_go=false "
                    "barrier_thread_short_lived=true launch_blocking=false stop_cleanup_blocking=false "
                    "audio_behavior_change=false");
  } else if (g_obs.last_dump_ms != 0 && now_steady_ms - g_obs.last_dump_ms <= kDumpEveryMs) {
    // After a dump at 1000 ms, a call at 15999 returns here and a call at 16000 dumps. A
    // last_dump_ms of 0 means no dump yet, so it never throttles.
    return lines;
  }

  g_obs.dump_index += 1;
  g_obs.last_dump_ms = now_steady_ms;
  const LegRead l = read_leg(left, epoch);
  const LegRead r = read_leg(right, epoch);
  // Only live records replace the cache, so a later read in an exit phase, or one with a missing
  // file, keeps the last live record.
  if (l.live) {
    g_obs.cached_left = l.record;
    g_obs.cached_left_valid = true;
  }
  if (r.live) {
    g_obs.cached_right = r.record;
    g_obs.cached_right_valid = true;
  }
  // The source comes from this call's reads, even ones whose epoch did not match, and not from the
  // cache.
  const std::string source =
      !l.record.source.empty() ? l.record.source : (!r.record.source.empty() ? r.record.source : "unknown");
  std::string line = "qoVASKgtk DUALMOON_SYNC_RTP_EGRESS1_LOGFIX2_SAFE_SUPERVISOR_LAST_KNOWN_SYNC_STATE: sync_epoch=" +
                     escape_peer_text(epoch) + " dump_index=" + std::to_string(g_obs.dump_index) +
                     " source=" + escape_peer_text(source);
  // Until both legs have been live once in this epoch, the line shows what each read found and no
  // figures are published.
  if (!(g_obs.cached_left_valid && g_obs.cached_right_valid)) {
    line += std::string(" state=pending_first_rtp_pair left_handle=") + b(left != nullptr) +
            " right_handle=" + b(right != nullptr) + " left_file_present=" + b(l.file_present) +
            " right_file_present=" + b(r.file_present) + " left_status=" + b(l.status) +
            " right_status=" + b(r.status) + " left_phase=" + text_or_none(l.record.phase) +
            " right_phase=" + text_or_none(r.record.phase) + " cached_left_rtp=" + b(g_obs.cached_left_valid) +
            " cached_right_rtp=" + b(g_obs.cached_right_valid) +
            " observer=supervisor_meter_ipc_thread non_owning=true owns_ready_go=false "
            "barrier_thread_short_lived=true late_logging_safe=true correction=none "
            "pair_restart=alpha15_supervisor_generation_recovery telemetry_only=false";
    lines.push_back(line);
    return lines;
  }

  const auto& cl = g_obs.cached_left;
  const auto& cr = g_obs.cached_right;
  double delta_ms = 0.0;
  const char* delta_verdict = "unknown";
  if (cl.first_rtp_qpc != 0 && cr.first_rtp_qpc != 0) {
    delta_ms = dualmoon_qpc_delta_ms(cl.first_rtp_qpc, cr.first_rtp_qpc);
    delta_verdict = dualmoon_sync_ms_verdict(delta_ms);
  }
  // The frame indices come from the workers' files: the barrier's drift
  // sample takes their difference without overflow whatever they hold.
  const DriftSample drift = dualmoon_drift_sample(true, cl.last_rtp_source_frame_index, cr.last_rtp_source_frame_index);
  // The value is left minus right, so a positive delta_frames means the left leg's last reported
  // source frame is ahead.
  const int64_t delta_frames = drift.delta_frames;
  const double drift_ms = drift.delta_ms;
  const char* drift_verdict = drift.verdict;

  const int64_t drift_us = saturated_us(drift_ms);
  g_dualmoon_syncobserve_last_drift_us.store(drift_us);
  // The first-send offset is stored once per epoch, from the first full dump, while the drift and
  // its maximum are refreshed at every dump.
  if (g_dualmoon_syncobserve_first_rtp_delta_us.load() < 0) {
    g_dualmoon_syncobserve_first_rtp_delta_us.store(saturated_us(delta_ms));
  }
  // drift_us is at least -INT64_MAX, so negating it cannot overflow.
  raise_max(drift_us < 0 ? -drift_us : drift_us);
  g_dualmoon_syncobserve_last_update_ms.store(now_unix_ms);

  line += std::string(" state=have_first_rtp_pair live_left_rtp=") + b(l.live) + " live_right_rtp=" + b(r.live) +
          " cached_left_rtp=true cached_right_rtp=true" +
          " left_first_rtp_qpc=" + std::to_string(cl.first_rtp_qpc) +
          " right_first_rtp_qpc=" + std::to_string(cr.first_rtp_qpc) +
          " left_first_rtp_seq=" + std::to_string(cl.first_rtp_seq) +
          " right_first_rtp_seq=" + std::to_string(cr.first_rtp_seq) +
          " left_first_rtp_timestamp=" + std::to_string(cl.first_rtp_timestamp) +
          " right_first_rtp_timestamp=" + std::to_string(cr.first_rtp_timestamp) +
          " first_rtp_delta_ms=" + fmt_f(delta_ms) + " first_rtp_verdict=" + delta_verdict +
          " left_last_rtp_packet_index=" + std::to_string(cl.last_rtp_packet_index) +
          " right_last_rtp_packet_index=" + std::to_string(cr.last_rtp_packet_index) +
          " left_last_source_frame_index=" + std::to_string(cl.last_rtp_source_frame_index) +
          " right_last_source_frame_index=" + std::to_string(cr.last_rtp_source_frame_index) +
          " delta_frames=" + std::to_string(delta_frames) + " drift_ms=" + fmt_f(drift_ms) +
          " drift_verdict=" + drift_verdict +
          " observer=supervisor_meter_ipc_thread non_owning=true owns_ready_go=false barrier_thread_short_lived=true "
          "late_logging_safe=true no_rtp_hotpath_io=true correction=none "
          "pair_restart=alpha15_supervisor_generation_recovery telemetry_only=false";
  lines.push_back(line);
  return lines;
}

void qozypro_dualmoon_sync_rtp_egress1_logfix2_supervisor_poll_last_known_state() {
  // The step works on a local copy of the handle list.
  const auto handles = dualmono7_copy_worker_handles();
  for (const std::string& line :
       dualmoon_sync_observer_step(handles, steady_clock_ns() / 1000000ULL + 1, now_unix_ms())) {
    tx_log(line);
  }
}

}  // namespace qov
