/*
 * Opens and configures UDP sockets, builds destination addresses and sends datagrams with a
 * bounded retry. open_udp_sender_socket reads the buffer, TOS and TTL profile before creating the
 * socket, applies it and binds to an ephemeral port. send_udp_packet_to builds the sockaddr
 * through udp_destination_sockaddr and sends through udp_send_with_bounded_retry, which pauses
 * between attempts on transient errors. bind_udp_port only probes whether an IPv4 port can be
 * bound.
 */
#include "rtp/udp_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/env.hpp"

namespace qov {
namespace {

void set_int_opt(int fd, int level, int name, int value) {
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

// Sleeps the whole span even when signals interrupt it.
void sleep_us_fully(uint64_t us) {
  // Splits microseconds into seconds and nanoseconds: 1500 us becomes 0 s and 1500000 ns.
  timespec req{static_cast<time_t>(us / 1000000ULL), static_cast<long>((us % 1000000ULL) * 1000ULL)};
  timespec rem{};
  while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

bool read_local_port(int fd, uint16_t& port) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  // Only IPv4 and IPv6 addresses carry a port here; any other family reports false.
  if (local.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
  } else if (local.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  } else {
    return false;
  }
  return true;
}

}  // namespace

UdpSocketProfile udp_socket_profile(bool rtp) {
  UdpSocketProfile p;
  // Environment variables override each default. The send path gets the larger send buffer and the
  // control path the larger receive buffer, and the TTL has no override.
  if (rtp) {
    p.sndbuf = qov_env_int_or_default("QOV_RTP_UDP_SNDBUF", 4194304);
    p.rcvbuf = qov_env_int_or_default("QOV_RTP_UDP_RCVBUF", 1048576);
    p.tos = qov_env_int_or_default("QOV_RTP_IP_TOS", 184);
  } else {
    p.sndbuf = qov_env_int_or_default("QOV_CONTROL_UDP_SNDBUF", 1048576);
    p.rcvbuf = qov_env_int_or_default("QOV_CONTROL_UDP_RCVBUF", 4194304);
    p.tos = qov_env_int_or_default("QOV_CONTROL_IP_TOS", 136);
  }
  p.ttl = 64;
  return p;
}

bool open_udp_sender_socket(int& fd, uint16_t& local_port, bool rtp, QoIpFamily family) {
  const bool v6 = family == QoIpFamily::IPv6;
  // Read before the socket exists: nothing that may allocate runs while it is
  // open and not yet handed back.
  const UdpSocketProfile p = udp_socket_profile(rtp);
  // SOCK_CLOEXEC keeps the descriptor out of programs started with exec.
  fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // IPv6-only, so this socket carries no IPv4-mapped traffic.
  if (v6) set_int_opt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);

  // Option failures are not fatal: a socket with smaller buffers or no
  // priority marking still carries the stream.
  set_int_opt(fd, SOL_SOCKET, SO_SNDBUF, p.sndbuf);
  set_int_opt(fd, SOL_SOCKET, SO_RCVBUF, p.rcvbuf);
  set_int_opt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  set_int_opt(fd, IPPROTO_IP, IP_TTL, p.ttl);
  set_int_opt(fd, IPPROTO_IP, IP_TOS, p.tos);
  if (v6) {
    // An IPv6 datagram takes its traffic class and hop limit from the IPv6
    // options; the IPv4 ones above would leave it unmarked.
    set_int_opt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, p.ttl);
    set_int_opt(fd, IPPROTO_IPV6, IPV6_TCLASS, p.tos);
  }

  int rc = -1;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    // Port 0 lets the kernel pick an ephemeral port, which is read back after bind.
    a.sin6_port = 0;
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = 0;
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    // errno is saved across close so the caller sees bind's error.
    const int saved = errno;
    ::close(fd);
    fd = -1;
    errno = saved;
    return false;
  }
  (void)read_local_port(fd, local_port);
  // Success depends on the port read back, not only on bind.
  return local_port != 0;
}

