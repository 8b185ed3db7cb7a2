#pragma once
// The one operation that yields the service records of a discovery run: the
// multicast DNS browse, and when that finds nothing at all, a TCP probe of
// port 7000 on the IPv4 subnets the user configured, for networks that block
// or lose multicast.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "discovery/records.hpp"

namespace qov {

// Browse for `seconds` (0 counts as 1); when it finds nothing and
// QOZYGTK_ENABLE_TCP_RAOP_FALLBACK is not off, probe QOZYGTK_SCAN_SUBNETS.
// Records of unknown service types and exact duplicates are dropped; the
// rest keep their first-seen order. The label is accepted and not used. A
// raised `stop` ends the browse (and skips or ends the probe) early.
std::vector<BonjourRecord> collect_bonjour_records(uint32_t seconds, const std::string& label,
                                                   const std::atomic<bool>* stop = nullptr);

// The probe: one pseudo RAOP record per address that accepts a TCP
// connection on port 7000, within min(seconds, 3) seconds.
std::vector<BonjourRecord> active_raop_lan_probe_records(uint32_t seconds, const std::atomic<bool>* stop = nullptr);

// The probe targets of a QOZYGTK_SCAN_SUBNETS value: ';' or ','-separated
// pieces "a.b.c.d" (a /24) or "a.b.c.d/prefix" (clamped to 16..30; wider than
// /24 probes only the /24 block holding the address). A piece that cannot be
// used is skipped and named in `skipped` ("piece reason" texts).
std::set<std::string> scan_subnet_targets(const std::string& value, std::vector<std::string>& skipped);

// The pseudo record of an address that answered the probe.
BonjourRecord tcp_probe_record(const std::string& address);

// Shared by the probe workers of one probe.
struct TcpProbeWork {
  std::chrono::steady_clock::time_point deadline;
  std::atomic<std::size_t> next{0};
  std::vector<std::string> targets;
  std::mutex mu;
  std::vector<BonjourRecord> found;
  const std::atomic<bool>* stop = nullptr;  // a raised stop ends the workers after their current probe
};

// One probe worker: takes targets until none is left, the deadline passes or
// the stop is raised. A worker that fails logs a line and ends; the others go on.
void run_tcp_probe_worker(TcpProbeWork& work) noexcept;

// The filter step of the collection: drop class "other" and repeated
// (type, full name, host, port) keys, keep first-seen order.
std::vector<BonjourRecord> filter_collected_records(const std::vector<BonjourRecord>& records);

}  // namespace qov
