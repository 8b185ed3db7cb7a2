#pragma once
// The one parsed form of a receiver's network address (IPv4, or IPv6 with an
// optional interface scope) and the small classifiers of address literals
// shared by the mDNS parser, the host IPv6 probe and the receiver choice.
#include <cstdint>
#include <optional>
#include <string>
#include <sys/socket.h>

namespace qov {

// Held in 32 bits; consumers test for IPv6 and treat any other value as IPv4,
// so a stray value can never select an unknown socket family.
enum class QoIpFamily : uint32_t {
  IPv4 = 0,
  IPv6 = 1,
};

struct QoNetEndpoint {
  QoIpFamily family = QoIpFamily::IPv4;
  // Address literal without brackets and without any "%scope" suffix.
  std::string ip;
  // Host name as the caller passed it; carried for logs only, never resolved.
  std::string host;
  uint16_t port = 0;
  // IPv6 interface index; 0 for IPv4 and for IPv6 without a usable scope.
  uint32_t scope_id = 0;

  // "[fe80::1%3]:7000" or "192.168.1.20:7000"; the scope is always numeric.
  std::string display() const;
};

// Names the peer of a received datagram; writes its port to *port_out for
// IPv4 and IPv6, leaves it unchanged for any other family (empty result).
std::string qonet_sockaddr_ip_string(const sockaddr_storage& addr, uint16_t* port_out);

// Interface index of the "%scope" suffix of an IPv6 literal: decimal when the
// whole suffix reads as a number, else an interface name, else 0.
uint32_t qonet_scope_id_from_literal(const std::string& text);

std::optional<QoNetEndpoint> qonet_endpoint_from_ip_port(const std::string& address, uint16_t port,
                                                         const std::string& host);
std::string qonet_ip_without_scope(const std::string& text);
// The display text of the parsed endpoint, or the text as passed, ":" and
// the port when it does not parse (so every caller still gets a text).
std::string qonet_endpoint_display_from_ip_port(const std::string& address, uint16_t port);
// "local=[::]:6001 local_family=ipv6" / "local=0.0.0.0:6001 local_family=ipv4".
std::string qonet_local_unspecified_kv(QoIpFamily family, uint16_t port);

bool qozygtk_is_linklocal_ipv6_literal(const std::string& text);
bool is_normal_ipv4(const std::string& text);
bool is_ipv4_literal(const std::string& text);
bool is_ipv6_ula(const std::string& text);

}  // namespace qov
