#pragma once
// The transport health file of a worker: one line of 34 key=value tokens
// describing its one receiver stream, the process-wide retransmit counters
// and the shadow health record, rewritten about four times a second by the
// worker's file-IPC thread and read by the supervisor. "unix_ms" is the last
// token and marks a complete line.
#include <cstdint>
#include <string>

#include "core/rc2a.hpp"
#include "pipeline/stream_health_snapshot.hpp"
#include "rtp/rtx_cache.hpp"

namespace qov {

struct QoAlpha15WorkerHealth {
  std::string role;
  bool active_handle = false;
  uint64_t rtp_packets = 0;
  uint64_t rtp_bytes = 0;
  uint64_t rtp_last_seq = 0;
  uint64_t rtp_last_ts = 0;
  uint64_t rtp_wraps = 0;
  uint64_t rtp_late_events = 0;
  uint64_t rtp_reset_events = 0;
  uint64_t rtp_max_late_us = 0;
  uint64_t seq_gap_count = 0;
  uint64_t timestamp_gap_count = 0;
  uint64_t alac_packets = 0;
  uint64_t pcm_ingress_frames = 0;
  uint64_t final_pcm_real_packets = 0;
  uint64_t final_pcm_zero_packets = 0;
  uint64_t send_queue_depth = 0;
  double pcm_effective_gain_db = 0.0;
  uint64_t pt85_requests = 0;
  uint64_t pt85_requested = 0;
  uint64_t pt85_fulfilled = 0;
  uint64_t pt85_missed = 0;
  uint64_t pt86_sent = 0;
  uint64_t pt86_fail = 0;
  uint64_t feedback_ok = 0;
  uint64_t feedback_fail = 0;
  uint64_t feedback_fail_streak = 0;
  uint64_t pt84_tx = 0;
  uint64_t last_pt84_age_ms = 0;
  uint64_t udp_send_fail = 0;
  uint64_t udp_error_streak = 0;
  bool receiver_render_poisoned = false;
  uint64_t receiver_render_poisoned_events = 0;
  uint64_t unix_ms = 0;
};

// The line from the three copies; a null stream writes zeros for every
// stream value and active_handle=0.
std::string qoalpha15_transport_health_line(const std::string& role, const QoStreamHealthSnapshot* stream,
                                            const QoRtxHealthSnapshot& rtx, const rc2a::Snapshot& shadow,
                                            uint64_t unix_ms);
// Takes the copies (the active stream under g_active_handle_mu) and replaces
// the file at path with the line; reports nothing.
void qoalpha15_worker_write_transport_health_file(const std::string& role, const std::string& path);

// True when a complete record (one with "unix_ms") was read into out; out is
// untouched otherwise, also when a known key holds no number.
bool qoalpha15_parse_worker_health_file(const std::string& path, QoAlpha15WorkerHealth& out);
bool qoalpha15_parse_worker_health_text(const std::string& text, QoAlpha15WorkerHealth& out);

}  // namespace qov
