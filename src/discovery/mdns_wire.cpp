/*
 * Encodes browse questions into one multicast DNS query, and folds each received response datagram
 * into a shared MdnsBrowseState. parse_mdns_packet checks the header, skips the question section,
 * then walks every answer, authority and additional record, passing PTR, SRV, TXT, A and AAAA
 * rdata to handlers. The handlers update per-instance entries keyed by instance name and per-host
 * address lists keyed by host name. They go through instance_entry or host_entry, which enforce
 * the browse bounds and report the first overflow through cap_reached. A malformed part stops
 * parsing of that datagram and bumps malformed_drops, while records already applied from it stay
 * in the state.
 */
#include "discovery/mdns_wire.hpp"

#include <arpa/inet.h>

#include "core/big_endian.hpp"
#include "core/log_sink.hpp"
#include "core/text.hpp"
#include "discovery/mdns_trace.hpp"
#include "netendpoint/net_endpoint.hpp"
#include "discovery/records.hpp"

namespace qov {
namespace {

constexpr std::size_t kDnsHeaderBytes = 12;
constexpr std::size_t kRrFixedBytes = 10;  // TYPE, CLASS, TTL, RDLENGTH
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kClassTopBit = 0x8000;  // QU in questions, cache-flush in answers
// Used when a PTR arrives before any SRV, or when an SRV carries port 0.
constexpr uint16_t kDefaultServicePort = 7000;

// Counts each rejected datagram or record. The trace line appears only while the trace channel is
// on, so the counter is the lasting trace of drops.
void drop(MdnsBrowseState& state, const std::string& message) {
  ++state.malformed_drops;
  qozygtk_mdns_trace("MDNS_DROP malformed=" + message);
}

// The first record past a bound writes one line; later ones are only counted.
void cap_reached(MdnsBrowseState& state, const char* bound, const std::string& name) {
  // Post-increment: only the call that finds the counter at 0 logs, and each later call just
  // counts. The line reports the sizes at the moment the first bound was hit.
  if (state.capped_records++ != 0) return;
  tx_log(std::string("qoVASKgtk MDNS_BROWSE_CAP_REACHED: bound=") + bound +
         " instances=" + std::to_string(state.instances.size()) +
         " hosts=" + std::to_string(state.host_addrs.size()) +
         " max_instances=" + std::to_string(kMdnsBrowseMaxInstances) +
         " max_hosts=" + std::to_string(kMdnsBrowseMaxHosts) +
         " max_addrs_per_host=" + std::to_string(kMdnsBrowseMaxAddrsPerHost) +
         " max_txt_keys=" + std::to_string(kMdnsBrowseMaxTxtKeys) + " name=\"" + escape_peer_text(name) +
         "\" further_records=ignored");
}

// The entry of an instance, created on first sight (every text empty, port 0,
// no TXT); null once the browse holds its bound of instances.
MdnsPartial* instance_entry(MdnsBrowseState& state, const std::string& name) {
  // A known name is always returned, even at the bound; only a new name beyond
  // kMdnsBrowseMaxInstances is refused.
  const auto it = state.instances.find(name);
  if (it != state.instances.end()) return &it->second;
  if (state.instances.size() >= kMdnsBrowseMaxInstances) {
    cap_reached(state, "instances", name);
    return nullptr;
  }
  // operator[] value-initialises the new MdnsPartial in place.
  return &state.instances[name];
}

// The address list of a host that still takes one more address, else null.
std::vector<std::string>* host_entry(MdnsBrowseState& state, const std::string& host) {
  // Two separate bounds apply: a new host is refused past kMdnsBrowseMaxHosts, and an existing
  // host is refused once its list holds kMdnsBrowseMaxAddrsPerHost addresses.
  auto it = state.host_addrs.find(host);
  if (it == state.host_addrs.end()) {
    if (state.host_addrs.size() >= kMdnsBrowseMaxHosts) {
      cap_reached(state, "hosts", host);
      return nullptr;
    }
    it = state.host_addrs.emplace(host, std::vector<std::string>()).first;
  }
  if (it->second.size() >= kMdnsBrowseMaxAddrsPerHost) {
    cap_reached(state, "addrs_per_host", host);
    return nullptr;
  }
  return &it->second;
}

// Shared by SRV and TXT, whose owner is the instance name itself. service_type is overwritten here
// and becomes empty when the owner contains none of the three types.
void name_instance_from_owner(MdnsPartial& p, const std::string& owner) {
  p.record.full_name = owner;
  p.record.instance_name = clean_service_name(owner);
  p.record.service_type = service_type_from_dns_name(owner);
}

// A PTR's owner is the service type and its rdata names the instance, so the entry is keyed by the
// target. The name is read against the whole packet, not RDLENGTH, because it may point back into
// earlier names.
void handle_ptr(std::span<const uint8_t> packet, std::size_t rdata, const std::string& owner,
                MdnsBrowseState& state) {
  std::size_t cursor = rdata;
  std::string target;
  if (!dns_read_name_at(packet, cursor, target, 0)) {
    drop(state, "bad_ptr_rdata_name");
    return;
  }
  MdnsPartial* entry = instance_entry(state, target);
  if (entry == nullptr) return;
  MdnsPartial& p = *entry;
  p.record.full_name = target;
  p.record.instance_name = clean_service_name(target);
  std::string type = service_type_from_dns_name(owner);
  // An unrecognised type keeps the owner text verbatim as the service type.
  p.record.service_type = type.empty() ? owner : type;
  // Only a placeholder: an SRV, earlier or later, sets the real port, and a nonzero port is never
  // replaced here.
  if (p.record.port == 0) p.record.port = kDefaultServicePort;
}

void handle_srv(std::span<const uint8_t> packet, std::size_t rdata, const std::string& owner,
                MdnsBrowseState& state) {
  // Priority, weight and port: measured against the datagram, so a target
  // name that continues past RDLENGTH is still read within the packet.
  if (packet.size() < rdata || packet.size() - rdata < 6) {
    drop(state, "bad_srv_rdata_header");
    return;
  }
  // Bytes 4 and 5 of the rdata; priority and weight are read past but not kept.
  const uint16_t port = get_be16(packet.data() + rdata + 4);
  std::size_t cursor = rdata + 6;
  std::string target;
  if (!dns_read_name_at(packet, cursor, target, 0)) {
    drop(state, "bad_srv_target_name");
    return;
  }
  // The entry is created even if no PTR named this instance, so an SRV or TXT heard alone still
  // yields an instance.
  MdnsPartial* entry = instance_entry(state, owner);
  if (entry == nullptr) return;
  MdnsPartial& p = *entry;
  name_instance_from_owner(p, owner);
  p.record.host = target;
  p.srv_target = target;
  // Port 0 is replaced, so an SRV never leaves port 0 in the record.
  p.record.port = port == 0 ? kDefaultServicePort : port;
}

// The rdata is a run of length-prefixed strings, each "key=value" or a bare key. For example,
// length 7 then "model=X" gives key "model" and value "X"; length 4 then "flag" gives key "flag"
// with an empty value; a zero length is skipped.
void handle_txt(std::span<const uint8_t> packet, std::size_t rdata, std::size_t rdata_end,
                const std::string& owner, MdnsBrowseState& state) {
  MdnsPartial* entry = instance_entry(state, owner);
  if (entry == nullptr) return;
  MdnsPartial& p = *entry;
  name_instance_from_owner(p, owner);
  std::size_t cursor = rdata;
  while (cursor < rdata_end) {
    const std::size_t len = packet[cursor];
    const std::size_t start = cursor + 1;
    // A string running past RDLENGTH ends this record; keys stored before it are kept.
    if (start + len > rdata_end) {
      drop(state, "bad_txt_string_len");
      return;
    }
    cursor = start + len;
    if (len == 0) continue;
    const std::string text(reinterpret_cast<const char*>(packet.data() + start), len);
    const std::size_t eq = text.find('=');
    std::string key = eq == std::string::npos ? text : text.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : text.substr(eq + 1);
    const auto known = p.record.txt.find(key);
    // A repeated key overwrites its value without counting toward the key bound, so the last
    // string for a key wins.
    if (known != p.record.txt.end()) {
      known->second = std::move(value);
    } else if (p.record.txt.size() >= kMdnsBrowseMaxTxtKeys) {
      cap_reached(state, "txt_keys", owner);
    } else {
      p.record.txt.emplace(std::move(key), std::move(value));
    }
  }
}

// The owner here is a host name, so the address is filed under it in host_addrs, not under an
// instance. The list is appended without checking for repeats.
void handle_a(std::span<const uint8_t> packet, std::size_t rdata, uint16_t rdlen, const std::string& owner,
              MdnsBrowseState& state) {
  if (rdlen != 4) return;
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, packet.data() + rdata, text, sizeof text) == nullptr) return;
  if (!is_normal_ipv4(text)) return;
  if (std::vector<std::string>* addrs = host_entry(state, owner)) addrs->emplace_back(text);
}

