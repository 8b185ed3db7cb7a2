#pragma once
// What discovery learns about receivers, as plain value types.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qov {

using TxtMap = std::map<std::string, std::string>;

// One DNS-SD service instance as browsed, or a synthetic one made by the
// port-7000 probe or a hand-entered address.
struct BonjourRecord {
  std::string service_type;
  std::string full_name;
  std::string host;
  std::string instance_name;
  uint16_t port = 0;
  std::vector<std::string> addrs;
  TxtMap txt;
};

// One receiver after its AirPlay, RAOP and companion-link services merged.
struct AirRxDevice {
  std::string name;
  std::string model;
  std::string device_id;
  std::string raop_id;
  std::string raop_device_id;
  std::string features;
  std::string srcvers;
  std::string raop_am;
  std::string raop_features;
  std::string raop_srcvers;
  std::string raop_transport;
  std::vector<std::string> raw_services;
  std::string airplay_full_name;
  std::string raop_full_name;
  std::string companion_full_name;
  std::string host;
  uint16_t airplay_port = 7000;
  uint16_t raop_port = 7000;
  uint16_t companion_port = 0;
  std::vector<std::string> addrs;
  TxtMap txt;
};

enum class AirplayReceiverChannelRole : uint32_t {
  single = 0,
  left = 1,
  right = 2,
  unknown = 3,
};

struct AirplayReceiverLeg {
  AirRxDevice device;
  AirplayReceiverChannelRole role = AirplayReceiverChannelRole::unknown;
  std::string topology_key;
  std::string evidence;
  bool observed_physical = false;
  bool unified_pair_placeholder = false;
};

struct StereoPairGroup {
  std::string group_name;
  std::string topology_key;
  AirplayReceiverLeg left;
  AirplayReceiverLeg right;
  bool left_present = false;
  bool right_present = false;
  bool unified_pair_endpoint_only = false;
  std::string evidence;
};

}  // namespace qov
