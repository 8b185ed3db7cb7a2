// PT84 time-sync packets of a stream: short resync bursts on demand and the
// optional periodic worker. Both hold the stream mutex only to read the
// control endpoint and to record results, never while sending or sleeping,
// and neither touches the packet clock or the queue.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "core/log_sink.hpp"
#include "core/rc2a.hpp"
#include "core/text.hpp"
#include "core/thread_start.hpp"
#include "netendpoint/net_endpoint.hpp"
#include "pipeline/packet_path_internal.hpp"
#include "pipeline/stream_handle.hpp"
#include "rtp/control_packets.hpp"
#include "rtp/ntp_time.hpp"
#include "rtp/pacing.hpp"
#include "rtp/pair_clock.hpp"
#include "rtp/udp_socket.hpp"

namespace qov {
namespace {

// Requested spacing is clamped to this, so a request of 1000 ms gives 250 ms and a burst of n
// packets sleeps at most (n-1)*250 ms.
constexpr uint32_t kMaxBurstSpacingMs = 250;
// The worker checks every 25 ms whether a send is due; a stop signalled on pt84_cv ends the wait
// early.
constexpr auto kWorkerTick = std::chrono::milliseconds(25);
// One second of audio: the worker sends again once the sent audio moved on
// by more than this many ticks.
constexpr uint32_t kWorkerMinTimestampAdvance = 44099;

// The RTP timestamp's NTP time: from the pair clock while a dual-mono pair
// runs in this process, so both legs map it alike; else the system clock.
uint64_t ntp_for(uint32_t rtp_ts) {
  if (g_alpha09_pair_clock_active.load(std::memory_order_acquire)) return qoalpha09_ntp_for_rtp(rtp_ts);
  return unix_to_ntp_now();
}

std::string audit_line(const char* source, const std::array<uint8_t, kPt84PacketLen>& pkt, bool sent_full,
                       uint32_t rtp_ts, const std::string& control_ip, uint16_t control_port) {
  // bytes= is the fixed array length and is reported whether or not the send completed; the hex
  // covers at most the first 20 bytes.
  return std::string("qoAP_ PT84_PACKET_AUDIT: source=") + source +
         " pt84_shape=brenk_a18_20byte_timing_sync_candidate pt=84 bytes=" + std::to_string(pkt.size()) +
         " sendto_ok=" + (sent_full ? "true" : "false") + " rtp_time=" + std::to_string(rtp_ts) + " first20=\"" +
         hex_bytes(pkt.data(), pkt.size() < 20 ? pkt.size() : 20) + "\" control_dst=" +
         qonet_endpoint_display_from_ip_port(control_ip, control_port);
}

// Text that does not parse as IPv6 once its scope is removed, including text that does not parse
// at all, is reported as IPv4; the result only shapes the local-endpoint text.
QoIpFamily family_of(const std::string& ip) {
  const std::string bare = qonet_ip_without_scope(ip);
  in6_addr a6{};
  return inet_pton(AF_INET6, bare.c_str(), &a6) == 1 ? QoIpFamily::IPv6 : QoIpFamily::IPv4;
}

}  // namespace

bool StreamHandle::send_pt84_resync_burst(uint32_t count, uint32_t spacing_ms, std::string& detail) {
  std::string ip;
  uint16_t port = 0;
  int fd = -1;
  uint16_t local_port = 0;
  uint32_t rtp_ts = 0;
  {
    std::lock_guard lk(mutex);
    ip = control_ip;
    port = control_port;
    // Zero means "unset" at each step: the source timestamp is tried first, then the last PT84
    // timestamp sent, then the stream's RTP timestamp.
    rtp_ts = pt84_source_rtp_ts != 0 ? pt84_source_rtp_ts : (pt84_last_rtp_ts != 0 ? pt84_last_rtp_ts : rtp_timestamp);
    fd = control_fd;
    local_port = control_local_port;
  }
  // Returns before any send and leaves the counters and markers unchanged.
  if (ip.empty() || port == 0 || fd < 0) {
    detail += "qoVASKgtk NET_RECOVERY_PT84_RESYNC_SKIPPED: reason=control_socket_not_ready\n";
    return false;
  }
  const uint32_t n = count == 0 ? 1 : count;
  const uint32_t spacing = spacing_ms < kMaxBurstSpacingMs ? spacing_ms : kMaxBurstSpacingMs;
  uint32_t ok = 0;
  uint32_t fail = 0;
  for (uint32_t i = 1; i <= n; ++i) {
    // Every packet in the burst carries the same RTP timestamp, but the NTP value is taken again
    // for each one, so on the system clock it moves forward with the spacing.
    const auto pkt = build_pt84_sync_packet(rtp_ts, ntp_for(rtp_ts));
    // A short write counts as a failure, just as an error does; only a return equal to the full
    // packet length counts as sent.
    const bool full = send_udp_packet_to(ip, port, fd, pkt.data(), pkt.size()) == static_cast<int>(pkt.size());
    tx_log(audit_line("net_recovery_resync_burst", pkt, full, rtp_ts, ip, port));
    if (full) {
      rc2a::note_pt84_tx(true);
      ++ok;
    } else {
      ++fail;
    }
    // There is no sleep after the last packet, so a count of 3 with 100 ms spacing sleeps twice,
    // 200 ms in total.
    if (i < n && spacing > 0) std::this_thread::sleep_for(std::chrono::milliseconds(spacing));
  }
  const std::string text = "qoVASKgtk NET_RECOVERY_PT84_RESYNC_BURST: requested=" + std::to_string(n) +
                           " ok=" + std::to_string(ok) + " fail=" + std::to_string(fail) + " " +
                           qonet_local_unspecified_kv(family_of(ip), local_port) +
                           " control_dst=" + qonet_endpoint_display_from_ip_port(ip, port) +
                           " rtp_ts=" + std::to_string(rtp_ts) + " spacing_ms=" + std::to_string(spacing) +
                           " rule=heartbeat_soft_fault_resync_without_touching_RTP_packet_clock";
  {
    std::lock_guard lk(mutex);
    pt84_tx_count += ok;
    pt84_tx_fail_count += fail;
    // pt84_last_rtp_ts only moves after a delivered packet, so the worker's one-second gap is
    // measured from a packet that actually left.
    if (ok > 0) {
      pt84_sent_once = true;
      markers.m4 = true;
      pt84_last_rtp_ts = rtp_ts;
    }
    markers.m4_detail = text;
  }
  detail += text;
  detail += '\n';
  return ok > 0;
}

// The caller holds the mutex. The flags are set before the thread starts, so the new loop never
// sees a stale stop request; if the start fails, the worker is marked ended and the reason is
// kept.
void StreamHandle::ensure_pt84_control_worker_locked() {
  if (pt84_worker_running || !periodic_pt84_effective || closed) return;
  pt84_worker_stop = false;
  pt84_worker_running = true;
  pt84_worker_ended = false;
  pt84_worker_end_reason.clear();
  markers.m4_detail +=
      " pt84_in_rtp_thread=false pt84_in_control_worker=true rtp_thread_control_io=false rtp_thread_file_io=false";
  std::string why;
  if (!start_named_thread(pt84_worker_thread, "pt84 control worker", [this] { pt84_control_worker_loop(); }, why)) {
    pt84_worker_running = false;
    pt84_worker_ended = true;
    pt84_worker_end_reason = "thread_start_failed:" + why;
  }
}

namespace {

void run_pt84_worker(StreamHandle& h) {
  // The mutex is held for the whole loop except around the send, so every field the loop reads is
  // read under the lock.
  std::unique_lock lk(h.mutex);
  for (;;) {
    if (h.pt84_worker_stop) return;
    const auto tick_end = std::chrono::steady_clock::now() + kWorkerTick;
    // The predicate form returns true only when a stop was requested; a plain timeout returns
    // false and falls through to the send check.
    if (h.pt84_cv.wait_until(lk, tick_end, [&h] { return h.pt84_worker_stop; })) return;

    if (!h.periodic_pt84_effective || !h.last_sent_valid || h.control_ip.empty() || h.control_port == 0 ||
        h.control_fd < 0) {
      continue;
    }
    const uint32_t rtp_ts = h.pt84_source_rtp_ts;
    // The unsigned difference survives timestamp wraparound: with the last send at 4294960000 and
    // a current value of 10000, the gap is 17296, which is within the limit, so no packet is sent.
    // Until the first success, no gap is required.
    if (h.pt84_sent_once && static_cast<uint32_t>(rtp_ts - h.pt84_last_rtp_ts) <= kWorkerMinTimestampAdvance) continue;
    // The endpoint and the clock are copied before unlocking, because other threads may change the
    // handle while the packet is being sent.
    const std::string ip = h.control_ip;
    const uint16_t port = h.control_port;
    const int fd = h.control_fd;
    const auto family = static_cast<QoIpFamily>(h.control_family);
    const uint16_t local_port = h.control_local_port;
    const PacketClock& clock = h.packet_clock != nullptr ? *h.packet_clock : steady_packet_clock();
    lk.unlock();

    // The timestamps around the send give pt84_send_us in microseconds, which is 0 if the clock
    // did not advance.
    const int64_t t0 = clock.now_ns();
    const auto pkt = build_pt84_sync_packet(rtp_ts, ntp_for(rtp_ts));
    const int sent = send_udp_packet_to(ip, port, fd, pkt.data(), pkt.size());
    const int64_t t1 = clock.now_ns();
    const bool full = sent == static_cast<int>(pkt.size());
    tx_log(audit_line("pt84_control_worker", pkt, full, rtp_ts, ip, port));
    rc2a::note_pt84_tx(full);

    lk.lock();
    if (full) {
      h.pt84_sent_once = true;
      ++h.pt84_tx_count;
      h.markers.m4 = true;
      h.pt84_last_rtp_ts = rtp_ts;
      h.markers.m4_detail = "timing_responder_alive=true control_socket_reused=true " +
                            qonet_local_unspecified_kv(family, local_port) +
                            " periodic_pt84=true sync_packets_sent=" + std::to_string(h.pt84_tx_count) +
                            " last_rtp_ts=" + std::to_string(rtp_ts) + " bytes=" + std::to_string(sent) +
                            " control_dst=" + qonet_endpoint_display_from_ip_port(ip, port) +
                            " pt84_in_rtp_thread=false pt84_in_control_worker=true rtp_thread_control_io=false" +
                            " pt84_send_us=" + std::to_string(t1 > t0 ? (t1 - t0) / 1000 : 0) +
                            " rule=RC3A_quarantined_PT84_timing_freshness_no_RTP_hotpath_sidework";
    } else {
      ++h.pt84_tx_fail_count;
      h.markers.m4_detail = "qoVASKgtk PT84_CONTROL_WORKER_TX_FAIL: sent=" + std::to_string(sent) +
                            " control_dst=" + ip + ":" + std::to_string(port) +
                            " pt84_in_rtp_thread=false errors=" + std::to_string(h.pt84_tx_fail_count);
    }
  }
}

}  // namespace

void StreamHandle::pt84_control_worker_loop() {
  // The worker body runs inside stream_handle_run_packet_thread instead of being called directly.
  stream_handle_run_packet_thread(*this, false, [this] { run_pt84_worker(*this); });
}

}  // namespace qov
