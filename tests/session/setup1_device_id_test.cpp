/*
 * Checks which receiver id setup1 uses: device_id when it is set, otherwise raop_device_id, and an
 * empty id when both are empty.
 */
#include "session/setup1_device_id.hpp"

#include <gtest/gtest.h>

namespace qov {
namespace {

TEST(Setup1DeviceId, PrefersDeviceIdThenRaopId) {
  struct Row {
    const char* device_id;
    const char* raop_device_id;
    const char* want;
  };
  const Row rows[] = {
      {"AA:BB:CC:DD:EE:FF", "11:22:33:44:55:66", "AA:BB:CC:DD:EE:FF"},
      {"", "11:22:33:44:55:66", "11:22:33:44:55:66"},
      {"", "", ""},
  };
  for (const auto& r : rows) {
    AirRxDevice d;
    d.device_id = r.device_id;
    d.raop_device_id = r.raop_device_id;
    EXPECT_EQ(receiver_device_id_for_setup1(d), r.want);
  }
}

}  // namespace
}  // namespace qov
