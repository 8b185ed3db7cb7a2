// The timing responder: answers the session receiver's timing requests (and
// NTP client requests) on the session's timing socket and feeds each timing
// request into the receiver-feedback PLL. The receiver may ask from any of
// its own addresses (ReceiverAddressFilter::for_receiver); datagrams from
// any other address are counted and dropped: an answer would tell any host
// the sender's clock, and a sample would let any host steer the packet period.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "core/clock.hpp"
#include "core/contained.hpp"
#include "core/log_sink.hpp"
#include "core/text.hpp"
#include "core/thread_start.hpp"
#include "pipeline/receiver_feedback_pll.hpp"
#include "rtp/udp_socket.hpp"
#include "session/airplay_runtime.hpp"
#include "session/receiver_address_filter.hpp"
#include "session/timing_wire.hpp"

namespace qov {
namespace {

// The wait that bounds how long a stop waits for the join.
constexpr int kTimingPollMs = 100;
constexpr std::size_t kTimingDatagramMax = 128;

const char* tf(bool v) { return v ? "true" : "false"; }

}  // namespace

bool QoOwnedAirplayRuntime::open_timing_socket_for_receiver(const std::string& receiver_ip, std::string& reason) {
  stop_timing_responder();
  if (timing_socket >= 0) {
    ::close(timing_socket);
    timing_socket = -1;
  }
  const auto filter = ReceiverAddressFilter::from_text(receiver_ip);
  if (!filter) {
    reason = "timing socket not opened: receiver address is not an IP literal: " + escape_peer_text(receiver_ip);
    return false;
  }
  int fd = -1;
  uint16_t port = 0;
  if (!open_udp_sender_socket(fd, port, false, filter->family())) {
    if (fd >= 0) ::close(fd);
    reason = "timing socket not opened: UDP bind failed errno=" + std::to_string(errno);
    return false;
  }
  timing_socket = fd;
  timing_local_port = port;
  return true;
}

void QoOwnedAirplayRuntime::start_timing_responder(const std::string& receiver_ip, std::string& log,
                                                   const std::vector<std::string>& receiver_addrs) {
  timing_running.store(false);
  if (timing_thread.joinable()) timing_thread.join();
  qo_receiver_feedback_pll().reset("start_timing_responder");
  if (timing_socket < 0) {
    std::lock_guard ser(serializer_mutex);
    markers.m4 = false;
    counters.timing_responder_starts = 0;
    markers.m4_detail = "timing_responder_not_started: local timing socket is not open before SETUP1";
    return;
  }
  timing_running.store(true);
  const QoIpFamily family =
      qonet_endpoint_from_ip_port(qonet_ip_without_scope(receiver_ip), 1, "").value_or(QoNetEndpoint{}).family;
  const std::string local = qonet_local_unspecified_kv(family, timing_local_port);
  const std::string hint = escape_peer_text(receiver_ip);
  {
    std::lock_guard ser(serializer_mutex);
    counters.timing_responder_starts += 1;
    counters.timing_start_port = timing_local_port;
    markers.m4_detail = "timing_responder_alive=true " + local + " advertised_in_SETUP1=true receiver_hint=" + hint +
                        " PT84_pending_until_SETUP2_controlPort";
  }

  // Self-test of the reply builder on a fixed request.
  const uint8_t req[32] = {0x80, 0xD2, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0,    0,    0,    0,    0,    0,    0,    0,
                           0,    0,    0,    0,    0,    0,    0,    0,    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  const std::vector<uint8_t> r = qo_a18_build_timing_response_kix(req, sizeof req);
  const uint8_t origin[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  const bool seq_copied = r.size() > 3 && r[2] == 0x12 && r[3] == 0x34;
  const bool cookie_copied = r.size() > 7 && r[4] == 0x01 && r[5] == 0x02 && r[6] == 0x03 && r[7] == 0x04;
  const bool origin_copied = r.size() > 15 && std::equal(origin, origin + 8, r.begin() + 8);
  const bool selftest = r.size() == 32 && r[0] == 0x80 && r[1] == 0xD3 && seq_copied && origin_copied;
  log += "TIMING_ORDER 01 RESPONDER_STARTED_BEFORE_SETUP1: " + local + " advertised_in_SETUP1=true receiver_hint=" +
         hint + " socket_preserved_until_teardown=true brenk_a18_timing_selftest=" + tf(selftest) +
         " req=80d2 resp_header=" + (r.size() >= 2 ? hex_bytes(r.data(), 2) : std::string("none")) +
         " seq_copied=" + tf(seq_copied) + " cookie_copied=" + tf(cookie_copied) + " origin_copied=" + tf(origin_copied) +
         "\n";
  std::string why;
  const int fd = timing_socket;
  if (!start_named_thread(
          timing_thread, "timing responder",
          // Moved into the loop: a copy there could fail outside its catch
          // (captured by name from a const reference, they would be const and
          // copied).
          [this, ip = receiver_ip, addrs = receiver_addrs, fd]() mutable {
            timing_loop(std::move(ip), std::move(addrs), fd);
          },
          why)) {
    // No responder runs: the session goes on as when its socket was missing.
    timing_running.store(false);
    {
      std::lock_guard ser(serializer_mutex);
      markers.m4 = false;
      markers.m4_detail = "timing_responder_not_started: " + why;
    }
    log += "TIMING_RESPONDER_START_FAILED: reason=\"" + why + "\"\n";
  }
}

void QoOwnedAirplayRuntime::stop_timing_responder() {
  timing_running.exchange(false);
  if (timing_thread.joinable()) timing_thread.join();
}

void QoOwnedAirplayRuntime::timing_loop(std::string receiver_ip, std::vector<std::string> receiver_addrs, int fd) {
  try {
    // Without a parsable receiver address nobody is answered.
    const std::optional<ReceiverAddressFilter> receiver =
        ReceiverAddressFilter::for_receiver(receiver_ip, receiver_addrs);
    while (timing_running.load()) {
      pollfd p{fd, POLLIN, 0};
      const int pr = ::poll(&p, 1, kTimingPollMs);
      if (pr <= 0) continue;
      const int64_t local_ns = static_cast<int64_t>(steady_clock_ns());
      uint8_t buf[kTimingDatagramMax] = {};
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) continue;
      const auto len = static_cast<std::size_t>(n);
      if (!receiver || !receiver->matches(from)) {
        std::lock_guard ser(serializer_mutex);
        counters.timing_rx_packets += 1;
        counters.timing_dropped_foreign += 1;
        continue;
      }

      qo_receiver_feedback_pll().observe_timing_datagram(buf, len, local_ns);

      uint16_t port = 0;
      const std::string addr = qonet_sockaddr_ip_string(from, &port);
      {
        std::lock_guard ser(serializer_mutex);
        counters.timing_rx_packets += 1;
        counters.timing_last_peer_port = port;
      }
      const std::vector<uint8_t> reply = qo_a18_build_timing_response_kix(buf, len);
      if (reply.empty()) {
        std::lock_guard ser(serializer_mutex);
        if (len <= 3) {
          counters.timing_dropped_short += 1;
        } else {
          counters.timing_dropped_unanswered += 1;
        }
        continue;
      }
      const ssize_t sent = ::sendto(fd, reply.data(), reply.size(), MSG_NOSIGNAL,
                                    reinterpret_cast<const sockaddr*>(&from), from_len);
      if (sent <= 0) continue;
      std::lock_guard ser(serializer_mutex);
      counters.timing_tx_replies += 1;
      if (is_timing_request(buf, len) && reply.size() == 32 && reply[0] == 0x80 && reply[1] == 0xD3) {
        counters.timing_sync_replies += 1;
      } else if (len >= kNtpRequestMinBytes) {
        counters.timing_ntp_replies += 1;
      }
      // M4 tells of the exchange with the address the session connected to
      // (the receiver hint); replies to the record's other addresses are
      // counted above but leave it alone.
      if (!receiver->matches_connection(from)) continue;
      markers.m4_detail = "timing_responder_alive=true timing_rx_packets=" + std::to_string(counters.timing_rx_packets) +
                          " timing_tx_replies=" + std::to_string(counters.timing_tx_replies) + " peer=" + addr + ":" +
                          std::to_string(port) + " brenk_a18_timing_response=true resp_header=" +
                          hex_bytes(reply.data(), 2);
    }
  } catch (const std::exception& e) {
    tx_log_contained(
        [&] { return std::string("qoAP_ TIMING_RESPONDER_EXCEPTION: what=") + escape_peer_text(e.what()); });
  } catch (...) {
    tx_log_contained([] { return std::string("qoAP_ TIMING_RESPONDER_EXCEPTION: what=unknown_exception"); });
  }
}

}  // namespace qov
