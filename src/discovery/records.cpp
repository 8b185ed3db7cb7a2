/*
 * Formats the discovery value types into escaped single-line summaries and supplies the name and
 * TXT helpers used on browsed records. Every network text passes through escape_peer_text before
 * it enters a summary. StereoPairGroup::summary nests AirplayReceiverLeg::summary, which in turn
 * nests AirRxDevice::summary, each in braces. The name helpers split DNS-SD instance names around
 * the first "@" and the service-type suffixes, and turn twelve hex digits into a colon-separated
 * upper-case identity.
 */
#include "discovery/records.hpp"

#include <cctype>

#include "core/text.hpp"

namespace qov {
namespace {

// Spelled out so summaries show booleans as words rather than 1 or 0.
const char* b(bool v) { return v ? "true" : "false"; }

// Items are joined by commas with no trailing separator; an empty list gives an empty string.
std::string joined_escaped(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += escape_peer_text(items[i]);
  }
  return out;
}

// rfind starting at position 0 can only match at the start, so this is a plain prefix test.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }


}  // namespace

// Name, identity fields, host and both ports always appear. Features, srcvers, raop_transport,
// addrs and raw_services appear only when non-empty, so an absent field and an empty one print
// alike.
std::string AirRxDevice::summary() const {
  std::string out = escape_peer_text(name);
  out += " model=" + escape_peer_text(model);
  out += " device_id=" + escape_peer_text(device_id);
  out += " raop_id=" + escape_peer_text(raop_id);
  out += " raop_device_id=" + escape_peer_text(raop_device_id);
  out += " host=" + escape_peer_text(host);
  out += " airplay_port=" + std::to_string(airplay_port);
  out += " raop_port=" + std::to_string(raop_port);
  if (!features.empty()) out += " features=" + escape_peer_text(features);
  if (!srcvers.empty()) out += " srcvers=" + escape_peer_text(srcvers);
  if (!raop_transport.empty()) out += " raop_transport=" + escape_peer_text(raop_transport);
  if (!addrs.empty()) out += " addrs=" + joined_escaped(addrs);
  if (!raw_services.empty()) out += " raw_services=" + joined_escaped(raw_services);
  return out;
}

const char* airplay_receiver_channel_role_name(AirplayReceiverChannelRole role) {
  switch (role) {
    case AirplayReceiverChannelRole::single:
      return "single";
    case AirplayReceiverChannelRole::left:
      return "left";
    case AirplayReceiverChannelRole::right:
      return "right";
    // Reached for unknown and for any value cast from outside the enumerators, such as 7.
    default:
      return "unknown";
  }
}

std::string AirplayReceiverLeg::summary() const {
  std::string out = "role=";
  out += airplay_receiver_channel_role_name(role);
  out += " observed_physical=";
  out += b(observed_physical);
  out += " unified_pair_placeholder=";
  out += b(unified_pair_placeholder);
  out += " topology_key=" + escape_peer_text(topology_key);
  // An empty evidence prints as none.
  out += " evidence=" + (evidence.empty() ? std::string("none") : escape_peer_text(evidence));
  out += " device={" + device.summary() + "}";
  return out;
}

std::string StereoPairGroup::summary() const {
  std::string out = "group_name=\"" + escape_peer_text(group_name) + "\"";
  out += " topology_key=" + escape_peer_text(topology_key);
  out += " unified_pair_endpoint_only=";
  out += b(unified_pair_endpoint_only);
  out += " left_present=";
  out += b(left_present);
  out += " right_present=";
  out += b(right_present);
  out += " evidence=" + (evidence.empty() ? std::string("none") : escape_peer_text(evidence));
  // A leg is printed only when its present flag is set, whatever the leg itself holds.
  if (left_present) out += " left={" + left.summary() + "}";
  if (right_present) out += " right={" + right.summary() + "}";
  return out;
}

bool is_pseudo_scan_record(const BonjourRecord& rec) {
  return starts_with(rec.full_name, "QOSCAN@") || starts_with(rec.full_name, "MANUAL@");
}

// Checks the RAOP name prefix and also a bare raop_id, which raop_id_from_fullname yields from
// names such as "QOSCAN@host".
bool is_pseudo_or_manual_device(const AirRxDevice& dev) {
  return starts_with(dev.raop_full_name, "QOSCAN@") || starts_with(dev.raop_full_name, "MANUAL@") ||
         dev.raop_id == "QOSCAN" || dev.raop_id == "MANUAL";
}

// device_id must be non-empty, so two empty identities never count as a match.
bool is_full_bonjour_identity(const AirRxDevice& dev) {
  return !dev.airplay_full_name.empty() && !dev.raop_full_name.empty() && !dev.companion_full_name.empty() &&
         !dev.device_id.empty() && dev.device_id == dev.raop_device_id;
}

std::string qov_txt_get_or(const AirRxDevice& dev, const char* key, const char* fallback) {
  // A null key looks up the empty key.
  const auto it = dev.txt.find(key ? std::string(key) : std::string());
  if (it != dev.txt.end()) return it->second;
  return fallback ? std::string(fallback) : std::string();
}

std::string qozypro_topology_txt_value_casefold(const TxtMap& txt, const char* key) {
  const std::string k = key ? key : "";
  const auto exact = txt.find(k);
  if (exact != txt.end()) return exact->second;
  // The fallback lower-cases every stored key in turn, one pass over the map.
  const std::string lk = qozypro_dualmoon_workers1_ascii_lower(k);
  for (const auto& [stored, value] : txt)
    if (qozypro_dualmoon_workers1_ascii_lower(stored) == lk) return value;
  return std::string();
}

std::string clean_service_name(const std::string& full_name) {
  std::string s = full_name;
  for (const char* suffix : {"._airplay._tcp.local.", "._raop._tcp.local.", "._companion-link._tcp.local."}) {
    const auto pos = s.find(suffix);
    if (pos != std::string::npos) s.resize(pos);
  }
  const auto at = s.find('@');
  if (at != std::string::npos) s = s.substr(at + 1);
  return s;
}

std::string raop_id_from_fullname(const std::string& full_name) {
  const auto at = full_name.find('@');
  if (at == std::string::npos) return std::string();
  return full_name.substr(0, at);
}

std::string raop_device_id_from_fullname(const std::string& full_name) {
  const auto at = full_name.find('@');
  // Exactly twelve characters must precede the "@", each a hex digit. "a1b2c3d4e5f6@Den" gives
  // "A1:B2:C3:D4:E5:F6", while "a1b2@Den" gives empty.
  if (at == std::string::npos || at != 12) return std::string();
  for (std::size_t i = 0; i < 12; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(full_name[i]))) return std::string();
  return normalize_mac_colons_upper(full_name.substr(0, 12));
}

std::string normalize_mac_colons_upper(const std::string& text) {
  std::string hex;
  // Non-hex characters are skipped, so "a1-b2-c3-d4-e5-f6" and "A1B2C3D4E5F6" normalise alike; the
  // loop stops as soon as a thirteenth digit appears.
  for (const char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (hex.size() > 12) return std::string();
    }
  }
  if (hex.size() != 12) return std::string();
  std::string out;
  for (std::size_t i = 0; i < 12; i += 2) {
    if (i) out += ':';
    out += hex.substr(i, 2);
  }
  return out;
}

}  // namespace qov