void handle_aaaa(std::span<const uint8_t> packet, std::size_t rdata, uint16_t rdlen, const std::string& owner,
                 uint32_t scope_id, MdnsBrowseState& state) {
  if (rdlen != 16) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, packet.data() + rdata, text, sizeof text) == nullptr) return;
  // For example, fe80::1 heard on interface 3 becomes "fe80::1%3"; with scope_id 0, as over IPv4,
  // the text stays bare.
  std::string addr(text);
  // A link-local address is only usable together with the interface it was
  // heard on.
  if (scope_id != 0 && qozygtk_is_linklocal_ipv6_literal(addr)) addr += "%" + std::to_string(scope_id);
  if (std::vector<std::string>* addrs = host_entry(state, owner)) addrs->push_back(std::move(addr));
}

// These five handled types must be class IN once the cache-flush bit is masked. Any other type is
// skipped later by the switch without a class check.
bool type_needs_class_in(uint16_t type) {
  return type == kDnsTypeA || type == kDnsTypePtr || type == kDnsTypeTxt || type == kDnsTypeAaaa ||
         type == kDnsTypeSrv;
}

}  // namespace

// Each dotted name is split into labels, written as a length byte plus text and ended by a zero
// byte. For example, "_raop._tcp.local" becomes 5 "_raop" 4 "_tcp" 5 "local" 0, followed by QTYPE
// and QCLASS. A trailing dot adds no empty label because pos then jumps past the end.
std::vector<uint8_t> build_mdns_query(const std::vector<MdnsQuestion>& questions, bool unicast_response) {
  std::vector<uint8_t> out;
  // 32 bytes per question is only a growth estimate; the vector still grows when names are longer.
  out.reserve(kDnsHeaderBytes + questions.size() * 32);
  append_be16(out, 0);  // ID: zero in multicast DNS
  append_be16(out, 0);  // flags: standard query
  append_be16(out, static_cast<uint16_t>(questions.size()));
  // ANCOUNT, NSCOUNT and ARCOUNT stay zero, so no known answers are sent.
  append_be16(out, 0);
  append_be16(out, 0);
  append_be16(out, 0);
  for (const MdnsQuestion& q : questions) {
    const std::string& name = q.name;
    std::size_t pos = 0;
    while (pos < name.size()) {
      std::size_t dot = name.find('.', pos);
      if (dot == std::string::npos) dot = name.size();
      // A label longer than 63 bytes is cut to 63, since a length byte of 0x40 or more would read
      // as a pointer or a reserved type.
      const std::size_t len = std::min<std::size_t>(dot - pos, 63);
      out.push_back(static_cast<uint8_t>(len));
      out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(pos),
                 name.begin() + static_cast<std::ptrdiff_t>(pos + len));
      pos = dot + 1;
    }
    out.push_back(0);
    append_be16(out, q.qtype);
    // With the QU bit the class goes out as 0x8001; otherwise it goes out as 1.
    append_be16(out, unicast_response ? static_cast<uint16_t>(kClassTopBit | kClassIn) : kClassIn);
  }
  return out;
}

