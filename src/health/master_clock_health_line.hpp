#pragma once
// The one-second master-clock health line of a running session and the
// one-second sample it fills. The line compares this second's stream and
// retransmit snapshots with the previous second's (saturating deltas),
// classifies network, control and graph state, and prints the reservoir's
// cache record and energy window. Taking the line consumes the reservoir's
// energy window; nothing else changes.
#include <atomic>
#include <cstdint>
#include <string>

#include "pipeline/buffer_profile.hpp"
#include "pipeline/pcm_reservoir.hpp"
#include "pipeline/stream_health_snapshot.hpp"
#include "rtp/rtx_cache.hpp"

namespace qov {

class StreamHandle;

// The previous second, kept by the monitor.
struct MasterClockHealthPrev {
  QoStreamHealthSnapshot stream;
  QoRtxHealthSnapshot rtx;
  uint64_t ingress_frames = 0;
  uint64_t egress_frames = 0;
  uint64_t submitted_blocks = 0;
  uint64_t rejected_blocks = 0;
  uint64_t feedback_attempts = 0;
  uint64_t feedback_ok = 0;
  uint64_t feedback_fail = 0;
};

// Egress of a stream: its translated frames when it has any, else its ingress.
uint64_t stream_egress_frames(const QoStreamHealthSnapshot& s);
// The stream's part of the previous-second record (heartbeat counters apart).
void fill_prev_from_stream(MasterClockHealthPrev& prev, const QoStreamHealthSnapshot& s, const QoRtxHealthSnapshot& rtx);

struct AudioRenderHealthSample {
  uint64_t rtp_packets_delta = 0;
  uint64_t rtp_expected_delta = 0;
  uint64_t rtp_bytes_delta = 0;
  uint64_t rtp_late_events_delta = 0;
  uint64_t rtp_reset_events_delta = 0;
  uint64_t rtp_max_late_us = 0;
  uint64_t ingress_frames_delta = 0;
  bool counter_reset_detected = false;
  uint32_t counter_regression_mask = 0;
  uint64_t prev_ingress_frames = 0, cur_ingress_frames = 0;
  uint64_t prev_rtp_packets = 0, cur_rtp_packets = 0;
  uint64_t prev_rtp_bytes = 0, cur_rtp_bytes = 0;
  uint64_t prev_alac_packets = 0, cur_alac_packets = 0;
  uint64_t egress_frames_delta = 0;
  uint64_t submitted_blocks_delta = 0;
  uint64_t alac_packets_delta = 0;
  uint64_t alac_small_delta = 0;
  uint64_t rtp_egress_frames_delta = 0;
  uint64_t rtp_egress_low_energy_delta = 0;
  uint64_t rtp_egress_small_delta = 0;
  uint64_t final_pcm_zero_packets_delta = 0;
  uint64_t final_pcm_marker_packets_delta = 0;
  uint64_t final_pcm_real_packets_delta = 0;
  int32_t final_pcm_peak_last = 0;
  double final_pcm_rms_last = 0;
  uint64_t seq_gap_delta = 0;
  uint64_t timestamp_gap_delta = 0;
  double rtp_egress_source_rms_last = 0;
  double rtp_egress_source_peak_last = 0;
  uint64_t feedback_ok_delta = 0;
  uint64_t feedback_fail_delta = 0;
  uint64_t pt85_delta = 0;
  uint64_t pt85_missed_delta = 0;
  uint64_t hanoi_core_frames = 0;
  uint64_t hanoi_target_frames = 0;
  uint64_t hanoi_low_watermark_frames = 0;
  uint64_t hanoi_critical_low_frames = 0;
  uint64_t hanoi_cache_ms = 0;
  bool hanoi_recovery_active = false;
  bool reservoir_low = false;
  bool reservoir_critical = false;
  bool source_starved = false;
  bool rtp_starved = false;
  bool source_low_energy_1s = true;
  double source_rms_1s = 0;
  double source_peak_1s = 0;
  uint64_t source_energy_samples_1s = 0;
  uint64_t source_clip_samples_1s = 0;
  uint64_t source_nan_samples_1s = 0;
  double source_clip_ratio_1s = 0;
  uint64_t pcm_input_clip_delta = 0;
  uint64_t pcm_post_gain_clip_delta = 0;
  uint64_t pcm_gain_clamp_delta = 0;
  uint64_t pcm_nonfinite_delta = 0;
  double pcm_effective_gain_db = 0;
  double pcm_last_input_peak = 0;
  double pcm_last_post_gain_peak = 0;
  bool pacing_glitch = false;
  bool pcm_clip_risk = false;
  bool transport_flowing = false;
  bool render_risk = false;
  uint64_t homepod_queue_depth = 0;
  uint64_t homepod_queue_frames = 0;
  uint64_t homepod_translated_frames = 0;
  uint64_t homepod_overwritten_frames = 0;
  uint64_t homepod_translator_blocks = 0;
  bool homepod_translator_running = false;
  uint64_t ddr_cache_frames = 0;
  uint64_t ddr_target_frames = 0;
  int64_t ddr_error_frames = 0;
  double ddr_ratio = 1.0;
  double ddr_ratio_target = 1.0;
  uint64_t ddr_underflow_packets = 0;
  uint64_t ddr_continuity_packets = 0;
  uint32_t ddr_target_ms = 0;
  uint32_t ddr_low_streak = 0;
  uint32_t ddr_critical_streak = 0;
  bool ddr_low = false;
  bool ddr_critical = false;
  bool receiver_pll_enabled = false;
  bool receiver_pll_locked = false;
  uint64_t receiver_pll_samples = 0;
  uint64_t receiver_pll_accepted = 0;
  uint64_t receiver_pll_rejected = 0;
  double receiver_pll_raw_ppm = 0;
  double receiver_pll_filtered_ppm = 0;
  double receiver_pll_applied_ppm = 0;
  double receiver_pll_corrected_packet_ms = 0;
  uint64_t receiver_pll_last_sample_age_ms = 0;
  std::string graph_state;
  std::string network_state;
};

// What the reservoir contributes, copied under its mutex.
struct ReservoirHealthView {
  HanoiCacheTarget cache;
  SourceEnergyWindow energy;
  bool recovery_active = false;
  uint64_t recovery_entries = 0;
  bool producer_done = false;
  int32_t gentle_pll_ppm = 0;
  uint64_t gentle_pll_inserted_frames = 0;
  uint64_t gentle_pll_dropped_frames = 0;
  bool gentle_pll_sample_surgery_enabled = false;
};

// Copies the cache record, then takes (and empties) the energy window.
ReservoirHealthView take_reservoir_health_view(PcmReservoir& reservoir);

// Everything one line is made of, gathered before it is built.
struct MasterClockHealthInputs {
  uint64_t session_id = 0;
  std::string source_name;
  AirRxBufferProfile profile = kProfileMonitoring60;
  QoStreamHealthSnapshot stream;
  QoRtxHealthSnapshot rtx;
  ReservoirHealthView reservoir;
  uint64_t feedback_attempts = 0;
  uint64_t feedback_ok = 0;
  uint64_t feedback_fail = 0;
  uint32_t feedback_fail_streak = 0;
  bool rebuild_requested = false;
  uint64_t packet_frames = 352;  // 0 = 352
  uint64_t qpc_100ns = 0;
};

// The line and the sample from gathered inputs: no lock, no clock.
std::string build_master_clock_health_1s_line(const MasterClockHealthInputs& in, const MasterClockHealthPrev& prev,
                                              AudioRenderHealthSample* out);

// The monitor's call: snapshots of the handle and the retransmit cache, the
// reservoir's view, the five atomics loaded once, the steady clock now.
std::string master_clock_health_1s_line(uint64_t session_id, const std::string& source_name,
                                        AirRxBufferProfile profile, const StreamHandle& handle,
                                        PcmReservoir& reservoir, const MasterClockHealthPrev& prev,
                                        const std::atomic<uint64_t>& feedback_attempts,
                                        const std::atomic<uint64_t>& feedback_ok,
                                        const std::atomic<uint64_t>& feedback_fail,
                                        const std::atomic<uint32_t>& feedback_fail_streak,
                                        bool rebuild_requested, uint64_t packet_frames,
                                        AudioRenderHealthSample* out);

// The label of a buffer profile as the health lines print it.
const char* health_profile_label(uint32_t profile);

}  // namespace qov
