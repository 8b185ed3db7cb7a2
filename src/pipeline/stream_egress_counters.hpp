#pragma once
// Two records a stream keeps about what it sends, and that its health
// snapshot copies whole: the send queue's traffic counters, and the PCM
// measures of the packets that left. StreamHandle and QoStreamHealthSnapshot
// both derive from them, so each member is named once and the snapshot takes
// each record in one assignment.
#include <cstdint>

namespace qov {

// The send queue's traffic, counted under the stream's mutex.
struct SendQueueCounters {
  uint64_t packet_spsc_enqueued_total = 0;
  uint64_t packet_spsc_dequeued_total = 0;
  uint64_t packet_spsc_full_observations_total = 0;
  uint64_t packet_spsc_high_pressure_observations_total = 0;
  uint64_t packet_spsc_max_depth_total = 0;
  uint64_t packet_spsc_last_enqueue_depth = 0;
  uint64_t packet_spsc_last_dequeue_depth = 0;
  uint64_t packet_spsc_last_dequeue_age_us = 0;
  uint64_t packet_spsc_max_dequeue_age_us = 0;
};

// The PCM measures of the packets that left.
struct FinalPcmMeasures {
  uint64_t final_pcm_frames_total = 0;
  uint64_t final_pcm_low_energy_packets_total = 0;
  uint64_t final_pcm_small_packets_total = 0;
  uint64_t final_pcm_zero_packets_total = 0;
  uint64_t final_pcm_marker_packets_total = 0;
  uint64_t final_pcm_real_packets_total = 0;
  uint32_t final_pcm_peak_last = 0;
  double final_pcm_rms_last = 0;
  double source_rms_last = 0;
  double source_peak_last = 0;
  double pcm_input_peak_last = 0;
  double pcm_post_gain_peak_last = 0;
};

}  // namespace qov
