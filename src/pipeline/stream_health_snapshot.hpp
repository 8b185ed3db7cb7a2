#pragma once
// Everything the supervision of a running stream knows about it, copied in
// one step under the stream's mutex by StreamHandle::health_snapshot. A plain
// value owned by whoever took it; taking it changes nothing in the stream.
#include <cstdint>
#include <string>

#include "pipeline/stream_egress_counters.hpp"

namespace qov {

// The send queue's counters and the PCM measures of the packets that left
// come from the bases, copied whole from the stream.
struct QoStreamHealthSnapshot : SendQueueCounters, FinalPcmMeasures {
  // RTP egress as the sender-side RFC 3550 statistics saw it.
  uint64_t rtp_packets_total = 0;
  uint64_t rtp_bytes_total = 0;
  uint64_t rtp_expected_packets = 0;
  uint64_t rtp_local_lost_model = 0;
  uint64_t seq_gap_total = 0;
  uint64_t timestamp_gap_total = 0;
  uint64_t rtp_wraps = 0;
  uint16_t rtp_last_seq = 0;
  bool rtp_last_seq_valid = false;
  uint32_t rtp_last_ts = 0;
  bool rtp_last_ts_valid = false;
  uint64_t rtp_late_events_total = 0;
  uint64_t rtp_reset_events_total = 0;
  uint64_t rtp_pacing_max_late_us = 0;
  // The PCM of the packets that left.
  double pcm_effective_gain_db = 0;
  double jitter_ms = 0;
  double last_abs_d_ms = 0;
  uint64_t alac_packets_total = 0;
  uint64_t alac_small_packets_total = 0;
  uint64_t pcm_ingress_frames = 0;
  uint64_t pcm_queued_blocks = 0;
  uint64_t pcm_rejected_blocks = 0;
  // The send queue.
  uint64_t packet_spsc_depth_now = 0;
  uint64_t packet_spsc_head_age_us = 0;
  uint64_t packet_spsc_physical_capacity_packets = 0;
  uint64_t packet_spsc_active_profile_target_frames = 0;
  uint64_t packet_spsc_active_ceiling_packets = 0;
  uint64_t packet_spsc_active_ceiling_frames = 0;
  bool patch10c_ladder_enabled = false;
  bool patch10c_ladder_applies = false;
  uint64_t patch10_ladder_base_packets = 0;
  uint64_t patch10_ladder_coldstart_multiplier = 0;
  uint64_t patch10c_ladder_current_multiplier = 0;
  uint64_t patch10_ladder_min_multiplier = 0;
  uint64_t patch10c_ladder_stepdowns_total = 0;
  uint64_t patch10c_ladder_holds_total = 0;
  uint64_t ladder_next_stepdown_us = 0;
  uint64_t packet_spsc_active_queued_frames = 0;
  uint64_t packet_spsc_over_ceiling_packets = 0;
  uint64_t packet_spsc_over_ceiling_frames = 0;
  uint64_t packet_spsc_frame_ceiling_dropped_packets_total = 0;
  uint64_t packet_spsc_frame_ceiling_dropped_frames_total = 0;
  uint64_t soft_reanchor_requests_total = 0;
  uint64_t soft_reanchor_success_total = 0;
  uint64_t soft_reanchor_dropped_packets_total = 0;
  uint64_t wasapi_ddr_spsc_reprime_requests_total = 0;
  uint64_t wasapi_ddr_spsc_reprime_success_total = 0;
  uint64_t wasapi_ddr_spsc_reprime_blocked_dequeues_total = 0;
  bool wasapi_ddr_spsc_reprime_paused = false;
  uint64_t wasapi_ddr_spsc_reprime_target_packets = 0;
  uint64_t wasapi_ddr_spsc_reprime_target_frames = 0;
  // The PCM queues and the threads.
  uint64_t pcm_queue_depth = 0;
  uint64_t homepod_queue_depth = 0;
  uint64_t homepod_queue_frames = 0;
  uint64_t homepod_translated_frames = 0;
  uint64_t homepod_overwritten_frames = 0;
  uint64_t homepod_translator_blocks = 0;
  bool translator_running = false;
  bool first_udp_send_ok = false;
  bool sender_thread_running = false;  // started and not ended: audio is leaving
  std::string sender_end_reason;        // how the sender ended ("exception:..." when it failed); empty while it runs
  std::string pt84_worker_end_reason;   // the same for the periodic PT84 worker
  bool audio_worker_running = false;
  bool audio_worker_exception = false;
  std::string audio_worker_exception_detail;
  // The audio worker's prime cache.
  uint64_t ddr_cache_frames = 0;
  uint64_t ddr_target_frames = 0;
  int64_t ddr_error_frames = 0;
  double ddr_ratio = 1.0;
  double ddr_ratio_target = 1.0;
  uint64_t ddr_underflow_packets = 0;
  uint64_t ddr_continuity_packets = 0;
  uint64_t ddr_overwritten_frames = 0;
  uint32_t ddr_target_ms = 0;
  uint32_t ddr_low_streak = 0;
  uint32_t ddr_critical_streak = 0;
  // The process-wide receiver feedback PLL.
  bool receiver_pll_enabled = false;
  bool receiver_pll_locked = false;
  uint64_t receiver_pll_samples = 0;
  uint64_t receiver_pll_accepted = 0;
  uint64_t receiver_pll_rejected = 0;
  double receiver_pll_raw_ppm = 0;
  double receiver_pll_filtered_ppm = 0;
  double receiver_pll_applied_ppm = 0;
  double receiver_pll_corrected_packet_ms = 0;
  int64_t receiver_pll_last_sample_age_ms = 0;
  // The live latency governor.
  bool governor_enabled = false;
  bool governor_graph_owned = false;
  uint32_t governor_decision_action = 0;
  uint64_t governor_decision_trim_frames = 0;
  uint64_t governor_target_frames = 0;
  uint64_t governor_soft_high_frames = 0;
  uint64_t governor_hard_high_frames = 0;
  uint64_t governor_emergency_high_frames = 0;
  uint64_t trim_frames_total = 0;
  uint64_t trim_events_total = 0;
  uint64_t emergency_rebase_total = 0;
  // The experiment-30 engine (never on in a real run) and the frames of the
  // whole live pipeline.
  bool beta1a5_experiment30_enabled = false;
  bool beta1a5_experiment30_failed = false;
  bool beta1a5_experiment30_draining = false;
  uint64_t beta1a5_source_ddr_frames = 0;
  uint64_t beta1a5_inflight_frames = 0;
  uint64_t beta1a5_committed_source_frames = 0;
  uint64_t beta1a5_packet_spsc_frames = 0;
  uint64_t beta1a5_total_graph_frames = 0;
  uint32_t beta1a5_low_water_state = 0;
  uint64_t beta1a5_low_water_events = 0;
  uint64_t beta1a5_refill_boost_entries = 0;
  uint64_t beta1a5_critical_guard_entries = 0;
  uint64_t beta1a5_packet_queue_empty_events = 0;
  uint64_t beta1a5_min_playable_reserve_packets = 0;
  uint64_t beta1a5_max_refill_duration_us = 0;
  uint64_t beta1a5_elapsed_sec = 0;
  bool beta1a5_survival_pass = false;
  bool beta1a5_survival_ever_passed = false;
  bool beta1a5_failed_after_survival = false;
  bool beta1a5_producer_stop_requested = false;
};

}  // namespace qov
