/*
 * Runs the feedback heartbeat against injected ports. HeartbeatRun binds the RTSP session machine,
 * the graph authority, the control-health machine and the cycle flags, then alternates an
 * interruptible sleep with one beat. A beat sends /feedback under the runtime mutex only while the
 * RTSP machine is streaming-like. On success it resets the streak and the backoff and may retry a
 * failed re-anchor. On failure it asks plan_feedback_failure for a plan and carries out its burst,
 * re-anchor or rebuild. The loop ends on a heartbeat or capture stop, or after a rebuild request,
 * and logs its counters on exit.
 */
#include "health/heartbeat_loop.hpp"

#include "core/clock.hpp"
#include "health/heartbeat_policy.hpp"

namespace qov {

namespace {

const char* tf(bool b) { return b ? "true" : "false"; }

using HealthEvent = QoZyproControlSessionHealthMachine::Event;
using HealthState = QoZyproControlSessionHealthMachine::State;
using GraphPhase = QoZyproWip016GraphAuthority::Phase;

// Reason recorded in the RTSP machine and the graph when a failure plan asks for the rebuild.
constexpr const char* kRebuildReason = "feedback_failure_rebuild_threshold";
// The receiver answers /feedback again but its FLUSH fails: without an agreed
// anchor the stream cannot resume on this connection.
constexpr const char* kRetryRebuildReason = "flush_reanchor_failed_after_feedback_recovered";
// Reason passed to the FLUSH re-anchor that a successful beat retries when the graph was left in
// Priming.
constexpr const char* kRetryReason = "feedback_recovered_reanchor_retry";

// Holds references, not copies, to the argument objects and to the ports, so all of them must
// outlive run().
class HeartbeatRun {
 public:
  HeartbeatRun(const HeartbeatLoopArgs& a, const HeartbeatPorts& p)
      : rtsp_(*a.rtsp_session_machine), graph_(*a.graph_authority), health_(*a.control_health_machine),
        f_(*a.flags), ports_(p) {}

  void run() {
    log("qoVASKgtk WIP016_FEEDBACK_HEARTBEAT_THREAD_START: base_interval_ms=2000 backoff=2s_4s_8s "
        "rtsp_liveness_precheck=false brenk_request_shape=true rtsp_serialized=true rtp_thread_slave=true "
        "net_recovery=graph_authority_conservative_wip008_auto_d_netfix fail1_pt84 fail2_soft_FLUSH "
        "fail3_rebuild_on_rtsp_dead receiver_truth_pt85=true local_m5_stimulus_default=false " +
        rtsp_.one_line("rtsp_state") + " " + graph_.one_line("graph_authority", steady_clock_ns()));
    // Each turn sleeps a full interval before its beat, so the first /feedback goes out one
    // interval after the start line: 20 steps of 100 ms at the 2000 ms base.
    while (sleep_interval()) {
      if (!beat()) break;
    }
    // The exit line reads the counters after the loop, so it shows the streak and backoff the last
    // beat left. global_stop and stop_audit are optional and print false or nothing when they are
    // absent.
    log("qoVASKgtk FEEDBACK_HEARTBEAT_THREAD_EXIT: attempts=" + std::to_string(f_.feedback_attempts.load()) +
        " ok=" + std::to_string(f_.feedback_ok.load()) + " fail=" + std::to_string(f_.feedback_fail.load()) +
        " fail_streak=" + std::to_string(f_.feedback_fail_streak.load()) +
        " final_backoff_ms=" + std::to_string(f_.feedback_interval_ms.load()) +
        " recovery_requested=" + tf(f_.rebuild_requested()) +
        " stop_flag=" + tf(ports_.global_stop ? ports_.global_stop() : false) +
        " session_stop=" + tf(f_.capture_stop.load()) + " " + (ports_.stop_audit ? ports_.stop_audit() : ""));
  }

 private:
  // A capture stop ends the heartbeat as well as its own stop flag does.
  bool stopping() const { return f_.heartbeat_stop.load() || f_.capture_stop.load(); }

