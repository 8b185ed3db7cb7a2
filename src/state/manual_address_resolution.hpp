#pragma once
// Resolves a hand-typed receiver address against the receivers of the last
// scan held in the shared state.
#include <string>

#include "discovery/records.hpp"

namespace qov {

// True when a scanned receiver owns the address; otherwise `out` is a
// synthetic receiver made from the address so the session can still be
// attempted. Logs one line either way. Runs on the GTK thread.
bool qozygtk_resolve_manual_ip_to_discovered_device(const std::string& address, const std::string& nickname,
                                                    const std::string& role, bool prefer_ipv6, AirRxDevice& out);

}  // namespace qov
