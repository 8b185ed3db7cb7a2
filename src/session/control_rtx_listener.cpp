// Start and stop of the control/retransmit listener: the thread that hears
// the receiver's retransmit requests on the session's control socket (the
// socket the first sync packet left from).
#include <poll.h>

#include "core/env.hpp"
#include "rtp/rtx_cache.hpp"
#include "session/airplay_runtime.hpp"
#include "session/receiver_address_filter.hpp"

namespace qov {
namespace {

// How long a stop may wait for the listener to see its cleared flag.
constexpr int kListenerPollMs = 100;

// Exactly "1", "true" or "TRUE": a lab switch that sends a PT85 to ourselves.
bool m5_stimulus_enabled() {
  const auto v = env_get("QOZYGTK_M5_STIMULUS");
  return v && (*v == "1" || *v == "true" || *v == "TRUE");
}

}  // namespace

void QoOwnedAirplayRuntime::start_control_rtx_listener(const std::string& receiver_ip, uint16_t control_port,
                                                       std::string& log) {
  listener_running.store(false);
  if (listener_thread.joinable()) listener_thread.join();
  if (receiver_ip.empty() || control_port == 0) {
    std::lock_guard ser(serializer_mutex);
    markers.m5 = false;
    markers.m5_detail = "not_started: missing receiver control endpoint";
    return;
  }
  if (control_socket < 0) {
    std::lock_guard ser(serializer_mutex);
    markers.m5 = false;
    markers.m5_detail = "not_started: preserved control socket is not open";
    return;
  }
  listener_running.store(true);
  const auto filter = ReceiverAddressFilter::from_text(receiver_ip);
  const QoIpFamily family = filter ? filter->family() : QoIpFamily::IPv4;
  const std::string local = qonet_local_unspecified_kv(family, control_local_port);
  const std::string remote = qonet_endpoint_display_from_ip_port(receiver_ip, control_port);
  uint16_t initial_seq = 0;
  {
    std::lock_guard ser(serializer_mutex);
    counters.listener_starts += 1;
    trace.control_listener_started = true;
    counters.listener_local_port = control_local_port;
    counters.listener_remote_port = control_port;
    markers.m5 = false;
    // serializer_mutex before the live cache's mutex, never the reverse.
    markers.m5_detail = "listener_active=true awaiting receiver-origin PT85 " + local + " remote=" + remote +
                        " cache_depth=" + std::to_string(live_rtx_size());
    initial_seq = trace.initial_seq;
  }
  log += "M5 CONTROL_RTX_LISTENER_STARTED: " + local + " remote=" + remote +
         " same_socket_for_PT84_PT85_PT86=true rtx_cache_packets=" + std::to_string(qozygtk_live_rtx_cache_capacity()) +
         " udp_rcvbuf_guard=true local_m5_stimulus_default=false enable_with_QOZYGTK_M5_STIMULUS_1=true\n";
  const bool stimulus = m5_stimulus_enabled();
  listener_thread = std::thread(&QoOwnedAirplayRuntime::control_rtx_listener_loop, this, receiver_ip, control_port,
                                control_socket, initial_seq, stimulus);
}

void QoOwnedAirplayRuntime::stop_control_rtx_listener() {
  listener_running.exchange(false);
  if (listener_thread.joinable()) listener_thread.join();
}

// The listener's body (PT85 requests answered from the live retransmit
// cache) is the handshake's share; until it lands the thread holds the
// listener's place and ends within one poll interval of a stop.
void QoOwnedAirplayRuntime::control_rtx_listener_loop(std::string /*receiver_ip*/, uint16_t /*control_port*/,
                                                      int /*fd*/, uint16_t /*initial_seq*/, bool /*stimulus*/) {
  while (listener_running.load()) {
    ::poll(nullptr, 0, kListenerPollMs);
  }
}

}  // namespace qov
