/*
 * Parses, classifies and prints IP endpoints. Text literals are checked with inet_pton. An IPv6
 * scope after '%' is split off and turned into a numeric interface index. Addresses in a
 * sockaddr_storage are printed with inet_ntop. QoNetEndpoint::display writes IPv6 bracketed with
 * its scope and IPv4 plain, and each is followed by the port.
 */
#include "netendpoint/net_endpoint.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

namespace qov {
namespace {

// inet_pton reads a C string: a text with a NUL inside would be judged by its
// prefix alone, so it is no literal at all.
bool parses_as(int af, const std::string& text, void* out) {
  if (text.find('\0') != std::string::npos) return false;
  return inet_pton(af, text.c_str(), out) == 1;
}

bool parses_as(int af, const std::string& text) {
  // A buffer the size of in6_addr is large enough for either family's binary form.
  unsigned char buf[sizeof(in6_addr)];
  return parses_as(af, text, buf);
}

// "[inner]rest" keeps "inner"; anything else stays as it is.
std::string strip_brackets(const std::string& text) {
  // For example, "[fe80::1]:5000" becomes "fe80::1". A lone "[" or text with no ']' is returned
  // unchanged.
  if (text.size() > 1 && text.front() == '[') {
    const auto close = text.find(']');
    if (close != std::string::npos) return text.substr(1, close - 1);
  }
  return text;
}

}  // namespace

std::string qonet_sockaddr_ip_string(const sockaddr_storage& addr, uint16_t* port_out) {
  if (addr.ss_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, &addr, sizeof(sin6));
    // Forty-six bytes hold the longest IPv6 text form plus its NUL. If inet_ntop fails, the result
    // is an empty string.
    char buf[46] = {};
    if (inet_ntop(AF_INET6, &sin6.sin6_addr, buf, sizeof(buf)) == nullptr) buf[0] = '\0';
    std::string out(buf);
    *port_out = ntohs(sin6.sin6_port);
    // For example, fe80::1 with scope 3 becomes "fe80::1%3". The scope is not added when the text
    // already carries one.
    if (sin6.sin6_scope_id != 0 && out.find('%') == std::string::npos) {
      out += '%';
      out += std::to_string(sin6.sin6_scope_id);
    }
    return out;
  }
  if (addr.ss_family == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, &addr, sizeof(sin));
    char buf[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof(buf)) == nullptr) buf[0] = '\0';
    *port_out = ntohs(sin.sin_port);
    return std::string(buf);
  }
  // For any other family, the result is empty and port_out is left unwritten.
  return std::string();
}

uint32_t qonet_scope_id_from_literal(const std::string& text) {
  const auto pct = text.find('%');
  if (pct == std::string::npos) return 0;
  const std::string suffix = text.substr(pct + 1);
  if (suffix.empty()) return 0;
  // No interface name holds a NUL byte, and the C calls below would stop at
  // one and read only a prefix of the suffix.
  if (suffix.find('\0') != std::string::npos) return 0;
  const char* begin = suffix.c_str();
  char* end = nullptr;
  // The suffix is taken as a number only when strtoul consumes all of it. For example, "%2" gives
  // 2, while "%eth0" or "%12x" is looked up as an interface name, and an unknown name yields 0.
  const unsigned long value = std::strtoul(begin, &end, 10);
  if (end == begin + suffix.size()) return static_cast<uint32_t>(value);
  return if_nametoindex(begin);
}

std::string qonet_ip_without_scope(const std::string& text) {
  std::string out = strip_brackets(text);
  const auto pct = out.find('%');
  if (pct != std::string::npos) out.resize(pct);
  return out;
}

std::optional<QoNetEndpoint> qonet_endpoint_from_ip_port(const std::string& address, uint16_t port,
                                                         const std::string& host) {
  // IPv4 is tried first. An IPv4 text with a "%scope" fails both parses and returns nullopt. For
  // IPv6, ip is stored without the scope, and the scope is kept only in scope_id.
  if (address.empty() || port == 0) return std::nullopt;
  const std::string work = strip_brackets(address);
  QoNetEndpoint ep;
  if (parses_as(AF_INET, work)) {
    ep.family = QoIpFamily::IPv4;
    ep.ip = work;
    ep.scope_id = 0;
  } else {
    const std::string bare = qonet_ip_without_scope(work);
    if (!parses_as(AF_INET6, bare)) return std::nullopt;
    ep.family = QoIpFamily::IPv6;
    ep.ip = bare;
    ep.scope_id = qonet_scope_id_from_literal(work);
  }
  ep.host = host;
  ep.port = port;
  return ep;
}

std::string QoNetEndpoint::display() const {
  if (family == QoIpFamily::IPv6) {
    std::string out = "[" + ip;
    if (scope_id != 0 && ip.find('%') == std::string::npos) out += "%" + std::to_string(scope_id);
    out += "]:" + std::to_string(port);
    return out;
  }
  return ip + ":" + std::to_string(port);
}

std::string qonet_endpoint_display_from_ip_port(const std::string& address, uint16_t port) {
  // An address that does not parse, or a zero port, is printed raw as "address:port".
  if (const auto ep = qonet_endpoint_from_ip_port(address, port, std::string())) return ep->display();
  return address + ":" + std::to_string(port);
}

std::string qonet_local_unspecified_kv(QoIpFamily family, uint16_t port) {
  const bool v6 = family == QoIpFamily::IPv6;
  // For example, IPv6 on port 6000 gives "local=[::]:6000 local_family=ipv6".
  return std::string("local=") + (v6 ? "[::]:" : "0.0.0.0:") + std::to_string(port) +
         " local_family=" + (v6 ? "ipv6" : "ipv4");
}

bool qozygtk_is_linklocal_ipv6_literal(const std::string& text) {
  // Text without '%' is kept whole. Brackets are not removed, so "[fe80::1]" is not accepted.
  const std::string cut = text.substr(0, text.find('%'));
  in6_addr a{};
  if (!parses_as(AF_INET6, cut, &a)) return false;
  // This matches fe80::/10: a first byte of 0xFE and a second byte whose top two bits are 10.
  return a.s6_addr[0] == 0xFE && (a.s6_addr[1] & 0xC0) == 0x80;
}

bool is_normal_ipv4(const std::string& text) {
  if (!parses_as(AF_INET, text)) return false;
  if (text.rfind("127.", 0) == 0 || text.rfind("169.254.", 0) == 0) return false;
  return text != "0.0.0.0";
}

bool is_ipv4_literal(const std::string& text) { return parses_as(AF_INET, text); }

bool is_ipv6_ula(const std::string& text) {
  const std::string bare = qonet_ip_without_scope(text);
  if (bare.size() < 2) return false;
  const std::string head = bare.substr(0, 2);
  // Only the first two characters are judged, without parsing the address. They must be "fc" or
  // "fd", all lower case or all upper case.
  return head == "fc" || head == "fd" || head == "FC" || head == "FD";
}

}  // namespace qov