// Labels are appended until a zero byte or a pointer. A pointer recurses at depth+1 on its target
// and always ends the name here, so the outer cursor moves only two bytes past it. With
// kDnsNameMaxDepth 13, depths 0 to 12 run, allowing twelve pointers in one chain.
bool dns_read_name_at(std::span<const uint8_t> packet, std::size_t& offset, std::string& name, int depth) {
  if (depth >= kDnsNameMaxDepth) return false;
  std::size_t cursor = offset;
  std::string out;
  for (;;) {
    if (cursor >= packet.size()) break;  // a name cut by the datagram end reads as complete
    const uint8_t b = packet[cursor];
    if (b >= 0xC0) {
      if (cursor + 1 >= packet.size()) return false;
      // The pointer's low 14 bits are an offset from the packet start; bytes C0 0C give 12, the
      // first byte after the header.
      std::size_t target = (static_cast<std::size_t>(b & 0x3F) << 8) | packet[cursor + 1];
      std::string rest;
      // target is a local copy, so the recursion moving its offset never moves this cursor.
      if (!dns_read_name_at(packet, target, rest, depth + 1)) return false;
      // The parts are joined with a dot only when both sides are non-empty.
      if (!out.empty() && !rest.empty()) out.push_back('.');
      out += rest;
      if (out.size() > kDnsNameMaxText) return false;
      cursor += 2;
      break;
    }
    if (b == 0) {
      ++cursor;
      break;
    }
    if (b >= 0x40) return false;  // the reserved 01 and 10 label types
    // The whole label text must fit in the datagram; a partial label fails rather than reading as
    // complete.
    if (cursor + 1 + b > packet.size()) return false;
    if (!out.empty()) out.push_back('.');
    out.append(reinterpret_cast<const char*>(packet.data() + cursor + 1), b);
    if (out.size() > kDnsNameMaxText) return false;
    cursor += 1 + b;
  }
  name = std::move(out);
  offset = cursor;
  return true;
}

