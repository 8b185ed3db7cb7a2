#include "dualmono/pair_recovery.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "core/contained.hpp"
#include "core/log_sink.hpp"
#include "core/scope_exit.hpp"
#include "core/text.hpp"
#include "core/thread_start.hpp"
#include "dualmono/health_poll.hpp"
#include "dualmono/pair_launch.hpp"
#include "dualmono/supervisor_records.hpp"
#include "dualmono/supervisor_stop.hpp"
#include "ui/gain_latch.hpp"

namespace qov {

std::atomic<bool> g_alpha15_recovery_inflight{false};

namespace {

constexpr uint32_t kMaxGenerations = 4;
constexpr uint32_t kBackoffInitialMs = 250;
constexpr uint32_t kBackoffStepMs = 500;
constexpr uint32_t kBackoffCapMs = 2000;

// The one recovery thread: joinable, with its own stop flag.
struct RecoverySlot {
  std::mutex mu;
  std::thread thread;
  std::atomic<bool> stop{false};
};
RecoverySlot& slot() {
  // Never destroyed: a program that ends without the shutdown (a test
  // binary) must not meet a joinable thread in a static destructor.
  static RecoverySlot* s = new RecoverySlot;
  return *s;
}

std::atomic<uint32_t> g_cooldown_scale{1};

struct RecoveryTask {
  uint64_t epoch = 0;
  uint64_t request = 0;
  std::string cause;
  std::string role;
  uint64_t request_unix_ms = 0;
};

bool still_wanted(const RecoveryTask& t) {
  return g_alpha15_recovery_armed.load() && g_alpha15_control_epoch.load() == t.epoch && !slot().stop.load();
}

// Sleeps ms, ending early when the recovery is no longer wanted (a Stop, a
// fresh launch, the process exit): the check after it then ends the thread.
void cooldown(const RecoveryTask& t, uint64_t ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (still_wanted(t)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(10)));
  }
}

std::string latch_text(int64_t mdb) { return std::to_string(mdb); }

void run_pair_generation_recovery(const RecoveryTask& t) {
  const std::string req = std::to_string(t.request);
  uint32_t backoff = kBackoffInitialMs;
  bool first = true;
  for (;;) {
    if (!still_wanted(t)) {
      tx_log("qoVASKgtk ALPHA15_PAIR_GENERATION_RECOVERY_CANCELLED: request=" + req +
             " reason=user_stop_or_new_manual_generation");
      return;
    }
    uint32_t gen = g_alpha15_pair_generation.load();
    if (gen > kMaxGenerations - 1) {
      g_alpha15_recovery_armed.store(false);
      tx_log("qoVASKgtk ALPHA15_PAIR_RECOVERY_BUDGET_EXHAUSTED: request=" + req + " generation=" + std::to_string(gen) +
             " max_generations=" + std::to_string(kMaxGenerations) + " cause=" + t.cause + " role=" + t.role);
      return;
    }

    const uint64_t t0 = now_unix_ms();
    tx_log("qoVASKgtk ALPHA15_PAIR_GENERATION_STOP: request=" + req + " generation=" + std::to_string(gen) +
           " action=retire_both_workers_and_shared_source transport_domain_only=true");
    {
      // Under the pair-operation lock and only for this epoch: a Stop or a
      // fresh launch that came since the check above owns the pair now, and
      // a recovery never retires a pair of a newer epoch.
      std::lock_guard op(g_dualmono7_pair_op_mu);
      if (g_alpha15_control_epoch.load() != t.epoch) return;
      dualmono7_supervisor_stop_workers_locked(false);
    }
    const uint64_t t1 = now_unix_ms();

    const uint32_t cool = first ? 0 : backoff;
    tx_log("qoVASKgtk ALPHA17C_RECOVERY_PHASE: request=" + req + " phase=old_generation_retired stop_ms=" +
           std::to_string(t1 - t0) + " fixed_cooldown_ms=" + std::to_string(cool) +
           " first_relaunch_attempt=" + (first ? "true" : "false") + " policy=no_blind_250ms_delay_on_first_attempt");
    if (cool > 0) cooldown(t, static_cast<uint64_t>(cool) * g_cooldown_scale.load());
    if (!still_wanted(t)) return;

    QoAlpha15PairLaunchConfig cfg;
    {
      std::lock_guard lock(g_alpha15_pair_cfg_mu);
      cfg = g_alpha15_pair_cfg;
    }
    if (!cfg.valid) {
      g_alpha15_recovery_failures.fetch_add(1);
      g_alpha15_recovery_armed.store(false);
      tx_log("qoVASKgtk ALPHA15_PAIR_GENERATION_RECOVERY_ABORT: request=" + req +
             " reason=no_saved_pair_launch_config");
      return;
    }

    gen += 1;
    g_alpha15_pair_generation.store(gen);
    qoalpha15_reset_worker_watches();
    tx_log("qoVASKgtk ALPHA15_PAIR_GENERATION_START: request=" + req + " generation=" + std::to_string(gen) + "/" +
           std::to_string(kMaxGenerations) + " cause=" + t.cause + " role=" + t.role +
           " fresh_rtsp_sessions=true fresh_shared_rtp_epoch=true fresh_pair_clock=true gain_latch_revision=" +
           std::to_string(g_alpha16_gain_latch_revision.load()) +
           " left_gain_mdb=" + latch_text(g_alpha16_left_gain_mdb.load()) +
           " right_gain_mdb=" + latch_text(g_alpha16_right_gain_mdb.load()));

    PairLaunchRequest r;
    static_cast<PairLaunchSettings&>(r) = cfg;
    r.recovery_launch = true;
    r.expected_control_epoch = t.epoch;
    const uint64_t t2 = now_unix_ms();
    const bool ok = dualmono7_supervisor_launch_pair(r);
    const uint64_t t3 = now_unix_ms();
    tx_log("qoVASKgtk ALPHA17C_RECOVERY_PHASE: request=" + req + " phase=relaunch_processes launch_call_ms=" +
           std::to_string(t3 - t2) + " total_since_request_ms=" +
           std::to_string(t3 >= t.request_unix_ms ? t3 - t.request_unix_ms : 0) +
           " process_launch_ok=" + (ok ? "true" : "false") + " note=worker_RTSP_setup_continues_until_sync_READY_files");
    if (ok) {
      g_alpha15_recovery_successes.fetch_add(1);
      tx_log("qoVASKgtk ALPHA15_PAIR_GENERATION_READY: request=" + req + " generation=" + std::to_string(gen) +
             " result=PROCESS_LAUNCH_PASS sync_ready_is_reported_by_ALPHA17C_barrier both_workers_relaunched=true "
             "pair_epoch_coherent=true");
      return;
    }
    g_alpha15_recovery_failures.fetch_add(1);
    tx_log("qoVASKgtk ALPHA15_PAIR_GENERATION_LAUNCH_FAILED: request=" + req + " generation=" + std::to_string(gen) +
           " retry_if_budget_remains=true");
    if (!first) backoff = std::min(backoff + kBackoffStepMs, kBackoffCapMs);
    first = false;
  }
}

