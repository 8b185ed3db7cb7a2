/*
 * Sets, records and spreads stop requests for playback. request_playback_stop_only raises the
 * global stop flag, writes an audit record, and then best-effort crash context and a log line.
 * stop_release_homepod_for first calls an optional dual-mono worker hook stored in an atomic, then
 * makes that same request. run_playback_stop_watcher polls the global flag and copies it into a
 * cycle's capture_stop. clear_active_stream_handle_if_session withdraws the registered stream
 * handles only when they belong to the given session. The close delay is a mutex-guarded pair of
 * milliseconds and reason, read as a copy.
 */
#include "playback/stop_requests.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include "core/contained.hpp"
#include "core/crash_context.hpp"
#include "core/log_sink.hpp"
#include "pipeline/packet_path_hooks.hpp"
#include "playback/session_globals.hpp"
#include "state/shared_state.hpp"

namespace qov {

namespace {
// Null until a supervisor installs its hook; the release/acquire pair makes the installed hook
// visible to any thread that later stops.
std::atomic<DualmonoWorkerStopHook> g_worker_stop_hook{nullptr};
const char* tf(bool b) { return b ? "true" : "false"; }
std::mutex g_close_delay_mu;
StopCloseDelay g_close_delay;
}  // namespace

void set_stop_close_delay(uint32_t ms, const std::string& reason) {
  std::lock_guard lock(g_close_delay_mu);
  g_close_delay.ms = ms;
  g_close_delay.reason = reason;
}

// Returns a copy taken under the lock, so ms and reason always come from the same
// set_stop_close_delay call.
StopCloseDelay stop_close_delay() {
  std::lock_guard lock(g_close_delay_mu);
  return g_close_delay;
}

void request_playback_stop_only(StopSource source, std::string_view detail) noexcept {
  // The flag and the record first: they need no memory, so the stop holds
  // even when the crash context and the line below cannot be written.
  const bool previous_stop = g_state.stop_requested.exchange(true);
  // Read after the flag is raised, so the log and the audit record name the session that was
  // current at the stop.
  const uint64_t session_id = g_current_playback_session_id.load();
  // rec.first and rec.source come from the audit store, so a repeated stop can show first=false
  // while previous_stop also reports the flag's earlier value.
  const StopAuditRecordResult rec = stop_audit_record_request(source, detail, session_id);
  try {
    const std::string detail_text(detail);
    patch5_set_crash_context("stop_requested", stop_source_name(source), detail_text.c_str());
  } catch (...) {
    // The crash context keeps its earlier record.
  }
  tx_log_contained([&] {
    return std::string("qoVASKgtk STOP_SOURCE: source=") + stop_source_name(source) +
           " recorded_source=" + rec.source + " first=" + tf(rec.first) + " previous_stop=" + tf(previous_stop) +
           " sequence=" + std::to_string(rec.stop_sequence) + " session_id=" + std::to_string(session_id) +
           " busy=" + tf(g_state.playback_active.load()) + " detail=" + std::string(detail) + " " +
           qozeqx_thread_id_text();
  });
}

void set_dualmono_worker_stop_hook(DualmonoWorkerStopHook hook) {
  g_worker_stop_hook.store(hook, std::memory_order_release);
}

void stop_release_homepod() { stop_release_homepod_for(StopSource::UserButton, "gtk_stop_release_button"); }

void stop_release_homepod_for(StopSource source, const std::string& detail) {
  // Without a hook, the stop still proceeds and only the skip is logged.
  const DualmonoWorkerStopHook hook = g_worker_stop_hook.load(std::memory_order_acquire);
  if (hook != nullptr) {
    hook(true);
  } else {
    tx_log("qoVASKgtk DUALMONO7_WORKER_STOP_SKIPPED: reason=no_supervisor_in_this_process workers_running=false");
  }
  request_playback_stop_only(source, detail);
  tx_log(
      "Stop Streaming / Release HomePod requested. Worker will perform ordered teardown. DUALMONO7 supervisor "
      "workers were also asked to stop/terminate if active.");
}

void clear_active_stream_handle_if_session(uint64_t session_id, const char* reason) noexcept {
  // What to say is decided under the registry's mutex and written after it:
  // the log sink takes the shared state's first mutex, and nothing else is
  // ever locked under g_active_handle_mu. The withdrawal itself needs no
  // memory, so it happens even when the skip line cannot be built.
  bool skipped_handle = false;
  bool skipped_pair = false;
  uint64_t active_session = 0;
  {
    std::lock_guard lock(g_active_handle_mu);
    // A handle registered by another session is left alone. For example, a clear for session 7
    // while session 9 owns the handle logs requested_session=7 active_session=9 and changes
    // nothing.
    if (g_active_handle != nullptr && g_active_handle_session_id != session_id) {
      skipped_handle = true;
      active_session = g_active_handle_session_id;
    } else if ((g_active_pair_left_handle != nullptr || g_active_pair_right_handle != nullptr) &&
               g_active_pair_session_id != session_id) {
      skipped_pair = true;
      active_session = g_active_pair_session_id;
    } else {
      g_active_handle = nullptr;
      g_active_handle_session_id = 0;
      g_active_pair_left_handle = nullptr;
      g_active_pair_right_handle = nullptr;
      g_active_pair_session_id = 0;
    }
  }
  if (!skipped_handle && !skipped_pair) return;
  tx_log_contained([&] {
    return std::string(skipped_handle ? "qoVASKgtk ACTIVE_STREAM_HANDLE_CLEAR_SKIPPED_STALE: requested_session="
                                      : "qoVASKgtk ACTIVE_PAIR_HANDLE_CLEAR_SKIPPED_STALE: requested_session=") +
           std::to_string(session_id) + (skipped_handle ? " active_session=" : " active_pair_session=") +
           std::to_string(active_session) + " reason=" + (reason == nullptr ? "" : reason);
  });
}

// Returns on capture_stop, on any nonzero watcher_release, or on the global stop, which it copies
// into capture_stop. A stop is therefore noticed within about one 20 ms sleep.
void run_playback_stop_watcher(std::atomic<bool>& capture_stop, std::atomic<uint64_t>& watcher_release) {
  for (;;) {
    if (capture_stop.load()) return;
    if (watcher_release.load() != 0) return;
    if (g_state.stop_requested.load()) {
      capture_stop.store(true);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// request_playback_stop_only is noexcept, so a stop raised through the stream hook cannot throw
// back into the stream's code.
void install_stream_stop_request_hook() { set_stream_stop_request_hook(&request_playback_stop_only); }

}  // namespace qov
