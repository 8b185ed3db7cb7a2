/*
 * Stops the running pair and logs what happened. The public stop can raise the control epoch
 * first, then takes the pair-operation lock and runs the locked stop. The locked stop halts the
 * source broker and the meter thread and takes every handle out of the shared list. While the
 * workers still run, it reads each leg's status and meter files into one summary line. It then
 * ends each worker, removes its files, and sweeps each distinct launch folder. A scope guard
 * covers any throw along the way: workers not yet ended are killed, and the handles go back to the
 * list so a later stop can remove their files.
 */
#include "dualmono/supervisor_stop.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <mutex>

#include "core/clock.hpp"
#include "core/log_sink.hpp"
#include "core/scope_exit.hpp"
#include "core/text.hpp"
#include "dualmono/meter_ipc.hpp"
#include "dualmono/pair_broker.hpp"
#include "dualmono/supervisor_records.hpp"
#include "dualmono/sync_barrier_supervisor.hpp"
#include "dualmono/tonetest_supervisor.hpp"

namespace qov {

namespace {

// Held in milliseconds and converted to nanoseconds at use. It is atomic so that a test can change
// it while a stop reads it.
std::atomic<int64_t> g_stop_grace_ms{1500};

// Always six decimals, e.g. 12.5 becomes "12.500000".
std::string fmt_f(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%f", v);
  return buf;
}

const char* b(bool v) { return v ? "true" : "false"; }

// Signal 0 only checks whether the process exists. EPERM means it exists under another owner, so
// it still counts as alive. A pid of 0 or less is refused, since kill would then address a process
// group.
bool probe_alive(int pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

void sleep_ms(long ms) {
  // Splits milliseconds into seconds and nanoseconds, e.g. 25 becomes {0, 25000000}. On EINTR it
  // sleeps the remainder, so a signal does not cut the pause short.
  timespec req{ms / 1000, (ms % 1000) * 1000000L};
  timespec rem{};
  while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// SIGTERM, a bounded wait, then SIGKILL and a blocking wait.
void end_worker(const QoZyproDualmono7WorkerHandle& h) {
  if (h.pid <= 0 || h.reaped) return;
  int status = 0;
  // A result of 0 means the child is still running. Only then is it signalled, so only a living
  // child of this process receives SIGTERM.
  const pid_t first = ::waitpid(h.pid, &status, WNOHANG);
  if (first != 0) return;  // already ended and collected, or not ours to wait for
  tx_log("qoVASKgtk DUALMONO7_SUPERVISOR_TERMINATE_WORKER: role=" + h.role + " pid=" + std::to_string(h.pid) +
         " target_ip=\"" + escape_peer_text(h.target_ip) + "\" signal=SIGTERM");
  ::kill(h.pid, SIGTERM);
  // With the default 1500 ms grace, the deadline is now plus 1,500,000,000 ns on the steady clock.
  const uint64_t deadline = steady_clock_ns() + static_cast<uint64_t>(g_stop_grace_ms.load()) * 1000000ULL;
  for (;;) {
    const pid_t r = ::waitpid(h.pid, &status, WNOHANG);
    // A negative result (not a child of this process, or an error) ends the wait without
    // escalating to SIGKILL.
    if (r == h.pid || r < 0) return;
    sleep_ms(25);
    // The loop polls, sleeps, then checks the deadline. With a grace of 0 there is one poll and
    // one 25 ms sleep before SIGKILL.
    if (steady_clock_ns() >= deadline) break;
  }
  tx_log("qoVASKgtk DUALMONO7_SUPERVISOR_KILL_WORKER: role=" + h.role + " pid=" + std::to_string(h.pid) +
         " signal=SIGKILL reason=SIGTERM_timeout");
  ::kill(h.pid, SIGKILL);
  // This blocking wait after SIGKILL is retried on EINTR, so the child is collected and does not
  // linger as a zombie.
  while (::waitpid(h.pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Takes the digits before the first '_', e.g. "5000_ab" gives 5000; with no '_' the whole string
// is parsed. An empty or unparsable head gives 0, which the summary treats as an unknown duration.
uint64_t epoch_stamp(const std::string& epoch) {
  const std::string head = epoch.substr(0, epoch.find('_'));
  uint64_t v = 0;
  if (head.empty() || !parse_decimal_u64(head, v)) return 0;
  return v;
}

}  // namespace

// Takes epoch and source from the left status file when it parsed, else from the right one. When
// neither parsed, it takes the epoch from the handles and sets the source to "unknown".
std::string dualmoon_stop_summary_line(const DualmoonStopSummaryInputs& in) {
  std::string epoch, source;
  if (in.left_status_ok) {
    epoch = in.left_status.sync_epoch;
    source = in.left_status.source;
  } else if (in.right_status_ok) {
    epoch = in.right_status.sync_epoch;
    source = in.right_status.source;
  } else {
    // Whenever a left handle exists its epoch is used, even if that epoch is empty.
    epoch = in.left_handle ? in.left_handle_epoch : in.right_handle_epoch;
    source = "unknown";
  }
  const uint64_t stamp = epoch_stamp(epoch);
  // The duration is 0 when the stamp is missing or not in the past. Example: stamp 5000 and now
  // 8000 give 3000.
  const uint64_t duration_ms = stamp == 0 || stamp >= in.now_unix_ms ? 0 : in.now_unix_ms - stamp;

  const bool both = in.left_status_ok && in.right_status_ok;
  std::optional<double> first_delta_ms;
  // Both legs must report a first RTP time. The absolute nanosecond gap is divided by 1e6, so
  // 3,000,000 ns becomes 3 ms. Otherwise the observer's microsecond value is used, provided it is
  // not negative.
  if (both && in.left_status.first_rtp_qpc != 0 && in.right_status.first_rtp_qpc != 0) {
    const uint64_t a = in.left_status.first_rtp_qpc, c = in.right_status.first_rtp_qpc;
    first_delta_ms = static_cast<double>(a > c ? a - c : c - a) / 1e6;
  } else if (in.observer_first_rtp_delta_us >= 0) {
    first_delta_ms = static_cast<double>(in.observer_first_rtp_delta_us) / 1000.0;
  }
  std::optional<int64_t> delta_frames;
  double latest_ms = static_cast<double>(in.observer_last_drift_us) / 1000.0;
  // The frame indexes are unsigned, so the difference is cast to signed. Example: left 1000 and
  // right 1441 give -441 frames, which is -10 ms at 44100 frames a second. When both indexes are
  // 0, the observer's last drift is kept instead.
  if (both && !(in.left_status.last_rtp_source_frame_index == 0 && in.right_status.last_rtp_source_frame_index == 0)) {
    delta_frames = static_cast<int64_t>(in.left_status.last_rtp_source_frame_index -
                                        in.right_status.last_rtp_source_frame_index);
    latest_ms = static_cast<double>(*delta_frames) * 1000.0 / 44100.0;
  }
  const double max_ms = static_cast<double>(in.observer_max_abs_drift_us) / 1000.0;

  std::string line = "qoVASKgtk DUALMOON_SYNCOBSERVE_MILESTONE1_STOP_SUMMARY: sync_epoch=" +
                     (epoch.empty() ? std::string("none") : escape_peer_text(epoch)) +
                     " source=" + (source.empty() ? std::string("none") : escape_peer_text(source)) +
                     " duration_ms=" + std::to_string(duration_ms) + " worker_count=" + std::to_string(in.worker_count);
  line += std::string(" left_handle=") + b(in.left_handle) + " right_handle=" + b(in.right_handle);
  line += std::string(" left_alive_before_stop=") + b(in.left_alive) + " right_alive_before_stop=" + b(in.right_alive);
  line += std::string(" left_meter_ok=") + b(in.left_meter_ok) + " right_meter_ok=" + b(in.right_meter_ok);
  line += " left_meter_db=" + fmt_f(in.left_meter_db) + " right_meter_db=" + fmt_f(in.right_meter_db);
  line += " left_meter_blocks=" + std::to_string(in.left_meter_blocks) +
          " right_meter_blocks=" + std::to_string(in.right_meter_blocks);
  line += std::string(" left_status_ok=") + b(in.left_status_ok) + " right_status_ok=" + b(in.right_status_ok);
  line += " left_phase=" +
          (in.left_status.phase.empty() ? std::string("none") : escape_peer_text(in.left_status.phase)) +
          " right_phase=" +
          (in.right_status.phase.empty() ? std::string("none") : escape_peer_text(in.right_status.phase));
  line += " first_rtp_delta_ms=" + (first_delta_ms ? fmt_f(*first_delta_ms) : std::string("unknown"));
  line += std::string(" first_rtp_verdict=") + (first_delta_ms ? dualmoon_sync_ms_verdict(*first_delta_ms) : "unknown");
  line += " delta_frames=" + (delta_frames ? std::to_string(*delta_frames) : std::string("unknown"));
  // The sign only tells which leg leads, so the verdict is taken on the magnitude.
  line += " latest_drift_ms=" + fmt_f(latest_ms) + " latest_drift_verdict=" + dualmoon_sync_ms_verdict(std::fabs(latest_ms));
  line += " max_observed_abs_drift_ms=" + fmt_f(max_ms) +
          " max_observed_abs_drift_verdict=" + dualmoon_sync_ms_verdict(max_ms);
  line +=
      " rtp_start_gate=not_added correction=none pair_restart=alpha15_supervisor_generation_recovery "
      "transport_fault_behavior_change=true milestone_candidate=true";
  return line;
}

void dualmono7_set_stop_grace_for_test(std::chrono::milliseconds grace) { g_stop_grace_ms.store(grace.count()); }

// Stops the shared source broker and the meter IPC thread before it touches the handles.
void dualmono7_supervisor_stop_workers_locked(bool disable_recovery) {
  qoalpha09_pair_source_broker_stop();
  qozypro_dualmoon_supervisor_meter_ipc_stop_thread();

  std::vector<QoZyproDualmono7WorkerHandle> handles;
  {
    std::lock_guard lock(g_dualmono7_supervisor_mu);
    // The swap empties the shared list under the lock. Everything after it, including waits on
    // processes, runs without g_dualmono7_supervisor_mu held.
    handles.swap(g_dualmono7_worker_handles);
  }
  // With no handles, only this line is logged; no file or folder is touched.
  if (handles.empty()) {
    tx_log(
        "qoVASKgtk DUALMOON_SYNCOBSERVE_MILESTONE1_STOP_SUMMARY: worker_count=0 "
        "reason=no_active_dualmoon_worker_handles no_audio_behavior_change=true");
    return;
  }
  // The handles are in no list now. Should anything below fail (memory
  // running out while a line is built), the workers not yet ended are killed
  // and collected at once, so the pair stops, and the handles go back to the
  // list for the next stop to remove their files and folders (the list is
  // empty meanwhile: launch and stop hold the pair-operation lock).
  std::size_t ended = 0;
  bool done = false;
  const ScopeExit on_failure([&handles, &ended, &done] {
    if (done) return;
    for (std::size_t i = 0; i < handles.size(); ++i) {
      QoZyproDualmono7WorkerHandle& h = handles[i];
      // Workers already passed to end_worker are not signalled again. Every handle is still marked
      // reaped, so a later stop will not signal a pid that may since have been reused.
      if (i >= ended && h.pid > 0 && !h.reaped) {
        int status = 0;
        if (::waitpid(h.pid, &status, WNOHANG) == 0) {
          ::kill(h.pid, SIGKILL);
          while (::waitpid(h.pid, &status, 0) < 0 && errno == EINTR) {
          }
        }
      }
      h.reaped = true;
    }
    try {
      std::lock_guard lock(g_dualmono7_supervisor_mu);
      // Swapping into an empty list needs no allocation, which matters in a failure path.
      // Otherwise the handles are appended after the ones already there.
      if (g_dualmono7_worker_handles.empty()) {
        g_dualmono7_worker_handles.swap(handles);
      } else {
        g_dualmono7_worker_handles.insert(g_dualmono7_worker_handles.end(), std::make_move_iterator(handles.begin()),
                                          std::make_move_iterator(handles.end()));
      }
    } catch (...) {
      // Without memory for the list the files stay; the workers are gone.
    }
  });

  const QoZyproDualmono7WorkerHandle* left = nullptr;
  const QoZyproDualmono7WorkerHandle* right = nullptr;
  // If two handles share a role, the later one wins. A handle whose role is neither "left" nor
  // "right" is counted in worker_count but is not a leg of the summary.
  for (const auto& h : handles) {
    if (h.role == "left") left = &h;
    if (h.role == "right") right = &h;
  }
  DualmoonStopSummaryInputs in;
  in.worker_count = static_cast<int>(handles.size());
  // Fills one leg's summary fields. A missing leg keeps the defaults: not found, -110 dB, and
  // status not ok.
  auto gather = [](const QoZyproDualmono7WorkerHandle* h, bool& found, bool& alive, bool& meter_ok, float& db,
                   uint64_t& blocks, bool& status_ok, QoZyproDualmoonSyncBarrier1Status& status, std::string& epoch) {
    if (h == nullptr) return;
    found = true;
    epoch = h->sync_epoch;
    status_ok = qozypro_dualmoon_sync_barrier1_parse_status_file(h->sync_status_file, status);
    float peak = -110.0f;
    meter_ok = qozypro_dualmono7_parse_meter_file(h->meter_file, db, peak, blocks);
    // The liveness probe comes after the file reads, so it reflects the state just before any
    // signal is sent.
    alive = !h->reaped && probe_alive(h->pid);
  };
  gather(left, in.left_handle, in.left_alive, in.left_meter_ok, in.left_meter_db, in.left_meter_blocks,
         in.left_status_ok, in.left_status, in.left_handle_epoch);
  gather(right, in.right_handle, in.right_alive, in.right_meter_ok, in.right_meter_db, in.right_meter_blocks,
         in.right_status_ok, in.right_status, in.right_handle_epoch);
  in.now_unix_ms = now_unix_ms();
  in.observer_first_rtp_delta_us = g_dualmoon_syncobserve_first_rtp_delta_us.load();
  in.observer_last_drift_us = g_dualmoon_syncobserve_last_drift_us.load();
  in.observer_max_abs_drift_us = g_dualmoon_syncobserve_max_abs_drift_us.load();
  tx_log(dualmoon_stop_summary_line(in));

  tx_log("qoVASKgtk DUALMONO7_SUPERVISOR_STOP_BEGIN: worker_count=" + std::to_string(handles.size()) +
         " action=terminate_or_close_isolated_worker_processes");
  IpcRemovalReport files, tone, sync;
  // ended is raised only after end_worker returns. If end_worker throws, the guard still kills and
  // collects that worker.
  for (const auto& h : handles) {
    end_worker(h);
    ++ended;
    // Removals are counted into three groups so the end line can report, for each group, whether
    // any removal failed.
    dualmono7_remove_ipc_file(h.control_file, files);
    dualmono7_remove_ipc_file(h.meter_file, files);
    dualmono7_remove_ipc_file(h.alpha15_health_file, files);
    dualmono7_remove_ipc_file(h.tone_status_file, tone);
    dualmono7_remove_ipc_file(h.sync_status_file, sync);
    dualmono7_remove_ipc_file(h.sync_go_file, sync);
  }
  // What is left in each launch's folder (a temporary file of a writer that
  // was killed mid-write), then the folder itself.
  IpcRemovalReport rest;
  bool dirs_removed = true;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    bool seen = false;
    // Both workers of one launch share a folder, so each distinct folder is swept once.
    // rest.dir_removed is reset on each call, which lets dirs_removed require every folder to be
    // gone.
    for (std::size_t j = 0; j < i; ++j) seen = seen || handles[j].ipc_dir == handles[i].ipc_dir;
    if (seen || handles[i].ipc_dir.empty()) continue;
    dualmono7_remove_ipc_dir(handles[i].ipc_dir, handles[i].start_unix_ms, rest);
    dirs_removed = dirs_removed && rest.dir_removed;
  }
  dualmoon_tonetest_supervisor_disarm();
  // From here on a throw no longer requeues the handles: every worker has been ended and its files
  // handled.
  done = true;

  // Counts only files whose unlink failed with an error other than ENOENT.
  const int left_over = files.failed + tone.failed + sync.failed + rest.failed;
  tx_log("qoVASKgtk DUALMONO7_SUPERVISOR_STOP_END: worker_count=" + std::to_string(handles.size()) +
         " patch2_ipc_files_removed=" + b(files.failed == 0) + " tone_status_ipc_files_removed=" + b(tone.failed == 0) +
         " sync_barrier_ipc_files_removed=" + b(sync.failed == 0) +
         " alpha15_disable_recovery=" + b(disable_recovery) + " ipc_files_removed=" +
         std::to_string(files.removed + tone.removed + sync.removed + rest.removed) +
         " ipc_files_left=" + std::to_string(left_over) + " ipc_dir_removed=" + b(dirs_removed));
}

void qozypro_dualmono7_supervisor_stop_workers_impl(bool disable_recovery) {
  if (disable_recovery) {
    // Before the lock: a relaunch that holds it sees the new epoch and gives up.
    g_alpha15_recovery_armed.store(false);
    g_alpha15_control_epoch.fetch_add(1);
  }
  std::lock_guard op(g_dualmono7_pair_op_mu);
  dualmono7_supervisor_stop_workers_locked(disable_recovery);
}

// A user's stop always disarms recovery and raises the epoch.
void qozypro_dualmono7_supervisor_stop_workers() { qozypro_dualmono7_supervisor_stop_workers_impl(true); }


}  // namespace qov
