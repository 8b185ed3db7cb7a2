#pragma once
// Candidate stereo pairs inferred from what discovery shows: a group
// identifier shared in TXT records, a name shared once side words are taken
// off, or one receiver that says it is grouped. Which leg is left is always a
// default and never a proof; the evidence texts say so. Pure functions.
#include <string>
#include <vector>

#include "discovery/records.hpp"

namespace qov {

std::vector<StereoPairGroup> infer_stereo_pair_groups(const std::vector<BonjourRecord>& records,
                                                      const std::vector<AirRxDevice>& devices);

std::string qozypro_topology_trim(std::string s);
std::string qozypro_topology_lower(std::string s);
// "(2)", "stereo" or " pair" in the lower-cased name.
bool qozypro_topology_name_marks_pair(const std::string& name);
// "Kitchen Left (2)" -> "Kitchen"; empty -> "unknown".
std::string qozypro_topology_normalize_group_name(std::string name);
// The identity key: "deviceid:", "raop_deviceid:", "raopid:", "host:", "ip:" or "name:".
std::string qozypro_topology_device_key(const AirRxDevice& dev);
// Name, endpoint and identity of a leg in one short text for evidence.
std::string qozypro_topology_compact_leg_label(const AirRxDevice& dev, bool prefer_ipv6);
// Appends "key=value" (comma separated) for every non-empty hint key present.
bool qozypro_txt_has_any_pair_hint(const TxtMap& txt, std::string& hints);

}  // namespace qov