// A header fault drops the datagram whole. Any later fault stops parsing at that point, and
// records already applied stay in state.
void parse_mdns_packet(std::span<const uint8_t> packet, uint32_t scope_id, const std::string& family,
                       MdnsBrowseState& state) {
  if (packet.size() < kDnsHeaderBytes) {
    drop(state, "short_header family=" + family);
    return;
  }
  const uint16_t id = get_be16(packet.data() + 0);
  const uint16_t flags = get_be16(packet.data() + 2);
  const uint16_t qdcount = get_be16(packet.data() + 4);
  const uint16_t ancount = get_be16(packet.data() + 6);
  const uint16_t nscount = get_be16(packet.data() + 8);
  const uint16_t arcount = get_be16(packet.data() + 10);
  if (id != 0) {
    drop(state, "nonzero_id id=" + std::to_string(id));
    return;
  }
  // The opcode sits in bits 11 to 14 and rcode in the low four bits; only a standard query (0)
  // with no error goes on.
  const unsigned opcode = (flags >> 11) & 0xF;
  if (opcode != 0) {
    drop(state, "bad_opcode opcode=" + std::to_string(opcode));
    return;
  }
  const unsigned rcode = flags & 0xF;
  if (rcode != 0) {
    drop(state, "nonzero_rcode rcode=" + std::to_string(rcode));
    return;
  }
  // Bit 15 is QR; when it is clear the datagram is a query.
  if ((flags & 0x8000) == 0) {
    // Our own queries come back through multicast loopback; those carry no
    // records. A query with known answers is not something a browser reads.
    if (ancount != 0 || nscount != 0 || arcount != 0) drop(state, "query_with_answers");
    return;
  }

  std::size_t cursor = kDnsHeaderBytes;
  // Questions in a response are skipped, but each must still parse so the cursor reaches the
  // records. QTYPE is ignored, and QCLASS must be IN with or without the QU bit.
  for (unsigned i = 0; i < qdcount; ++i) {
    std::string qname;
    if (!dns_read_name_at(packet, cursor, qname, 0)) {
      drop(state, "bad_question_name_or_compression_loop");
      return;
    }
    // Written as a difference, so no sum of cursor and length can wrap.
    if (packet.size() < cursor || packet.size() - cursor < 4) {
      drop(state, "truncated_question");
      return;
    }
    const uint16_t qclass = get_be16(packet.data() + cursor + 2);
    if ((qclass & ~kClassTopBit) != kClassIn) {
      drop(state, "bad_question_class class=" + std::to_string(qclass));
      return;
    }
    cursor += 4;
  }

  // Summed as unsigned, so three counts of 65535 give 196605 rather than wrapping at 16 bits.
  const unsigned records = static_cast<unsigned>(ancount) + nscount + arcount;
  for (unsigned i = 0; i < records; ++i) {
    if (cursor >= packet.size()) return;  // fewer records than announced
    std::string owner;
    if (!dns_read_name_at(packet, cursor, owner, 0)) {
      drop(state, "bad_rr_name_or_compression_loop");
      return;
    }
    if (packet.size() < cursor || packet.size() - cursor < kRrFixedBytes) {
      drop(state, "truncated_rr_header");
      return;
    }
    const uint16_t type = get_be16(packet.data() + cursor);
    const uint16_t rclass = get_be16(packet.data() + cursor + 2);
    const uint16_t rdlen = get_be16(packet.data() + cursor + 8);
    const std::size_t rdata = cursor + kRrFixedBytes;
    const std::size_t rdata_end = rdata + rdlen;
    if (rdata_end > packet.size()) {
      drop(state, "rdlen_overflow");
      return;
    }
    // The cursor moves past the rdata before the class check, so a record rejected by class is
    // skipped and the next record is still read.
    cursor = rdata_end;
    if (type_needs_class_in(type) && (rclass & ~kClassTopBit) != kClassIn) {
      drop(state, "bad_rr_class type=" + std::to_string(type) + " class=" + std::to_string(rclass));
      continue;
    }
    // Handlers get the whole packet because PTR and SRV rdata may hold compression pointers to
    // earlier names.
    switch (type) {
      case kDnsTypePtr: handle_ptr(packet, rdata, owner, state); break;
      case kDnsTypeSrv: handle_srv(packet, rdata, owner, state); break;
      case kDnsTypeTxt: handle_txt(packet, rdata, rdata_end, owner, state); break;
      case kDnsTypeA: handle_a(packet, rdata, rdlen, owner, state); break;
      case kDnsTypeAaaa: handle_aaaa(packet, rdata, rdlen, owner, scope_id, state); break;
      default: break;
    }
  }
}

// Checked in this order, so a name holding more than one marker yields the first in the list; the
// marker may sit anywhere in the name.
std::string service_type_from_dns_name(const std::string& name) {
  if (name.find("_raop._tcp") != std::string::npos) return "_raop._tcp.local.";
  if (name.find("_airplay._tcp") != std::string::npos) return "_airplay._tcp.local.";
  if (name.find("_companion-link._tcp") != std::string::npos) return "_companion-link._tcp.local.";
  return std::string();
}

// Same order as above but after ASCII lower-casing, so "_RAOP._TCP" counts as raop.
std::string classify_service_type(const std::string& name) {
  const std::string lower = qozypro_dualmoon_workers1_ascii_lower(name);
  if (lower.find("_raop._tcp") != std::string::npos) return "raop";
  if (lower.find("_airplay._tcp") != std::string::npos) return "airplay";
  if (lower.find("_companion-link._tcp") != std::string::npos) return "companion";
  return "other";
}

}  // namespace qov
