#pragma once
// The UDP side of a stream: opening the data, control and timing sockets with
// their buffer, TOS and TTL profile, the one datagram sender for control and
// test traffic with its short bounded retry, and the local bind test.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "netendpoint/net_endpoint.hpp"

namespace qov {

struct UdpBindResult {
  bool ok = false;
  uint16_t port = 0;
  std::string error;
};

// The option values of one socket profile, after the environment overrides.
struct UdpSocketProfile {
  int sndbuf = 0;
  int rcvbuf = 0;
  int tos = 0;
  int ttl = 64;
};

// The RTP data profile (rtp true: QOV_RTP_UDP_SNDBUF 4194304,
// QOV_RTP_UDP_RCVBUF 1048576, QOV_RTP_IP_TOS 184) or the control and timing
// profile (QOV_CONTROL_UDP_SNDBUF 1048576, QOV_CONTROL_UDP_RCVBUF 4194304,
// QOV_CONTROL_IP_TOS 136); zero, negative or unreadable overrides give the
// default.
UdpSocketProfile udp_socket_profile(bool rtp);

// Opens a UDP socket of the family (IPv6 only for QoIpFamily::IPv6, then with
// IPV6_V6ONLY), applies the profile, binds the unspecified address with an
// ephemeral port and reads the port back. True when a socket is open, bound
// and its local port non-zero; the caller owns and closes fd. When binding
// fails fd is -1.
bool open_udp_sender_socket(int& fd, uint16_t& local_port, bool rtp, QoIpFamily family);

// The socket address of a destination text ("192.0.2.1", "[fe80::1%2]",
// "fe80::1%eth0", ...) and port; IPv6 carries its scope id. False for an empty
// or unparsable text or port 0.
bool udp_destination_sockaddr(const std::string& ip, uint16_t port, sockaddr_storage& addr, socklen_t& addr_len);

// QOV_UDP_SEND_RETRY_ATTEMPTS (default 3), clamped to 1..8.
int udp_send_retry_attempts();

// The retry rule of send_udp_packet_to apart from the socket: send_once is
// called with attempt 1, 2, ...; a non-negative result ends at once; a
// failure with errno ENOBUFS, EAGAIN or EINTR is retried while attempts
// remain, after sleeping 250 x attempt microseconds; anything else gives -1.
// slept_us, when given, receives the total sleep asked for.
long udp_send_with_bounded_retry(int attempts, const std::function<long(int attempt)>& send_once,
                                 uint64_t* slept_us = nullptr);

// Sends one datagram to ip:port from socket. Returns the bytes sent (a short
// send is not retried) or -1, with the reason left in errno.
int send_udp_packet_to(const std::string& ip, uint16_t port, int socket, const uint8_t* data, std::size_t len);
int send_udp_packet_to(const std::string& ip, uint16_t port, int socket, const std::vector<uint8_t>& datagram);

// Whether a local IPv4 UDP port can be bound (0 asks for any free port).
UdpBindResult bind_udp_port(uint16_t port);

}  // namespace qov
