/*
 * Parses receiver address texts into byte-level addresses and tests a datagram's source against
 * them. parse folds IPv4 and IPv4-mapped literals into one IPv4 form and keeps an IPv6 literal's
 * scope. from_text and for_receiver build the list with the connection's address first. matches
 * tries every entry through matches_one, which compares the source's family, bytes and scope.
 */
#include "session/receiver_address_filter.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace qov {
namespace {

// Compares the first 12 bytes with the ::ffff:0:0/96 prefix, so the caller must pass at least 16
// bytes.
bool is_v4_mapped(const uint8_t* a) {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a, kPrefix, 12) == 0;
}

// True when n is 0, since all_of holds on an empty range.
bool all_zero(const uint8_t* a, std::size_t n) {
  return std::all_of(a, a + n, [](uint8_t b) { return b == 0; });
}

}  // namespace

std::optional<ReceiverAddressFilter::Address> ReceiverAddressFilter::parse(const std::string& text) {
  if (text.find('\0') != std::string::npos) return std::nullopt;
  // inet_pton takes no "%scope", so the literal is parsed without it and the scope is read back
  // from the full text below.
  const std::string bare = qonet_ip_without_scope(text);
  Address a;
  in_addr a4{};
  // IPv4 is tried first. Address defaults to v4 with scope 0, so bytes 4 to 15 stay zero and
  // equality with other IPv4 entries holds.
  if (inet_pton(AF_INET, bare.c_str(), &a4) == 1) {
    std::memcpy(a.bytes.data(), &a4, 4);
    return a;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, bare.c_str(), &a6) != 1) return std::nullopt;
  if (is_v4_mapped(a6.s6_addr)) {
    std::memcpy(a.bytes.data(), a6.s6_addr + 12, 4);
    return a;
  }
  a.v4 = false;
  std::memcpy(a.bytes.data(), a6.s6_addr, 16);
  // The scope as written inside or outside brackets: "fe80::1%3", "[fe80::1%eth0]".
  std::string unbracketed = text;
  if (!unbracketed.empty() && unbracketed.front() == '[') {
    const auto close = unbracketed.find(']');
    // "[fe80::1%eth0]" gives substr(1, close - 1) = "fe80::1%eth0". Without a ']' everything after
    // the '[' is kept.
    unbracketed = unbracketed.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  a.scope_id = qonet_scope_id_from_literal(unbracketed);
  return a;
}

std::optional<ReceiverAddressFilter> ReceiverAddressFilter::from_text(const std::string& receiver_ip) {
  std::optional<Address> a = parse(receiver_ip);
  if (!a) return std::nullopt;
  ReceiverAddressFilter f;
  f.addrs_.push_back(*a);
  return f;
}

std::optional<ReceiverAddressFilter> ReceiverAddressFilter::for_receiver(const std::string& receiver_ip,
                                                                         const std::vector<std::string>& record_addrs) {
  std::optional<ReceiverAddressFilter> f = from_text(receiver_ip);
  if (!f) return std::nullopt;
  const Address connection = f->addrs_.front();  // a copy: the vector grows below
  const auto loopback = [](const Address& a) {
    // IPv4 loopback is any 127.x.x.x, but IPv6 loopback is only ::1, which is fifteen zero bytes
    // followed by 1.
    return a.v4 ? a.bytes[0] == 127 : all_zero(a.bytes.data(), 15) && a.bytes[15] == 1;
  };
  const bool connection_loopback = loopback(connection);
  for (const std::string& text : record_addrs) {
    const std::optional<Address> a = parse(text);
    // Unparsable or other-family entries are skipped one by one and never make the whole build
    // fail.
    if (!a || a->v4 != connection.v4) continue;
    const uint8_t* b = a->bytes.data();
    const bool unspecified = all_zero(b, a->v4 ? 4 : 16);
    const bool multicast = a->v4 ? (b[0] & 0xF0) == 0xE0 : b[0] == 0xFF;
    // fe80::/10 means a first byte of 0xFE and 10 as the top two bits of the second byte.
    const bool unscoped_link_local = !a->v4 && b[0] == 0xFE && (b[1] & 0xC0) == 0x80 && a->scope_id == 0;
    if (unspecified || multicast || unscoped_link_local) continue;
    if (loopback(*a) && !connection_loopback) continue;
    // Equality covers v4, bytes and scope, so fe80::1%2 and fe80::1%3 are both kept. A record
    // entry equal to the connection's address is dropped here.
    if (std::find(f->addrs_.begin(), f->addrs_.end(), *a) != f->addrs_.end()) continue;
    f->addrs_.push_back(*a);
  }
  return f;
}

bool ReceiverAddressFilter::matches_one(const Address& a, const sockaddr_storage& from) {
  if (from.ss_family == AF_INET) {
    sockaddr_in s{};
    // Copying into a local sockaddr_in avoids reading through a cast pointer; sockaddr_storage is
    // large enough for either source form.
    std::memcpy(&s, &from, sizeof s);
    return a.v4 && std::memcmp(&s.sin_addr, a.bytes.data(), 4) == 0;
  }
  if (from.ss_family != AF_INET6) return false;
  sockaddr_in6 s{};
  std::memcpy(&s, &from, sizeof s);
  // A dual-stack socket reports IPv4 peers in mapped form, and these match only v4 entries, by
  // their last 4 bytes.
  if (is_v4_mapped(s.sin6_addr.s6_addr)) return a.v4 && std::memcmp(s.sin6_addr.s6_addr + 12, a.bytes.data(), 4) == 0;
  // After an exact 16-byte match the scope decides, and a zero on either side matches any
  // interface. For example, an entry with scope 3 matches a source with scope 0 or 3, but not one
  // with scope 4.
  if (a.v4 || std::memcmp(s.sin6_addr.s6_addr, a.bytes.data(), 16) != 0) return false;
  // A link-local address names a host only together with its interface.
  return a.scope_id == 0 || s.sin6_scope_id == 0 || s.sin6_scope_id == a.scope_id;
}

bool ReceiverAddressFilter::matches(const sockaddr_storage& from) const {
  // Any one entry suffices. The connection's address is tried first.
  return std::any_of(addrs_.begin(), addrs_.end(), [&](const Address& a) { return matches_one(a, from); });
}

}  // namespace qov
