#pragma once
// Resolution of a hand-typed receiver address (the manual left/right
// override of a stereo pair) against the receivers of a scan.
#include <string>
#include <vector>

#include "discovery/records.hpp"

namespace qov {

// The receiver made only from a typed address when no scanned receiver owns it.
AirRxDevice make_manual_synthetic_device(const std::string& ip, const std::string& nick, const std::string& role);

// Matches the trimmed address against `devices` (exact address entry, else the
// IPv4-preferred endpoint address, else the IPv6-preferred one; probe and
// manual receivers never match). Writes the resolved or synthetic receiver
// to `out` and the single log line (no newline) to `log_line`; true when a
// scanned receiver matched. Peer texts in the line are escaped.
bool resolve_manual_ip_against_devices(const std::vector<AirRxDevice>& devices, const std::string& address,
                                       const std::string& nickname, const std::string& role, bool prefer_ipv6,
                                       AirRxDevice& out, std::string& log_line);

}  // namespace qov
