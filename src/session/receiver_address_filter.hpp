#pragma once
// Tells datagrams of the session's receiver from everyone else's. The
// receiver's address text may carry brackets and a "%scope" (a number or an
// interface name); an IPv4 address matches its IPv4-mapped IPv6 form, and a
// scoped IPv6 address matches only on the same interface.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "netendpoint/net_endpoint.hpp"

namespace qov {

class ReceiverAddressFilter {
 public:
  // Nothing when the text is not an IPv4 or IPv6 literal.
  static std::optional<ReceiverAddressFilter> from_text(const std::string& receiver_ip);

  bool matches(const sockaddr_storage& from) const;
  // The family a socket needs to hear this receiver.
  QoIpFamily family() const { return v4_ ? QoIpFamily::IPv4 : QoIpFamily::IPv6; }

 private:
  bool v4_ = true;
  std::array<uint8_t, 16> addr_{};  // IPv4 in the first 4 bytes
  uint32_t scope_id_ = 0;
};

}  // namespace qov