  // The interval in sleep steps, a stop checked before each step and after
  // the last one.
  bool sleep_interval() {
    if (stopping()) return false;
    // The interval is read again on every sleep, so a backoff stored by the last beat applies now.
    // The step count assumes the 100 ms default whatever the port actually sleeps, so a shorter
    // test step shortens the real wait in proportion: 4000 ms is always 40 steps.
    const uint32_t steps = feedback_sleep_steps(f_.feedback_interval_ms.load());
    for (uint32_t i = 0; i < steps; ++i) {
      if (stopping()) return false;
      ports_.sleep_step();
    }
    // A stop raised during the last step is caught here, before any beat is sent.
    return !stopping();
  }

  void log(const std::string& line) const {
    if (ports_.log) ports_.log(line);
  }

  void notify() const {
    if (ports_.notify_media) ports_.notify_media();
  }

  // One beat; false ends the loop (a rebuild was asked for).
  bool beat() {
    std::string collected;
    bool ok = false;
    // Only a streaming-like RTSP state sends. Otherwise ok stays false and the beat counts as a
    // failure, with whatever text the check left in collected.
    if (rtsp_.require_streaming_like("feedback", collected)) {
      // The request and note_feedback_ok share one hold of the runtime mutex, in the
      // runtime-then-machine order the ports require.
      std::lock_guard lock(*ports_.runtime_mu);
      ok = ports_.send_feedback(collected);
      if (ok) rtsp_.note_feedback_ok();
    }
    // fetch_add returns the previous count, so beat numbers start at 1 and include failed beats.
    const uint64_t beat_no = f_.feedback_attempts.fetch_add(1) + 1;
    if (ok) return on_success(beat_no, collected);
    return on_failure(beat_no, collected);
  }

  bool on_success(uint64_t beat_no, std::string& collected) {
    f_.feedback_ok.fetch_add(1);
    // Success clears the streak and restores the 2000 ms base interval, undoing any backoff.
    f_.feedback_fail_streak.store(0);
    f_.feedback_interval_ms.store(kFeedbackBaseIntervalMs);
    std::string line;
    // The health machine's line is always produced but reaches the log only on due beats (1, 2, 3,
    // 15, 30, ...).
    health_.apply(HealthEvent::FeedbackOk, line);
    if (feedback_ok_line_due(beat_no)) {
      collected += line;
      log("qoVASKgtk FEEDBACK_HEARTBEAT_OK: attempt=" + std::to_string(beat_no) +
          " interval_ms=2000 backoff_reset_ms=2000 net_fail_streak=0 " + collected + " " +
          health_.one_line("control_health"));
    }
    // A FLUSH that failed earlier left the graph in Priming, where no media
    // flows; with the control session answering again the stream is
    // re-anchored now instead of staying silent.
    if (graph_.soft_reanchor_failed() && graph_.phase() == GraphPhase::Priming) {
      log("qoVASKgtk WIP016_NET_RECOVERY_REANCHOR_RETRY: attempt=" + std::to_string(beat_no) +
          " reason=graph_priming_after_failed_flush action=flush_reanchor_again rebuild_if_flush_fails=true");
      // A failed retry ends the heartbeat with a rebuild. Streak 0 records that no failure streak
      // led to it.
      if (!soft_reanchor(0, kRetryReason)) {
        rebuild(beat_no, 0, false, false, kRetryRebuildReason);
        return false;
      }
    }
    return true;
  }

