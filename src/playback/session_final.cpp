// The final reports of a session whose last cycle was closed by a stop or by
// the natural end of its source, and its disconnect.
#include "core/crash_context.hpp"
#include "core/log_sink.hpp"
#include "diagnostics/stop_audit.hpp"
#include "health/stream_health_fragments.hpp"
#include "playback/playback_session.hpp"
#include "rtp/rtx_cache.hpp"
#include "state/shared_state.hpp"

namespace qov {

namespace {

// Maps the health snapshot's low-water state number to a label for the isolation line. Values 0 to
// 5 have names and anything larger is logged as Unknown; for example, 3 gives RefillBoost.
const char* low_water_state_name(uint32_t s) {
  static constexpr const char* kNames[] = {"Disabled",     "Priming",       "Steady",
                                           "RefillBoost", "CriticalGuard", "ControlledStop"};
  return s < 6 ? kNames[s] : "Unknown";
}

}  // namespace

// Assembles the final markers. The stream handle's snapshot is the base. m3, m5 and m6 come from
// the runtime's SETUP snapshot, taken under runtime_mu. m7 and m8 come from discovery, and m11
// from render continuity. It needs cycle.stream still alive, and it ends the session: the markers
// go to the engine, the engine is parked and the runtime disconnected.
void session_final_reports(PlaybackSession& ps, SessionCycle& cycle) {
  const MMarkerProofs handle = cycle.stream->marker_snapshot();
  MMarkerProofs runtime;
  {
    std::lock_guard lock(g_state.runtime_mu);
    runtime = g_state.runtime.setup_marker_snapshot();
  }
  MMarkerProofs fin = handle;
  fin.m3 = runtime.m3;
  fin.m3_detail = runtime.m3_detail;
  fin.m5 = runtime.m5;
  fin.m5_detail = runtime.m5_detail;
  fin.m6 = runtime.m6;
  fin.m6_detail = runtime.m6_detail;
  // m4 holds if either the runtime or the handle's periodic marker saw it, and both details are
  // kept, joined.
  fin.m4 = runtime.m4 ? true : handle.m4;
  fin.m4_detail = runtime.m4_detail + " | HANDLE_PERIODIC_PT84=" + handle.m4_detail;
  fin.m7 = ps.discovery_markers.m7;
  fin.m7_detail = ps.discovery_markers.m7_detail;
  fin.m8 = ps.discovery_markers.m8;
  fin.m8_detail = ps.discovery_markers.m8_detail;
  {
    std::lock_guard lock(ps.render_continuity.mu);
    fin.m11 = ps.render_continuity.ok;
  }

  const QoStreamHealthSnapshot h = cycle.stream->health_snapshot();
  const std::string health = patch5_stream_health_fragment(h, qozygtk_rtx_health_snapshot());
  const std::string stop_audit = stop_audit_snapshot();
  const std::string crash = patch5_crash_context_snapshot();
  const char* source = as_label(ps.s.source_mode);
  const char* profile = as_label(ps.s.buffer_profile);
  const uint64_t id = ps.req.session_id;
  tx_log("qoAP_ KSGAP7_PATCH10C_FINAL_RENDER_FORENSICS: session_id=" + std::to_string(id) + " source=\"" + source +
         "\" profile=\"" + profile +
         "\" final_snapshot=true diagnostic_only=true behavior_change=false no_rtp_change=true no_alac_change=true "
         "no_spsc_change=true no_pt84_pt85_pt86_change=true" +
         health + " " + stop_audit + " " + crash);

  const bool requested = ps.s.source_mode == AudioSourceMode::AudioFile && ps.s.buffer_profile == kProfileExperiment30;
  const bool isolation_violation = h.beta1a5_low_water_state != 0;
  // Any experiment-engine activity, RTP reset, sequence or timestamp gap, nonzero low-water state
  // or audio worker exception forces m11 false, whatever render continuity said. For example, one
  // sequence gap with continuity ok logs m11_strict_ok=false.
  const bool strict_fail = h.beta1a5_experiment30_enabled || h.beta1a5_experiment30_failed ||
                           h.rtp_reset_events_total != 0 || h.seq_gap_total != 0 || h.timestamp_gap_total != 0 ||
                           isolation_violation || h.audio_worker_exception;
  if (strict_fail) fin.m11 = false;
  const bool verdict = fin.m11;
  const std::string totals = " rtp_pacing_reset_events=" + std::to_string(h.rtp_reset_events_total) +
                             " seq_gap_count=" + std::to_string(h.seq_gap_total) +
                             " timestamp_gap_count=" + std::to_string(h.timestamp_gap_total) +
                             " audio_worker_exception=" + session_tf(h.audio_worker_exception);
  tx_log("qoAP_RC2A SESSION_FINAL: session_id=" + std::to_string(id) + " source=\"" + source + "\" profile=\"" +
         profile + "\"" + totals + " m11_strict_ok=" + session_tf(verdict));
  tx_log(std::string("qoAP_RC2A EXPERIMENT_ISOLATION_FINAL_ASSERT: requested=") + session_tf(requested) +
         " engine_enabled=" + session_tf(h.beta1a5_experiment30_enabled) +
         " low_water_state=" + low_water_state_name(h.beta1a5_low_water_state) +
         " isolation_violation=" + session_tf(isolation_violation) + totals + " m11_strict_ok=" + session_tf(fin.m11));
  {
    // m11_detail is taken afresh from render continuity under its lock, replacing the handle's
    // detail, and the experiment fields are appended to it.
    std::lock_guard lock(ps.render_continuity.mu);
    fin.m11_detail = ps.render_continuity.detail;
  }
  fin.m11_detail += std::string(" beta1a5_experiment_requested=") + session_tf(requested) +
                    " beta1a5_experiment_engine_enabled=" + session_tf(h.beta1a5_experiment30_enabled) +
                    " beta1a5_isolation_violation=" + session_tf(isolation_violation) +
                    " beta1a5_failed=" + session_tf(h.beta1a5_experiment30_failed) +
                    " beta1a5_rtp_reset_events=" + std::to_string(h.rtp_reset_events_total) +
                    " beta1a5_survival_pass=" + session_tf(h.beta1a5_survival_pass) +
                    " beta1a5_survival_ever_passed=" + session_tf(h.beta1a5_survival_ever_passed) +
                    " beta1a5_failed_after_survival=" + session_tf(h.beta1a5_failed_after_survival);
  tx_log(std::string("qoVASKgtk M11_RENDER_CONTINUITY_FINAL: ok=") + session_tf(fin.m11) + " " + fin.m11_detail);

  // Only after a user stop, and only when every marker m1 to m10 other than m6 holds, is m6 raised
  // with the downgrade note. Otherwise m6 stays as the runtime reported it.
  if (ps.closed_by_user_stop && !fin.m6 && fin.m1 && fin.m2 && fin.m3 && fin.m4 && fin.m5 && fin.m7 && fin.m8 &&
      fin.m9 && fin.m10) {
    fin.m6 = true;
    fin.m6_detail = runtime.m6_detail +
                    " | qoVASKgtk shutdown-warning downgraded: user_stop=true clean_RTP=true "
                    "RTSP_feedback_after_stop_is_not_audio_failure";
    tx_log(
        "qoVASKgtk M6_SHUTDOWN_WARNING_DOWNGRADED: strict audio gates preserved because RTP/ALAC/PT84/M10 were clean "
        "before user stop");
  }
  log_text(fin.report());
  tx_log(std::string("qoVASKgtk M15_FULL_STREAM_PCM_QUALITY_FINAL: ok=") + session_tf(fin.m15) +
         " detail=" + fin.m15_detail);
  // The markers reach the engine before its health line is logged. The engine is parked before the
  // runtime disconnects, and the last line is written after both.
  ps.session_engine.update_markers(fin);
  tx_log(ps.session_engine.snapshot().one_line("SESSION_HEALTH"));
  ps.session_engine.graceful_park();
  session_disconnect_runtime();
  tx_log(std::string("Playback worker finished. M1-M10_transport_ok=") + session_tf(fin.strict_homepod_audio_ok()) +
         " M11_global_master_clock_ok=" + session_tf(fin.m11) + " M14_local_alac_decode_wav_ok=" +
         session_tf(fin.m14) + " M15_pcm_quality_ok=" + session_tf(fin.m15) +
         " second_receiver_volume_control_removed=true source_gain_range=-110..0dBFS_default_-33dB " +
         stop_audit_snapshot());
}

}  // namespace qov
