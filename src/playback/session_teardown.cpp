// The teardown of a connect cycle and the network-recovery loop.
#include <chrono>
#include <thread>

#include "core/clock.hpp"
#include "core/crash_context.hpp"
#include "core/env.hpp"
#include "core/log_sink.hpp"
#include "diagnostics/stop_audit.hpp"
#include "playback/playback_session.hpp"
#include "playback/session_globals.hpp"
#include "playback/stop_requests.hpp"
#include "state/shared_state.hpp"

namespace qov {

namespace {

// n = restart_cycle + 1, and an n above 6 ends the session, so at most six restart cycles follow
// the first.
constexpr uint32_t kMaxRestarts = 6;

// A thread that is not joinable, because it never started or was already joined, is skipped, so
// teardown tolerates threads that failed to start.
void join(std::thread& t) {
  if (t.joinable()) t.join();
}

// The side threads, each told to stop and joined before the next. Returns
// whether a rebuild was requested: read once the heartbeat, the last thread
// that may ask, has been joined, so a request made while the bridge drained
// or the monitor and heartbeat finished their last round still decides how
// the cycle ends.
bool stop_side_threads(PlaybackSession& ps, SessionCycle& cycle) {
  // The bridge is joined without a stop flag being raised here, so this waits until it finishes on
  // its own.
  tx_log("qoVASKgtk PUMP_JOIN_BEGIN");
  join(cycle.bridge_thread);
  tx_log("qoVASKgtk PUMP_JOIN_END");
  // Each remaining stop flag is raised just before its own thread is joined, one thread at a time.
  cycle.flags.monitor_stop.store(true);
  join(cycle.monitor_thread);
  std::string text;
  // The RTSP machine is torn down after the monitor has stopped. Its reason depends on whether a
  // stop has been recorded.
  ps.rtsp_session_machine.teardown(text,
                                   g_state.stop_requested.load() ? "user_or_source_stop" : "session_exit_cleanup");
  log_text(text);
  tx_log(ps.rtsp_session_machine.one_line("qoVASKgtk C14_BRENK_RTSP_STATE_BEFORE_DISCONNECT"));
  // watcher_release is an integer set to 1, unlike the boolean stop flags of the other threads.
  cycle.flags.watcher_release.store(1);
  join(cycle.watcher_thread);
  cycle.flags.heartbeat_stop.store(true);
  join(cycle.heartbeat_thread);
  const bool rebuild = cycle.flags.begin_teardown();
  const SessionCycleFlags& f = cycle.flags;
  tx_log("qoVASKgtk FEEDBACK_HEARTBEAT_SUMMARY: attempts=" + std::to_string(f.feedback_attempts.load()) +
         " ok=" + std::to_string(f.feedback_ok.load()) + " fail=" + std::to_string(f.feedback_fail.load()) +
         " fail_streak=" + std::to_string(f.feedback_fail_streak.load()) +
         " final_backoff_ms=" + std::to_string(f.feedback_interval_ms.load()) +
         " recovery_requested=" + session_tf(rebuild) + " stopped_before_control_shutdown=true");
  return rebuild;
}

// Logs a crash-context mark and a line before and after an unconditional sleep of ms milliseconds.
// A stop does not cut the sleep short.
void close_delay(const char* action, const char* begin_detail, const char* end_detail, const char* begin_line,
                 const char* end_line, uint64_t ms) {
  patch5_log_crash_context("close_delay_begin", action, begin_detail);
  tx_log(begin_line);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  patch5_log_crash_context("close_delay_end", action, end_detail);
  tx_log(end_line);
}

// The stream leaves the graph and the registry, then closes.
void close_stream(PlaybackSession& ps, SessionCycle& cycle) {
  // The graph is stopped and the master-clock graph unbound, then the published handle is
  // withdrawn, then the stream is closed. handle_published and stream_closed are updated so that
  // SessionCycle::stop_side_threads_and_close, run again by the cycle's destructor, neither
  // withdraws nor closes a second time.
  patch5_log_crash_context("before_StreamHandle_close", "graph_stopping", "about_to_detach_active_handle");
  ps.graph_authority.stop("before_StreamHandle_close");
  cycle.stream->notify_existing_global_master_clock_graph_changed();
  cycle.stream->unbind_existing_global_master_clock_graph("before_StreamHandle_close_after_graph_stopping");
  clear_active_stream_handle_if_session(ps.req.session_id, "before_StreamHandle_close");
  cycle.handle_published = false;
  tx_log("qoVASKgtk ACTIVE_STREAM_HANDLE_CLEARED: live GTK callbacks detached before StreamHandle close session_id=" +
         std::to_string(ps.req.session_id) + " " + patch5_crash_context_snapshot());
  patch5_log_crash_context("StreamHandle_close_begin", "handle.close", "after_active_handle_cleared");
  tx_log("qoVASKgtk HANDLE_CLOSE_BEGIN " + patch5_crash_context_snapshot());
  cycle.stream->close();
  cycle.stream_closed = true;
  patch5_log_crash_context("StreamHandle_close_end", "handle.close", "closed");
  tx_log("qoVASKgtk HANDLE_CLOSE_END " + patch5_crash_context_snapshot());
}

}  // namespace

// There are three endings. A rebuild request with no stop waits 200 ms, closes and disconnects,
// then restarts or ends without reports. A recorded stop or a natural end waits the close delay,
// closes and returns FinalReports. All side threads are joined before the final topology and
// counters are read.
CycleEnd session_teardown(PlaybackSession& ps, SessionCycle& cycle) {
  const bool rebuild = stop_side_threads(ps, cycle);
  PcmReservoir& r = *cycle.reservoir;
  {
    std::string topology;
    {
      std::lock_guard lock(r.mu);
      topology = topology_summary("qoVASKgtk TOPOLOGY 91 FINAL", r.ring, r.hanoi);
    }
    tx_log(topology);
  }
  // The reservoir's final counters are handed to the stream before its marker snapshot is taken,
  // so the M10 line reflects them.
  cycle.stream->mark_m10_progress(r.ingress_frames.load(), r.egress_frames.load(), r.submitted_blocks.load(),
                                        r.backpressure_events.load(), 0);
  const MMarkerProofs m = cycle.stream->marker_snapshot();
  tx_log(std::string("M10 BUFFER_PROGRESS_BACKPRESSURE_PROOF: ") + (m.m10 ? "true " : "false ") + m.m10_detail);

  const bool stop = g_state.stop_requested.load();
  // A recorded stop outranks a rebuild request: when both are true, the stop branch is taken.
  const bool for_rebuild = rebuild && !stop;
  std::string shutdown_line;
  // On the rebuild path the shutdown text is held in shutdown_line and logged only after the
  // stream has closed.
  if (for_rebuild) {
    patch5_log_crash_context("playback_worker_shutdown", "network_recovery", "begin_control_shutdown");
    {
      std::lock_guard lock(g_state.runtime_mu);
      g_state.runtime.begin_control_shutdown_owned(shutdown_line);
    }
    tx_log(
        "qoVASKgtk LATE_FEEDBACK_SKIPPED: reason=network_recovery_stale_session shutdown_in_progress=true "
        "initial_feedback_already_attempted=true user_stop=false");
    close_delay("network_recovery_200ms", "before_stale_StreamHandle_close", "closing_stale_StreamHandle",
                "qoVASKgtk RECOVERY_CLOSE_DELAY_200MS_BEGIN: stale session rebuild; avoid 1200ms user-stop drain",
                "qoVASKgtk RECOVERY_CLOSE_DELAY_200MS_END: closing stale StreamHandle before full re-SETUP", 200);
    ps.closed_by_user_stop = false;
  } else {
    std::string text;
    if (stop) {
      patch5_log_crash_context("playback_worker_shutdown", "user_stop", "begin_control_shutdown");
      {
        std::lock_guard lock(g_state.runtime_mu);
        g_state.runtime.begin_control_shutdown_owned(text);
      }
      log_text(text);
      tx_log(
          "qoVASKgtk LATE_FEEDBACK_SKIPPED: reason=stop_requested shutdown_in_progress=true "
          "initial_feedback_already_attempted=true " +
          stop_audit_snapshot());
      ps.closed_by_user_stop = true;
    } else {
      // With neither a stop nor a rebuild, feedback is sent before the control shutdown begins,
      // each under its own hold of runtime_mu.
      patch5_log_crash_context("playback_worker_shutdown", "natural_or_worker_exit", "feedback_then_shutdown");
      std::string feedback;
      {
        std::lock_guard lock(g_state.runtime_mu);
        g_state.runtime.send_feedback_owned(feedback);
      }
      log_text(feedback);
      {
        std::lock_guard lock(g_state.runtime_mu);
        g_state.runtime.begin_control_shutdown_owned(text);
      }
      log_text(text);
      ps.closed_by_user_stop = false;
    }
    // An empty reason means the full 1200 ms delay applies. Otherwise delay.ms is used as given,
    // together with its reason in the log lines.
    const StopCloseDelay delay = stop_close_delay();
    if (delay.reason.empty()) {
      close_delay("user_stop_1200ms", "before_StreamHandle_close", "final_snapshot_then_close",
                  "qoVASKgtk CLOSE_DELAY_1200MS_BEGIN: keeping RTP/audio workers alive before StreamHandle close",
                  "qoVASKgtk CLOSE_DELAY_1200MS_END: proceeding to StreamHandle close and final M1-M10 transport + "
                  "M11 render snapshot",
                  1200);
    } else {
      const std::string ms = std::to_string(delay.ms);
      const std::string begin = "qoVASKgtk CLOSE_DELAY_SHORTENED_BEGIN: delay_ms=" + ms + " reason=" + delay.reason +
                                " keeping RTP/audio workers alive before StreamHandle close";
      const std::string end = "qoVASKgtk CLOSE_DELAY_SHORTENED_END: delay_ms=" + ms + " reason=" + delay.reason +
                              " proceeding to StreamHandle close";
      close_delay("stop_close_delay_shortened", "before_StreamHandle_close", "final_snapshot_then_close",
                  begin.c_str(), end.c_str(), delay.ms);
    }
  }

  // The stream is closed on every path. The non-rebuild paths then return FinalReports without
  // disconnecting here.
  close_stream(ps, cycle);
  if (!for_rebuild) {
    tx_log(cycle.stream->rtp_egress_proof_summary_with_label("qoVASKgtk RTP EGRESS FINAL"));
    return CycleEnd::FinalReports;
  }
  log_text(shutdown_line);
  tx_log(cycle.stream->rtp_egress_proof_summary_with_label("qoVASKgtk RTP EGRESS RECOVERY_CYCLE_FINAL"));

  // Rebuild path: the runtime is disconnected before deciding whether to restart.
  session_disconnect_runtime();
  // With a pair FIFO configured, local recovery is replaced by a transport-fault flag, and the
  // session ends without reports.
  const std::optional<std::string> fifo = env_get("QOV_ALPHA09_PAIR_PCM_FIFO");
  if (fifo && !fifo->empty()) {
    g_alpha15_worker_pair_transport_fault.store(true);
    tx_log(
        "qoVASKgtk ALPHA15_PAIR_TRANSPORT_FAULT_REQUEST: source=worker_network_recovery "
        "action=exit_worker_to_supervisor_pair_generation_rebuild local_rtsp_recovery=disabled "
        "fresh_pair_rtp_epoch_required=true");
    return CycleEnd::EndedNoReports;
  }
  const uint32_t n = ps.restart_cycle + 1;
  const char* profile = as_label(ps.s.buffer_profile);
  tx_log("qoVASKgtk NET_RECOVERY_RESTART_ARMED: completed_stale_cycle=" + std::to_string(ps.restart_cycle) +
         " next_cycle=" + std::to_string(n) + " file_resume_frame=" + std::to_string(ps.file_resume_frame.load()) +
         " max_restarts=" + std::to_string(kMaxRestarts) + " adaptive_latency_old_profile=\"" + profile +
         "\" adaptive_latency_next_profile=\"" + profile +
         "\" audio_profile_promoted=false reason=rtp_rtsp_network_layer_fix_only");
  // The stop flag is read again here, so a stop recorded during the 200 ms delay or the disconnect
  // ends the session instead of restarting it.
  const bool stop_now = g_state.stop_requested.load();
  // Example: restart_cycle 6 gives n = 7, which exceeds the cap and ends with EndedNoReports. A
  // stop ends it the same way, but without the exhausted line.
  if (n > kMaxRestarts || stop_now) {
    if (!stop_now) {
      tx_log("qoVASKgtk NET_RECOVERY_MAX_RESTARTS_EXHAUSTED_OR_NO_TERMINAL_STATE: max_restarts=" +
             std::to_string(kMaxRestarts) + " file_resume_frame=" + std::to_string(ps.file_resume_frame.load()));
    }
    return CycleEnd::EndedNoReports;
  }
  // A new control session is begun, the RTSP machine and graph authority are reset, and a graph
  // rebuild is requested before the next cycle runs.
  std::string new_session;
  {
    std::lock_guard lock(g_state.runtime_mu);
    g_state.runtime.begin_new_control_session_owned(new_session);
  }
  const std::string why = "full_recovery_cycle_" + std::to_string(n);
  ps.rtsp_session_machine.reset(ps.req.session_id, why);
  ps.graph_authority.reset(ps.req.session_id, why);
  ps.graph_authority.request_rebuild("full_recovery_cycle_restart");
  log_text(new_session);
  tx_log(ps.rtsp_session_machine.one_line("qoVASKgtk C14_BRENK_RTSP_STATE_RECOVERY_RESET"));
  tx_log(ps.graph_authority.one_line("qoAP_ WIP016_GRAPH_AUTHORITY_RECOVERY_RESET", steady_clock_ns()));
  tx_log("qoVASKgtk NET_RECOVERY_RESTART_BEGIN: cycle=" + std::to_string(n) +
         " max_restarts=" + std::to_string(kMaxRestarts) + " source=" + as_label(ps.s.source_mode) +
         " file_resume_frame=" + std::to_string(ps.file_resume_frame.load()) +
         " policy=full_HKP_SETUP1_SETUP2_RECORD_rebuild_after_stale_control_or_network_glitch");
  // restart_cycle advances only on the restart path, so it counts the restarts begun.
  ps.restart_cycle = n;
  return CycleEnd::Restart;
}

}  // namespace qov
