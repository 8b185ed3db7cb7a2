/*
 * Infers candidate stereo pairs from merged receivers in three stages run in order. Receivers
 * sharing a group-id TXT value pair first, the first two distinct physical members in device order
 * becoming left and right, and their identity keys go into a consumed set. Unconsumed receivers
 * are then bucketed by normalized name, and a bucket with at least two identity keys becomes a
 * pair placed by right-side markers. Last, each unconsumed receiver whose names or TXT hint at
 * grouping becomes a placeholder group whose two legs are the same unresolved device; name-cluster
 * members are not consumed, so they can also get one.
 */
#include "discovery/stereo_pairs.hpp"
#include "core/text.hpp"

#include <cctype>
#include <map>
#include <set>

#include "discovery/stream_choice.hpp"

namespace qov {
namespace {

constexpr const char* kGroupIdKeys[] = {"gid", "groupID", "groupId"};
// Tried in this order on the lower-cased name; only the first match is cut, and only when the
// suffix is shorter than the name.
constexpr const char* kSideSuffixes[] = {" left", " right", " l", " r", "-left", "-right", "_left", "_right"};
constexpr const char* kLeftMarkers[] = {" left", "-left", "_left", "(l)"};
constexpr const char* kRightMarkers[] = {" right", "-right", "_right", "(r)"};
constexpr const char* kHintKeys[] = {"gid",    "group",  "groupID",    "groupId", "pair", "pairID",
                                     "pairId", "stereo", "stereoRole", "gcgl",    "igl"};

constexpr const char* kGidGroupEvidence = "same_gid_two_physical_raop_airplay_members;lr_role_unproven_user_swappable;gid=";
constexpr const char* kGidLeftEvidence = "default_left_by_discovery_gid_order_not_physical_proof;";
constexpr const char* kGidRightEvidence = "default_right_by_discovery_gid_order_not_physical_proof;";
constexpr const char* kClusterEvidence =
    "two_or_more_distinct_physical_receivers_share_normalized_name;lr_role_unproven_user_swappable";
constexpr const char* kClusterLegEvidence = "distinct_bonjour_device_in_name_cluster";
constexpr const char* kUnifiedLegEvidence = "single_grouped_service_observed_physical_left_right_members_unresolved";

bool contains(const std::string& s, const char* needle) { return s.find(needle) != std::string::npos; }

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Needs both a RAOP and an AirPlay identity plus an endpoint under IPv4 preference, so RAOP-only
// or address-less receivers never enter a group-id pair.
bool is_physical_member(const AirRxDevice& d) {
  const bool raop = !d.raop_full_name.empty() || !d.raop_id.empty() || !d.raop_device_id.empty();
  const bool airplay = !d.airplay_full_name.empty() || !d.device_id.empty();
  return raop && airplay && preferred_stream_endpoint(d, false).has_value();
}

std::string group_id_of(const AirRxDevice& d) {
  for (const char* k : kGroupIdKeys) {
    std::string v = qozypro_topology_txt_value_casefold(d.txt, k);
    if (!v.empty()) return v;
  }
  return std::string();
}

// Searches name, both service names and host joined by spaces; left markers are checked first, so
// a text holding both sides reads as left.
AirplayReceiverChannelRole side_of(const AirRxDevice& d) {
  const std::string text =
      qozypro_topology_lower(d.name + " " + d.raop_full_name + " " + d.airplay_full_name + " " + d.host);
  for (const char* m : kLeftMarkers)
    if (contains(text, m)) return AirplayReceiverChannelRole::left;
  for (const char* m : kRightMarkers)
    if (contains(text, m)) return AirplayReceiverChannelRole::right;
  return AirplayReceiverChannelRole::unknown;
}

// The leg key nests the device key under the group key, e.g. group id 7 and device_id aa give
// "gid:7:deviceid:aa".
AirplayReceiverLeg physical_leg(const AirRxDevice& d, AirplayReceiverChannelRole role, const std::string& group_key,
                                std::string evidence) {
  AirplayReceiverLeg leg;
  leg.device = d;
  leg.role = role;
  leg.topology_key = group_key + ":" + qozypro_topology_device_key(d);
  leg.evidence = std::move(evidence);
  leg.observed_physical = true;
  leg.unified_pair_placeholder = false;
  return leg;
}

}  // namespace

std::string qozypro_topology_trim(std::string s) {
  std::size_t b = 0;
  while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  std::size_t e = s.size();
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string qozypro_topology_lower(std::string s) { return qozypro_dualmoon_workers1_ascii_lower(std::move(s)); }

bool qozypro_topology_name_marks_pair(const std::string& name) {
  const std::string l = qozypro_topology_lower(name);
  return contains(l, "(2)") || contains(l, "stereo") || contains(l, " pair");
}

std::string qozypro_topology_normalize_group_name(std::string name) {
  name = qozypro_topology_trim(std::move(name));
  // Strips a trailing "(2)" and then one side suffix. Example: "Den-Right" lowers to "den-right",
  // matches "-right" and becomes "Den".
  if (name.size() >= 3 && ends_with(name, "(2)")) name = qozypro_topology_trim(name.substr(0, name.size() - 3));
  const std::string lower = qozypro_topology_lower(name);
  for (const char* suffix : kSideSuffixes) {
    const std::string sfx(suffix);
    if (sfx.size() < name.size() && ends_with(lower, sfx)) {
      name = qozypro_topology_trim(name.substr(0, name.size() - sfx.size()));
      break;
    }
  }
  // Every receiver with neither name nor host therefore clusters under "unknown".
  if (name.empty()) return "unknown";
  return name;
}

// Most stable identifier first; this key drives duplicate detection and the consumed set in every
// pass, so two receivers with equal device_id count as one.
std::string qozypro_topology_device_key(const AirRxDevice& d) {
  if (!d.device_id.empty()) return "deviceid:" + qozypro_topology_lower(d.device_id);
  if (!d.raop_device_id.empty()) return "raop_deviceid:" + qozypro_topology_lower(d.raop_device_id);
  if (!d.raop_id.empty()) return "raopid:" + qozypro_topology_lower(d.raop_id);
  if (!d.host.empty()) return "host:" + qozypro_topology_lower(d.host);
  if (const auto ip = preferred_stream_ip(d)) return "ip:" + *ip;
  return "name:" + qozypro_topology_lower(d.name);
}

// Name, or a cleaned service name, or "unnamed", then the endpoint's display text under the given
// preference, then device_id or else raop_device_id.
std::string qozypro_topology_compact_leg_label(const AirRxDevice& d, bool prefer_ipv6) {
  std::string label = d.name;
  if (label.empty()) label = clean_service_name(d.raop_full_name.empty() ? d.airplay_full_name : d.raop_full_name);
  if (label.empty()) label = "unnamed";
  if (const auto ep = preferred_stream_endpoint(d, prefer_ipv6)) label += " " + ep->display();
  if (!d.device_id.empty()) {
    label += " device_id=" + d.device_id;
  } else if (!d.raop_device_id.empty()) {
    label += " raop_device_id=" + d.raop_device_id;
  }
  return label;
}

// Scans keys in list order, skipping absent or empty values. Example: gid "7" and pair "1" append
// "gid=7,pair=1". No comma precedes the first entry even if hints already holds text.
bool qozypro_txt_has_any_pair_hint(const TxtMap& txt, std::string& hints) {
  bool any = false;
  for (const char* k : kHintKeys) {
    const auto it = txt.find(k);
    if (it == txt.end() || it->second.empty()) continue;
    if (any) hints += ',';
    hints += std::string(k) + "=" + it->second;
    any = true;
  }
  return any;
}

std::vector<StereoPairGroup> infer_stereo_pair_groups(const std::vector<BonjourRecord>& /*records*/,
                                                      const std::vector<AirRxDevice>& devices) {
  std::vector<StereoPairGroup> out;
  std::set<std::string> consumed;

  // Passes 1 and 2: receivers that share a group identifier.
  std::map<std::string, std::vector<const AirRxDevice*>> gid_buckets;
  for (const auto& d : devices) {
    const std::string gid = group_id_of(d);
    // Buckets are keyed by the lower-cased id, so ids differing only in case join; within a bucket
    // devices keep input order.
    if (!gid.empty()) gid_buckets[qozypro_topology_lower(gid)].push_back(&d);
  }
  for (const auto& [gid, bucket] : gid_buckets) {
    std::vector<const AirRxDevice*> members;
    std::set<std::string> member_keys;
    for (const AirRxDevice* d : bucket) {
      if (!is_physical_member(*d)) continue;
      // A repeated identity key is one physical device seen twice and cannot pair with itself.
      if (!member_keys.insert(qozypro_topology_device_key(*d)).second) continue;
      members.push_back(d);
    }
    // Only the first two members are used; a third stays unconsumed and can still fall into a name
    // cluster or placeholder.
    if (members.size() < 2) continue;
    const AirRxDevice& a = *members[0];
    const AirRxDevice& b = *members[1];
    StereoPairGroup g;
    // Named after the first member, or its host when it has no name.
    g.group_name = qozypro_topology_normalize_group_name(a.name.empty() ? a.host : a.name);
    g.topology_key = "gid:" + gid;
    g.evidence = kGidGroupEvidence + gid;
    g.left = physical_leg(a, AirplayReceiverChannelRole::left, g.topology_key,
                          kGidLeftEvidence + qozypro_topology_compact_leg_label(a, false));
    g.right = physical_leg(b, AirplayReceiverChannelRole::right, g.topology_key,
                           kGidRightEvidence + qozypro_topology_compact_leg_label(b, false));
    g.left_present = g.right_present = true;
    g.unified_pair_endpoint_only = false;
    out.push_back(std::move(g));
    consumed.insert(qozypro_topology_device_key(a));
    consumed.insert(qozypro_topology_device_key(b));
  }

  // Passes 3 and 4: distinct receivers that share a name once side words are off.
  std::map<std::string, std::vector<const AirRxDevice*>> name_buckets;
  for (const auto& d : devices) {
    // Group-id members are skipped so they never form a second pair by name.
    if (consumed.count(qozypro_topology_device_key(d))) continue;
    const std::string cluster =
        qozypro_topology_lower(qozypro_topology_normalize_group_name(d.name.empty() ? d.host : d.name));
    name_buckets[cluster].push_back(&d);
  }
  for (const auto& [cluster, bucket] : name_buckets) {
    if (bucket.size() < 2) continue;
    std::set<std::string> keys;
    for (const AirRxDevice* d : bucket) keys.insert(qozypro_topology_device_key(*d));
    // Entries sharing one identity key are the same device and don't make a pair.
    if (keys.size() < 2) continue;
    StereoPairGroup g;
    // Uses the first entry's name only, so a bucket formed from hosts is named "unknown".
    g.group_name = qozypro_topology_normalize_group_name(bucket.front()->name);
    g.topology_key = "name-cluster:" + cluster;
    g.evidence = kClusterEvidence;
    for (const AirRxDevice* d : bucket) {
      AirplayReceiverLeg leg = physical_leg(*d, AirplayReceiverChannelRole::unknown, g.topology_key, kClusterLegEvidence);
      const AirplayReceiverChannelRole side = side_of(*d);
      // Only right markers steer placement: a right-marked device goes left only when right is
      // taken and left free, any other device goes left when free, and whatever doesn't go left
      // takes right if free; extra devices are dropped. Example: [Den Right, Den Left] puts the
      // first on the right and the second on the left.
      const bool to_left = side == AirplayReceiverChannelRole::right ? g.right_present && !g.left_present
                                                                    : !g.left_present;
      const bool to_right = !to_left && !g.right_present;
      if (to_left) {
        leg.role = AirplayReceiverChannelRole::left;
        g.left = std::move(leg);
        g.left_present = true;
      } else if (to_right) {
        leg.role = AirplayReceiverChannelRole::right;
        g.right = std::move(leg);
        g.right_present = true;
      }
    }
    if (g.left_present && g.right_present) out.push_back(std::move(g));
  }

  // Pass 5: one receiver that says it is grouped, its members unknown.
  for (const auto& d : devices) {
    const std::string key = qozypro_topology_device_key(d);
    if (consumed.count(key)) continue;
    const bool name_test = qozypro_topology_name_marks_pair(d.name) ||
                           qozypro_topology_name_marks_pair(d.raop_full_name) ||
                           qozypro_topology_name_marks_pair(d.airplay_full_name);
    std::string hints;
    const bool hint_test = qozypro_txt_has_any_pair_hint(d.txt, hints);
    if (!name_test && !hint_test) continue;
    const std::string group_key = "unified-pair-endpoint:" + key;
    bool seen = false;
    // The group key comes from the identity key, so receivers sharing an identity yield one
    // placeholder.
    for (const auto& g : out) seen = seen || g.topology_key == group_key;
    if (seen) continue;
    StereoPairGroup g;
    g.group_name = qozypro_topology_normalize_group_name(d.name.empty() ? clean_service_name(d.raop_full_name) : d.name);
    g.topology_key = group_key;
    g.unified_pair_endpoint_only = true;
    g.left_present = g.right_present = false;
    // A name hint is reported over a TXT hint; any TXT hints found are appended either way.
    g.evidence = name_test ? "name_or_service_indicates_pair" : "txt_contains_group_or_pair_hints";
    if (!hints.empty()) g.evidence += ";txt_hints=" + hints;
    AirplayReceiverLeg leg;
    leg.device = d;
    leg.role = AirplayReceiverChannelRole::unknown;
    leg.topology_key = group_key + ":unresolved_physical_legs";
    leg.evidence = kUnifiedLegEvidence;
    leg.observed_physical = false;
    leg.unified_pair_placeholder = true;
    // Both legs hold the same device with role unknown, marked as unobserved placeholders, since
    // the physical members are not known.
    g.left = leg;
    g.right = std::move(leg);
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace qov
