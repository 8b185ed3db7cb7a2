#pragma once
// The discovery half of a combined scan: the logged collection and what a
// scan derives from its records. Publishing the result into the shared
// state is done above this library (state/scan_publish.hpp).
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/marker_proofs.hpp"
#include "discovery/records.hpp"

namespace qov {

// The collection every discovery run goes through, with its log lines: the
// browse banner lines, one block per record, the raw and topology reports
// and the count line. prefer_ipv6 only colours the topology report.
std::vector<BonjourRecord> collect_bonjour_records_logged(uint32_t seconds, bool prefer_ipv6,
                                                          const std::atomic<bool>* stop = nullptr);

struct CombinedScanResult {
  std::vector<BonjourRecord> records;
  std::vector<AirRxDevice> devices;
  std::vector<StereoPairGroup> groups;
  bool prefer_ipv6 = false;
  std::optional<AirRxDevice> chosen;
  MMarkerProofs proofs;  // M7 and M8 of the chosen receiver; default without one
};

// Merge, stereo-pair inference, the default choice and its discovery proof.
CombinedScanResult derive_combined_scan(std::vector<BonjourRecord> records, const std::string& name_keyword,
                                        const std::string& address, bool prefer_ipv6);

// The lines a scan logs once its lists are published: the tree-ready line,
// the topology report and the counts line.
void log_combined_scan_published(const CombinedScanResult& result);
// The selected-receiver and marker lines, or the no-receiver line.
void log_combined_scan_choice(const CombinedScanResult& result);

}  // namespace qov
