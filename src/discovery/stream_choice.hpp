#pragma once
// Which address of a receiver is streamed to, the receiver's RTSP endpoint,
// and the choice of one receiver out of a scan. Pure functions.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "netendpoint/net_endpoint.hpp"
#include "discovery/records.hpp"

namespace qov {

// First routable IPv4 literal, else any IPv4 literal; returned exactly as in `addrs`.
std::optional<std::string> preferred_stream_ipv4(const AirRxDevice& dev);
// First non-link-local IPv6 literal, else a link-local one with a usable scope.
std::optional<std::string> preferred_stream_ipv6(const AirRxDevice& dev);
// IPv4, else IPv6, else the first address text whatever it holds.
std::optional<std::string> preferred_stream_ip(const AirRxDevice& dev);
// The one rule that turns a receiver into its RTSP/RTP endpoint: the preferred
// family first, the other as fallback, on `raop_port` (7000 when 0).
std::optional<QoNetEndpoint> preferred_stream_endpoint(const AirRxDevice& dev, bool prefer_ipv6);

// By exact address, else by case-insensitive name substring, else the tiers
// of prefer_raop_endpoint_device.
std::optional<AirRxDevice> choose_device(const std::vector<AirRxDevice>& devices, const std::string& name_query,
                                         const std::string& address_query, bool prefer_ipv6);
std::optional<AirRxDevice> prefer_raop_endpoint_device(const std::vector<AirRxDevice>& devices, bool prefer_ipv6);
std::optional<AirRxDevice> prefer_raop_ipv4_device(const std::vector<AirRxDevice>& devices);
std::optional<AirRxDevice> prefer_ipv4_device(const std::vector<AirRxDevice>& devices);

// The key that ties a tree row, a destination, a worker argument and Play to one receiver.
std::string qozygtk_device_node_name_for_keyword(const AirRxDevice& dev);
// Head, "...", tail: exactly `limit` characters when the text is longer.
std::string qo_shorten_endpoint_name(const std::string& text, std::size_t limit);

}  // namespace qov
