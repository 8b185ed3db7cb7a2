#include "session/receiver_address_filter.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace qov {
namespace {

bool is_v4_mapped(const uint8_t* a) {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a, kPrefix, 12) == 0;
}

}  // namespace

std::optional<ReceiverAddressFilter> ReceiverAddressFilter::from_text(const std::string& receiver_ip) {
  if (receiver_ip.find('\0') != std::string::npos) return std::nullopt;
  const std::string bare = qonet_ip_without_scope(receiver_ip);
  ReceiverAddressFilter f;
  in_addr a4{};
  if (inet_pton(AF_INET, bare.c_str(), &a4) == 1) {
    std::memcpy(f.addr_.data(), &a4, 4);
    return f;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, bare.c_str(), &a6) != 1) return std::nullopt;
  if (is_v4_mapped(a6.s6_addr)) {
    std::memcpy(f.addr_.data(), a6.s6_addr + 12, 4);
    return f;
  }
  f.v4_ = false;
  std::memcpy(f.addr_.data(), a6.s6_addr, 16);
  // The scope as written inside or outside brackets: "fe80::1%3", "[fe80::1%eth0]".
  std::string unbracketed = receiver_ip;
  if (!unbracketed.empty() && unbracketed.front() == '[') {
    const auto close = unbracketed.find(']');
    unbracketed = unbracketed.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  f.scope_id_ = qonet_scope_id_from_literal(unbracketed);
  return f;
}

bool ReceiverAddressFilter::matches(const sockaddr_storage& from) const {
  if (from.ss_family == AF_INET) {
    sockaddr_in s{};
    std::memcpy(&s, &from, sizeof s);
    return v4_ && std::memcmp(&s.sin_addr, addr_.data(), 4) == 0;
  }
  if (from.ss_family != AF_INET6) return false;
  sockaddr_in6 s{};
  std::memcpy(&s, &from, sizeof s);
  if (is_v4_mapped(s.sin6_addr.s6_addr)) return v4_ && std::memcmp(s.sin6_addr.s6_addr + 12, addr_.data(), 4) == 0;
  if (v4_ || std::memcmp(s.sin6_addr.s6_addr, addr_.data(), 16) != 0) return false;
  // A link-local address names a host only together with its interface.
  return scope_id_ == 0 || s.sin6_scope_id == 0 || s.sin6_scope_id == scope_id_;
}

}  // namespace qov
