/*
 * Formats three diagnostic key=value log lines with KvLine and returns each as a string: a
 * 5-second render-health line, a 5-second packet-queue ceiling line and a 1-second audio-render
 * line. The two 5-second builders take a current and a base snapshot of the same kind and report
 * window counts as sat_delta(current, base). Totals, streaks and ages are taken from the current
 * snapshot alone. The functions keep no state between calls and only read their arguments, so they
 * can be called in any order.
 */
#include "health/render_health_lines.hpp"

#include "health/kv_line.hpp"

namespace qov {

namespace {
// Turns an empty string into the literal "none" so the field never carries an empty value;
// otherwise it returns t's own buffer, which is valid only while t lives, so the result must be
// consumed within the call that takes it, as the builders below do.
const char* text_or_none(const std::string& t) { return t.empty() ? "none" : t.c_str(); }
}  // namespace

// Mixes three sources: the per-second audio sample `a`, the stream snapshot `now` for queue and
// DDR depths, and the rc2a pair `sn`/`sb` for the network side. Only the UDP ok/fail and PT85/PT86
// counts are window deltas; the UDP error streak, feedback streak and PT84 age are the current
// values in `sn`. media_active is true only when media_state is exactly "active", and
// behavior_authority is always written as "false".
std::string rc2a5_render_health_5s_line(uint64_t session_id, uint64_t elapsed_s, const AudioRenderHealthSample& a,
                                        const QoStreamHealthSnapshot& now, const rc2a::Snapshot& sn,
                                        const rc2a::Snapshot& sb, const std::string& media_state,
                                        uint64_t media_idle_ms, uint64_t idle_park_seconds, bool idle_park_requested) {
  KvLine l("qoVASK_RC2A5_RENDER_HEALTH_5S:");
  l.u("session_id", session_id)
      .u("elapsed_s", elapsed_s)
      .s("media_state", media_state)
      .b("media_active", media_state == "active")
      .u("media_idle_ms", media_idle_ms)
      .u("idle_park_seconds", idle_park_seconds)
      .b("idle_park_requested", idle_park_requested)
      .b("counter_reset_detected", a.counter_reset_detected)
      .u("pcm_frames_delta", a.ingress_frames_delta)
      .sig("source_rms", a.source_rms_1s, 7)
      .sig("source_peak", a.source_peak_1s, 7)
      .b("source_low_energy", a.source_low_energy_1s)
      .u("alac_packets_delta", a.alac_packets_delta)
      .u("rtp_packets_delta", a.rtp_packets_delta)
      .u("rtp_bytes_delta", a.rtp_bytes_delta)
      .u("udp_ok_delta", sat_delta(sn.udp_ok, sb.udp_ok))
      .u("udp_fail_delta", sat_delta(sn.udp_fail, sb.udp_fail))
      .u("udp_error_streak", sn.udp_error_streak)
      .s("udp_error_class", rc2a::udp_error_class_name(sn.udp_error_class))
      .u("feedback_fail_streak", sn.feedback_fail_streak)
      .u("pt84_age_ms", sn.pt84_age_ms)
      .u("pt85_delta", sat_delta(sn.pt85_requested, sb.pt85_requested))
      .u("pt86_delta", sat_delta(sn.pt86_fulfilled, sb.pt86_fulfilled))
      .u("packet_queue_depth", now.pcm_queue_depth)
      .u("homepod_queue_depth", now.homepod_queue_depth)
      .u("ddr_frames", now.ddr_cache_frames)
      .u("ddr_target_frames", now.ddr_target_frames)
      .u("rtp_late_events_delta", a.rtp_late_events_delta)
      .b("pacing_glitch", a.pacing_glitch)
      .s("shadow_state", rc2a::shadow_state_name(sn.state))
      .s("behavior_authority", "false");
  return l.str();
}

std::string rc3a_route_suspect_packet_queue_proof_5s_line(uint64_t session_id, uint64_t elapsed_s,
                                                          const QoStreamHealthSnapshot& s,
                                                          const QoStreamHealthSnapshot& b, const rc2a::Snapshot& sn,
                                                          const rc2a::Snapshot& sb) {
  // enq_5s and deq_5s are counts for the window between base `b` and current `s`; the net fill
  // further down subtracts them as signed 64-bit values, so a draining queue shows a negative
  // fill, e.g. 480 enqueued and 500 dequeued gives -20.
  const uint64_t enq_5s = sat_delta(s.packet_spsc_enqueued_total, b.packet_spsc_enqueued_total);
  const uint64_t deq_5s = sat_delta(s.packet_spsc_dequeued_total, b.packet_spsc_dequeued_total);
  // Recomputes the queue depth from the current lifetime totals alone, and commit_lock_ok compares
  // it with the reported depth. For example, 1000 enqueued and 990 dequeued gives 10, so the lock
  // is ok only if packet_spsc_depth_now is also 10.
  const uint64_t commit_calc = sat_delta(s.packet_spsc_enqueued_total, s.packet_spsc_dequeued_total);
  // A ceiling of 0 forces both packet_spsc_full_now and packet_spsc_high_now to false. Otherwise
  // full means depth >= ceiling, and high means depth is at least three quarters of the ceiling,
  // tested without division: with ceiling 40 and depth 30, 4*30 = 120 >= 3*40 = 120, so high is
  // true and full is false.
  const uint64_t ceiling = s.packet_spsc_active_ceiling_packets;
  const uint64_t depth = s.packet_spsc_depth_now;
  // Besides measured counters, the line carries fixed literal fields that do not depend on any
  // input, such as observe_only, watchdog, rebuild, frame_domain_authority and interpretation.
  // Head and dequeue ages are stored in microseconds and written in milliseconds by dividing by
  // 1000.0, e.g. 2500 us becomes 2.5. rtp_final_pcm_diff_packets is a signed difference of two
  // lifetime totals, so it can go negative.
  KvLine l("qoAP_ PACKET_QUEUE_FRAME_CEILING_CLAMP_5S:");
  l.u("session_id", session_id)
      .u("elapsed_s", elapsed_s)
      .s("observe_only", "false")
      .s("watchdog", "false")
      .s("rebuild", "false")
      .s("classifier", "false")
      .s("rtp_rtsp_change", "false")
      .s("shadow_state", rc2a::shadow_state_name(sn.state))
      .u("route_events_5s", sat_delta(sn.route_events, sb.route_events))
      .u("interface_events_5s", sat_delta(sn.interface_events, sb.interface_events))
      .u("route_transitions_5s", sat_delta(sn.transitions, sb.transitions))
      .u("route_events_total", sn.route_events)
      .u("interface_events_total", sn.interface_events)
      .s("last_route_event_kind", text_or_none(sn.last_route_event_kind))
      .s("last_route_event_transition", text_or_none(sn.last_route_event_transition))
      .u("udp_fail_total", sn.udp_fail)
      .u("feedback_fail_streak", sn.feedback_fail_streak)
      .u("pt85_requested_total", sn.pt85_requested)
      .u("pt86_fulfilled_total", sn.pt86_fulfilled)
      .u("packet_spsc_physical_capacity_packets", s.packet_spsc_physical_capacity_packets)
      .u("packet_spsc_active_profile_target_frames", s.packet_spsc_active_profile_target_frames)
      .u("packet_spsc_active_ceiling_packets", s.packet_spsc_active_ceiling_packets)
      .u("packet_spsc_active_ceiling_frames", s.packet_spsc_active_ceiling_frames)
      .b("patch10c_ladder_enabled", s.patch10c_ladder_enabled)
      .b("patch10c_ladder_applies", s.patch10c_ladder_applies)
      .u("patch10_ladder_base_packets", s.patch10_ladder_base_packets)
      .u("patch10_ladder_coldstart_multiplier", s.patch10_ladder_coldstart_multiplier)
      .u("patch10c_ladder_current_multiplier", s.patch10c_ladder_current_multiplier)
      .u("patch10_ladder_min_multiplier", s.patch10_ladder_min_multiplier)
      .u("patch10c_ladder_stepdowns_total", s.patch10c_ladder_stepdowns_total)
      .u("patch10c_ladder_holds_total", s.patch10c_ladder_holds_total)
      .u("packet_spsc_depth_now", depth)
      .u("packet_spsc_active_queued_frames", s.packet_spsc_active_queued_frames)
      .u("packet_spsc_over_ceiling_packets", s.packet_spsc_over_ceiling_packets)
      .u("packet_spsc_over_ceiling_frames", s.packet_spsc_over_ceiling_frames)
      .u("packet_spsc_depth_max_total", s.packet_spsc_max_depth_total)
      .u("packet_spsc_enqueue_5s", enq_5s)
      .u("packet_spsc_dequeue_5s", deq_5s)
      .i("packet_spsc_net_fill_5s", static_cast<int64_t>(enq_5s) - static_cast<int64_t>(deq_5s))
      .u("packet_spsc_enqueued_total", s.packet_spsc_enqueued_total)
      .u("packet_spsc_dequeued_total", s.packet_spsc_dequeued_total)
      .u("packet_spsc_commit_depth_calc", commit_calc)
      .b("packet_spsc_commit_lock_ok", commit_calc == depth)
      .u("packet_spsc_full_observations_5s",
         sat_delta(s.packet_spsc_full_observations_total, b.packet_spsc_full_observations_total))
      .u("packet_spsc_high_pressure_observations_5s",
         sat_delta(s.packet_spsc_high_pressure_observations_total, b.packet_spsc_high_pressure_observations_total))
      .b("packet_spsc_full_now", ceiling != 0 && depth >= ceiling)
      .b("packet_spsc_high_now", ceiling != 0 && 4 * depth >= 3 * ceiling)
      .sig("packet_spsc_head_age_ms", static_cast<double>(s.packet_spsc_head_age_us) / 1000.0, 6)
      .sig("packet_spsc_last_dequeue_age_ms", static_cast<double>(s.packet_spsc_last_dequeue_age_us) / 1000.0, 6)
      .sig("packet_spsc_max_dequeue_age_ms", static_cast<double>(s.packet_spsc_max_dequeue_age_us) / 1000.0, 6)
      .u("packet_spsc_frame_ceiling_dropped_packets_5s",
         sat_delta(s.packet_spsc_frame_ceiling_dropped_packets_total, b.packet_spsc_frame_ceiling_dropped_packets_total))
      .u("packet_spsc_frame_ceiling_dropped_frames_5s",
         sat_delta(s.packet_spsc_frame_ceiling_dropped_frames_total, b.packet_spsc_frame_ceiling_dropped_frames_total))
      .u("packet_spsc_frame_ceiling_dropped_packets_total", s.packet_spsc_frame_ceiling_dropped_packets_total)
      .u("packet_spsc_frame_ceiling_dropped_frames_total", s.packet_spsc_frame_ceiling_dropped_frames_total)
      .s("frame_domain_authority", "true")
      .s("arbitrary_ms_cutoff", "false")
      .s("active_latency_uses_audio_frames", "true")
      .s("physical_capacity_is_emergency_only", "true")
      .u("soft_reanchor_requests_5s", sat_delta(s.soft_reanchor_requests_total, b.soft_reanchor_requests_total))
      .u("soft_reanchor_success_5s", sat_delta(s.soft_reanchor_success_total, b.soft_reanchor_success_total))
      .u("soft_reanchor_dropped_packets_5s",
         sat_delta(s.soft_reanchor_dropped_packets_total, b.soft_reanchor_dropped_packets_total))
      .u("soft_reanchor_requests_total", s.soft_reanchor_requests_total)
      .u("soft_reanchor_success_total", s.soft_reanchor_success_total)
      .u("soft_reanchor_dropped_packets_total", s.soft_reanchor_dropped_packets_total)
      .u("wasapi_ddr_spsc_reprime_requests_total", s.wasapi_ddr_spsc_reprime_requests_total)
      .u("wasapi_ddr_spsc_reprime_success_total", s.wasapi_ddr_spsc_reprime_success_total)
      .u("wasapi_ddr_spsc_reprime_blocked_dequeues_total", s.wasapi_ddr_spsc_reprime_blocked_dequeues_total)
      .b("wasapi_ddr_spsc_reprime_paused", s.wasapi_ddr_spsc_reprime_paused)
      .u("wasapi_ddr_spsc_reprime_target_packets", s.wasapi_ddr_spsc_reprime_target_packets)
      .u("wasapi_ddr_spsc_reprime_target_frames", s.wasapi_ddr_spsc_reprime_target_frames)
      .u("seq_gap_total", s.seq_gap_total)
      .u("timestamp_gap_total", s.timestamp_gap_total)
      .u("rtp_late_events_total", s.rtp_late_events_total)
      .u("rtp_reset_events_total", s.rtp_reset_events_total)
      .u("rtp_packets_total", s.rtp_packets_total)
      .u("alac_packets_total", s.alac_packets_total)
      .s("alac_packets_total_role", "encoder_output_diagnostic_not_committed_rtp_authority")
      .u("final_pcm_real_packets_total", s.final_pcm_real_packets_total)
      .i("rtp_final_pcm_diff_packets",
         static_cast<int64_t>(s.rtp_packets_total) - static_cast<int64_t>(s.final_pcm_real_packets_total))
      .s("real_packet_spsc_authority", "true")
      .s("interpretation", "frame_ceiling_clamp_active_startup_safe_no_rtsp_rebuild_no_silence_classifier");
  return l.str();
}

// Builds the line from the sample alone, with no base snapshot, so every delta field is whatever
// the sample already holds. render_risk_streak, reservoir_low_streak and reservoir_critical_streak
// are always written as 0, and action is a fixed literal. Unlike the 5-second line, RMS and peak
// are written with fix rather than sig, at the same digit argument of 7.
std::string audio_render_health_1s_line(uint64_t session_id, const AudioRenderHealthSample& a) {
  KvLine l("qoVASKgtk AUDIO_RENDER_HEALTH_1S:");
  l.u("session_id", session_id)
      .u("rtp_packets_delta", a.rtp_packets_delta)
      .u("alac_packets_delta", a.alac_packets_delta)
      .u("ingress_frames_delta", a.ingress_frames_delta)
      .u("final_pcm_real_packets_delta", a.final_pcm_real_packets_delta)
      .u("final_pcm_zero_packets_delta", a.final_pcm_zero_packets_delta)
      .fix("source_rms_1s", a.source_rms_1s, 7)
      .fix("source_peak_1s", a.source_peak_1s, 7)
      .b("source_low_energy_1s", a.source_low_energy_1s)
      .b("source_starved", a.source_starved)
      .b("rtp_starved", a.rtp_starved)
      .b("transport_flowing", a.transport_flowing)
      .b("pacing_glitch", a.pacing_glitch)
      .b("pcm_clip_risk", a.pcm_clip_risk)
      .b("render_risk", a.render_risk)
      .u("render_risk_streak", 0)
      .u("reservoir_low_streak", 0)
      .u("reservoir_critical_streak", 0)
      .u("hanoi_core_frames", a.hanoi_core_frames)
      .u("ddr_cache_frames", a.ddr_cache_frames)
      .s("network_state", a.network_state)
      .s("graph_state", a.graph_state)
      .s("action", "render_risk_classifier_masked_less_cpu_hogs");
  return l.str();
}

}  // namespace qov
