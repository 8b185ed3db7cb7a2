#pragma once
// Whether this host can honour a preference for a receiver's IPv6 endpoint:
// working IPv6 TCP and UDP sockets and an interface on which multicast DNS
// over IPv6 can join FF02::FB.
#include <cstdint>
#include <string>

namespace qov {

struct QoHostIpv6Preflight {
  bool winsock_or_socket_api_ready = false;
  bool tcp6_socket_ok = false;
  bool udp6_socket_ok = false;
  bool udp6_bind_any_ok = false;
  bool mdns_ff02fb_join_ok = false;
  uint64_t adapters_up = 0;
  uint64_t ipv6_unicast_addrs = 0;
  uint64_t ipv6_linklocal_addrs = 0;
  uint64_t ipv6_ula_or_global_addrs = 0;
  uint64_t ipv6_multicast_ifaces = 0;
  std::string first_iface;
  std::string first_linklocal;
  std::string first_ula_or_global;
  std::string error_detail;  // first failure, or the not-ready reason; empty when ready

  bool ready_for_ipv6_preference() const;
  std::string audit_line(bool user_prefer_ipv6) const;
  std::string prompt_line(bool user_prefer_ipv6) const;
};

// Never fails as a whole: each failing step clears its flag and the first
// failure is kept in error_detail. Every socket is closed and a successful
// group join is left again before it returns. Stateless; any thread.
QoHostIpv6Preflight qozygtk_probe_host_ipv6_preflight();

}  // namespace qov
