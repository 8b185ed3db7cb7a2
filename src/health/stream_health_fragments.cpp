/*
 * Renders stream health as " key=value" runs through KvLine with an empty head, so callers can
 * append them to their own lines. The full form pairs one stream snapshot with the retransmit
 * cache snapshot. The per-leg form prefixes each key with the leg name and keeps only counters,
 * gain, level and thread flags.
 */
#include "health/stream_health_fragments.hpp"

#include <cstdint>

#include "health/kv_line.hpp"

namespace qov {

std::string patch5_stream_health_fragment(const QoStreamHealthSnapshot& s, const QoRtxHealthSnapshot& x) {
  // An empty head leaves only the pairs in the result.
  KvLine l("");
  // The RTP-minus-rendered difference is taken in int64, so more rendered than received shows as
  // negative instead of wrapping. For example, 1000 RTP and 990 real packets give 10. Queue ages
  // are stored in microseconds and printed in milliseconds with three decimals, so 2500 us becomes
  // 2.500. The key pt86_fulfilled_total carries the cache's pt85_fulfilled count.
  l.u("rtp_packets_total", s.rtp_packets_total)
      .u("alac_packets_total", s.alac_packets_total)
      .u("final_pcm_real_packets_total", s.final_pcm_real_packets_total)
      .u("final_pcm_zero_packets_total", s.final_pcm_zero_packets_total)
      .u("final_pcm_marker_packets_total", s.final_pcm_marker_packets_total)
      .i("rtp_final_pcm_diff_packets",
         static_cast<int64_t>(s.rtp_packets_total) - static_cast<int64_t>(s.final_pcm_real_packets_total))
      .fix("final_pcm_rms_last", s.final_pcm_rms_last, 9)
      .i("final_pcm_peak_last", static_cast<int32_t>(s.final_pcm_peak_last))
      .fix("source_rms_last", s.source_rms_last, 9)
      .fix("source_peak_last", s.source_peak_last, 9)
      .fix("pcm_input_peak_last", s.pcm_input_peak_last, 9)
      .fix("pcm_post_gain_peak_last", s.pcm_post_gain_peak_last, 9)
      .fix("pcm_effective_gain_db", s.pcm_effective_gain_db, 3)
      .u("packet_spsc_depth_now", s.packet_spsc_depth_now)
      .u("packet_spsc_active_queued_frames", s.packet_spsc_active_queued_frames)
      .u("packet_spsc_active_ceiling_packets", s.packet_spsc_active_ceiling_packets)
      .u("packet_spsc_active_ceiling_frames", s.packet_spsc_active_ceiling_frames)
      .b("patch10c_ladder_enabled", s.patch10c_ladder_enabled)
      .b("patch10c_ladder_applies", s.patch10c_ladder_applies)
      .u("patch10c_ladder_current_multiplier", s.patch10c_ladder_current_multiplier)
      .u("patch10c_ladder_stepdowns_total", s.patch10c_ladder_stepdowns_total)
      .u("patch10c_ladder_holds_total", s.patch10c_ladder_holds_total)
      .fix("packet_spsc_head_age_ms", static_cast<double>(s.packet_spsc_head_age_us) / 1000.0, 3)
      .fix("packet_spsc_last_dequeue_age_ms", static_cast<double>(s.packet_spsc_last_dequeue_age_us) / 1000.0, 3)
      .fix("packet_spsc_max_dequeue_age_ms", static_cast<double>(s.packet_spsc_max_dequeue_age_us) / 1000.0, 3)
      .u("packet_spsc_frame_ceiling_dropped_packets_total", s.packet_spsc_frame_ceiling_dropped_packets_total)
      .u("seq_gap_total", s.seq_gap_total)
      .u("timestamp_gap_total", s.timestamp_gap_total)
      .u("rtp_late_events_total", s.rtp_late_events_total)
      .u("rtp_reset_events_total", s.rtp_reset_events_total)
      .u("rtp_pacing_max_late_us", s.rtp_pacing_max_late_us)
      .u("wasapi_ddr_spsc_reprime_requests_total", s.wasapi_ddr_spsc_reprime_requests_total)
      .u("wasapi_ddr_spsc_reprime_success_total", s.wasapi_ddr_spsc_reprime_success_total)
      .u("ddr_cache_frames", s.ddr_cache_frames)
      .u("ddr_target_frames", s.ddr_target_frames)
      .u("ddr_underflow_packets", s.ddr_underflow_packets)
      .u("pcm_queue_depth", s.pcm_queue_depth)
      .u("homepod_queue_depth", s.homepod_queue_depth)
      .u("homepod_queue_frames", s.homepod_queue_frames)
      .u("homepod_translated_frames", s.homepod_translated_frames)
      .b("sender_thread_running", s.sender_thread_running)
      .b("audio_worker_running", s.audio_worker_running)
      .b("audio_worker_exception", s.audio_worker_exception)
      .u("rtx_cache_depth", x.size)
      .u("rtx_cache_capacity", x.capacity)
      .u("rtx_cache_hits_total", x.hit)
      .u("rtx_cache_misses_total", x.missed)
      .u("pt85_requested_total", x.pt85_requested_packets)
      .u("pt86_fulfilled_total", x.pt85_fulfilled)
      .u("pt85_unfulfilled_total", sat_delta(x.pt85_requested_packets, x.pt85_fulfilled))
      .u("pt86_send_fail_total", x.pt86_send_fail)
      .u("pt85_cache_mismatch_total", x.pt85_cache_mismatch)
      .u("pt85_burst_max", x.pt85_burst_max);
  // Levels use nine decimals and gain uses three, so small RMS values do not print as zero.
  return l.str();
}

std::string patch5_pair_leg_health_fragment(const std::string& leg, const QoStreamHealthSnapshot& s) {
  KvLine l("");
  // The lambda joins the leg and the suffix, so "left" with "_seq_gap_total" gives
  // "left_seq_gap_total". It holds leg by reference and is used only inside this call.
  const auto k = [&leg](const char* key) { return leg + key; };
  // Unlike the full form, there are no queue, DDR, HomePod or cache keys here, so both legs
  // together stay short.
  l.u(k("_rtp_packets_total"), s.rtp_packets_total)
      .u(k("_alac_packets_total"), s.alac_packets_total)
      .u(k("_final_pcm_real_packets_total"), s.final_pcm_real_packets_total)
      .u(k("_final_pcm_zero_packets_total"), s.final_pcm_zero_packets_total)
      .u(k("_seq_gap_total"), s.seq_gap_total)
      .u(k("_timestamp_gap_total"), s.timestamp_gap_total)
      .u(k("_rtp_late_events_total"), s.rtp_late_events_total)
      .u(k("_rtp_reset_events_total"), s.rtp_reset_events_total)
      .fix(k("_pcm_effective_gain_db"), s.pcm_effective_gain_db, 3)
      .fix(k("_final_pcm_rms_last"), s.final_pcm_rms_last, 9)
      .i(k("_final_pcm_peak_last"), static_cast<int32_t>(s.final_pcm_peak_last))
      .b(k("_sender_thread_running"), s.sender_thread_running)
      .b(k("_audio_worker_running"), s.audio_worker_running);
  return l.str();
}

}  // namespace qov
