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

  // One-line description that every subsystem logs. Texts that came from the
  // network are escaped here, so a receiver cannot break the line.
  std::string summary() const;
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

  std::string summary() const;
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

  std::string summary() const;
};

// "single", "left", "right"; any other value "unknown".
const char* airplay_receiver_channel_role_name(AirplayReceiverChannelRole role);

// Records made by the port-7000 probe ("QOSCAN@") or a hand-typed address
// ("MANUAL@") rather than found by the browse.
bool is_pseudo_scan_record(const BonjourRecord& rec);
bool is_pseudo_or_manual_device(const AirRxDevice& dev);
// Seen on all three services with one identity on AirPlay and RAOP.
bool is_full_bonjour_identity(const AirRxDevice& dev);

// The TXT value of `key`, else `fallback` (empty when null).
std::string qov_txt_get_or(const AirRxDevice& dev, const char* key, const char* fallback);
// Exact key first, then the first key (in map order) equal to it after ASCII
// lower-casing; empty when none matches. Receivers vary the case of hint keys.
std::string qozypro_topology_txt_value_casefold(const TxtMap& txt, const char* key);

// "Kitchen" from "0123456789AB@Kitchen._raop._tcp.local." and from
// "Kitchen._airplay._tcp.local.".
std::string clean_service_name(const std::string& full_name);
// The text before the first "@", or empty.
std::string raop_id_from_fullname(const std::string& full_name);
// The identity carried by a RAOP full name (twelve hex digits before "@"), or empty.
std::string raop_device_id_from_fullname(const std::string& full_name);
// Six upper-case hex pairs joined by ":" when the text holds exactly twelve
// hex digits (separators ignored); otherwise empty.
std::string normalize_mac_colons_upper(const std::string& text);

}  // namespace qov
