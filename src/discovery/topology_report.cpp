/*
 * Renders discovery state as line-oriented text reports, each line tagged qoAP_ and bracketed by
 * BEGIN and END lines. The raw report prints one line per browsed record; the topology report runs
 * infer_stereo_pair_groups on the merged receivers and prints one line per receiver, one per
 * candidate group and a closing decision line. Record fields pass through escape_peer_text, while
 * summary() texts are printed as returned.
 */
#include "discovery/topology_report.hpp"

#include "core/text.hpp"
#include "discovery/mdns_wire.hpp"
#include "discovery/stereo_pairs.hpp"
#include "discovery/stream_choice.hpp"

namespace qov {
namespace {

// Empty values print as the word empty so every key=value field keeps a token.
std::string or_empty(const std::string& s) { return s.empty() ? std::string("empty") : escape_peer_text(s); }

// "none" when the receiver has no usable address under that preference.
std::string endpoint_text(const AirRxDevice& d, bool prefer_ipv6) {
  const auto ep = preferred_stream_endpoint(d, prefer_ipv6);
  return ep ? ep->display() : std::string("none");
}

}  // namespace

std::string format_airplay_raw_bonjour_topology_report(const std::vector<BonjourRecord>& records) {
  std::string out = "qoAP_ STEREO_TOPOLOGY_RAW_BONJOUR_BEGIN: record_count=" + std::to_string(records.size()) + "\n";
  for (std::size_t i = 0; i < records.size(); ++i) {
    const BonjourRecord& r = records[i];
    out += "qoAP_ STEREO_TOPOLOGY_RAW_BONJOUR: index=" + std::to_string(i);
    out += " service_kind=";
    // Classified from the type, or the full name when the type is empty, the same choice merging
    // makes.
    out += classify_service_type(r.service_type.empty() ? r.full_name : r.service_type);
    out += " service_type=" + or_empty(r.service_type);
    out += " fullname=\"" + escape_peer_text(r.full_name) + "\"";
    out += " clean_name=\"" + escape_peer_text(clean_service_name(r.full_name.empty() ? r.instance_name : r.full_name)) +
           "\"";
    out += " host=" + or_empty(r.host);
    out += " port=" + std::to_string(r.port);
    std::string addrs;
    // No comma is placed before the first address.
    for (std::size_t k = 0; k < r.addrs.size(); ++k) addrs += (k ? "," : "") + escape_peer_text(r.addrs[k]);
    out += " addrs=" + (r.addrs.empty() ? std::string("empty") : addrs);
    std::string txt;
    for (const auto& [key, value] : r.txt) {
      if (!txt.empty()) txt += ';';
      txt += escape_peer_text(key) + "=" + escape_peer_text(value);
    }
    // TXT pairs print as key=value joined by ';' in the map's iteration order.
    out += " txt=" + (r.txt.empty() ? std::string("empty") : txt);
    out += "\n";
  }
  out += "qoAP_ STEREO_TOPOLOGY_RAW_BONJOUR_END\n";
  return out;
}

std::string format_airplay_topology_report(const std::vector<BonjourRecord>& records,
                                           const std::vector<AirRxDevice>& devices, bool prefer_ipv6) {
  const auto groups = infer_stereo_pair_groups(records, devices);
  std::string out = "qoAP_ STEREO_TOPOLOGY_REPORT_BEGIN: topology_only=true media_changes=false receiver_count=" +
                    std::to_string(devices.size()) + " stereo_group_candidates=" + std::to_string(groups.size()) +
                    " prefer_ipv6=" + (prefer_ipv6 ? "true" : "false") +
                    " invariant=single_shared_source_graph_future_dual_leg_not_enabled_yet\n";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const AirRxDevice& d = devices[i];
    out += "qoAP_ STEREO_TOPOLOGY_DEVICE: index=" + std::to_string(i);
    // Both preferences are printed, showing which endpoint each address family choice would stream
    // to.
    out += " endpoint_ipv4_pref=" + endpoint_text(d, false);
    out += " endpoint_ipv6_pref=" + endpoint_text(d, true);
    out += " identity_key=" + escape_peer_text(qozypro_topology_device_key(d));
    // Only the device's own name is tested here, not its service names as pair inference does.
    out += std::string(" pair_name_hint=") + (qozypro_topology_name_marks_pair(d.name) ? "true" : "false");
    out += " summary={" + d.summary() + "}\n";
  }
  for (std::size_t i = 0; i < groups.size(); ++i)
    out += "qoAP_ STEREO_TOPOLOGY_GROUP: index=" + std::to_string(i) + " " + groups[i].summary() + "\n";
  // The decision line depends only on whether any candidate group was inferred.
  if (groups.empty()) {
    out += "qoAP_ STEREO_TOPOLOGY_DECISION: result=single_receiver_only no_pair_candidate=true "
           "action=preserve_single_receiver_path\n";
  } else {
    out += "qoAP_ STEREO_TOPOLOGY_DECISION: result=pair_candidate_visible media_dual_leg_enabled=false "
           "action=inspect_raw_topology_before_dual_rtsp\n";
  }
  out += "qoAP_ STEREO_TOPOLOGY_REPORT_END\n";
  return out;
}

}  // namespace qov
