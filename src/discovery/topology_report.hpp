#pragma once
// Two diagnostic texts of what a scan saw: every browsed service record as
// it came in, and every merged receiver with its endpoints, every stereo-pair
// candidate and one decision line. Both describe only; each is one multi-line
// text handed to the log sink in one call. Peer texts are escaped.
#include <string>
#include <vector>

#include "discovery/records.hpp"

namespace qov {

std::string format_airplay_raw_bonjour_topology_report(const std::vector<BonjourRecord>& records);
// Runs the stereo-pair inference itself; prefer_ipv6 is printed only.
std::string format_airplay_topology_report(const std::vector<BonjourRecord>& records,
                                           const std::vector<AirRxDevice>& devices, bool prefer_ipv6);

}  // namespace qov
