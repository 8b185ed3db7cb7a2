#pragma once
// The two transport milestones that discovery proves for the chosen
// receiver: M7 (one physical receiver seen on all three services) and M8 (a
// connectable RAOP endpoint on port 7000).
#include <vector>

#include "diagnostics/marker_proofs.hpp"
#include "discovery/records.hpp"

namespace qov {

// A default record with only M7, M8 and their details set. The list serves
// only for its count. Peer texts in the details are escaped.
MMarkerProofs make_discovery_endpoint_proof(const std::vector<AirRxDevice>& devices, const AirRxDevice& chosen,
                                            bool prefer_ipv6);

}  // namespace qov
