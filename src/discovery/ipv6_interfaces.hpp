#pragma once
// The local IPv6 addresses on which multicast DNS runs over IPv6.
#include <cstdint>
#include <string>
#include <vector>

namespace qov {

struct MdnsIpv6Interface {
  std::string address;  // inet_ntop text, no scope suffix
  uint32_t ifindex = 0;  // never 0 in a listed entry
  std::string label;    // interface name, "#", index (trace lines only)
};

// Built afresh from getifaddrs at every call: every IPv6 address other than
// :: and ::1 on an interface with an index, one entry per address, ordered by
// (ifindex, address text) with exact duplicates removed. No flag or scope
// filter. A failing interface query gives the empty list.
std::vector<MdnsIpv6Interface> local_ipv6_mcast_interfaces();

}  // namespace qov
