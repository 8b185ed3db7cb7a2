#pragma once
// Turns the flat list of browsed service instances into one receiver per
// physical device. Pure: no state, no locks, no logging.
#include <string>
#include <vector>

#include "discovery/records.hpp"

namespace qov {

// One receiver per merge key ("host:", "id:", "ip:", "name:"), in key order,
// so the same browse always lists its receivers in the same order.
std::vector<AirRxDevice> merge_records_to_devices(const std::vector<BonjourRecord>& records);

// `first` unchanged, then every entry of `second` not yet present.
std::vector<std::string> merge_addresses(const std::vector<std::string>& first,
                                         const std::vector<std::string>& second);

}  // namespace qov
