/*
 * Runs a logged discovery scan and derives the result used for selection.
 * collect_bonjour_records_logged collects the records and writes each one, followed by a raw and a
 * merged topology report. derive_combined_scan turns those records into merged devices,
 * stereo-pair groups, an optional chosen device and its endpoint proofs. The two log functions
 * only print from a finished CombinedScanResult, so they come after derive_combined_scan.
 */
#include "discovery/combined_scan.hpp"

#include "core/log_sink.hpp"
#include "core/text.hpp"
#include "discovery/bonjour_collection.hpp"
#include "discovery/endpoint_proof.hpp"
#include "discovery/service_merge.hpp"
#include "discovery/stereo_pairs.hpp"
#include "discovery/stream_choice.hpp"
#include "discovery/topology_report.hpp"

namespace qov {
namespace {

// Every text a receiver advertised is printed escaped, so no name or TXT
// value can forge a line of its own.
std::string peer(const std::string& text) { return escape_peer_text(text); }

// One block per record: the ADD line, host, port and addresses joined by ", ", with the TXT lines
// only when there are any.
void log_record(const BonjourRecord& r) {
  tx_log("ADD " + peer(r.service_type) + " " + peer(r.full_name));
  tx_log("  host: " + peer(r.host));
  tx_log("  port: " + std::to_string(r.port));
  std::string addrs;
  for (std::size_t i = 0; i < r.addrs.size(); ++i) {
    if (i > 0) addrs += ", ";
    addrs += r.addrs[i];
  }
  // The joined address list is escaped as one text.
  tx_log("  addresses: " + peer(addrs));
  if (r.txt.empty()) return;
  tx_log("  TXT:");
  for (const auto& [key, value] : r.txt) tx_log("    " + peer(key) + " = " + peer(value));
}

}  // namespace

std::vector<BonjourRecord> collect_bonjour_records_logged(uint32_t seconds, bool prefer_ipv6,
                                                          const std::atomic<bool>* stop) {
  // These three lines are written before every collection, whatever the query then finds.
  tx_log("Browsing _airplay._tcp.local.");
  tx_log("Browsing _raop._tcp.local.");
  tx_log("Browsing _companion-link._tcp.local.");
  std::vector<BonjourRecord> records = collect_bonjour_records(seconds, "scan", stop);
  for (const BonjourRecord& r : records) log_record(r);
  tx_log(format_airplay_raw_bonjour_topology_report(records));
  // Merged here only for the report; derive_combined_scan merges again from the records it is
  // given.
  const std::vector<AirRxDevice> devices = merge_records_to_devices(records);
  tx_log(format_airplay_topology_report(records, devices, prefer_ipv6));
  tx_log("Bonjour collection complete. Records: " + std::to_string(records.size()));
  return records;
}

CombinedScanResult derive_combined_scan(std::vector<BonjourRecord> records, const std::string& name_keyword,
                                        const std::string& address, bool prefer_ipv6) {
  CombinedScanResult r;
  // The records are moved in first, because devices, groups and the choice are all derived from
  // r.records.
  r.records = std::move(records);
  r.devices = merge_records_to_devices(r.records);
  r.groups = infer_stereo_pair_groups(r.records, r.devices);
  r.prefer_ipv6 = prefer_ipv6;
  r.chosen = choose_device(r.devices, name_keyword, address, prefer_ipv6);
  // The proofs are filled only when a device was chosen; otherwise they keep their default values.
  if (r.chosen) r.proofs = make_discovery_endpoint_proof(r.devices, *r.chosen, prefer_ipv6);
  return r;
}

void log_combined_scan_published(const CombinedScanResult& result) {
  tx_log(
      "qoVASKgtk SELECT_TREE1_SCAN_TOPOLOGY_READY: receiver_tree_refresh_pending=true "
      "single_receiver_path_preserved=true stereo_group_candidates=" +
      std::to_string(result.groups.size()));
  tx_log(format_airplay_topology_report(result.records, result.devices, result.prefer_ipv6));
  tx_log("Scan records=" + std::to_string(result.records.size()) +
         " merged_devices=" + std::to_string(result.devices.size()) +
         " stereo_group_candidates=" + std::to_string(result.groups.size()));
}

void log_combined_scan_choice(const CombinedScanResult& result) {
  if (!result.chosen) {
    // With no choice, this single hint line replaces the selection and proof lines.
    tx_log("No receiver selected. Enter IPv4 address for direct boundary playback.");
    return;
  }
  // The summary and the proof details escape the advertised texts themselves.
  tx_log("Selected receiver: " + result.chosen->summary());
  tx_log("M7 BONJOUR_MERGE_PROOF: " + std::string(result.proofs.m7 ? "true " : "false ") + result.proofs.m7_detail);
  tx_log("M8 RAOP_IPV4_ENDPOINT_PROOF: " + std::string(result.proofs.m8 ? "true " : "false ") +
         result.proofs.m8_detail);
}

}  // namespace qov
