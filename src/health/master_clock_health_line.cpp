/*
 * Builds the once-per-second MASTER_CLOCK_GRAPH_HEALTH_1S line of a streaming session.
 * master_clock_health_1s_line gathers the stream snapshot, the RTX snapshot, the heartbeat
 * counters and a reservoir view into MasterClockHealthInputs. build_master_clock_health_1s_line
 * turns these, with the previous second's MasterClockHealthPrev, into per-second deltas, state
 * texts, flow flags and a counter-regression mask. The same figures can be copied out as an
 * AudioRenderHealthSample. fill_prev_from_stream records the stream totals that the next call
 * subtracts from.
 */
#include "health/master_clock_health_line.hpp"

#include <cmath>
#include <mutex>

#include "core/clock.hpp"
#include "health/kv_line.hpp"
#include "pipeline/stream_handle.hpp"
#include "policy/experiment30_low_water.hpp"

namespace qov {

namespace {

// One packet period is 7981.86 us: lateness up to 7982 us is within one
// packet and no glitch.
constexpr uint64_t kPacingGlitchThresholdUs = 7982;

// Names the next larger profile to raise latency to: Experiment30 leads to Monitoring_60ms and
// Monitoring60 to MusicStreaming_2000ms. Every other value, MusicStreaming2000 and unknown numbers
// alike, gets the already-max text.
const char* adaptive_latency_target(uint32_t active_profile) {
  if (active_profile == kProfileExperiment30) return "Monitoring_60ms";
  if (active_profile == kProfileMonitoring60) return "MusicStreaming_2000ms";
  return "already_max_or_manual_music_streaming";
}

}  // namespace

// Any value other than the two named profiles is labeled Monitoring_60ms, so an unknown profile
// number prints as the monitoring profile.
const char* health_profile_label(uint32_t profile) {
  if (profile == kProfileExperiment30) return "Experiment_30ms (lab-only)";
  if (profile == kProfileMusicStreaming2000) return "MusicStreaming_2000ms";
  return "Monitoring_60ms";
}

// Translated frames count as egress once any exist. Until then the ingress count is reported as
// egress, so the two read equal before translation starts.
uint64_t stream_egress_frames(const QoStreamHealthSnapshot& s) {
  return s.homepod_translated_frames != 0 ? s.homepod_translated_frames : s.pcm_ingress_frames;
}

// Records this second's stream totals for the next line's deltas. The feedback fields of prev are
// not touched here, so the caller keeps those.
void fill_prev_from_stream(MasterClockHealthPrev& prev, const QoStreamHealthSnapshot& s,
                           const QoRtxHealthSnapshot& rtx) {
  // Whole snapshots are kept for the field-by-field deltas. The separate ingress, egress and block
  // totals feed the ingress, egress, submitted and rejected deltas and the regression checks.
  prev.stream = s;
  prev.rtx = rtx;
  prev.ingress_frames = s.pcm_ingress_frames;
  // Egress is chosen as in the line. When counting switches from ingress to translated frames,
  // egress can drop, and bit 64 of the next mask is then set.
  prev.egress_frames = stream_egress_frames(s);
  prev.submitted_blocks = s.pcm_queued_blocks;
  prev.rejected_blocks = s.pcm_rejected_blocks;
}

// The cache target and the energy window come through the reservoir's own calls. The recovery and
// gentle-PLL fields are read together under reservoir.mu, and the atomics are loaded after the
// lock is released.
ReservoirHealthView take_reservoir_health_view(PcmReservoir& reservoir) {
  ReservoirHealthView v;
  v.cache = reservoir.cache_target();
  v.energy = reservoir.take_energy_window();
  {
    std::lock_guard lock(reservoir.mu);
    v.recovery_active = reservoir.hanoi_recovery_active;
    v.recovery_entries = reservoir.hanoi_recovery_entries;
    v.gentle_pll_ppm = reservoir.gentle_pll_ppm;
    v.gentle_pll_sample_surgery_enabled = reservoir.gentle_pll_sample_surgery_enabled;
  }
  v.producer_done = reservoir.producer_done.load();
  v.gentle_pll_inserted_frames = reservoir.gentle_pll_inserted_frames.load();
  v.gentle_pll_dropped_frames = reservoir.gentle_pll_dropped_frames.load();
  return v;
}

std::string build_master_clock_health_1s_line(const MasterClockHealthInputs& in, const MasterClockHealthPrev& prev,
                                              AudioRenderHealthSample* out) {
  // s and p are the current and previous stream snapshots, x and px the current and previous RTX
  // snapshots, and r the reservoir view.
  const QoStreamHealthSnapshot& s = in.stream;
  const QoStreamHealthSnapshot& p = prev.stream;
  const QoRtxHealthSnapshot& x = in.rtx;
  const QoRtxHealthSnapshot& px = prev.rtx;
  const ReservoirHealthView& r = in.reservoir;
  // A packet_frames of 0 falls back to 352 frames per packet. That value sizes the core-frame
  // figure and is printed as the glitch threshold in frames.
  const uint64_t pf = in.packet_frames == 0 ? 352 : in.packet_frames;

  AudioRenderHealthSample a;
  // Each delta is the current total minus the previous one, clamped to 0 when a counter went back.
  // A restarted stream therefore shows no activity that second instead of a wrapped huge number,
  // and the regression mask below records the drop.
  a.rtp_packets_delta = sat_delta(s.rtp_packets_total, p.rtp_packets_total);
  a.rtp_expected_delta = sat_delta(s.rtp_expected_packets, p.rtp_expected_packets);
  a.rtp_bytes_delta = sat_delta(s.rtp_bytes_total, p.rtp_bytes_total);
  a.rtp_late_events_delta = sat_delta(s.rtp_late_events_total, p.rtp_late_events_total);
  a.rtp_reset_events_delta = sat_delta(s.rtp_reset_events_total, p.rtp_reset_events_total);
  // The maximum lateness is the stream's running value, not a per-second delta.
  a.rtp_max_late_us = s.rtp_pacing_max_late_us;
  // Ingress and egress deltas subtract prev's own totals rather than prev.stream, so they use
  // whatever the caller stored there.
  a.ingress_frames_delta = sat_delta(s.pcm_ingress_frames, prev.ingress_frames);
  a.prev_ingress_frames = prev.ingress_frames;
  a.cur_ingress_frames = s.pcm_ingress_frames;
  a.prev_rtp_packets = p.rtp_packets_total;
  a.cur_rtp_packets = s.rtp_packets_total;
  a.prev_rtp_bytes = p.rtp_bytes_total;
  a.cur_rtp_bytes = s.rtp_bytes_total;
  a.prev_alac_packets = p.alac_packets_total;
  a.cur_alac_packets = s.alac_packets_total;
  const uint64_t egress = stream_egress_frames(s);
  a.egress_frames_delta = sat_delta(egress, prev.egress_frames);
  a.submitted_blocks_delta = sat_delta(s.pcm_queued_blocks, prev.submitted_blocks);
  // The rejected-block delta is kept local and appears only in the line.
  const uint64_t rejected_delta = sat_delta(s.pcm_rejected_blocks, prev.rejected_blocks);
  a.alac_packets_delta = sat_delta(s.alac_packets_total, p.alac_packets_total);
  a.alac_small_delta = sat_delta(s.alac_small_packets_total, p.alac_small_packets_total);
  a.rtp_egress_frames_delta = sat_delta(s.final_pcm_frames_total, p.final_pcm_frames_total);
  a.rtp_egress_low_energy_delta = sat_delta(s.final_pcm_low_energy_packets_total, p.final_pcm_low_energy_packets_total);
  a.rtp_egress_small_delta = sat_delta(s.final_pcm_small_packets_total, p.final_pcm_small_packets_total);
  a.final_pcm_zero_packets_delta = sat_delta(s.final_pcm_zero_packets_total, p.final_pcm_zero_packets_total);
  a.final_pcm_marker_packets_delta = sat_delta(s.final_pcm_marker_packets_total, p.final_pcm_marker_packets_total);
  a.final_pcm_real_packets_delta = sat_delta(s.final_pcm_real_packets_total, p.final_pcm_real_packets_total);
  // The last final-PCM peak is narrowed to int32 for the sample.
  a.final_pcm_peak_last = static_cast<int32_t>(s.final_pcm_peak_last);
  a.final_pcm_rms_last = s.final_pcm_rms_last;
  a.seq_gap_delta = sat_delta(s.seq_gap_total, p.seq_gap_total);
  a.timestamp_gap_delta = sat_delta(s.timestamp_gap_total, p.timestamp_gap_total);
  a.rtp_egress_source_rms_last = s.source_rms_last;
  a.rtp_egress_source_peak_last = s.source_peak_last;
  // Heartbeat deltas use the input counters and prev's feedback fields, not the stream snapshot.
  const uint64_t feedback_attempt_delta = sat_delta(in.feedback_attempts, prev.feedback_attempts);
  a.feedback_ok_delta = sat_delta(in.feedback_ok, prev.feedback_ok);
  a.feedback_fail_delta = sat_delta(in.feedback_fail, prev.feedback_fail);
  // The retransmit-request deltas drive both network_state and the adaptive latency raise below.
  a.pt85_delta = sat_delta(x.pt85_requests, px.pt85_requests);
  a.pt85_missed_delta = sat_delta(x.pt85_missed, px.pt85_missed);

  // Pacing glitch: late packets this second with a running maximum beyond
  // one packet period.
  a.pacing_glitch = a.rtp_late_events_delta > 0 && s.rtp_pacing_max_late_us > kPacingGlitchThresholdUs;

  // Core frames are the queue depth in packets times the frames per packet: 5 queued packets of
  // 352 give 1760 frames.
  a.hanoi_core_frames = s.packet_spsc_depth_now * pf;
  a.hanoi_target_frames = r.cache.hanoi_target_frames;
  a.hanoi_low_watermark_frames = r.cache.hanoi_low_watermark_frames;
  a.hanoi_critical_low_frames = r.cache.hanoi_critical_low_frames;
  a.hanoi_cache_ms = r.cache.hanoi_cache_ms;
  a.hanoi_recovery_active = r.recovery_active;
  // Energy figures come only from a non-empty window. RMS is sqrt(sum of squares / samples), and
  // the clip ratio is clipped / samples, so 441 clipped of 44100 gives 0.01. An empty window
  // leaves the figures at their defaults and never counts as low energy.
  if (r.energy.samples != 0) {
    const double n = static_cast<double>(r.energy.samples);
    a.source_rms_1s = std::sqrt(r.energy.sum_squares / n);
    a.source_peak_1s = r.energy.peak;
    a.source_clip_ratio_1s = static_cast<double>(r.energy.clipped_samples) / n;
    // Low energy means a peak of exactly 0.0, so any nonzero sample in the window clears it.
    a.source_low_energy_1s = r.energy.peak == 0.0;
  } else {
    a.source_low_energy_1s = false;
  }
  a.source_energy_samples_1s = r.energy.samples;
  a.source_clip_samples_1s = r.energy.clipped_samples;
  a.source_nan_samples_1s = r.energy.nonfinite_samples;

  // The stream keeps no clip, clamp or non-finite counters of its own: their
  // deltas stay 0 and so does the clip risk.
  a.pcm_effective_gain_db = s.pcm_effective_gain_db;
  a.pcm_last_input_peak = s.pcm_input_peak_last;
  a.pcm_last_post_gain_peak = s.pcm_post_gain_peak_last;
  a.pcm_clip_risk = a.pcm_post_gain_clip_delta != 0 || a.pcm_gain_clamp_delta != 0 || a.pcm_nonfinite_delta != 0;

  // Queue, translator, DDR and receiver-PLL fields are copied unchanged from the stream snapshot.
  a.homepod_queue_depth = s.homepod_queue_depth;
  a.homepod_queue_frames = s.homepod_queue_frames;
  a.homepod_translated_frames = s.homepod_translated_frames;
  a.homepod_overwritten_frames = s.homepod_overwritten_frames;
  a.homepod_translator_blocks = s.homepod_translator_blocks;
  a.homepod_translator_running = s.translator_running;
  a.ddr_cache_frames = s.ddr_cache_frames;
  a.ddr_target_frames = s.ddr_target_frames;
  a.ddr_error_frames = s.ddr_error_frames;
  a.ddr_ratio = s.ddr_ratio;
  a.ddr_ratio_target = s.ddr_ratio_target;
  a.ddr_underflow_packets = s.ddr_underflow_packets;
  a.ddr_continuity_packets = s.ddr_continuity_packets;
  a.ddr_target_ms = s.ddr_target_ms;
  a.ddr_low_streak = s.ddr_low_streak;
  a.ddr_critical_streak = s.ddr_critical_streak;
  a.receiver_pll_enabled = s.receiver_pll_enabled;
  a.receiver_pll_locked = s.receiver_pll_locked;
  a.receiver_pll_samples = s.receiver_pll_samples;
  a.receiver_pll_accepted = s.receiver_pll_accepted;
  a.receiver_pll_rejected = s.receiver_pll_rejected;
  a.receiver_pll_raw_ppm = s.receiver_pll_raw_ppm;
  a.receiver_pll_filtered_ppm = s.receiver_pll_filtered_ppm;
  a.receiver_pll_applied_ppm = s.receiver_pll_applied_ppm;
  a.receiver_pll_corrected_packet_ms = s.receiver_pll_corrected_packet_ms;
  // An age of zero or below is reported as 0.
  a.receiver_pll_last_sample_age_ms =
      s.receiver_pll_last_sample_age_ms > 0 ? static_cast<uint64_t>(s.receiver_pll_last_sample_age_ms) : 0;

  // State texts.
  std::string control_state;
  // A pending rebuild overrides every other state, and network, graph and control all read
  // recovering.
  if (in.rebuild_requested) {
    a.network_state = "recovering";
    a.graph_state = "recovering";
    control_state = "recovering";
  } else {
    a.graph_state = "single_authorized_rtp_media_fifo";
    // Control state follows only the current streak. A failure followed by a success within the
    // same second reads healthy, while network_state still reads degraded_control because of the
    // fail delta.
    control_state = in.feedback_fail_streak != 0 ? "degraded" : "healthy";
    // network_state takes the first matching cause in this order: control failures, unfulfilled
    // retransmit requests, any retransmit request, sequence or timestamp gaps, then late local
    // pacing. A second with both a sequence gap and late packets therefore reads degraded_rtp_gap.
    if (in.feedback_fail_streak != 0 || a.feedback_fail_delta != 0) {
      a.network_state = "degraded_control";
    } else if (a.pt85_missed_delta != 0) {
      a.network_state = "degraded_rtx_unfulfilled";
    } else if (a.pt85_delta != 0) {
      a.network_state = "degraded_rtx";
    } else if (a.seq_gap_delta != 0 || a.timestamp_gap_delta != 0) {
      a.network_state = "degraded_rtp_gap";
    } else if (a.rtp_late_events_delta != 0) {
      a.network_state = "degraded_local_pacing";
    } else {
      a.network_state = "healthy";
    }
  }

  // Flow flags.
  if (s.pcm_ingress_frames == prev.ingress_frames) {
    // No new ingress frames counts as source starvation only once some RTP packet has been sent.
    // At stream start both counts are zero, and nothing is flagged.
    a.source_starved = s.rtp_packets_total != 0;
  } else if (s.pcm_ingress_frames > prev.ingress_frames && s.rtp_packets_total == p.rtp_packets_total) {
    // Ingress grew while no RTP packet went out this second. When ingress went back, neither
    // starvation flag is set.
    a.rtp_starved = true;
  }
  // A latency raise is requested on any retransmit activity, unless the active profile is already
  // the 2000 ms one.
  const bool adaptive_raise =
      (a.pt85_delta != 0 || a.pt85_missed_delta != 0) && r.cache.profile != kProfileMusicStreaming2000;
  // Transport counts as flowing only when both RTP and ALAC packets advanced this second and RTP
  // was not starved.
  a.transport_flowing = a.rtp_packets_delta > 0 && a.alac_packets_delta > 0 && !a.rtp_starved;

  // Counters that went backwards (a new stream behind the same monitor).
  uint32_t mask = 0;
  // Bits: 1 ingress, 2 ALAC packets, 4 RTP packets, 8 RTP bytes, 16 feedback OK, 32 expected
  // packets, and 64 for any of the egress, queued-block, small-packet or final-PCM totals. A
  // restarted stream with fewer RTP packets and bytes gives 4 | 8 = 12.
  if (s.pcm_ingress_frames < prev.ingress_frames) mask |= 1;
  if (s.alac_packets_total < p.alac_packets_total) mask |= 2;
  if (s.rtp_packets_total < p.rtp_packets_total) mask |= 4;
  if (s.rtp_bytes_total < p.rtp_bytes_total) mask |= 8;
  if (in.feedback_ok < prev.feedback_ok) mask |= 16;
  if (s.rtp_expected_packets < p.rtp_expected_packets) mask |= 32;
  if (egress < prev.egress_frames || s.pcm_queued_blocks < prev.submitted_blocks ||
      s.alac_small_packets_total < p.alac_small_packets_total || s.final_pcm_frames_total < p.final_pcm_frames_total ||
      s.final_pcm_low_energy_packets_total < p.final_pcm_low_energy_packets_total ||
      s.final_pcm_small_packets_total < p.final_pcm_small_packets_total) {
    mask |= 64;
  }
  a.counter_regression_mask = mask;
  a.counter_reset_detected = mask != 0;

  // The committed depth is enqueued minus dequeued, or 0 if dequeues ran ahead. commit_lock_ok
  // compares it with the depth the snapshot reports.
  const uint64_t commit_calc = sat_delta(s.packet_spsc_enqueued_total, s.packet_spsc_dequeued_total);
  // Keys are appended in a fixed order. Several keys carry constant text or numbers rather than
  // measured values, for example adaptive_frames 0, reservoir_low and reservoir_critical false,
  // hanoi_capacity_seconds 8 and beta1a5_survival_target_sec 360.
  KvLine l("qoVASKgtk MASTER_CLOCK_GRAPH_HEALTH_1S:");
  // The first profile label is the one passed in, while active_governor_profile near the end uses
  // the reservoir cache's profile, so the two can differ. A null or empty cache label prints as
  // unknown. The low-water state is cast from the snapshot's integer before its name is looked up.
  l.u("session_id", in.session_id)
      .s("master", "rtp_frame_quantum")
      .s("source", in.source_name)
      .q("profile", health_profile_label(in.profile))
      .u("qpc_100ns", in.qpc_100ns)
      .u("rtp_packets_delta", a.rtp_packets_delta)
      .u("rtp_expected_delta", a.rtp_expected_delta)
      .u("rtp_bytes_delta", a.rtp_bytes_delta)
      .u("seq_gap_delta", a.seq_gap_delta)
      .u("timestamp_gap_delta", a.timestamp_gap_delta)
      .u("rtp_late_events_delta", a.rtp_late_events_delta)
      .u("rtp_reset_events_delta", a.rtp_reset_events_delta)
      .u("rtp_max_late_us", a.rtp_max_late_us)
      .b("pacing_glitch_probe", a.pacing_glitch)
      .u("pacing_glitch_threshold_frames", pf)
      .u("pacing_glitch_threshold_us_report_only", kPacingGlitchThresholdUs)
      .s("arbitrary_ms_policy_authority", "false")
      .s("receiver_feedback_pll", "observe_only_by_default")
      .b("receiver_pll_period_slew_enabled", s.receiver_pll_enabled)
      .b("receiver_pll_locked", s.receiver_pll_locked)
      .sig("receiver_pll_applied_ppm", s.receiver_pll_applied_ppm, 6)
      .sig("corrected_packet_ms", s.receiver_pll_corrected_packet_ms, 9)
      .fix("jitter_ms", s.jitter_ms, 6)
      .fix("last_abs_d_ms", s.last_abs_d_ms, 6)
      .u("ingress_frames_delta", a.ingress_frames_delta)
      .u("egress_frames_delta", a.egress_frames_delta)
      .u("submitted_blocks_delta", a.submitted_blocks_delta)
      .u("rejected_blocks_delta", rejected_delta)
      .u("adaptive_frames", 0)
      .u("hanoi_core_frames", a.hanoi_core_frames)
      .u("hanoi_target_frames", r.cache.hanoi_target_frames)
      .u("hanoi_cache_ms", r.cache.hanoi_cache_ms)
      .s("hanoi_cache_label",
         r.cache.hanoi_cache_label != nullptr && *r.cache.hanoi_cache_label != '\0' ? r.cache.hanoi_cache_label
                                                                                     : "unknown")
      .b("hanoi_cache_hard_recovery_allowed", r.cache.hanoi_cache_hard_recovery_allowed)
      .u("hanoi_low_watermark_frames", r.cache.hanoi_low_watermark_frames)
      .u("hanoi_critical_low_frames", r.cache.hanoi_critical_low_frames)
      .b("hanoi_recovery_active", r.recovery_active)
      .u("hanoi_recovery_entries", r.recovery_entries)
      .u("hanoi_capacity_seconds", 8)
      .u("send_queue_depth", s.packet_spsc_depth_now)
      .u("packet_spsc_physical_capacity_packets", s.packet_spsc_physical_capacity_packets)
      .u("packet_spsc_active_profile_target_frames", s.packet_spsc_active_profile_target_frames)
      .u("packet_spsc_active_ceiling_packets", s.packet_spsc_active_ceiling_packets)
      .u("packet_spsc_active_ceiling_frames", s.packet_spsc_active_ceiling_frames)
      .u("packet_spsc_active_queued_frames", s.packet_spsc_active_queued_frames)
      .u("packet_spsc_over_ceiling_packets", s.packet_spsc_over_ceiling_packets)
      .u("packet_spsc_over_ceiling_frames", s.packet_spsc_over_ceiling_frames)
      .u("packet_spsc_frame_ceiling_dropped_packets_total", s.packet_spsc_frame_ceiling_dropped_packets_total)
      .u("packet_spsc_frame_ceiling_dropped_frames_total", s.packet_spsc_frame_ceiling_dropped_frames_total)
      .s("frame_domain_authority", "true")
      .s("arbitrary_ms_cutoff", "false")
      .u("packet_spsc_enqueued_total", s.packet_spsc_enqueued_total)
      .u("packet_spsc_dequeued_total", s.packet_spsc_dequeued_total)
      .u("packet_spsc_commit_depth_calc", commit_calc)
      .b("packet_spsc_commit_lock_ok", commit_calc == s.packet_spsc_depth_now)
      .s("committed_packet_authority", "packet_spsc_not_alac_encoder_counter")
      .u("packet_spsc_full_observations_total", s.packet_spsc_full_observations_total)
      .u("packet_spsc_high_pressure_observations_total", s.packet_spsc_high_pressure_observations_total)
      .u("packet_spsc_max_depth_total", s.packet_spsc_max_depth_total)
      .u("packet_spsc_last_enqueue_depth", s.packet_spsc_last_enqueue_depth)
      .u("packet_spsc_last_dequeue_depth", s.packet_spsc_last_dequeue_depth)
      .u("packet_spsc_head_age_us", s.packet_spsc_head_age_us)
      .u("packet_spsc_last_dequeue_age_us", s.packet_spsc_last_dequeue_age_us)
      .u("packet_spsc_max_dequeue_age_us", s.packet_spsc_max_dequeue_age_us)
      .u("soft_reanchor_requests_total", s.soft_reanchor_requests_total)
      .u("soft_reanchor_success_total", s.soft_reanchor_success_total)
      .u("soft_reanchor_dropped_packets_total", s.soft_reanchor_dropped_packets_total)
      .u("wasapi_ddr_spsc_reprime_requests_total", s.wasapi_ddr_spsc_reprime_requests_total)
      .u("wasapi_ddr_spsc_reprime_success_total", s.wasapi_ddr_spsc_reprime_success_total)
      .u("wasapi_ddr_spsc_reprime_blocked_dequeues_total", s.wasapi_ddr_spsc_reprime_blocked_dequeues_total)
      .b("wasapi_ddr_spsc_reprime_paused", s.wasapi_ddr_spsc_reprime_paused)
      .u("wasapi_ddr_spsc_reprime_target_packets", s.wasapi_ddr_spsc_reprime_target_packets)
      .u("wasapi_ddr_spsc_reprime_target_frames", s.wasapi_ddr_spsc_reprime_target_frames)
      .u("pcm_queue_depth", s.pcm_queue_depth)
      .b("beta1a5_experiment30_enabled", s.beta1a5_experiment30_enabled)
      .b("beta1a5_experiment30_failed", s.beta1a5_experiment30_failed)
      .b("beta1a5_experiment30_draining", s.beta1a5_experiment30_draining)
      .u("beta1a5_source_ddr_frames", s.beta1a5_source_ddr_frames)
      .u("beta1a5_inflight_frames", s.beta1a5_inflight_frames)
      .u("beta1a5_committed_source_frames", s.beta1a5_committed_source_frames)
      .u("beta1a5_packet_spsc_frames", s.beta1a5_packet_spsc_frames)
      .u("beta1a5_total_graph_frames", s.beta1a5_total_graph_frames)
      .s("beta1a5_low_water_state", QoZyproExperiment30LowWaterMachine::name(
                                        static_cast<QoZyproExperiment30LowWaterMachine::State>(s.beta1a5_low_water_state)))
      .u("beta1a5_low_water_events", s.beta1a5_low_water_events)
      .u("beta1a5_refill_boost_entries", s.beta1a5_refill_boost_entries)
      .u("beta1a5_critical_guard_entries", s.beta1a5_critical_guard_entries)
      .u("beta1a5_packet_queue_empty_events", s.beta1a5_packet_queue_empty_events)
      .u("beta1a5_min_playable_reserve_packets", s.beta1a5_min_playable_reserve_packets)
      .u("beta1a5_max_refill_duration_us", s.beta1a5_max_refill_duration_us)
      .u("beta1a5_elapsed_sec", s.beta1a5_elapsed_sec)
      .u("beta1a5_survival_target_sec", 360)
      .b("beta1a5_survival_pass", s.beta1a5_survival_pass)
      .b("beta1a5_survival_ever_passed", s.beta1a5_survival_ever_passed)
      .b("beta1a5_failed_after_survival", s.beta1a5_failed_after_survival)
      .b("beta1a5_producer_stop_requested", s.beta1a5_producer_stop_requested)
      .u("ddr_cache_frames", s.ddr_cache_frames)
      .u("ddr_target_frames", s.ddr_target_frames)
      .u("ddr_target_ms", s.ddr_target_ms)
      .fix("ddr_ratio", s.ddr_ratio, 7)
      .fix("ddr_ratio_target", s.ddr_ratio_target, 7)
      .u("ddr_underflow_packets", s.ddr_underflow_packets)
      .u("ddr_continuity_packets", s.ddr_continuity_packets)
      .u("alac_packets_delta", a.alac_packets_delta)
      .u("alac_small_delta", a.alac_small_delta)
      .u("feedback_attempt_delta", feedback_attempt_delta)
      .u("feedback_ok_delta", a.feedback_ok_delta)
      .u("feedback_fail_delta", a.feedback_fail_delta)
      .u("feedback_fail_streak", in.feedback_fail_streak)
      .u("pt85_delta", a.pt85_delta)
      .u("pt85_requested_delta", sat_delta(x.pt85_requested_packets, px.pt85_requested_packets))
      .u("pt85_fulfilled_delta", sat_delta(x.pt85_fulfilled, px.pt85_fulfilled))
      .u("pt85_missed_delta", a.pt85_missed_delta)
      .u("pt85_rejected_delta", sat_delta(x.pt85_rejected, px.pt85_rejected))
      .u("pt86_replies_sent_delta", sat_delta(x.pt86_sent, px.pt86_sent))
      .u("pt86_send_fail_delta", sat_delta(x.pt86_send_fail, px.pt86_send_fail))
      .u("pt85_cache_mismatch_delta", sat_delta(x.pt85_cache_mismatch, px.pt85_cache_mismatch))
      .u("pt85_peer_mismatch_accepted_delta", sat_delta(x.pt85_peer_mismatch_accepted, px.pt85_peer_mismatch_accepted))
      .u("rtx_cache_hit_delta", sat_delta(x.hit, px.hit))
      .u("rtx_cache_miss_delta", sat_delta(x.missed, px.missed))
      .u("pt85_burst_max", x.pt85_burst_max)
      .u("rtx_cache_depth", x.size)
      .u("rtx_cache_capacity", x.capacity)
      .s("network_state", a.network_state)
      .s("control_state", control_state)
      .s("graph_state", a.graph_state)
      .b("adaptive_latency_raise_requested", adaptive_raise)
      .s("adaptive_latency_target", adaptive_latency_target(r.cache.profile))
      .q("active_governor_profile", health_profile_label(r.cache.profile))
      .b("first_udp_send_ok", s.first_udp_send_ok)
      .b("sender_thread_running", s.sender_thread_running)
      .b("audio_worker_running", s.audio_worker_running)
      .b("producer_done", r.producer_done)
      .s("reservoir_low", "false")
      .s("reservoir_critical", "false")
      .b("source_starved", a.source_starved)
      .fix("source_rms_1s", a.source_rms_1s, 7)
      .fix("source_peak_1s", a.source_peak_1s, 7)
      .b("source_low_energy_1s", a.source_low_energy_1s)
      .u("source_energy_samples_1s", a.source_energy_samples_1s)
      .b("rtp_starved", a.rtp_starved)
      .b("gentle_pll_active", r.gentle_pll_ppm != 0)
      .i("gentle_pll_ppm", r.gentle_pll_ppm)
      .u("gentle_pll_inserted_frames", r.gentle_pll_inserted_frames)
      .u("gentle_pll_dropped_frames", r.gentle_pll_dropped_frames)
      .b("gentle_pll_sample_surgery_enabled", r.gentle_pll_sample_surgery_enabled)
      .s("gentle_pll_policy", "no_pop_default_no_audible_sample_edits_opt_in_silence_gated")
      .s("rtp_invariants", "timestamp_plus_352_header_seq_timestamp_ssrc_stable");
  // The sample is copied out only when a destination is given. The line is returned either way.
  if (out != nullptr) *out = a;
  return l.str();
}

// Samples each source once at call time: the stream snapshot, the RTX snapshot, each heartbeat
// atomic loaded separately, and the reservoir view. The figures are close in time but are not
// taken as one atomic set.
std::string master_clock_health_1s_line(uint64_t session_id, const std::string& source_name,
                                        AirRxBufferProfile profile, const StreamHandle& handle,
                                        PcmReservoir& reservoir, const MasterClockHealthPrev& prev,
                                        const std::atomic<uint64_t>& feedback_attempts,
                                        const std::atomic<uint64_t>& feedback_ok,
                                        const std::atomic<uint64_t>& feedback_fail,
                                        const std::atomic<uint32_t>& feedback_fail_streak,
                                        bool rebuild_requested, uint64_t packet_frames,
                                        AudioRenderHealthSample* out) {
  MasterClockHealthInputs in;
  in.session_id = session_id;
  in.source_name = source_name;
  in.profile = profile;
  in.stream = handle.health_snapshot();
  in.rtx = qozygtk_rtx_health_snapshot();
  in.feedback_attempts = feedback_attempts.load();
  in.feedback_ok = feedback_ok.load();
  in.feedback_fail = feedback_fail.load();
  in.feedback_fail_streak = feedback_fail_streak.load();
  in.rebuild_requested = rebuild_requested;
  in.packet_frames = packet_frames;
  in.reservoir = take_reservoir_health_view(reservoir);
  // The steady clock in 100 ns units: 1,500,000,000 ns gives 15,000,000.
  in.qpc_100ns = steady_clock_ns() / 100;
  return build_master_clock_health_1s_line(in, prev, out);
}

}  // namespace qov
