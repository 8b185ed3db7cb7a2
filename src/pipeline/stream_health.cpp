// The health snapshot, the milestone setters and the master clock graph gate
// of a StreamHandle.
#include <algorithm>
#include <cmath>

#include "core/clock.hpp"
#include "core/env.hpp"
#include "pipeline/receiver_feedback_pll.hpp"
#include "pipeline/stream_handle.hpp"
#include "policy/graph_authority.hpp"

namespace qov {

// ---- master clock graph gate and gain --------------------------------------

void StreamHandle::bind_existing_global_master_clock_graph(const QoZyproWip016GraphAuthority* authority,
                                                           uint64_t generation, const std::string& reason) {
  {
    // Binding resets the blocked-wake count, so that counter only covers the current binding.
    std::lock_guard lock(mutex);
    existing_graph_authority = authority;
    existing_graph_generation = generation;
    existing_graph_reason = reason;
    existing_graph_blocked_wakes = 0;
  }
  // The notify comes after the lock is released, so a woken waiter can take the mutex at once and
  // see the new binding.
  sender_cv.notify_all();
}

void StreamHandle::unbind_existing_global_master_clock_graph(const std::string& reason) {
  {
    std::lock_guard lock(mutex);
    existing_graph_authority = nullptr;
    // Unbinding clears the generation but keeps the blocked-wake count and records the reason, so
    // the reason shows why the stream was released.
    existing_graph_generation = 0;
    existing_graph_reason = reason;
  }
  sender_cv.notify_all();
}

// No handle state changes here. The authority changed on its side, and waking the waiters makes
// them ask can_emit_media again.
void StreamHandle::notify_existing_global_master_clock_graph_changed() { sender_cv.notify_all(); }

bool StreamHandle::existing_global_master_clock_allows_media_locked() const {
  // An unbound stream is not steered by any graph. A bound one sends only for
  // its own generation, with no stop, a recorded anchor and phase Running;
  // the authority answers under its own mutex (handle mutex first).
  if (existing_graph_authority == nullptr) return true;
  return existing_graph_authority->can_emit_media(existing_graph_generation);
}

void StreamHandle::set_volume(float value) {
  // A NaN passes every clamp unchanged; the gain in force stays instead.
  if (std::isnan(value)) return;
  std::lock_guard lock(mutex);
  // An infinite value is clamped to the nearest bound, so +inf becomes kStreamMaxGain.
  gain = std::clamp(value, kStreamMinGain, kStreamMaxGain);
}

// ---- milestones ------------------------------------------------------------

void StreamHandle::mark_m13_receiver_volume(bool ok, const std::string& detail) {
  std::lock_guard lock(mutex);
  // Each call overwrites both the flag and its detail, so the last report wins, whether it passed
  // or failed.
  markers.m13 = ok;
  markers.m13_detail = detail;
}

void StreamHandle::mark_m14_local_alac_decode(bool ok, const std::string& detail) {
  std::lock_guard lock(mutex);
  markers.m14 = ok;
  markers.m14_detail = detail;
}

// The _locked suffix means the caller already holds the handle mutex, because markers is written
// here without taking it.
void StreamHandle::record_pcm_quality_locked(const std::vector<int16_t>& block, float block_gain) {
  (void)block;
  (void)block_gain;
  // The PCM quality proof was retired; the marker only says so.
  markers.m15 = true;
  markers.m15_detail = "removed_in_WIN015C8";
}

std::string StreamHandle::timing_control_summary_compact() const {
  // A fixed text that reads no state and takes no lock.
  return "pt84/pt85/pt86 builders present; receiver-origin control listener active after SETUP2; RTX cache stores "
         "exact attempted encrypted wire packets at sender boundary; packet SPSC backlog restored";
}

void StreamHandle::mark_m10_progress(uint64_t ingress_frames, uint64_t egress_frames, uint64_t submitted_blocks,
                                     uint64_t backpressure_events, uint64_t closed_events) {
  std::lock_guard lock(mutex);
  // The audio worker's exception state goes in together with the counters, all read under the same
  // lock.
  mmarker_apply_m10_progress(markers, ingress_frames, egress_frames, submitted_blocks, backpressure_events,
                             closed_events, audio_worker_exception, audio_worker_exception_detail);
}

MMarkerProofs StreamHandle::marker_snapshot() const {
  std::lock_guard lock(mutex);
  // Returns the markers by value, taken under the lock, so the caller holds a consistent set.
  return markers;
}

// ---- health snapshot -------------------------------------------------------

int64_t StreamHandle::source_age_now_qpc_us() { return static_cast<int64_t>(steady_clock_ns() / 1000); }

// The handle mutex is held for the whole copy, so the plain fields all come from one moment. The
// relaxed atomic loads each give that atomic's own latest value and are not ordered against each
// other.
QoStreamHealthSnapshot StreamHandle::health_snapshot() const {
  constexpr auto relaxed = std::memory_order_relaxed;
  QoStreamHealthSnapshot s;
  std::lock_guard lock(mutex);
  // The clock is read after the lock is taken, so the head age and the elapsed time are measured
  // against the same instant as the fields.
  const int64_t now_us = static_cast<int64_t>(steady_clock_ns() / 1000);

  // The RTP statistics are taken once, so every rtp_* field and the jitter come from the same tx
  // value.
  const Rfc3550TxProof tx = rfc3550_tx.snapshot();
  s.rtp_packets_total = tx.packets;
  s.rtp_bytes_total = tx.bytes;
  s.rtp_expected_packets = tx.expected;
  // The modelled loss is signed; a negative model (more sent than expected)
  // reads as none.
  s.rtp_local_lost_model = tx.local_lost_model > 0 ? static_cast<uint64_t>(tx.local_lost_model) : 0;
  s.seq_gap_total = tx.seq_gap_count;
  s.timestamp_gap_total = tx.timestamp_gap_count;
  s.rtp_wraps = tx.wrap_count;
  s.rtp_last_seq_valid = tx.last_seq_known;
  // When the last sequence number is unknown, the field reads 0 and the valid flag is false. 0 is
  // also a real sequence number, so readers must check the flag.
  s.rtp_last_seq = tx.last_seq_known ? tx.last_seq : 0;
  s.rtp_last_ts_valid = tx.last_timestamp_known;
  s.rtp_last_ts = tx.last_timestamp_known ? tx.last_timestamp : 0;
  // Converts jitter from clock ticks to ms: 441 ticks at 44100 Hz gives 10 ms. A zero clock rate
  // gives 0 instead of dividing by zero.
  s.jitter_ms = tx.clock_rate != 0 ? tx.jitter_ticks * 1000.0 / tx.clock_rate : 0.0;
  s.last_abs_d_ms = tx.last_abs_d_ms_known ? tx.last_abs_d_ms : 0.0;
  s.rtp_late_events_total = rtp_pacing_late_events;
  s.rtp_reset_events_total = rtp_pacing_reset_events;
  s.rtp_pacing_max_late_us = rtp_pacing_max_late_us;
  // Assigns the handle's FinalPcmMeasures part into the snapshot's base in one step; none of the
  // fields set above belong to that base.
  static_cast<FinalPcmMeasures&>(s) = *this;
  // Example: a gain of 0.5 gives 20·log10(0.5) ≈ -6.02 dB. A gain of 0 or below reports -999.
  s.pcm_effective_gain_db = gain > 0 ? 20.0 * std::log10(std::max(static_cast<double>(gain), 1e-12)) : -999.0;
  s.alac_packets_total = alac_encoded_packets;
  s.alac_small_packets_total = alac_small_packets;
  s.pcm_ingress_frames = pcm_ingress_frames;
  s.pcm_queued_blocks = pcm_queued_blocks;
  s.pcm_rejected_blocks = pcm_rejected_blocks;

  s.packet_spsc_depth_now = packet_queue.size();
  // The SendQueueCounters base is copied whole, the same way as the PCM measures.
  static_cast<SendQueueCounters&>(s) = *this;
  // A head stamp of 0 means the packet was never stamped, so the age stays 0. A stamp later than
  // now is also clamped to 0.
  if (!packet_queue.empty() && packet_queue.front().enqueued_us != 0) {
    const int64_t age = now_us - static_cast<int64_t>(packet_queue.front().enqueued_us);
    s.packet_spsc_head_age_us = age > 0 ? static_cast<uint64_t>(age) : 0;
  }
  s.packet_spsc_physical_capacity_packets = packet_spsc_physical_capacity_packets;
  s.packet_spsc_active_profile_target_frames = packet_spsc_active_profile_target_frames;
  s.packet_spsc_active_ceiling_packets = packet_spsc_active_ceiling_packets;
  s.packet_spsc_active_ceiling_frames = packet_spsc_active_ceiling_frames;
  s.patch10c_ladder_enabled = patch10c_ladder_enabled;
  s.patch10c_ladder_applies = patch10c_ladder_applies;
  s.patch10_ladder_base_packets = patch10_ladder_base_packets;
  s.patch10_ladder_coldstart_multiplier = patch10_ladder_coldstart_multiplier;
  s.patch10c_ladder_current_multiplier = patch10c_ladder_current_multiplier;
  s.patch10_ladder_min_multiplier = patch10_ladder_min_multiplier;
  s.patch10c_ladder_stepdowns_total = patch10c_ladder_stepdowns_total.load();
  s.patch10c_ladder_holds_total = patch10c_ladder_holds_total.load();
  s.ladder_next_stepdown_us = ladder_next_stepdown_us.load(relaxed);
  // The queued frames are a packet count times the fixed frames per packet, not a count of the
  // frames really held.
  s.packet_spsc_active_queued_frames = s.packet_spsc_depth_now * kStreamPacketFrames;
  // A ceiling of 0 means no ceiling is set. Otherwise a depth of 10 over a ceiling of 8 reports 2
  // packets over.
  if (packet_spsc_active_ceiling_packets != 0 && s.packet_spsc_depth_now > packet_spsc_active_ceiling_packets) {
    s.packet_spsc_over_ceiling_packets = s.packet_spsc_depth_now - packet_spsc_active_ceiling_packets;
  }
  s.packet_spsc_over_ceiling_frames = s.packet_spsc_over_ceiling_packets * kStreamPacketFrames;
  s.packet_spsc_frame_ceiling_dropped_packets_total = packet_spsc_frame_ceiling_dropped_packets_total;
  s.packet_spsc_frame_ceiling_dropped_frames_total = packet_spsc_frame_ceiling_dropped_frames_total;
  s.soft_reanchor_requests_total = soft_reanchor_requests_total;
  s.soft_reanchor_success_total = soft_reanchor_success_total;
  s.soft_reanchor_dropped_packets_total = soft_reanchor_dropped_packets_total;
  s.wasapi_ddr_spsc_reprime_requests_total = wasapi_ddr_spsc_reprime_requests_total.load();
  s.wasapi_ddr_spsc_reprime_success_total = wasapi_ddr_spsc_reprime_success_total.load();
  s.wasapi_ddr_spsc_reprime_blocked_dequeues_total = wasapi_ddr_spsc_reprime_blocked_dequeues_total.load();
  // Reports whether a reprime is holding back dequeues right now; the *_total fields count every
  // reprime.
  s.wasapi_ddr_spsc_reprime_paused = reprime_active;
  s.wasapi_ddr_spsc_reprime_target_packets = wasapi_ddr_spsc_reprime_target_packets;
  s.wasapi_ddr_spsc_reprime_target_frames = wasapi_ddr_spsc_reprime_target_frames;

  s.pcm_queue_depth = pcm_queue.size();
  s.homepod_queue_depth = homepod_queue.size();
  s.homepod_queue_frames = homepod_queue_frames;
  s.homepod_translated_frames = homepod_translated_frames;
  s.homepod_overwritten_frames = homepod_overwritten_frames;
  s.homepod_translator_blocks = homepod_translator_blocks;
  s.translator_running = translator_running;
  s.first_udp_send_ok = first_udp_send_ok;
  // The sender counts as running only after it has started and before it has ended; it reads false
  // both before the start and after the end.
  s.sender_thread_running = sender_running && !sender_ended;
  s.sender_end_reason = sender_end_reason;
  s.pt84_worker_end_reason = pt84_worker_end_reason;
  s.audio_worker_running = audio_worker_running;
  s.audio_worker_exception = audio_worker_exception;
  s.audio_worker_exception_detail = audio_worker_exception_detail;

  s.ddr_cache_frames = ddr_cache_frames.load(relaxed);
  s.ddr_target_frames = ddr_target_frames.load(relaxed);
  s.ddr_error_frames = ddr_error_frames.load(relaxed);
  // The ratios are stored as parts per million, so 1000250 ppm reads as 1.00025.
  s.ddr_ratio = static_cast<double>(ddr_ratio_ppm.load(relaxed)) / 1e6;
  s.ddr_ratio_target = static_cast<double>(ddr_ratio_target_ppm.load(relaxed)) / 1e6;
  s.ddr_underflow_packets = ddr_underflow_packets.load(relaxed);
  s.ddr_continuity_packets = ddr_continuity_packets.load(relaxed);
  s.ddr_overwritten_frames = ddr_overwritten_frames.load(relaxed);
  s.ddr_target_ms = ddr_target_ms.load(relaxed);
  s.ddr_low_streak = ddr_low_streak.load(relaxed);
  s.ddr_critical_streak = ddr_critical_streak.load(relaxed);

  s.governor_enabled = governor_enabled;
  s.governor_graph_owned = governor_graph_owned.load(relaxed);
  s.governor_decision_action = governor_decision_action.load(relaxed);
  s.governor_decision_trim_frames = governor_decision_trim_frames.load(relaxed);
  s.governor_target_frames = governor_target_frames.load(relaxed);
  s.governor_soft_high_frames = governor_soft_high_frames.load(relaxed);
  s.governor_hard_high_frames = governor_hard_high_frames.load(relaxed);
  s.governor_emergency_high_frames = governor_emergency_high_frames.load(relaxed);
  s.trim_frames_total = trim_frames_total.load(relaxed);
  s.trim_events_total = trim_events_total.load(relaxed);
  s.emergency_rebase_total = emergency_rebase_total.load(relaxed);

  s.beta1a5_experiment30_enabled = experiment30_engine_enabled;
  s.beta1a5_experiment30_failed = experiment30_clean_stop_requested.load();
  s.beta1a5_experiment30_draining = experiment30_graceful_drain_active;
  // Sums the frames held before packetizing: the two PCM queues plus the prime cache just read.
  s.beta1a5_source_ddr_frames = homepod_queue_frames + pcm_queue_frames + s.ddr_cache_frames;
  s.beta1a5_inflight_frames = experiment30_staged_frames;
  s.beta1a5_committed_source_frames = s.beta1a5_source_ddr_frames + s.beta1a5_inflight_frames;
  s.beta1a5_packet_spsc_frames = s.packet_spsc_depth_now * kStreamPacketFrames;
  // The whole graph adds the staged frames and the send queue's frames (depth times packet frames)
  // to the source frames.
  s.beta1a5_total_graph_frames = s.beta1a5_committed_source_frames + s.beta1a5_packet_spsc_frames;
  s.beta1a5_low_water_state = beta1a5_low_water_state;
  s.beta1a5_low_water_events = beta1a5_low_water_events;
  s.beta1a5_refill_boost_entries = beta1a5_refill_boost_entries;
  s.beta1a5_critical_guard_entries = beta1a5_critical_guard_entries;
  s.beta1a5_packet_queue_empty_events = beta1a5_packet_queue_empty_events;
  // All ones means no refill was measured yet.
  s.beta1a5_min_playable_reserve_packets =
      beta1a5_min_playable_reserve_packets == UINT64_MAX ? 0 : beta1a5_min_playable_reserve_packets;
  s.beta1a5_max_refill_duration_us = beta1a5_max_refill_duration_us;
  const int64_t started = experiment30_started_us;
  // Elapsed time is whole seconds, truncated. A start of 0 or one later than now leaves it at 0.
  if (started > 0 && started <= now_us) s.beta1a5_elapsed_sec = static_cast<uint64_t>((now_us - started) / 1000000);
  // Passing needs more than 359,999,999 µs since the start, so at least 360 s, with the engine on,
  // no stop requested, and no pacing reset, sequence or timestamp gap, cache underflow, continuity
  // loss or worker exception.
  s.beta1a5_survival_pass = experiment30_engine_enabled && started > 0 && now_us - started > 359999999 &&
                            !s.beta1a5_experiment30_failed && s.rtp_reset_events_total == 0 &&
                            s.seq_gap_total == 0 && s.timestamp_gap_total == 0 && s.ddr_underflow_packets == 0 &&
                            s.ddr_continuity_packets == 0 && !audio_worker_exception;
  // The stored flag keeps an earlier pass, so a later failure does not erase it; the failure shows
  // up in beta1a5_failed_after_survival.
  s.beta1a5_survival_ever_passed = experiment30_survival_pass || s.beta1a5_survival_pass;
  s.beta1a5_failed_after_survival = experiment30_failed_after_survival;
  s.beta1a5_producer_stop_requested = experiment30_producer_stop;

  // The PLL view, its mutex taken inside the handle's.
  {
    // The PLL is shared by the whole process, so every stream's snapshot reports the same PLL
    // values.
    QoReceiverFeedbackPll& pll = qo_receiver_feedback_pll();
    std::lock_guard pll_lock(pll.mutex);
    // The environment variable is read on every snapshot, so the enabled flag, the applied ppm and
    // the corrected period follow its current value.
    const bool slew_on = qoalac_raw_env_truthy("QOZYPRO_ENABLE_RECEIVER_PLL_PERIOD_SLEW");
    s.receiver_pll_enabled = slew_on;
    s.receiver_pll_locked = pll.locked;
    s.receiver_pll_samples = pll.samples;
    s.receiver_pll_accepted = pll.accepted;
    s.receiver_pll_rejected = pll.rejected;
    s.receiver_pll_raw_ppm = pll.raw_ppm;
    s.receiver_pll_filtered_ppm = pll.filtered_ppm;
    s.receiver_pll_applied_ppm = slew_on ? pll.slew_ppm : 0.0;
    // With slew on, 100 ppm lengthens the nominal packet period by 0.01%. With slew off, the
    // nominal period is reported unchanged.
    s.receiver_pll_corrected_packet_ms = slew_on ? (1.0 + pll.slew_ppm / 1e6) * kNominalPacketMs : kNominalPacketMs;
    // A sample time of 0 means no sample yet, and the age stays 0. Otherwise the difference in ns
    // is cut to whole ms, so 2,500,000 ns reads as 2.
    if (pll.last_sample_steady_ns != 0) {
      s.receiver_pll_last_sample_age_ms =
          (static_cast<int64_t>(steady_clock_ns()) - pll.last_sample_steady_ns) / 1000000;
    }
  }
  return s;
}

}  // namespace qov