bool udp_destination_sockaddr(const std::string& ip, uint16_t port, sockaddr_storage& addr, socklen_t& addr_len) {
  if (ip.empty() || port == 0) return false;
  // The parsed endpoint's scope id selects the interface for scoped IPv6 addresses; a failed parse
  // or inet_pton rejects the address.
  const auto ep = qonet_endpoint_from_ip_port(ip, port, "");
  if (!ep) return false;
  addr = sockaddr_storage{};
  if (ep->family == QoIpFamily::IPv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_scope_id = ep->scope_id;
    if (::inet_pton(AF_INET6, ep->ip.c_str(), &a->sin6_addr) != 1) return false;
    addr_len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (::inet_pton(AF_INET, ep->ip.c_str(), &a->sin_addr) != 1) return false;
    addr_len = sizeof(sockaddr_in);
  }
  return true;
}

int udp_send_retry_attempts() {
  // Clamped to 1 through 8: an environment value of 0 gives 1, and 20 gives 8.
  int attempts = qov_env_int_or_default("QOV_UDP_SEND_RETRY_ATTEMPTS", 3);
  if (attempts < 1) attempts = 1;
  if (attempts > 8) attempts = 8;
  return attempts;
}

long udp_send_with_bounded_retry(int attempts, const std::function<long(int attempt)>& send_once,
                                 uint64_t* slept_us) {
  if (slept_us != nullptr) *slept_us = 0;
  if (attempts < 1) attempts = 1;
  // Attempts are numbered from 1, and only ENOBUFS, EAGAIN, EWOULDBLOCK and EINTR are retried.
  // With 3 attempts the pauses are 250 and 500 us, 750 us in all, reported through slept_us when
  // it is not null.
  for (int k = 1;; ++k) {
    const long n = send_once(k);
    if (n >= 0) return n;
    // Captured at once because the sleep may overwrite errno; it is restored before each return
    // and before the next attempt.
    const int err = errno;
    const bool transient = err == ENOBUFS || err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
    if (!transient || k >= attempts) {
      errno = err;
      return -1;
    }
    const uint64_t pause = 250ULL * static_cast<uint64_t>(k);
    sleep_us_fully(pause);
    if (slept_us != nullptr) *slept_us += pause;
    errno = err;
  }
}

int send_udp_packet_to(const std::string& ip, uint16_t port, int socket, const uint8_t* data, std::size_t len) {
  // Bad arguments and unparsable addresses both report EINVAL without sending.
  if (ip.empty() || port == 0 || data == nullptr || len == 0 || socket < 0) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  if (!udp_destination_sockaddr(ip, port, addr, addr_len)) {
    errno = EINVAL;
    return -1;
  }
  const long n = udp_send_with_bounded_retry(udp_send_retry_attempts(), [&](int) -> long {
    // MSG_NOSIGNAL keeps a send error from raising SIGPIPE.
    return ::sendto(socket, data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), addr_len);
  });
  return n < 0 ? -1 : static_cast<int>(n);
}

int send_udp_packet_to(const std::string& ip, uint16_t port, int socket, const std::vector<uint8_t>& datagram) {
  // An empty vector fails with EINVAL through the length check.
  return send_udp_packet_to(ip, port, socket, datagram.data(), datagram.size());
}

// Probes a local IPv4 port: binds on all addresses, records the bound port (the kernel's choice
// when 0 is given) and closes the socket, so the port is not held on return.
UdpBindResult bind_udp_port(uint16_t port) {
  UdpBindResult r;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    r.error = "socket failed";
    return r;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    r.error = "bind failed";
    return r;
  }
  uint16_t bound = 0;
  if (read_local_port(fd, bound)) r.port = bound;
  ::close(fd);
  r.ok = true;
  return r;
}

}  // namespace qov
