#pragma once
// Tells datagrams of the session's receiver from everyone else's. The
// receiver is the address the session's connection went to, and, when built
// with for_receiver, every other address its discovery record lists in the
// same family: a receiver may send its timing and retransmit requests from
// a second or temporary address of its own. Address texts may carry
// brackets and a "%scope" (a number or an interface name); an IPv4 address
// matches its IPv4-mapped IPv6 form, and a scoped IPv6 address matches only
// on the same interface.
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "netendpoint/net_endpoint.hpp"

namespace qov {

class ReceiverAddressFilter {
 public:
  // The connection's address alone; nothing when the text is not an IPv4 or
  // IPv6 literal.
  static std::optional<ReceiverAddressFilter> from_text(const std::string& receiver_ip);
  // The connection's address and the record's addresses of its family. A
  // record entry is left out when it is no IP literal, of the other family,
  // unspecified or multicast (never the source of a request), a loopback
  // address while the connection's is not (that would be this host, not the
  // receiver), or a link-local IPv6 address without a scope (no telling
  // which link's host it names). Nothing when the connection's address is
  // not a literal.
  static std::optional<ReceiverAddressFilter> for_receiver(const std::string& receiver_ip,
                                                           const std::vector<std::string>& record_addrs);

  bool matches(const sockaddr_storage& from) const;
  // The connection's address alone, under the same rules (an IPv4-mapped
  // form, the interface of a scoped address); the record's other addresses
  // do not match here.
  bool matches_connection(const sockaddr_storage& from) const { return matches_one(addrs_.front(), from); }
  // The family a socket needs to hear this receiver: the connection's.
  QoIpFamily family() const { return addrs_.front().v4 ? QoIpFamily::IPv4 : QoIpFamily::IPv6; }
  // The connection's address included.
  std::size_t address_count() const { return addrs_.size(); }

 private:
  struct Address {
    bool v4 = true;
    std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4 bytes
    uint32_t scope_id = 0;
    bool operator==(const Address&) const = default;
  };
  static std::optional<Address> parse(const std::string& text);
  static bool matches_one(const Address& a, const sockaddr_storage& from);

  std::vector<Address> addrs_;  // never empty; the connection's first
};

}  // namespace qov
