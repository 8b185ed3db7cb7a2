/*
 * Picks device_id, falling back to raop_device_id only when device_id is empty.
 */
#include "session/setup1_device_id.hpp"

namespace qov {

std::string receiver_device_id_for_setup1(const AirRxDevice& device) {
  return device.device_id.empty() ? device.raop_device_id : device.device_id;
}

}  // namespace qov
