/*
 * Walks the interface list from getifaddrs and keeps each IPv6 address that is neither unspecified
 * nor loopback and whose interface name maps to an index. Each kept address is stored as text with
 * its index and a trace label. The getifaddrs list is freed on every return.
 */
#include "discovery/ipv6_interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "core/scope_exit.hpp"

namespace qov {

std::vector<MdnsIpv6Interface> local_ipv6_mcast_interfaces() {
  std::vector<MdnsIpv6Interface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  const ScopeExit release([list] { ::freeifaddrs(list); });
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET6 || it->ifa_name == nullptr) continue;
    const unsigned index = ::if_nametoindex(it->ifa_name);
    if (index == 0) continue;
    in6_addr addr;
    // Copied into a local in6_addr, so the address macros and inet_ntop work on its own storage
    // rather than through the cast pointer.
    std::memcpy(&addr, &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, sizeof addr);
    if (IN6_IS_ADDR_UNSPECIFIED(&addr) || IN6_IS_ADDR_LOOPBACK(&addr)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET6, &addr, text, sizeof text) == nullptr) continue;
    out.push_back(MdnsIpv6Interface{text, index, std::string(it->ifa_name) + "#" + std::to_string(index)});
  }
  // Sorting by index, then by text, puts identical entries next to each other, which std::unique
  // needs because it removes only adjacent repeats.
  std::sort(out.begin(), out.end(), [](const MdnsIpv6Interface& a, const MdnsIpv6Interface& b) {
    if (a.ifindex != b.ifindex) return a.ifindex < b.ifindex;
    return a.address < b.address;
  });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const MdnsIpv6Interface& a, const MdnsIpv6Interface& b) {
                          return a.ifindex == b.ifindex && a.address == b.address;
                        }),
            out.end());
  return out;
}

}  // namespace qov
