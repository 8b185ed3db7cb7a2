/*
 * Ranks a receiver's address texts into a stream address and RTSP endpoint, and picks one receiver
 * from a scan. The address helpers return text exactly as stored in addrs;
 * preferred_stream_endpoint builds on them, and the device pickers test each receiver through it,
 * relaxing tier by tier down to the first receiver.
 */
#include "discovery/stream_choice.hpp"
#include "core/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace qov {
namespace {

// Parses the bare form (no brackets, no scope) of an IPv6 literal.
bool ipv6_literal(const std::string& s, in6_addr* out) {
  const std::string bare = qonet_ip_without_scope(s);
  // An embedded NUL would cut c_str short and let a prefix parse, so such text is refused.
  return bare.find('\0') == std::string::npos && inet_pton(AF_INET6, bare.c_str(), out) == 1;
}

// fe80::/10: first byte FE, top two bits of the second byte 10.
bool is_linklocal6(const in6_addr& a) { return a.s6_addr[0] == 0xFE && (a.s6_addr[1] & 0xC0) == 0x80; }


template <typename Pred>
std::optional<AirRxDevice> first_where(const std::vector<AirRxDevice>& devices, Pred pred) {
  for (const auto& d : devices)
    if (pred(d)) return d;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> preferred_stream_ipv4(const AirRxDevice& dev) {
  for (const auto& a : dev.addrs) {
    if (!is_ipv4_literal(a)) continue;
    if (a.rfind("127.", 0) == 0 || a.rfind("169.254.", 0) == 0 || a == "0.0.0.0") continue;
    return a;
  }
  for (const auto& a : dev.addrs)
    if (is_ipv4_literal(a)) return a;
  return std::nullopt;
}

std::optional<std::string> preferred_stream_ipv6(const AirRxDevice& dev) {
  for (const auto& a : dev.addrs) {
    in6_addr v6{};
    if (ipv6_literal(a, &v6) && !is_linklocal6(v6)) return a;
  }
  for (const auto& a : dev.addrs) {
    in6_addr v6{};
    // A link-local address is only usable with a nonzero scope id naming its interface.
    if (ipv6_literal(a, &v6) && is_linklocal6(v6) && qonet_scope_id_from_literal(a) != 0) return a;
  }
  return std::nullopt;
}

std::optional<std::string> preferred_stream_ip(const AirRxDevice& dev) {
  if (auto v4 = preferred_stream_ipv4(dev)) return v4;
  if (auto v6 = preferred_stream_ipv6(dev)) return v6;
  // Last resort returns the first text even when it is no IP literal.
  if (!dev.addrs.empty()) return dev.addrs.front();
  return std::nullopt;
}

std::optional<QoNetEndpoint> preferred_stream_endpoint(const AirRxDevice& dev, bool prefer_ipv6) {
  std::optional<std::string> ip;
  if (prefer_ipv6) {
    ip = preferred_stream_ipv6(dev);
    if (!ip) ip = preferred_stream_ipv4(dev);
  } else {
    ip = preferred_stream_ipv4(dev);
    if (!ip) ip = preferred_stream_ipv6(dev);
  }
  if (!ip) return std::nullopt;
  // Port 0 means unset and becomes 7000; the host name is passed along with the address.
  const uint16_t port = dev.raop_port == 0 ? 7000 : dev.raop_port;
  return qonet_endpoint_from_ip_port(*ip, port, dev.host);
}

std::optional<AirRxDevice> prefer_raop_endpoint_device(const std::vector<AirRxDevice>& devices, bool prefer_ipv6) {
  if (devices.empty()) return std::nullopt;
  auto has_ep = [prefer_ipv6](const AirRxDevice& d) { return preferred_stream_endpoint(d, prefer_ipv6).has_value(); };
  // Tier 1: full Bonjour identity, an endpoint and RAOP port 7000; later tiers relax to a RAOP
  // name, then any non-pseudo, non-manual device with an endpoint.
  if (auto d = first_where(devices, [&](const AirRxDevice& d) {
        return is_full_bonjour_identity(d) && has_ep(d) && d.raop_port == 7000;
      }))
    return d;
  if (auto d = first_where(devices, [&](const AirRxDevice& d) {
        return !is_pseudo_or_manual_device(d) && !d.raop_full_name.empty() && has_ep(d);
      }))
    return d;
  if (auto d = first_where(devices, [&](const AirRxDevice& d) { return !is_pseudo_or_manual_device(d) && has_ep(d); }))
    return d;
  // Under IPv6 preference any endpoint counts; otherwise an IPv4 address is required.
  if (prefer_ipv6) {
    if (auto d = first_where(devices, has_ep)) return d;
  } else {
    if (auto d = first_where(devices, [](const AirRxDevice& d) { return preferred_stream_ipv4(d).has_value(); }))
      return d;
  }
  // Non-empty input always yields a device, even one without an endpoint.
  return devices.front();
}

std::optional<AirRxDevice> prefer_raop_ipv4_device(const std::vector<AirRxDevice>& devices) {
  return prefer_raop_endpoint_device(devices, false);
}

std::optional<AirRxDevice> prefer_ipv4_device(const std::vector<AirRxDevice>& devices) {
  if (auto d = first_where(devices, [](const AirRxDevice& d) { return preferred_stream_ipv4(d).has_value(); }))
    return d;
  if (!devices.empty()) return devices.front();
  return std::nullopt;
}

std::optional<AirRxDevice> choose_device(const std::vector<AirRxDevice>& devices, const std::string& name_query,
                                         const std::string& address_query, bool prefer_ipv6) {
  if (!address_query.empty()) {
    // Address match is exact text, so a scoped or bracketed form won't match its bare form.
    if (auto d = first_where(devices, [&](const AirRxDevice& d) {
          for (const auto& a : d.addrs)
            if (a == address_query) return true;
          return false;
        }))
      return d;
  }
  const std::string q = qozypro_dualmoon_workers1_ascii_lower(name_query);
  // An empty name query skips this tier; the first case-insensitive substring hit wins.
  if (!q.empty()) {
    if (auto d = first_where(devices,
                             [&](const AirRxDevice& d) { return qozypro_dualmoon_workers1_ascii_lower(d.name).find(q) != std::string::npos; }))
      return d;
  }
  return prefer_raop_endpoint_device(devices, prefer_ipv6);
}

std::string qozygtk_device_node_name_for_keyword(const AirRxDevice& dev) {
  if (!dev.name.empty()) return dev.name;
  if (!dev.host.empty()) return dev.host;
  if (!dev.raop_full_name.empty()) return clean_service_name(dev.raop_full_name);
  if (!dev.airplay_full_name.empty()) return clean_service_name(dev.airplay_full_name);
  return std::string();
}

std::string qo_shorten_endpoint_name(const std::string& text, std::size_t limit) {
  // Example: limit 10 on a 20-character text keeps 2 head and 5 tail characters around "...".
  // Below 8 the text is simply cut.
  if (text.size() <= limit) return text;
  if (limit < 8) return text.substr(0, limit);
  const std::size_t tail = limit / 2;
  const std::size_t head = limit - 3 - tail;
  return text.substr(0, head) + "..." + text.substr(text.size() - tail);
}

}  // namespace qov
