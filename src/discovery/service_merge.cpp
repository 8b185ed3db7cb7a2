/*
 * Folds browsed service records into one AirRxDevice per merge key. merge_one classifies each
 * record, drops anything but RAOP, AirPlay and companion services, picks a key and updates that
 * key's device in a map, so the output follows key order; merge_records_to_devices then backfills
 * empty fields from RAOP values and applies port and transport defaults. Record order matters:
 * non-probe AirPlay and RAOP records overwrite, probe records mostly fill gaps, and a probe record
 * joins an earlier device that shares one of its addresses.
 */
#include "discovery/service_merge.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <map>

#include "discovery/mdns_wire.hpp"
#include "netendpoint/net_endpoint.hpp"
#include "discovery/stream_choice.hpp"

namespace qov {
namespace {

enum class ServiceClass { Raop, Airplay, Companion, Other };


ServiceClass service_class_of(const std::string& text) {
  const std::string cls = classify_service_type(text);
  if (cls == "raop") return ServiceClass::Raop;
  if (cls == "airplay") return ServiceClass::Airplay;
  if (cls == "companion") return ServiceClass::Companion;
  return ServiceClass::Other;
}

const char* default_service_type(ServiceClass c) {
  switch (c) {
    case ServiceClass::Raop:
      return "_raop._tcp.local.";
    case ServiceClass::Airplay:
      return "_airplay._tcp.local.";
    default:
      return "_companion-link._tcp.local.";
  }
}

const std::string* txt_find(const TxtMap& txt, const char* key) {
  const auto it = txt.find(key);
  return it == txt.end() ? nullptr : &it->second;
}

// Key tiers: the host with trailing dots removed and lower-cased (tagged ip: when it is an IPv4
// literal), else the preferred stream address, else the TXT deviceid, else the RAOP identifier,
// else the cleaned name. Example: host "Den.local." gives "host:den.local".
std::string merge_key_of(const BonjourRecord& rec, const std::string& txt_id, const std::string& raop_id) {
  std::string h = rec.host;
  while (!h.empty() && h.back() == '.') h.pop_back();
  h = qozypro_dualmoon_workers1_ascii_lower(h);
  if (!h.empty()) return (is_ipv4_literal(h) ? "ip:" : "host:") + h;
  // A scratch device holding only the addresses lets preferred_stream_ip rank them.
  AirRxDevice only_addrs;
  only_addrs.addrs = rec.addrs;
  if (const auto ip = preferred_stream_ip(only_addrs)) return "ip:" + *ip;
  if (!txt_id.empty()) return "id:" + qozypro_dualmoon_workers1_ascii_lower(txt_id);
  if (!raop_id.empty()) return "id:" + qozypro_dualmoon_workers1_ascii_lower(raop_id);
  return "name:" + clean_service_name(rec.full_name.empty() ? rec.instance_name : rec.full_name);
}

void merge_one(std::map<std::string, AirRxDevice>& by_key, const BonjourRecord& rec) {
  // The service type decides the class; the full name stands in when the type is empty.
  const ServiceClass cls = service_class_of(rec.service_type.empty() ? rec.full_name : rec.service_type);
  if (cls == ServiceClass::Other) return;
  const bool pseudo = is_pseudo_scan_record(rec);

  const std::string* txt_deviceid = txt_find(rec.txt, "deviceid");
  const std::string txt_id = txt_deviceid ? normalize_mac_colons_upper(*txt_deviceid) : std::string();
  const std::string raop_ident = cls == ServiceClass::Raop ? raop_device_id_from_fullname(rec.full_name) : std::string();

  std::string key = merge_key_of(rec, txt_id, raop_ident);

  // A probe record for an address the browse already knows belongs to that
  // receiver; it must not become a second, anonymous one.
  if (pseudo && !rec.addrs.empty() && !by_key.empty()) {
    // Scans existing devices in key order and takes the first one sharing any address; only
    // records merged earlier can be matched.
    bool found = false;
    for (const auto& [k, dev] : by_key) {
      for (const auto& a : rec.addrs) {
        if (std::find(dev.addrs.begin(), dev.addrs.end(), a) != dev.addrs.end()) {
          key = k;
          found = true;
          break;
        }
      }
      if (found) break;
    }
  }

  // operator[] creates an empty device on a key's first record.
  AirRxDevice& dev = by_key[key];

  if (dev.name.empty()) dev.name = clean_service_name(rec.full_name.empty() ? rec.instance_name : rec.full_name);
  const bool primary = (cls == ServiceClass::Airplay || cls == ServiceClass::Raop) && !pseudo;
  // The first record sets the host; later non-probe AirPlay or RAOP records replace it, so
  // companion and probe hosts only fill an empty one.
  if (dev.host.empty() || primary) dev.host = rec.host;
  dev.addrs = merge_addresses(dev.addrs, rec.addrs);
  for (const auto& [k, v] : rec.txt) {
    // emplace keeps an existing value, so probe TXT entries never overwrite ones already merged.
    if (pseudo) {
      dev.txt.emplace(k, v);
    } else {
      dev.txt[k] = v;
    }
  }
  const std::string service =
      (rec.service_type.empty() ? std::string(default_service_type(cls)) : rec.service_type) + ":" +
      std::to_string(rec.port);
  // Each type:port text is listed once, in first-seen order.
  if (std::find(dev.raw_services.begin(), dev.raw_services.end(), service) == dev.raw_services.end())
    dev.raw_services.push_back(service);

  if (cls == ServiceClass::Airplay && !pseudo) {
    dev.airplay_full_name = rec.full_name;
    if (rec.port != 0) {
      dev.airplay_port = rec.port;
      // The AirPlay port stands in as RAOP port until a RAOP record names the device; a RAOP
      // record with a nonzero port always replaces it.
      if (dev.raop_full_name.empty()) dev.raop_port = rec.port;
    }
    if (!txt_id.empty()) dev.device_id = txt_id;
    if (const auto* v = txt_find(rec.txt, "model")) dev.model = *v;
    if (const auto* v = txt_find(rec.txt, "features")) {
      dev.features = *v;
      dev.txt["features"] = *v;
    }
    if (const auto* v = txt_find(rec.txt, "srcvers")) {
      dev.srcvers = *v;
      dev.txt["srcvers"] = *v;
    }
  } else if (cls == ServiceClass::Raop) {
    // A probe RAOP record names the device only when no RAOP name exists yet.
    if (!pseudo || dev.raop_full_name.empty()) {
      dev.raop_full_name = rec.full_name;
      dev.raop_id = raop_id_from_fullname(rec.full_name);
    }
    if (rec.port != 0) dev.raop_port = rec.port;
    if (!raop_ident.empty()) {
      dev.raop_device_id = raop_ident;
      if (dev.device_id.empty()) dev.device_id = raop_ident;
    }
    if (const auto* v = txt_find(rec.txt, "am")) {
      dev.raop_am = *v;
      // RAOP TXT values fill the general model, features and srcvers only when empty, so AirPlay
      // values that carry these keys win in either record order.
      if (dev.model.empty()) dev.model = *v;
    }
    if (const auto* v = txt_find(rec.txt, "ft")) {
      dev.raop_features = *v;
      if (dev.features.empty()) dev.features = *v;
    }
    if (const auto* v = txt_find(rec.txt, "vs")) {
      dev.raop_srcvers = *v;
      if (dev.srcvers.empty()) dev.srcvers = *v;
    }
    if (const auto* v = txt_find(rec.txt, "tp")) dev.raop_transport = *v;
  } else if (cls == ServiceClass::Companion && !pseudo) {
    dev.companion_full_name = rec.full_name;
    if (rec.port != 0) dev.companion_port = rec.port;
    if (dev.model.empty()) {
      if (const auto* v = txt_find(rec.txt, "rpMd")) dev.model = *v;
    }
  }

  // Last resort for any kept class, probe records included: the first of am, model, rpMd in this
  // record's TXT.
  if (dev.model.empty()) {
    for (const char* k : {"am", "model", "rpMd"}) {
      if (const auto* v = txt_find(rec.txt, k)) {
        dev.model = *v;
        break;
      }
    }
  }
}

}  // namespace

std::vector<std::string> merge_addresses(const std::vector<std::string>& first,
                                         const std::vector<std::string>& second) {
  // Duplicates already in first stay; entries of second are checked against everything appended so
  // far, so repeats inside second collapse too.
  std::vector<std::string> out = first;
  for (const auto& a : second)
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

std::vector<AirRxDevice> merge_records_to_devices(const std::vector<BonjourRecord>& records) {
  std::map<std::string, AirRxDevice> by_key;
  for (const auto& rec : records) merge_one(by_key, rec);

  std::vector<AirRxDevice> out;
  out.reserve(by_key.size());
  for (auto& [key, dev] : by_key) {
    // Backfill runs once all records are in, so RAOP values only fill what no record set.
    if (dev.device_id.empty()) dev.device_id = dev.raop_device_id;
    if (dev.model.empty()) dev.model = dev.raop_am;
    if (dev.features.empty()) dev.features = dev.raop_features;
    if (dev.srcvers.empty()) dev.srcvers = dev.raop_srcvers;
    if (dev.raop_transport.empty()) {
      const auto it = dev.txt.find("tp");
      // tp from any merged TXT entry, else UDP.
      dev.raop_transport = it != dev.txt.end() ? it->second : std::string("UDP");
    }
    // 7000 when no record gave a nonzero port; the AirPlay port then follows the RAOP port, e.g. a
    // RAOP-only device on 5000 gets airplay_port 5000.
    if (dev.raop_port == 0) dev.raop_port = 7000;
    if (dev.airplay_port == 0) dev.airplay_port = dev.raop_port;
    out.push_back(std::move(dev));
  }
  return out;
}

}  // namespace qov
