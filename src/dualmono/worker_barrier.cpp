/*
 * Holds a worker until a common start moment. dualmono7_wait_for_go polls the supervisor's go file
 * every 5 ms until it accepts one for this sync epoch, the deadline after start_unix_ms passes, or
 * stop is set. An accepted go leads to a sleep-then-yield wait for its steady-clock target; a
 * missed one falls back to waiting for start_unix_ms on the wall clock. All timing goes through a
 * WorkerBarrierClock passed in by the caller.
 */
#include "dualmono/worker_barrier.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/clock.hpp"
#include "core/log_sink.hpp"
#include "core/text.hpp"
#include "dualmono/sync_files.hpp"

namespace qov {

namespace {

class SystemBarrierClock final : public WorkerBarrierClock {
 public:
  uint64_t steady_ns() const override { return steady_clock_ns(); }
  uint64_t unix_ms() const override { return now_unix_ms(); }
  // sleep_for resumes after a signal for the time left.
  void sleep_ms(uint64_t ms) const override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  void yield() const override { sched_yield(); }
};

constexpr uint64_t kGoPollMs = 5;
// Half a millisecond: once less than this is left, the sleeps give way to yields.
constexpr uint64_t kSpinLeadNs = 500000;

bool stopped(const std::atomic<bool>& stop) { return stop.load(std::memory_order_acquire); }

}  // namespace

const WorkerBarrierClock& system_worker_barrier_clock() {
  // Function-local static, built once on the first call and shared by every caller.
  static const SystemBarrierClock clock;
  return clock;
}

WorkerGoWait dualmono7_wait_for_go(const std::string& role, const std::string& sync_epoch, const std::string& go_path,
                                   uint64_t start_unix_ms, const WorkerBarrierClock& clock,
                                   const std::atomic<bool>& stop) {
  WorkerGoWait w;
  // Saturates instead of overflowing when start_unix_ms lies within the deadline offset of
  // UINT64_MAX.
  const uint64_t deadline_ms =
      start_unix_ms > UINT64_MAX - kGoDeadlineAfterStartMs ? UINT64_MAX : start_unix_ms + kGoDeadlineAfterStartMs;
  std::string last_report;
  for (;;) {
    if (stopped(stop)) {
      w.stopped = true;
      return w;
    }
    if (clock.unix_ms() >= deadline_ms) break;
    // With an empty go_path nothing is read, and the loop only sleeps until the deadline, then
    // falls back to start_unix_ms.
    if (!go_path.empty()) {
      const GoFileReading r = dualmoon_sync_read_go_file(go_path, sync_epoch, clock.steady_ns());
      if (r.verdict == GoFileVerdict::Accepted) {
        w.go_accepted = true;
        w.target_qpc = r.target_qpc;
        break;
      }
      if (r.verdict == GoFileVerdict::Refused || r.verdict == GoFileVerdict::OtherEpoch) {
        const std::string report = std::string(go_file_verdict_name(r.verdict)) + " reason=" + r.reason;
        // Each distinct refusal is logged once, so the same verdict and reason seen every 5 ms
        // stays silent. Other verdicts keep polling without a line.
        if (report != last_report) {
          last_report = report;
          tx_log("qoVASKgtk DUALMOON_SYNC_GO_FILE_IGNORED: role=" + role + " sync_epoch=" + sync_epoch +
                 " verdict=" + report + " file_epoch=" + escape_peer_text(r.file_epoch) + " sync_go_file=\"" +
                 escape_peer_text(go_path) + "\" action=keep_polling_until_deadline");
        }
      }
    }
    clock.sleep_ms(kGoPollMs);
  }

  if (w.go_accepted) {
    w.go_seen_qpc = clock.steady_ns();
    char until[64];
    std::snprintf(until, sizeof(until), "%.6f",
                  (static_cast<double>(w.target_qpc) - static_cast<double>(w.go_seen_qpc)) / 1000000.0);
    tx_log("qoVASKgtk DUALMOON_SYNC_GO_RECEIVED: role=" + role + " sync_epoch=" + sync_epoch +
           " go_seen_qpc=" + std::to_string(w.go_seen_qpc) + " target_qpc=" + std::to_string(w.target_qpc) +
           " until_target_ms=" + until + " barrier_phase=waiting_for_common_target_qpc pre_audio=true");
    // Coarse sleeps while more than half a millisecond is left, then the
    // processor is yielded until the target: both legs leave within a
    // fraction of a millisecond of it.
    for (;;) {
      if (stopped(stop)) {
        w.stopped = true;
        return w;
      }
      const uint64_t now = clock.steady_ns();
      if (now + kSpinLeadNs >= w.target_qpc) break;
      // For example, 3.2 ms left sleeps 3 ms. With 0.7 ms left the division gives 0, and
      // sleep_ms(0) is called until less than 0.5 ms remains.
      clock.sleep_ms(std::min<uint64_t>((w.target_qpc - now) / 1000000, 10));
    }
    while (clock.steady_ns() < w.target_qpc) {
      if (stopped(stop)) {
        w.stopped = true;
        return w;
      }
      clock.yield();
    }
    return w;
  }

  tx_log("qoVASKgtk DUALMOON_SYNC_GO_TIMEOUT_FAIL_OPEN: role=" + role + " sync_epoch=" + sync_epoch +
         " sync_go_file=\"" + escape_peer_text(go_path) +
         "\" fallback=start_unix_ms reason=supervisor_go_not_observed no_audio_hotpath_change=true");
  for (;;) {
    if (stopped(stop)) {
      w.stopped = true;
      return w;
    }
    const uint64_t now = clock.unix_ms();
    // Leaves within 2 ms of the start, and at once if the start has already passed. The
    // subtraction below is only reached when start_unix_ms exceeds now + 2, so it cannot wrap.
    if (now + 2 >= start_unix_ms) break;
    clock.sleep_ms(std::min<uint64_t>(start_unix_ms - now, 50));
  }
  // Returns with go_accepted false and target_qpc left unset.
  return w;
}

}  // namespace qov
