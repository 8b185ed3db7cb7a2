/*
 * Probes whether this host can take a receiver's IPv6 endpoint and records each outcome in a
 * QoHostIpv6Preflight. It lists local IPv6 addresses, opens IPv6 TCP and UDP sockets, binds the
 * UDP one and joins the multicast DNS group on one interface. ready_for_ipv6_preference() folds
 * those flags and counts into one verdict. audit_line and prompt_line render the same record, one
 * for the trace and one for the user, and only read what the probe stored, so the probe must run
 * first.
 */
#include "discovery/host_ipv6_preflight.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/scope_exit.hpp"
#include "discovery/ipv6_interfaces.hpp"
#include "netendpoint/net_endpoint.hpp"

namespace qov {
namespace {

const char* b(bool v) { return v ? "true" : "false"; }

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Keeps only the first message; later failures and the closing not-ready note are dropped once one
// is stored.
void note_error(QoHostIpv6Preflight& p, const std::string& text) {
  if (p.error_detail.empty()) p.error_detail = text;
}

}  // namespace

QoHostIpv6Preflight qozygtk_probe_host_ipv6_preflight() {
  QoHostIpv6Preflight p;
  // Set unconditionally; no step below can clear it.
  p.winsock_or_socket_api_ready = true;

  const std::vector<MdnsIpv6Interface> list = local_ipv6_mcast_interfaces();
  // Both counts take the number of listed addresses, not distinct interfaces: one interface with a
  // link-local and a global address counts 2.
  p.adapters_up = list.size();
  p.ipv6_multicast_ifaces = list.size();
  for (const MdnsIpv6Interface& e : list) {
    p.ipv6_unicast_addrs += 1;
    if (p.first_iface.empty()) p.first_iface = e.label;
    // Scoped form is the address text, then %, then the numeric index; an address on index 3 ends
    // in %3.
    const std::string scoped = e.address + "%" + std::to_string(e.ifindex);
    if (qozygtk_is_linklocal_ipv6_literal(e.address)) {
      p.ipv6_linklocal_addrs += 1;
      if (p.first_linklocal.empty()) p.first_linklocal = scoped;
    } else {
      p.ipv6_ula_or_global_addrs += 1;
      if (p.first_ula_or_global.empty()) p.first_ula_or_global = scoped;
    }
  }

  const int tcp = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  p.tcp6_socket_ok = tcp >= 0;
  if (tcp >= 0) {
    ::close(tcp);
  } else {
    note_error(p, "AF_INET6 TCP socket failed errno=" + std::to_string(errno));
  }

  const int udp = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  p.udp6_socket_ok = udp >= 0;
  if (udp < 0) {
    note_error(p, "AF_INET6 UDP socket failed errno=" + std::to_string(errno));
  } else {
    const ScopeExit close_udp([udp] { ::close(udp); });
    const int one = 1;
    (void)::setsockopt(udp, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    // Port 0 lets the kernel pick a port, so a responder already holding 5353 cannot make this
    // bind fail.
    any.sin6_port = 0;
    p.udp6_bind_any_ok = ::bind(udp, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
    if (!p.udp6_bind_any_ok) note_error(p, "AF_INET6 UDP bind(::,0) failed errno=" + std::to_string(errno));

    if (list.empty()) {
      note_error(p, "no up IPv6 multicast-capable interface with unicast address");
    } else {
      ipv6_mreq mreq{};
      ::inet_pton(AF_INET6, "ff02::fb", &mreq.ipv6mr_multiaddr);
      // The list is sorted by index, so only the lowest index is tried; other interfaces are not
      // probed.
      mreq.ipv6mr_interface = list.front().ifindex;
      p.mdns_ff02fb_join_ok = ::setsockopt(udp, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq) == 0;
      // A successful join is left at once, so the probe keeps no membership.
      if (p.mdns_ff02fb_join_ok) {
        (void)::setsockopt(udp, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &mreq, sizeof mreq);
      } else {
        note_error(p, "IPV6_JOIN_GROUP FF02::FB failed errno=" + std::to_string(errno) +
                          " ifindex=" + std::to_string(list.front().ifindex));
      }
    }
  }

  // Adds a reason only if no earlier step stored one.
  if (!p.ready_for_ipv6_preference()) {
    note_error(p, "host lacks complete IPv6 socket/multicast readiness for preferred IPv6 AirPlay path");
  }
  return p;
}

bool QoHostIpv6Preflight::ready_for_ipv6_preference() const {
  // All five flags must hold and both counts must be non-zero; since both counts come from the
  // same list, either is zero only when that list is empty.
  return winsock_or_socket_api_ready && tcp6_socket_ok && udp6_socket_ok && udp6_bind_any_ok &&
         mdns_ff02fb_join_ok && ipv6_multicast_ifaces != 0 && ipv6_unicast_addrs != 0;
}

// Builds one key=value trace line of every field, with the verdict recomputed, texts quoted, and
// error_detail only when set.
std::string QoHostIpv6Preflight::audit_line(bool user_prefer_ipv6) const {
  std::string s = "qoVASKgtk HOST_IPV6_PREFLIGHT: user_prefer_ipv6=";
  s += b(user_prefer_ipv6);
  s += " winsock_or_socket_api_ready=" + std::string(b(winsock_or_socket_api_ready));
  s += " tcp6_socket_ok=" + std::string(b(tcp6_socket_ok));
  s += " udp6_socket_ok=" + std::string(b(udp6_socket_ok));
  s += " udp6_bind_any_ok=" + std::string(b(udp6_bind_any_ok));
  s += " mdns_ff02fb_join_ok=" + std::string(b(mdns_ff02fb_join_ok));
  s += " adapters_up=" + std::to_string(adapters_up);
  s += " ipv6_unicast_addrs=" + std::to_string(ipv6_unicast_addrs);
  s += " ipv6_linklocal_addrs=" + std::to_string(ipv6_linklocal_addrs);
  s += " ipv6_ula_or_global_addrs=" + std::to_string(ipv6_ula_or_global_addrs);
  s += " ipv6_multicast_ifaces=" + std::to_string(ipv6_multicast_ifaces);
  s += " ready_for_ipv6_preference=" + std::string(b(ready_for_ipv6_preference()));
  s += " first_iface=" + quoted(first_iface);
  s += " first_linklocal=" + quoted(first_linklocal);
  s += " first_ula_or_global=" + quoted(first_ula_or_global);
  if (!error_detail.empty()) s += " error_detail=" + quoted(error_detail);
  return s;
}

// Three cases: with the preference off, readiness is shown as information only; on and ready, it
// names the first interface and link-local address; on and not ready, it lists each check and the
// stored reason.
std::string QoHostIpv6Preflight::prompt_line(bool user_prefer_ipv6) const {
  std::string s = "qoVASKgtk HOST_IPV6_PROMPT: ";
  const bool ready = ready_for_ipv6_preference();
  if (!user_prefer_ipv6) {
    s += "IPv6 preference is OFF; IPv4 remains preferred. host_ipv6_ready=" + std::string(b(ready)) +
         " ipv6_multicast_ifaces=" + std::to_string(ipv6_multicast_ifaces) +
         " ipv6_linklocal_addrs=" + std::to_string(ipv6_linklocal_addrs);
  } else if (ready) {
    s += "IPv6 preference is ON and Windows/host IPv6 preflight PASS. The app may select a scoped IPv6 RAOP "
         "endpoint if Bonjour provides one.";
    s += " first_iface=" + quoted(first_iface) + " first_linklocal=" + quoted(first_linklocal);
  } else {
    s += "IPv6 preference is ON but host IPv6 preflight FAIL; this playback will fall back to IPv4 before "
         "HKP/SETUP.";
    s += " tcp6_socket_ok=" + std::string(b(tcp6_socket_ok));
    s += " udp6_socket_ok=" + std::string(b(udp6_socket_ok));
    s += " udp6_bind_any_ok=" + std::string(b(udp6_bind_any_ok));
    s += " mdns_ff02fb_join_ok=" + std::string(b(mdns_ff02fb_join_ok));
    s += " ipv6_multicast_ifaces=" + std::to_string(ipv6_multicast_ifaces);
    s += " ipv6_unicast_addrs=" + std::to_string(ipv6_unicast_addrs);
    if (!error_detail.empty()) s += " reason=" + quoted(error_detail);
  }
  return s;
}

}  // namespace qov