  bool on_failure(uint64_t beat_no, std::string& collected) {
    f_.feedback_fail.fetch_add(1);
    // The streak includes this failure, so the first failure after a success gives 1.
    const uint32_t streak = f_.feedback_fail_streak.fetch_add(1) + 1;
    const bool hard_now = feedback_text_has_hard_dead_token(collected);
    // The hard flag latches for the cycle. Once one text showed a dead connection, every later
    // failure is planned as hard, even if its own text looks soft.
    if (hard_now) f_.heartbeat_hard_fault.store(true);
    const bool hard = f_.heartbeat_hard_fault.load();
    const FeedbackFailurePlan plan = plan_feedback_failure(streak, hard, f_.feedback_interval_ms.load());
    // The planned interval is stored before anything else, so the next sleep uses it. A hard plan
    // resets it to 2000 ms.
    f_.feedback_interval_ms.store(plan.next_interval_ms);
    health_.apply(plan.health_event, collected);
    const HealthState hs = health_.state();
    const bool control_rebuild = hs == HealthState::ControlDead || hs == HealthState::RebuildRequired;
    log("qoVASKgtk FEEDBACK_HEARTBEAT_FAIL: attempt=" + std::to_string(beat_no) + " streak=" + std::to_string(streak) +
        " rtsp_dead_now=" + tf(hard_now) + " rtsp_dead_latched=" + tf(hard) +
        " backoff_ms=" + std::to_string(plan.next_interval_ms) + " control_rebuild_required=" + tf(control_rebuild) +
        " soft_continue_before_threshold=" + tf(!hard) + " " + collected + " " + health_.one_line("control_health"));

    // Only the first soft failure is log-only, and it returns before any burst, re-anchor or
    // rebuild.
    if (plan.log_only) {
      log("qoVASKgtk WIP016_NET_RECOVERY_SOFT_FAULT: streak=1 action=log_only_keep_RTP_running_no_PT84_no_FLUSH "
          "graph_authority_conservative=true backoff_ms=" +
          std::to_string(plan.next_interval_ms));
      return true;
    }
    // The burst goes out before the rebuild or re-anchor, while the stream still runs. A missing
    // burst port sends nothing, and an empty detail is not logged.
    if (plan.burst_packets > 0) {
      std::string detail;
      if (ports_.send_pt84_burst) ports_.send_pt84_burst(plan.burst_packets, plan.burst_spacing_ms, detail);
      if (!detail.empty()) log(detail);
    }
    if (plan.rebuild) {
      rebuild(beat_no, streak, hard, hard_now, kRebuildReason);
      return false;
    }
    // The result is ignored here. A failed re-anchor keeps the streak, so later failures keep
    // climbing toward the rebuild at streak 7, while a successful one resets it.
    if (plan.soft_reanchor) soft_reanchor(streak, "feedback_fail_streak_" + std::to_string(streak));
    return true;
  }