void recovery_thread_body(const RecoveryTask& t) {
  run_contained([&t] { run_pair_generation_recovery(t); },
                [&t](const char* what) noexcept {
                  tx_log_contained([&] {
                    return "qoVASKgtk ALPHA15_PAIR_GENERATION_RECOVERY_ABORT: request=" + std::to_string(t.request) +
                           " reason=exception what=\"" + escape_peer_text(what) + "\"";
                  });
                });
  // The last act of the thread: after this a new request may join it.
  g_alpha15_recovery_inflight.store(false, std::memory_order_release);
}

}  // namespace

void qoalpha15_request_pair_generation_recovery(const std::string& cause, const std::string& role, int exit_code,
                                                int term_signal) {
  if (!g_alpha15_recovery_armed.load()) return;
  bool expected = false;
  if (!g_alpha15_recovery_inflight.compare_exchange_strong(expected, true)) {
    tx_log("qoVASKgtk ALPHA15_PAIR_GENERATION_RECOVERY_COALESCED: cause=" + cause + " role=" + role +
           " recovery_already_inflight=true");
    return;
  }
  // From here until a thread owns the request, any way out (a start that
  // fails, a line or task that cannot be built) clears the flag again: a
  // flag left raised would coalesce every later request for good.
  bool handed_over = false;
  const ScopeExit clear_unless_handed_over([&handed_over] {
    if (!handed_over) g_alpha15_recovery_inflight.store(false, std::memory_order_release);
  });
  RecoveryTask t;
  t.epoch = g_alpha15_control_epoch.load();
  t.request = g_alpha15_recovery_requests.fetch_add(1) + 1;
  t.cause = cause;
  t.role = role;
  const std::string req = std::to_string(t.request);
  tx_log("qoVASKgtk ALPHA15_PAIR_GENERATION_RECOVERY_REQUEST: request=" + req +
         " generation=" + std::to_string(g_alpha15_pair_generation.load()) + " cause=" + cause + " role=" + role +
         " exit_code=" + std::to_string(exit_code) + " term_signal=" + std::to_string(term_signal) +
         " policy=C17_F17_pair_generation_owner both_legs=true fresh_rtp_epoch=true");
  tx_log("qoVASKgtk ALPHA17C_RECOVERY_TRANSITION_POLICY: request=" + req +
         " gain_source=Alpha16_independent_live_LR_latches gain_mismatch_expected=false"
         " first_attempt_fixed_cooldown_ms=0 retry_backoff_initial_ms=250 recovery_post_ready_guard_ms=40"
         " old_linux_post_ready_guard_ms=500 common_qpc_target=true pair_sync_preserved=true");
  t.request_unix_ms = now_unix_ms();

  RecoverySlot& s = slot();
  std::lock_guard lock(s.mu);
  // A previous thread has cleared the in-flight flag as its last act, so
  // this join returns at once.
  if (s.thread.joinable()) s.thread.join();
  // The process is shutting down: no new recovery.
  if (s.stop.load()) return;
  std::string why;
  handed_over = start_named_thread(s.thread, "pair recovery", [t = std::move(t)] { recovery_thread_body(t); }, why);
  if (!handed_over) {
    // The guard clears the flag on the way out, also when this line fails;
    // clearing it here as well could clear the flag of a request that took
    // it in between.
    g_alpha15_recovery_failures.fetch_add(1);
    tx_log("qoVASKgtk ALPHA15_PAIR_GENERATION_RECOVERY_ABORT: request=" + req +
           " reason=recovery_thread_start_failed what=\"" + why + "\"");
  }
}

bool dualmono_pair_recovery_wait_idle(int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (g_alpha15_recovery_inflight.load()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  RecoverySlot& s = slot();
  std::lock_guard lock(s.mu);
  if (s.thread.joinable()) s.thread.join();
  return true;
}

void dualmono_pair_recovery_shutdown() {
  RecoverySlot& s = slot();
  std::thread t;
  {
    std::lock_guard lock(s.mu);
    s.stop.store(true);
    t = std::move(s.thread);
  }
  if (t.joinable()) t.join();
  // The stop flag stays raised: a request after this starts nothing, so no
  // thread is left behind at exit.
}

void set_pair_recovery_cooldown_scale_for_test(uint32_t scale) { g_cooldown_scale.store(scale == 0 ? 1 : scale); }

}  // namespace qov
