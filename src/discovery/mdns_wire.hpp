#pragma once
// The wire half of the multicast DNS browser (RFC 6762, DNS-SD RFC 6763):
// query packets out, response packets folded into the browse state. The
// browser only asks; it never answers, announces or probes.
//
// Every field read is checked against the end of the datagram and every
// compression pointer chase is bounded by a depth limit, so a malformed or
// hostile packet is dropped with its reason and never over-read.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "discovery/records.hpp"

namespace qov {

inline constexpr uint16_t kDnsTypeA = 1;
inline constexpr uint16_t kDnsTypePtr = 12;
inline constexpr uint16_t kDnsTypeTxt = 16;
inline constexpr uint16_t kDnsTypeAaaa = 28;
inline constexpr uint16_t kDnsTypeSrv = 33;

// Pointer chains longer than this are treated as compression loops.
inline constexpr int kDnsNameMaxDepth = 13;
// No DNS name is longer than 255 octets (RFC 1035 2.3.4). A longer text can
// only come from a crafted packet whose records all point into one long
// name; refusing it keeps the cost of one datagram linear in its size.
inline constexpr std::size_t kDnsNameMaxText = 255;

struct MdnsQuestion {
  std::string name;  // labels separated by '.'
  uint16_t qtype = 0;
};

// One instance as learned so far; `record.addrs` is filled only when the
// browse turns the state into records.
struct MdnsPartial {
  BonjourRecord record;
  std::string srv_target;  // target host of the last SRV record seen
};

// Bounds of what one browse keeps from the network. A real network answers
// with a few dozen instances of a handful of keys each; one crafted datagram
// can name hundreds, and a browse window hears many datagrams. Records past a
// bound are ignored (and counted); the browse says so once.
inline constexpr std::size_t kMdnsBrowseMaxInstances = 512;
inline constexpr std::size_t kMdnsBrowseMaxHosts = 512;
inline constexpr std::size_t kMdnsBrowseMaxAddrsPerHost = 32;
inline constexpr std::size_t kMdnsBrowseMaxTxtKeys = 64;

// Owned by one browse; keys are names exactly as read from the wire.
struct MdnsBrowseState {
  std::map<std::string, MdnsPartial> instances;
  std::map<std::string, std::vector<std::string>> host_addrs;
  uint64_t malformed_drops = 0;
  // Records (or TXT entries) ignored because a bound above was reached; the
  // first one writes "qoVASKgtk MDNS_BROWSE_CAP_REACHED: ..." to the log.
  uint64_t capped_records = 0;
};

// One query packet holding every question in order: ID 0, no name
// compression, class IN with the unicast-response (QU) bit when asked for.
std::vector<uint8_t> build_mdns_query(const std::vector<MdnsQuestion>& questions, bool unicast_response);

// Reads a possibly compressed name at `offset`. On success stores the name
// (labels joined by '.', no trailing dot, raw bytes) and moves the offset
// behind it; a failed read leaves both untouched. Callers start at depth 0.
// Fails on a pointer chain of more than 12 pointers, a reserved label type,
// a label or pointer past the end, or a text longer than kDnsNameMaxText.
bool dns_read_name_at(std::span<const uint8_t> packet, std::size_t& offset, std::string& name, int depth);

// Folds the PTR, SRV, TXT, A and AAAA records of one received datagram into
// `state`, within the browse bounds above. scope_id is the sender's IPv6 interface index (0 over IPv4);
// family ("ipv4"/"ipv6") only names the socket in the short-header message.
void parse_mdns_packet(std::span<const uint8_t> packet, uint32_t scope_id, const std::string& family,
                       MdnsBrowseState& state);

// "_raop._tcp.local.", "_airplay._tcp.local.", "_companion-link._tcp.local."
// or empty; case-sensitive.
std::string service_type_from_dns_name(const std::string& name);
// "raop", "airplay", "companion" or "other"; case-insensitive.
std::string classify_service_type(const std::string& name);

}  // namespace qov
