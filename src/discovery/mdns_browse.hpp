#pragma once
// One complete multicast DNS browse for AirPlay, RAOP and companion-link
// services over IPv4 and (where the host has IPv6 multicast interfaces) IPv6.
// A pure client: it asks and listens, never answers. It starts no thread and
// blocks its caller for the requested duration, or until its stop flag rises.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "discovery/ipv6_interfaces.hpp"
#include "discovery/mdns_wire.hpp"
#include "discovery/records.hpp"

namespace qov {

// The sockets, memberships and parse state of one browse.
struct MdnsBrowseContext {
  int fd4 = -1;
  int fd6 = -1;
  bool bound_v4_5353 = false;
  bool bound_v6_5353 = false;
  std::vector<std::string> ipv4_ifaces{"0.0.0.0"};
  std::vector<MdnsIpv6Interface> ipv6_ifaces;
  std::vector<std::string> joined_v4;
  std::vector<uint32_t> joined_v6;
  MdnsBrowseState state;
  // When set and raised, the browse sends nothing more and stops waiting
  // within one receive slice (120 ms).
  const std::atomic<bool>* stop = nullptr;
  // Empty while receiving works; otherwise why it gave up ("poll failed
  // errno=..."). Once set, the browse sends nothing more and every later
  // wait returns at once, so the browse ends with what it gathered.
  std::string receive_failure;
  bool stopped() const { return (stop != nullptr && stop->load()) || !receive_failure.empty(); }
};

// Browses for `seconds` (0 counts as 1) and returns one record per instance
// of the three service types, in byte-wise order of the instance names.
// Empty when nothing was found or no IPv4 socket could be set up.
// A raised `stop` ends it early with what was gathered so far.
std::vector<BonjourRecord> query_mdns_records(uint32_t seconds, const std::atomic<bool>* stop = nullptr);

// One query packet on every interface of both families; `phase` names the
// send in trace lines. An empty list sends nothing.
void send_mdns_questions(MdnsBrowseContext& ctx, const std::vector<MdnsQuestion>& questions,
                         bool unicast_response, const std::string& phase);

// Receives and parses datagrams until the steady clock reaches `deadline`
// (or the context's stop flag rises). A wait that fails for another reason
// than a signal records receive_failure and returns.
void receive_mdns_until(MdnsBrowseContext& ctx, std::chrono::steady_clock::time_point deadline);

// Turns the gathered state into records (see query_mdns_records).
std::vector<BonjourRecord> mdns_state_to_records(const MdnsBrowseState& state);

}  // namespace qov