  // FLUSH re-anchor of the running stream; true when the receiver took it.
  bool soft_reanchor(uint32_t streak, const std::string& reason) {
    // seq and rtptime are filled by prepare_reanchor. Without that port the re-anchor counts as
    // unprepared.
    uint16_t seq = 0;
    uint32_t rtptime = 0;
    const bool prepared = ports_.prepare_reanchor ? ports_.prepare_reanchor(seq, rtptime, reason) : false;
    std::string outcome;
    bool flush_ok = false;
    // A non-streaming RTSP state appends a skip line to the check's text, while an unprepared
    // handle replaces the text with its own line. In both cases no FLUSH is sent and flush_ok
    // stays false.
    if (!rtsp_.require_streaming_like("flush_with_info", outcome)) {
      outcome +=
          "qoVASKgtk RTSP_SOFT_FLUSH_REANCHOR_SKIPPED: reason=brenk_rtsp_state_not_playing "
          "action=continue_to_rebuild_threshold\n";
    } else if (!prepared) {
      outcome =
          "qoVASKgtk RTSP_SOFT_FLUSH_REANCHOR_SKIPPED: reason=stream_handle_not_prepared "
          "action=continue_to_rebuild_threshold\n";
    } else {
      // A re-anchor left in Priming by a failed FLUSH is resumed rather than begun again.
      if (graph_.soft_reanchor_failed() && graph_.phase() == GraphPhase::Priming) {
        graph_.resume_soft_reanchor(seq, rtptime, reason);
      } else {
        graph_.begin_soft_reanchor(seq, rtptime, reason);
      }
      // Media threads are woken after each graph change: once when the re-anchor begins and again
      // after the FLUSH result has been applied.
      notify();
      log(graph_.one_line("qoAP_ WIP016_GRAPH_AUTHORITY_SOFT_REANCHOR_BEGIN", steady_clock_ns()));
      {
        // The FLUSH request and the recording of its result in the RTSP machine and the graph
        // share one runtime-mutex hold, so no other holder of that mutex runs between them.
        std::lock_guard lock(*ports_.runtime_mu);
        flush_ok = ports_.send_flush_reanchor(seq, rtptime, outcome);
        rtsp_.note_flush_result(flush_ok);
        graph_.finish_soft_reanchor(flush_ok, reason);
        notify();
      }
    }
    // Only a stream that was paused for the FLUSH is resumed: one that was
    // not prepared keeps its queue.
    if (prepared && ports_.finish_reanchor) ports_.finish_reanchor(flush_ok, reason);
    if (!outcome.empty()) log(outcome);
    // Only a FLUSH the receiver accepted resets the streak and the base interval, just as a
    // successful beat does.
    if (flush_ok) {
      f_.feedback_fail_streak.store(0);
      f_.feedback_interval_ms.store(kFeedbackBaseIntervalMs);
      log("qoVASKgtk WIP016_NET_RECOVERY_SOFT_FLUSH_REANCHOR_OK: streak=" + std::to_string(streak) +
          " action=resume_same_RTSP_session marker_next_packet=true full_SETUP_RECORD_rebuild=false " +
          rtsp_.one_line("rtsp_state") + " " + graph_.one_line("graph_authority", steady_clock_ns()));
    }
    return flush_ok;
  }

  // Marks the teardown in the RTSP machine, asks the graph for a rebuild and wakes the media
  // threads, then marks the runtime recovering under its mutex. The cycle's rebuild request is
  // raised only after these steps, and each caller then returns false to end the loop.
  void rebuild(uint64_t beat_no, uint32_t streak, bool hard, bool hard_now, const char* reason) {
    std::string text;
    rtsp_.teardown(text, reason);
    graph_.request_rebuild(reason);
    notify();
    {
      std::lock_guard lock(*ports_.runtime_mu);
      if (ports_.mark_recovering) ports_.mark_recovering(text);
    }
    if (!text.empty()) log(text);
    f_.request_rebuild();
    log("qoVASKgtk NET_RECOVERY_STALE_SESSION_DETECTED: attempt=" + std::to_string(beat_no) +
        " streak=" + std::to_string(streak) + " rtsp_dead=" + tf(hard) + " rtsp_dead_now=" + tf(hard_now) +
        " policy=wip008_hard_dead_latched_immediate_rebuild_soft_timeout7 "
        "action=stop_current_stream_and_full_SETUP_RECORD_rebuild user_stop=false audio_layer_unchanged=true " +
        graph_.one_line("graph_authority", steady_clock_ns()));
  }

  BrenkMirrorRtspSessionMachine& rtsp_;
  QoZyproWip016GraphAuthority& graph_;
  QoZyproControlSessionHealthMachine& health_;
  SessionCycleFlags& f_;
  const HeartbeatPorts& ports_;
};

}  // namespace

void run_heartbeat_loop(const HeartbeatLoopArgs& args, const HeartbeatPorts& ports) {
  // A missing required object or port makes the heartbeat return at once, with neither a start nor
  // an exit line. The remaining ports are optional and are checked where they are used.
  if (args.rtsp_session_machine == nullptr || args.graph_authority == nullptr ||
      args.control_health_machine == nullptr || args.flags == nullptr || ports.runtime_mu == nullptr ||
      !ports.send_feedback || !ports.send_flush_reanchor || !ports.sleep_step) {
    return;
  }
  HeartbeatRun(args, ports).run();
}

}  // namespace qov
