/*
 * Runs one thread per launch that coordinates when the two workers start and measures how closely
 * they then play. The thread polls both legs' status files: it waits until both report ready, then
 * writes a GO file that sets a start target guard_ms ahead on the steady clock. It then waits for
 * both legs' first play call and first RTP send, logging the offset at each stage, and finally
 * takes a set number of drift samples. Threads are kept in a locked list. Finished ones are joined
 * on the next start or count, and shutdown sets every stop flag, then joins them all.
 */
#include "dualmono/sync_barrier_supervisor.hpp"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "core/contained.hpp"
#include "core/log_sink.hpp"
#include "core/text.hpp"
#include "core/thread_start.hpp"
#include "dualmono/worker_options.hpp"

namespace qov {

namespace {

// Owned by the list through unique_ptr, so the raw self pointer the thread holds stays at one
// address for the thread's whole life.
struct BarrierThread {
  std::thread thread;
  std::atomic<bool> stop{false};
  // Set as the thread's last step, so joining a thread that has it set returns promptly.
  std::atomic<bool> done{false};
  bool go_issued = false;  // the barrier's own thread only: the GO file was written
};

std::mutex g_barrier_mu;
std::list<std::unique_ptr<BarrierThread>> g_barriers;  // under g_barrier_mu
// Copied into each Args at start, so a later change affects only barriers started afterwards.
BarrierTimings g_barrier_timings;                      // under g_barrier_mu

const char* b(bool v) { return v ? "true" : "false"; }

std::string fmt_f(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%f", v);
  return buf;
}

// Sleeps in steps of at most 10 ms; false when the stop flag ended it.
bool sleep_unless_stopped(std::atomic<bool>& stop, std::chrono::milliseconds d) {
  // Example: a 25 ms sleep runs as steps of 10, 10 and 5 ms. Stop is checked before every step, so
  // a stop is seen within about 10 ms. A stop already set gives false even for a zero duration.
  const uint64_t until = steady_clock_ns() + static_cast<uint64_t>(d.count()) * 1000000ULL;
  for (;;) {
    if (stop.load()) return false;
    const uint64_t now = steady_clock_ns();
    if (now >= until) return true;
    const uint64_t step = std::min<uint64_t>(until - now, 10000000ULL);
    // A step is at most 10 ms, so it always fits in tv_nsec with tv_sec at 0.
    timespec req{0, static_cast<long>(step)}, rem{};
    while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
  }
}

// The thread keeps its own copy of every value it needs, so it never refers to the caller's
// strings.
struct Args {
  std::string epoch, left, right, go;
  AudioSourceMode source = AudioSourceMode::PipeWireOutputMonitor;
  uint64_t start_unix_ms = 0;
  uint32_t guard_ms = 500;
  bool recovery = false;
  BarrierTimings t;
};

// Polls both files until both legs count, the limit passes or a stop comes.
// The records are kept across polls (a key missing later keeps its value).
void wait_stage(const Args& a, BarrierStage stage, std::chrono::milliseconds limit, std::chrono::milliseconds period,
                std::atomic<bool>& stop, QoZyproDualmoonSyncBarrier1Status& l, QoZyproDualmoonSyncBarrier1Status& r,
                bool& lc, bool& rc) {
  // The limit runs on the steady clock: a step of the wall clock can neither
  // stretch the wait nor cut it short.
  const uint64_t deadline = steady_clock_ns() + static_cast<uint64_t>(limit.count()) * 1000000ULL;
  for (;;) {
    // The deadline is checked before the first read. A zero limit therefore parses nothing, and lc
    // and rc keep the values they came in with.
    if (steady_clock_ns() >= deadline) return;
    const bool lp = qozypro_dualmoon_sync_barrier1_parse_status_file(a.left, l);
    const bool rp = qozypro_dualmoon_sync_barrier1_parse_status_file(a.right, r);
    // A leg counts only when its file parsed and it matches both the stage and this launch's
    // epoch.
    lc = lp && dualmoon_barrier_leg_counts(stage, l, a.epoch);
    rc = rp && dualmoon_barrier_leg_counts(stage, r, a.epoch);
    if (lc && rc) return;
    // A stop returns with the results of the last poll.
    if (!sleep_unless_stopped(stop, period)) return;
  }
}

// Returns 0 when the wall clock reads earlier than the start stamp.
uint64_t ms_since(uint64_t start_unix_ms) {
  const uint64_t now = now_unix_ms();
  return now > start_unix_ms ? now - start_unix_ms : 0;
}

void run_sync_barrier_supervisor(Args a, BarrierThread* self) {
  std::atomic<bool>& stop = self->stop;
  const std::string word = dualmono7_source_word_egress(a.source);
  tx_log("qoVASKgtk DUALMOON_SYNC_BARRIER1_SUPERVISOR_ARMED: sync_epoch=" + a.epoch + " source=" + word +
         " left_ready_file=\"" + escape_peer_text(a.left) + "\" right_ready_file=\"" + escape_peer_text(a.right) +
         "\" sync_go_file=\"" + escape_peer_text(a.go) + "\" start_unix_ms=" + std::to_string(a.start_unix_ms) +
         " start_guard_ms=" + std::to_string(a.guard_ms) + " recovery_launch=" + b(a.recovery) +
         " guard_policy=" + dualmoon_guard_policy(a.recovery) +
         " poll_thread_priority=below_normal pre_audio_only=true no_rtp_hotpath_io=true");

  QoZyproDualmoonSyncBarrier1Status lr, rr;
  bool left_ready = false, right_ready = false;
  // Readiness is polled every 10 ms; the later stages use 20 ms and 50 ms, since they are only
  // measured.
  wait_stage(a, BarrierStage::Ready, a.t.ready_wait, std::chrono::milliseconds(10), stop, lr, rr, left_ready,
             right_ready);
  // If either leg timed out, both is false, but the GO is still written and its reason records the
  // timeout.
  const bool both = left_ready && right_ready;
  tx_log("qoVASKgtk ALPHA17C_RECOVERY_PHASE: sync_epoch=" + a.epoch +
         " phase=both_workers_ready_wait ready_wait_ms=" + std::to_string(ms_since(a.start_unix_ms)) +
         " both_ready=" + b(both) + " left_ready=" + b(left_ready) + " right_ready=" + b(right_ready) +
         " next_guard_ms=" + std::to_string(a.guard_ms));

  QoZyproDualmoonSyncGo go;
  go.sync_epoch = a.epoch;
  // Example: a 500 ms guard sets the target 500,000,000 ns ahead of now on the same clock as the
  // workers' qpc values.
  go.target_qpc = steady_clock_ns() + static_cast<uint64_t>(a.guard_ms) * 1000000ULL;
  go.left_ready_qpc = lr.ready_qpc;
  go.right_ready_qpc = rr.ready_qpc;
  go.reason = both ? "both_workers_ready" : "ready_timeout_fail_open";
  // With an empty path no GO file is written. go_issued records whether the write succeeded, for
  // the exception handler to report.
  if (!a.go.empty()) self->go_issued = qozypro_dualmoon_sync_barrier1_write_go_file(a.go, go);
  tx_log("qoVASKgtk DUALMOON_SYNC_GO_ISSUED: sync_epoch=" + a.epoch + " source=" + word +
         " target_qpc=" + std::to_string(go.target_qpc) +
         " target_qpc_us=" + std::to_string(go.target_qpc / 1000) + " qpc_freq=1000000000 left_ready=" +
         b(left_ready) + " right_ready=" + b(right_ready) + " start_guard_ms=" + std::to_string(a.guard_ms) +
         " recovery_launch=" + b(a.recovery) + " f17_guard_parity=" + b(a.guard_ms == 40 && a.recovery) +
         " left_ready_qpc=" + std::to_string(lr.ready_qpc) + " right_ready_qpc=" + std::to_string(rr.ready_qpc) +
         " ready_delta_ms=" + fmt_f(dualmoon_qpc_delta_ms(lr.ready_qpc, rr.ready_qpc)) +
         " barrier_mode=two_phase_ready_go_qpc correction=none telemetry_only=true");

  QoZyproDualmoonSyncBarrier1Status ls, rs;
  bool ls_ok = false, rs_ok = false;
  wait_stage(a, BarrierStage::Started, a.t.started_wait, std::chrono::milliseconds(20), stop, ls, rs, ls_ok, rs_ok);
  // When either leg is missing, the delta is 0 and the verdict is "unknown", so the 0 is never
  // graded "ok".
  const double start_ms = ls_ok && rs_ok ? dualmoon_qpc_delta_ms(ls.start_call_qpc, rs.start_call_qpc) : 0.0;
  tx_log("qoVASKgtk DUALMOON_SYNC_OFFSET_ESTIMATE: sync_epoch=" + a.epoch + " source=" + word +
         " left_started=" + b(ls_ok) + " right_started=" + b(rs_ok) +
         " left_first_play_call_qpc=" + std::to_string(ls.start_call_qpc) +
         " right_first_play_call_qpc=" + std::to_string(rs.start_call_qpc) + " delta_ms=" + fmt_f(start_ms) +
         " threshold_warning_ms=10 threshold_fail_ms=20 verdict=" +
         (ls_ok && rs_ok ? dualmoon_start_offset_verdict(start_ms) : "unknown") +
         " marker_scope=pre_sender_call_not_rtp_egress correction=none next_step=measure_before_auto_repair");

  QoZyproDualmoonSyncBarrier1Status le, re;
  bool le_ok = false, re_ok = false;
  wait_stage(a, BarrierStage::Egress, a.t.egress_wait, std::chrono::milliseconds(50), stop, le, re, le_ok, re_ok);
  const double egress_ms = le_ok && re_ok ? dualmoon_qpc_delta_ms(le.first_rtp_qpc, re.first_rtp_qpc) : 0.0;
  if (a.recovery) {
    tx_log("qoVASKgtk ALPHA17C_RECOVERY_PHASE: sync_epoch=" + a.epoch +
           " phase=first_rtp_egress since_generation_launch_ms=" + std::to_string(ms_since(a.start_unix_ms)) +
           " left_rtp=" + b(le_ok) + " right_rtp=" + b(re_ok) + " post_ready_guard_ms=" + std::to_string(a.guard_ms));
  }
  tx_log("qoVASKgtk DUALMOON_SYNC_RTP_EGRESS_OFFSET_ESTIMATE: sync_epoch=" + a.epoch + " source=" + word +
         " left_rtp=" + b(le_ok) + " right_rtp=" + b(re_ok) + " left_first_rtp_qpc=" + std::to_string(le.first_rtp_qpc) +
         " right_first_rtp_qpc=" + std::to_string(re.first_rtp_qpc) + " left_first_rtp_seq=" +
         std::to_string(le.first_rtp_seq) + " right_first_rtp_seq=" + std::to_string(re.first_rtp_seq) +
         " left_first_rtp_timestamp=" + std::to_string(le.first_rtp_timestamp) +
         " right_first_rtp_timestamp=" + std::to_string(re.first_rtp_timestamp) +
         " left_first_source_frame_index=" + std::to_string(le.first_rtp_source_frame_index) +
         " right_first_source_frame_index=" + std::to_string(re.first_rtp_source_frame_index) +
         " delta_ms=" + fmt_f(egress_ms) + " threshold_watch_ms=10 threshold_warning_ms=20 threshold_fail_ms=30 verdict=" +
         (le_ok && re_ok ? dualmoon_sync_ms_verdict(egress_ms) : "unknown") +
         " marker_scope=actual_successful_udp_media_sendto correction=none "
         "pair_restart=alpha15_supervisor_generation_recovery telemetry_only=false");

  // Each sample sleeps first, and a stop ends the loop. A sample in which either leg does not
  // count is logged with the default drift values.
  for (int i = 1; i <= a.t.drift_samples; ++i) {
    if (!sleep_unless_stopped(stop, a.t.drift_period)) break;
    QoZyproDualmoonSyncBarrier1Status l, r;
    const bool lc = qozypro_dualmoon_sync_barrier1_parse_status_file(a.left, l) &&
                    dualmoon_barrier_leg_counts(BarrierStage::Drift, l, a.epoch);
    const bool rc = qozypro_dualmoon_sync_barrier1_parse_status_file(a.right, r) &&
                    dualmoon_barrier_leg_counts(BarrierStage::Drift, r, a.epoch);
    const DriftSample s =
        dualmoon_drift_sample(lc && rc, l.last_rtp_source_frame_index, r.last_rtp_source_frame_index);
    tx_log("qoVASKgtk DUALMOON_SYNC_RTP_EGRESS1_DRIFT_SAMPLE: sync_epoch=" + a.epoch +
           " sample_index=" + std::to_string(i) + " source=" + word + " left_status=" + b(lc) + " right_status=" +
           b(rc) + " left_last_rtp_packet_index=" + std::to_string(l.last_rtp_packet_index) +
           " right_last_rtp_packet_index=" + std::to_string(r.last_rtp_packet_index) +
           " left_last_source_frame_index=" + std::to_string(l.last_rtp_source_frame_index) +
           " right_last_source_frame_index=" + std::to_string(r.last_rtp_source_frame_index) +
           " delta_frames=" + std::to_string(s.delta_frames) + " delta_ms=" + fmt_f(s.delta_ms) +
           " threshold_watch_frames=441 threshold_warning_frames=882 threshold_fail_frames=1323 verdict=" + s.verdict +
           " correction=none pair_restart=alpha15_supervisor_generation_recovery telemetry_only=false");
  }
}

// Called with g_barrier_mu held. It joins only threads that have set done, then erases their
// slots.
void reap_finished_locked() {
  for (auto it = g_barriers.begin(); it != g_barriers.end();) {
    if ((*it)->done.load()) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = g_barriers.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

// Expects a non-negative value; callers pass a magnitude. Example: 9.9 gives ok, 10 gives watch,
// 25 gives warning, 30 gives fail.
const char* dualmoon_sync_ms_verdict(double ms) {
  if (ms >= 30.0) return "fail";
  if (ms >= 20.0) return "warning";
  if (ms >= 10.0) return "watch";
  return "ok";
}

// Stricter than the RTP scale: 15 ms already gives warning, and 20 ms gives fail.
const char* dualmoon_start_offset_verdict(double ms) {
  if (ms >= 20.0) return "fail";
  if (ms >= 10.0) return "warning";
  return "ok";
}

// Treats both values as nanoseconds and returns the absolute gap in milliseconds, e.g. 2,500,000
// gives 2.5.
double dualmoon_qpc_delta_ms(uint64_t a, uint64_t c) {
  const uint64_t d = a > c ? a - c : c - a;
  return static_cast<double>(d) * 1000.0 / 1e9;
}

bool dualmoon_barrier_leg_counts(BarrierStage stage, const QoZyproDualmoonSyncBarrier1Status& s,
                                 const std::string& epoch) {
  // A status file left from another launch carries a different epoch and never counts.
  if (s.sync_epoch != epoch) return false;
  switch (stage) {
    case BarrierStage::Ready: return s.phase == "ready" && s.ready_qpc != 0;
    // A leg that has already reached rtp_egress between polls still counts as started.
    case BarrierStage::Started: return (s.phase == "started" || s.phase == "rtp_egress") && s.start_call_qpc != 0;
    case BarrierStage::Egress: return s.phase == "rtp_egress" && s.first_rtp_qpc != 0;
    case BarrierStage::Drift: return s.phase == "rtp_egress" && s.last_rtp_qpc != 0;
  }
  // Reached only for a value outside the four stages.
  return false;
}

DriftSample dualmoon_drift_sample(bool both_count, uint64_t left_frames, uint64_t right_frames) {
  DriftSample s;
  if (!both_count) return s;
  // The unsigned difference cast to signed keeps the sign. Example: left 1000 and right 1441 give
  // -441 frames, which is -10 ms and graded "watch".
  s.delta_frames = static_cast<int64_t>(left_frames - right_frames);
  s.delta_ms = static_cast<double>(s.delta_frames) * 1000.0 / 44100.0;
  s.verdict = dualmoon_sync_ms_verdict(s.delta_ms < 0 ? -s.delta_ms : s.delta_ms);
  return s;
}

const char* dualmoon_guard_policy(bool recovery_launch) {
  return recovery_launch ? "C17_F17_40ms_recovery_alpha17c" : "conservative_500ms_cold_start";
}

void set_barrier_timings_for_test(const BarrierTimings& timings) {
  std::lock_guard lock(g_barrier_mu);
  g_barrier_timings = timings;
}

void qozypro_dualmoon_sync_barrier1_supervisor_start_thread(const std::string& sync_epoch,
                                                            const std::string& left_status_path,
                                                            const std::string& right_status_path,
                                                            const std::string& go_path, AudioSourceMode source,
                                                            uint64_t start_unix_ms, uint32_t start_guard_ms,
                                                            bool recovery_launch) {
  // The lock is held through the start, so the slot pushed below is still the list's last item if
  // the start fails.
  std::lock_guard lock(g_barrier_mu);
  reap_finished_locked();
  Args a{sync_epoch, left_status_path, right_status_path, go_path, source, start_unix_ms, start_guard_ms,
         recovery_launch, g_barrier_timings};
  auto slot = std::make_unique<BarrierThread>();
  BarrierThread* self = slot.get();
  // The lambda owns Args by move. self stays valid because a slot is erased only after its thread
  // has set done and been joined.
  std::function<void()> body = [a = std::move(a), self] {
    // What the barrier throws (a line that cannot be built) ends it as its
    // own failure does: before its GO file the workers start on their own
    // deadline; after it only the measurements stop.
    run_contained([&] { run_sync_barrier_supervisor(a, self); },
                  [&](const char* what) noexcept {
                    tx_log_contained([&] {
                      // go_issued is written only by this same thread, so reading it here needs no
                      // atomic.
                      const bool go = self->go_issued;
                      return "qoVASKgtk DUALMOON_SYNC_BARRIER1_SUPERVISOR_THREAD_EXCEPTION: sync_epoch=" +
                             a.epoch + " what=\"" + escape_peer_text(what) + "\" go_issued=" + b(go) +
                             " workers_start_on_their_own_deadline=" + b(!go);
                    });
                  });
    // Set on both the normal and the exception path, since run_contained returns in either case.
    self->done.store(true);
  };
  // Everything that needs memory is made before the thread starts: a slot
  // the list could not take afterwards would destroy a running thread.
  g_barriers.push_back(std::move(slot));
  std::string why;
  if (!start_named_thread(self->thread, "sync barrier", std::move(body), why)) {
    // The thread never started, so its slot holds no joinable thread and can be destroyed.
    g_barriers.pop_back();
    tx_log("qoVASKgtk DUALMOON_SYNC_BARRIER1_SUPERVISOR_THREAD_FAILED: sync_epoch=" + sync_epoch +
           " workers_start_on_their_own_deadline=true reason=\"" + why + "\"");
  }
}

int dualmoon_sync_barrier_threads_running() {
  std::lock_guard lock(g_barrier_mu);
  // After reaping, the count covers only threads that have not yet set done.
  reap_finished_locked();
  return static_cast<int>(g_barriers.size());
}

void dualmoon_sync_barrier_threads_shutdown() {
  std::list<std::unique_ptr<BarrierThread>> all;
  {
    std::lock_guard lock(g_barrier_mu);
    // Swapped out under the lock so the joins run without it. A barrier started during shutdown
    // goes into the new list and is not stopped here.
    all.swap(g_barriers);
  }
  // Every stop flag is set before any join, so all threads wind down together rather than one
  // after another.
  for (auto& t : all) t->stop.store(true);
  for (auto& t : all) {
    if (t->thread.joinable()) t->thread.join();
  }
}

}  // namespace qov
