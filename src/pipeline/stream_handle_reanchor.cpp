// Soft re-anchor of a stream around an RTSP FLUSH: the sender pauses, the
// unsent packets go, and the next packet continues right after the last one
// the receiver was sent, with the marker bit. A stream on the dual-mono pair
// clock never re-anchors: its time base is shared with the other leg.
#include <chrono>
#include <string>
#include <thread>

#include "pipeline/stream_handle.hpp"
#include "rtp/pair_clock.hpp"

namespace qov {

bool StreamHandle::prepare_soft_rtp_reanchor_for_flush(uint16_t& next_seq, uint32_t& next_rtptime,
                                                       const std::string& reason) {
  (void)reason;
  if (g_alpha09_pair_clock_active.load(std::memory_order_acquire)) return false;
  std::unique_lock lk(mutex);
  if (closed || !udp_sender_enabled) return false;
  // A packet the sender is handing to the socket right now is the last one
  // sent; anchoring before it left would announce its number again.
  while (sender_send_in_flight) {
    lk.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    lk.lock();
  }
  sender_paused = true;
  soft_reanchor_dropped_packets_total += packet_queue.size();
  packet_queue.clear();
  uint16_t seq = rtp_seq;
  uint32_t ts = rtp_timestamp;
  if (last_sent_valid) {
    seq = static_cast<uint16_t>(last_sent_seq + 1);
    ts = last_sent_rtp_ts + kStreamPacketFrames;
  }
  ++soft_reanchor_requests_total;
  rtp_seq = seq;
  rtp_timestamp = ts;
  soft_reanchor_marker_pending = true;
  packet_clock_anchored = false;
  next_seq = seq;
  next_rtptime = ts;
  return true;
}

void StreamHandle::finish_soft_rtp_reanchor_after_flush(bool flush_ok, const std::string& reason) {
  (void)reason;
  if (g_alpha09_pair_clock_active.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lk(mutex);
    if (flush_ok) {
      ++soft_reanchor_success_total;
      soft_reanchor_marker_pending = true;
      packet_clock_anchored = false;
    } else {
      // The receiver did not take the FLUSH: what was queued from the new
      // anchor goes too, and the stream simply continues from there.
      soft_reanchor_dropped_packets_total += packet_queue.size();
      packet_queue.clear();
      soft_reanchor_marker_pending = false;
    }
    sender_paused = false;
  }
  sender_cv.notify_all();
}

}  // namespace qov
