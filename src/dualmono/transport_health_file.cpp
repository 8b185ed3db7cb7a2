/*
 * Builds, writes and reads a worker's one-line transport health record. The writer copies the
 * active stream's health under g_active_handle_mu and takes the retransmit and shadow snapshots.
 * It formats them into key=value tokens ending with unix_ms and replaces the file. The reader
 * tokenizes the file and fills a working record field by field, committing it only when every
 * number parsed and unix_ms appeared. The kU64Keys table ties each unsigned key to its record
 * field, so one loop parses all of them.
 */
#include "dualmono/transport_health_file.hpp"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "dualmono/ipc_file.hpp"
#include "dualmono/worker_options.hpp"
#include "pipeline/stream_handle.hpp"
#include "playback/session_globals.hpp"

namespace qov {

namespace {

using H = QoAlpha15WorkerHealth;

// Key text paired with a pointer to the matching uint64_t member of the record; the parser assigns
// through it with work.*field.
struct U64Key {
  const char* key;
  uint64_t H::*field;
};

// The unsigned keys in the order of the line.
const U64Key kU64Keys[] = {
    {"rtp_packets", &H::rtp_packets},
    {"rtp_bytes", &H::rtp_bytes},
    {"rtp_last_seq", &H::rtp_last_seq},
    {"rtp_last_ts", &H::rtp_last_ts},
    {"rtp_wraps", &H::rtp_wraps},
    {"rtp_late_events", &H::rtp_late_events},
    {"rtp_reset_events", &H::rtp_reset_events},
    {"rtp_max_late_us", &H::rtp_max_late_us},
    {"seq_gap_count", &H::seq_gap_count},
    {"timestamp_gap_count", &H::timestamp_gap_count},
    {"alac_packets", &H::alac_packets},
    {"pcm_ingress_frames", &H::pcm_ingress_frames},
    {"final_pcm_real_packets", &H::final_pcm_real_packets},
    {"final_pcm_zero_packets", &H::final_pcm_zero_packets},
    {"send_queue_depth", &H::send_queue_depth},
    {"pt85_requests", &H::pt85_requests},
    {"pt85_requested", &H::pt85_requested},
    {"pt85_fulfilled", &H::pt85_fulfilled},
    {"pt85_missed", &H::pt85_missed},
    {"pt86_sent", &H::pt86_sent},
    {"pt86_fail", &H::pt86_fail},
    {"feedback_ok", &H::feedback_ok},
    {"feedback_fail", &H::feedback_fail},
    {"feedback_fail_streak", &H::feedback_fail_streak},
    {"pt84_tx", &H::pt84_tx},
    {"last_pt84_age_ms", &H::last_pt84_age_ms},
    {"udp_send_fail", &H::udp_send_fail},
    {"udp_error_streak", &H::udp_error_streak},
    {"receiver_render_poisoned_events", &H::receiver_render_poisoned_events},
    {"unix_ms", &H::unix_ms},
};

std::string u(uint64_t v) { return std::to_string(v); }

}  // namespace

std::string qoalpha15_transport_health_line(const std::string& role, const QoStreamHealthSnapshot* stream,
                                            const QoRtxHealthSnapshot& rtx, const rc2a::Snapshot& shadow,
                                            uint64_t unix_ms) {
  // A default snapshot stands in for a missing stream, so every stream token still appears, all
  // zero.
  const QoStreamHealthSnapshot zero{};
  const QoStreamHealthSnapshot& s = stream != nullptr ? *stream : zero;
  char gain[48];
  // Three decimals, so −6.5 dB prints "-6.500"; without a stream it prints "0.000".
  std::snprintf(gain, sizeof(gain), "%.3f", stream != nullptr ? s.pcm_effective_gain_db : 0.0);
  std::string line;
  line.reserve(900);
  line += "role=" + role;
  line += std::string(" active_handle=") + (stream != nullptr ? "1" : "0");
  line += " rtp_packets=" + u(s.rtp_packets_total);
  line += " rtp_bytes=" + u(s.rtp_bytes_total);
  line += " rtp_last_seq=" + u(s.rtp_last_seq);
  line += " rtp_last_ts=" + u(s.rtp_last_ts);
  line += " rtp_wraps=" + u(s.rtp_wraps);
  line += " rtp_late_events=" + u(s.rtp_late_events_total);
  line += " rtp_reset_events=" + u(s.rtp_reset_events_total);
  line += " rtp_max_late_us=" + u(s.rtp_pacing_max_late_us);
  line += " seq_gap_count=" + u(s.seq_gap_total);
  line += " timestamp_gap_count=" + u(s.timestamp_gap_total);
  line += " alac_packets=" + u(s.alac_packets_total);
  line += " pcm_ingress_frames=" + u(s.pcm_ingress_frames);
  line += " final_pcm_real_packets=" + u(s.final_pcm_real_packets_total);
  line += " final_pcm_zero_packets=" + u(s.final_pcm_zero_packets_total);
  line += " send_queue_depth=" + u(s.packet_spsc_depth_now);
  line += std::string(" pcm_effective_gain_db=") + gain;
  line += " pt85_requests=" + u(rtx.pt85_requests);
  line += " pt85_requested=" + u(rtx.pt85_requested_packets);
  line += " pt85_fulfilled=" + u(rtx.pt85_fulfilled);
  line += " pt85_missed=" + u(rtx.pt85_missed);
  line += " pt86_sent=" + u(rtx.pt86_sent);
  line += " pt86_fail=" + u(rtx.pt86_send_fail);
  line += " feedback_ok=" + u(shadow.feedback_ok);
  line += " feedback_fail=" + u(shadow.feedback_fail);
  line += " feedback_fail_streak=" + u(shadow.feedback_fail_streak);
  line += " pt84_tx=" + u(shadow.pt84_tx);
  line += " last_pt84_age_ms=" + u(shadow.pt84_age_ms);
  line += " udp_send_fail=" + u(shadow.udp_fail);
  line += " udp_error_streak=" + u(shadow.udp_error_streak);
  // Written as 0 or 1; the parser reads any nonzero integer as true.
  line += std::string(" receiver_render_poisoned=") + (shadow.receiver_render_poisoned ? "1" : "0");
  line += " receiver_render_poisoned_events=" + u(shadow.receiver_render_poisoned_events);
  // Written last, so a reader can tell a complete line from one cut short.
  line += " unix_ms=" + u(unix_ms);
  line += "\n";
  return line;
}

void qoalpha15_worker_write_transport_health_file(const std::string& role, const std::string& path) {
  if (path.empty()) return;
  try {
    QoStreamHealthSnapshot snapshot;
    bool active = false;
    {
      // Only the snapshot copy is taken under the lock. The retransmit and shadow snapshots and
      // the file write happen after it is released.
      std::lock_guard lock(g_active_handle_mu);
      if (g_active_handle != nullptr) {
        snapshot = g_active_handle->health_snapshot();
        active = true;
      }
    }
    const QoRtxHealthSnapshot rtx = qozygtk_rtx_health_snapshot();
    const rc2a::Snapshot shadow = rc2a::snapshot();
    dualmono_ipc_write_file_quiet(
        path, qoalpha15_transport_health_line(role, active ? &snapshot : nullptr, rtx, shadow, now_unix_ms()));
  } catch (...) {
    // The file is telemetry: a failed write leaves the previous line, which
    // the supervisor judges stale by its unix_ms.
  }
}

bool qoalpha15_parse_worker_health_text(const std::string& text, QoAlpha15WorkerHealth& out) {
  H work;
  bool complete = false;
  std::string key, value;
  for (const std::string& token : dualmono_ipc_tokens(text)) {
    // Tokens that do not split into key and value are skipped.
    if (!dualmono_ipc_split_token(token, key, value)) continue;
    if (key == "role") {
      work.role = value;
      continue;
    }
    if (key == "active_handle" || key == "receiver_render_poisoned") {
      int v = 0;
      // Any nonzero integer is true; a value that is not an integer rejects the whole record.
      if (!dualmono7_text_to_int(value, v)) return false;
      (key == "active_handle" ? work.active_handle : work.receiver_render_poisoned) = v != 0;
      continue;
    }
    if (key == "pcm_effective_gain_db") {
      double v = 0;
      // NaN or infinity rejects the record just as an unreadable number does.
      if (!dualmono7_text_to_double(value, v) || !std::isfinite(v)) return false;
      work.pcm_effective_gain_db = v;
      continue;
    }
    // A key matching no entry falls through untouched, so unknown keys are ignored. Exact
    // comparison keeps "receiver_render_poisoned" apart from "receiver_render_poisoned_events".
    for (const auto& k : kU64Keys) {
      if (key != k.key) continue;
      uint64_t v = 0;
      if (!parse_decimal_u64(value, v)) return false;
      work.*(k.field) = v;
      // For example, "role=left rtp_packets=5" parses but lacks unix_ms, so the result is false
      // and out is unchanged.
      if (k.field == &H::unix_ms) complete = true;
      break;
    }
  }
  if (!complete) return false;
  out = work;
  return true;
}

bool qoalpha15_parse_worker_health_file(const std::string& path, QoAlpha15WorkerHealth& out) {
  std::string text, why;
  // Any read failure returns false, and its reason is dropped.
  if (dualmono_ipc_read_file(path, text, why) != IpcReadStatus::Ok) return false;
  return qoalpha15_parse_worker_health_text(text, out);
}

}  // namespace qov
