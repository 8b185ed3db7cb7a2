#pragma once
// Which identifier of a receiver goes into the deviceID of SETUP phase 1.
#include <string>

#include "discovery/records.hpp"

namespace qov {

// The receiver's device_id when known, else its RAOP device id (which may be
// empty too).
std::string receiver_device_id_for_setup1(const AirRxDevice& device);

}  // namespace qov
