// UDP sockets on loopback: the buffer, TOS and TTL profile as the kernel
// reports it, datagrams to IPv4 and (scoped) IPv6 destinations, the refusals
// of the sender, and its bounded retry, also against a real congested socket
// inside a network namespace made by the test.
#include "rtp/udp_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "peer/private_netns.hpp"
#include "support/child_process.hpp"
#include "support/real_component.hpp"

namespace qov {
namespace {

using Bytes = std::vector<uint8_t>;

// Returns -1 when getsockopt fails, a value none of the expected option values can take.
int int_opt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

// Reads the first integer of a /proc file; when the file cannot be read the result is 0.
int proc_int(const char* path) {
  std::ifstream in(path);
  int v = 0;
  in >> v;
  return v;
}

// What Linux reports for a buffer size set with SO_SNDBUF/SO_RCVBUF: the
// request capped at the system maximum, doubled for bookkeeping.
int kernel_buffer(int requested, const char* max_path) { return 2 * std::min(requested, proc_int(max_path)); }

// A null value unsets the variable; the reason text from env_set and env_unset is not checked.
void set_env(const char* name, const char* value) {
  std::string reason;
  if (value == nullptr) {
    env_unset(name, reason);
  } else {
    env_set(name, value, reason);
  }
}

// Every variable the socket profile and the retry count read. They are cleared before and after
// each test so the host environment cannot change the expected defaults.
const char* const kProfileVars[] = {"QOV_RTP_UDP_SNDBUF",     "QOV_RTP_UDP_RCVBUF",     "QOV_RTP_IP_TOS",
                                    "QOV_CONTROL_UDP_SNDBUF", "QOV_CONTROL_UDP_RCVBUF", "QOV_CONTROL_IP_TOS",
                                    "QOV_UDP_SEND_RETRY_ATTEMPTS"};

// Clears the profile variables around each test and closes every descriptor handed to keep.
class UdpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kProfileVars) set_env(v, nullptr);
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    for (const char* v : kProfileVars) set_env(v, nullptr);
  }
  // Records the descriptor for TearDown to close; a negative one passes through untracked.
  int keep(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  // A receiver bound to a loopback address, with its port.
  int receiver(int family, const char* addr, uint16_t& port, uint32_t scope = 0) {
    // Binding to port 0 lets the kernel choose a free port, which getsockname reads back into
    // port.
    const int fd = keep(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_GE(fd, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      // A scope id is needed only for link-local IPv6 addresses; 0 leaves it unscoped.
      a->sin6_scope_id = scope;
      ::inet_pton(AF_INET6, addr, &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, addr, &a->sin_addr);
      len = sizeof *a;
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
    len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
  }
  // The wait only bounds a failure: a datagram that did arrive returns at
  // once, and a loaded machine may defer loopback delivery for a while.
  static Bytes receive(int fd, int timeout_ms = 10000) {
    // Waits for one readable datagram.
    pollfd p{fd, POLLIN, 0};
    // A timeout or poll error returns an empty vector, which never equals a sent datagram.
    if (::poll(&p, 1, timeout_ms) != 1) return {};
    Bytes buf(2048);
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // A failed recv also yields an empty buffer.
    buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return buf;
  }
  std::vector<int> fds_;
};

// The RTP defaults are a 4 MiB send buffer, a 1 MiB receive buffer and TOS 184; control swaps the
// buffers and uses TOS 136. Zero, negative and non-numeric values fall back to the default, each
// profile reads only its own variables, and the TTL is 64 in every case.
TEST_F(UdpSocketTest, ProfilesAndOverrides) {
  const struct {
    bool rtp;
    const char* var;
    const char* value;
    int sndbuf, rcvbuf, tos;
  } cases[] = {
      {true, nullptr, nullptr, 4194304, 1048576, 184},
      {false, nullptr, nullptr, 1048576, 4194304, 136},
      {true, "QOV_RTP_IP_TOS", "0", 4194304, 1048576, 184},  // zero counts as unset
      {true, "QOV_RTP_IP_TOS", "46", 4194304, 1048576, 46},
      {true, "QOV_RTP_UDP_SNDBUF", "-5", 4194304, 1048576, 184},
      {true, "QOV_RTP_UDP_RCVBUF", "65536", 4194304, 65536, 184},
      {false, "QOV_CONTROL_IP_TOS", "x", 1048576, 4194304, 136},
      {false, "QOV_CONTROL_UDP_SNDBUF", "200000", 200000, 4194304, 136},
      {false, "QOV_RTP_IP_TOS", "46", 1048576, 4194304, 136},  // the other profile's variable
  };
  for (const auto& c : cases) {
    // Each case starts from a clean environment so that only its own variable is set.
    for (const char* v : kProfileVars) set_env(v, nullptr);
    if (c.var != nullptr) set_env(c.var, c.value);
    const UdpSocketProfile p = udp_socket_profile(c.rtp);
    EXPECT_EQ(p.sndbuf, c.sndbuf) << (c.var ? c.var : "defaults") << " rtp=" << c.rtp;
    EXPECT_EQ(p.rcvbuf, c.rcvbuf) << (c.var ? c.var : "defaults") << " rtp=" << c.rtp;
    EXPECT_EQ(p.tos, c.tos) << (c.var ? c.var : "defaults") << " rtp=" << c.rtp;
    EXPECT_EQ(p.ttl, 64);
  }
}

// Sockets from open_udp_sender_socket carry the profile as options the kernel reports back; the
// control TOS is overridden to 40 for every control case.
TEST_F(UdpSocketTest, OpenedSocketsCarryTheProfile) {
  set_env("QOV_CONTROL_IP_TOS", "40");
  const struct {
    bool rtp;
    QoIpFamily family;
    int sndbuf, rcvbuf, tos;
  } cases[] = {
      {true, QoIpFamily::IPv4, 4194304, 1048576, 184},
      {false, QoIpFamily::IPv4, 1048576, 4194304, 40},
      {true, QoIpFamily::IPv6, 4194304, 1048576, 184},
      {false, QoIpFamily::IPv6, 1048576, 4194304, 40},
      {true, static_cast<QoIpFamily>(7), 4194304, 1048576, 184},  // unknown family: IPv4
  };
  for (const auto& c : cases) {
    // Only IPv6 yields an IPv6 socket; any other family value is checked as IPv4.
    const bool v6 = c.family == QoIpFamily::IPv6;
    int fd = -2;
    uint16_t port = 0;
    ASSERT_TRUE(open_udp_sender_socket(fd, port, c.rtp, c.family)) << "rtp=" << c.rtp << " v6=" << v6;
    keep(fd);
    EXPECT_NE(port, 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    EXPECT_EQ(ss.ss_family, v6 ? AF_INET6 : AF_INET);
    EXPECT_EQ(ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&ss)->sin_port),
              port);
    // Linux doubles the requested buffer after capping it at wmem_max or rmem_max, so 4194304 with
    // a cap of 212992 reads back as 425984.
    EXPECT_EQ(int_opt(fd, SOL_SOCKET, SO_SNDBUF), kernel_buffer(c.sndbuf, "/proc/sys/net/core/wmem_max"));
    EXPECT_EQ(int_opt(fd, SOL_SOCKET, SO_RCVBUF), kernel_buffer(c.rcvbuf, "/proc/sys/net/core/rmem_max"));
    // Address reuse is expected on every sender socket.
    EXPECT_EQ(int_opt(fd, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(int_opt(fd, IPPROTO_IP, IP_TOS), c.tos);
    EXPECT_EQ(int_opt(fd, IPPROTO_IP, IP_TTL), 64);
    if (v6) {
      // IPv6 senders are IPv6-only; the traffic class carries the same value as the TOS, and the
      // hop limit the same 64 as the TTL.
      EXPECT_EQ(int_opt(fd, IPPROTO_IPV6, IPV6_V6ONLY), 1);
      EXPECT_EQ(int_opt(fd, IPPROTO_IPV6, IPV6_TCLASS), c.tos);
      EXPECT_EQ(int_opt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS), 64);
    }
  }
}

// One IPv4 and one IPv6 sender, each paired with a loopback receiver. The IPv6 destination is
// given plain, bracketed, scoped by interface name, and scoped by number inside brackets.
TEST_F(UdpSocketTest, DatagramsReachIpv4AndIpv6Loopback) {
  int s4 = -1, s6 = -1;
  uint16_t p4 = 0, p6 = 0;
  ASSERT_TRUE(open_udp_sender_socket(s4, p4, true, QoIpFamily::IPv4));
  keep(s4);
  ASSERT_TRUE(open_udp_sender_socket(s6, p6, false, QoIpFamily::IPv6));
  keep(s6);
  uint16_t r4_port = 0, r6_port = 0;
  const int r4 = receiver(AF_INET, "127.0.0.1", r4_port);
  const int r6 = receiver(AF_INET6, "::1", r6_port);
  const unsigned lo = ::if_nametoindex("lo");

  const struct {
    const char* ip;
    int sender;
    int rx;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1", s4, r4, r4_port},
      {"::1", s6, r6, r6_port},
      {"[::1]", s6, r6, r6_port},
      {"::1%lo", s6, r6, r6_port},
      {"[::1%1]", s6, r6, r6_port},
  };
  // Each datagram carries a new tag, so one left over from an earlier case cannot pass as the
  // current one.
  uint8_t tag = 0;
  for (const auto& c : cases) {
    const Bytes datagram = {0x90, 0xD4, ++tag, 1, 2, 3};
    // The return value is the number of bytes sent: 6 for each datagram.
    EXPECT_EQ(send_udp_packet_to(c.ip, c.port, c.sender, datagram), 6) << c.ip;
    EXPECT_EQ(receive(c.rx), datagram) << c.ip;
  }
  EXPECT_EQ(lo, 1u);  // the scope given as a number above is the loopback's
}

// Each refused input must return -1 and send nothing. A final valid send shows that the socket and
// the receiver themselves work. Only numeric addresses are accepted, so a host name is refused.
TEST_F(UdpSocketTest, RefusalsSendNothing) {
  int s4 = -1;
  uint16_t p4 = 0;
  ASSERT_TRUE(open_udp_sender_socket(s4, p4, false, QoIpFamily::IPv4));
  keep(s4);
  uint16_t rport = 0;
  const int r4 = receiver(AF_INET, "127.0.0.1", rport);
  const Bytes d = {1, 2, 3};
  const struct {
    const char* name;
    std::string ip;
    uint16_t port;
    int sock;
    Bytes data;
  } cases[] = {
      {"empty ip", "", rport, s4, d},
      {"port 0", "127.0.0.1", 0, s4, d},
      {"empty datagram", "127.0.0.1", rport, s4, {}},
      {"negative socket", "127.0.0.1", rport, -1, d},
      {"host name", "localhost", rport, s4, d},
      {"not an address", "127.0.0.1.5", rport, s4, d},
      {"ipv6 to an ipv4 socket", "::1", rport, s4, d},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send_udp_packet_to(c.ip, c.port, c.sock, c.data), -1) << c.name;
  }
  // The short wait is enough here because no datagram should arrive.
  EXPECT_TRUE(receive(r4, 100).empty());
  EXPECT_EQ(send_udp_packet_to("127.0.0.1", rport, s4, d), 3);
  EXPECT_EQ(receive(r4), d);
}

// Scopes may be a number or an interface name, with lo resolving to 1. Brackets are stripped for
// both families, an address without a scope gets scope 0, and text that does not parse is refused.
TEST(UdpDestination, ScopedAndPlainAddresses) {
  const struct {
    const char* ip;
    bool ok;
    int family;
    uint32_t scope;
  } cases[] = {
      {"fe80::1%2", true, AF_INET6, 2},   {"[fe80::1%2]", true, AF_INET6, 2}, {"fe80::1%lo", true, AF_INET6, 1},
      {"fe80::1", true, AF_INET6, 0},     {"192.0.2.7", true, AF_INET, 0},    {"[192.0.2.7]", true, AF_INET, 0},
      {"fe80::zz%2", false, 0, 0},        {"example", false, 0, 0},           {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    ASSERT_EQ(udp_destination_sockaddr(c.ip, 7000, ss, len), c.ok) << c.ip;
    if (!c.ok) continue;
    EXPECT_EQ(ss.ss_family, c.family) << c.ip;
    if (c.family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
      EXPECT_EQ(len, sizeof(sockaddr_in6));
      EXPECT_EQ(a->sin6_scope_id, c.scope) << c.ip;
      EXPECT_EQ(ntohs(a->sin6_port), 7000);
    } else {
      EXPECT_EQ(len, sizeof(sockaddr_in));
      EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port), 7000);
    }
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  // Port 0 is refused even for a valid address.
  EXPECT_FALSE(udp_destination_sockaddr("fe80::1%2", 0, ss, len));
}

// The scripted send returns 10 on success and -1 with the case's errno otherwise. The sleep before
// attempt k + 1 is 250 x k us: two retries sleep 250 + 500 = 750, and eight attempts sleep 250 x
// (1 + ... + 7) = 7000. EAGAIN, ENOBUFS and EINTR are retried; EPERM and ENETUNREACH end at once.
TEST(UdpRetry, RuleForScriptedOutcomes) {
  struct Case {
    const char* name;
    int attempts;
    std::vector<int> errors;  // errno per attempt; 0 = success
    long result;
    int calls;
    uint64_t slept_us;
  };
  const Case cases[] = {
      {"first try", 3, {0}, 10, 1, 0},
      {"eagain twice then ok", 3, {EAGAIN, EAGAIN, 0}, 10, 3, 750},
      {"enobufs to the end", 3, {ENOBUFS, ENOBUFS, ENOBUFS, 0}, -1, 3, 750},
      {"eintr then ok", 3, {EINTR, 0}, 10, 2, 250},
      {"hard error not retried", 3, {EPERM, 0}, -1, 1, 0},
      {"unreachable not retried", 8, {ENETUNREACH, 0}, -1, 1, 0},
      {"one attempt", 1, {EAGAIN, 0}, -1, 1, 0},
      {"eight attempts", 8, std::vector<int>(9, EAGAIN), -1, 8, 7000},
  };
  for (const auto& c : cases) {
    int calls = 0;
    // Starts at 99 so that a zero result shows the total is written, not added to.
    uint64_t slept = 99;
    const long r = udp_send_with_bounded_retry(
        c.attempts,
        [&](int attempt) -> long {
          // Attempt numbers start at 1 and rise by one per call.
          EXPECT_EQ(attempt, calls + 1) << c.name;
          const int e = c.errors[static_cast<std::size_t>(calls++)];
          if (e == 0) return 10;
          errno = e;
          return -1;
        },
        &slept);
    EXPECT_EQ(r, c.result) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(slept, c.slept_us) << c.name;
    if (r < 0) {
      // After a failure, errno is left as the last attempt set it.
      EXPECT_EQ(errno, c.errors[static_cast<std::size_t>(c.calls - 1)]) << c.name;
    }
  }
}

// Unset, zero, negative or non-numeric values give 3, values above 8 are clamped to 8, and 1 to 8
// are taken as given.
TEST(UdpRetry, AttemptsFromTheEnvironment) {
  const struct {
    const char* value;
    int attempts;
  } cases[] = {{nullptr, 3}, {"20", 8}, {"0", 3}, {"-2", 3}, {"5", 5}, {"1", 1}, {"8", 8}, {"nine", 3}};
  for (const auto& c : cases) {
    set_env("QOV_UDP_SEND_RETRY_ATTEMPTS", c.value);
    EXPECT_EQ(udp_send_retry_attempts(), c.attempts) << (c.value ? c.value : "unset");
  }
  set_env("QOV_UDP_SEND_RETRY_ATTEMPTS", nullptr);
}

// Port 0 binds any free port. A port held by another socket fails with "bind failed", and once
// that socket is closed the same port binds again.
TEST(UdpBind, FreeAndTakenPorts) {
  const UdpBindResult any = bind_udp_port(0);
  EXPECT_TRUE(any.ok);
  EXPECT_NE(any.port, 0);
  EXPECT_EQ(any.error, "");

  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const UdpBindResult taken = bind_udp_port(ntohs(a.sin_port));
  EXPECT_FALSE(taken.ok);
  EXPECT_EQ(taken.error, "bind failed");
  ::close(holder);
  const UdpBindResult again = bind_udp_port(ntohs(a.sin_port));
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.port, ntohs(a.sin_port));
}

// Inside a network namespace of its own: a link-local address on the
// loopback device for scoped IPv6, and a veth device whose queue drains at
// 1000 bytes a second so that a small non-blocking socket really runs full.
// Prints one line per failed check; exit 0 when all held, and the codes of
// exit_child_unless_ready when the namespace cannot be made or set up.
void namespace_checks() {
  std::string why;
  // Ends the child with the setup-failure codes when the namespace cannot be entered.
  test::exit_child_unless_ready(test::enter_private_netns(why), why);
  const bool set_up = test::run_ip({"-6", "addr", "add", "fe80::1/64", "dev", "lo", "nodad"}, why) &&
                      test::run_ip({"link", "add", "qa", "type", "veth", "peer", "name", "qb"}, why) &&
                      test::run_ip({"addr", "add", "10.77.0.1/24", "dev", "qa"}, why) &&
                      test::run_ip({"link", "set", "qa", "up"}, why) && test::run_ip({"link", "set", "qb", "up"}, why) &&
                      test::run_ip({"neigh", "add", "10.77.0.9", "lladdr", "02:00:00:00:00:09", "dev", "qa"}, why) &&
                      test::run_tc({"qdisc", "add", "dev", "qa", "root", "tbf", "rate", "8kbit", "burst", "1600",
                                    "limit", "100000"},
                                   why);
  test::exit_child_unless_ready(set_up ? test::ComponentSetup::ready : test::ComponentSetup::failed, why);
  int failures = 0;
  // Collects failures as printed lines, since the parent requires empty output.
  auto check = [&failures](bool ok, const std::string& what) {
    if (!ok) {
      std::printf("FAILED: %s\n", what.c_str());
      ++failures;
    }
  };

  // Scoped IPv6: a receiver on fe80::1 of the loopback device.
  const unsigned lo = ::if_nametoindex("lo");
  // Receiver bound to the link-local address, scoped to the loopback's index.
  const int rx = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 ra{};
  ra.sin6_family = AF_INET6;
  ra.sin6_scope_id = lo;
  ::inet_pton(AF_INET6, "fe80::1", &ra.sin6_addr);
  check(::bind(rx, reinterpret_cast<sockaddr*>(&ra), sizeof ra) == 0, "bind fe80::1%lo");
  socklen_t rlen = sizeof ra;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&ra), &rlen);
  const uint16_t rport = ntohs(ra.sin6_port);
  int s6 = -1;
  uint16_t p6 = 0;
  check(open_udp_sender_socket(s6, p6, true, QoIpFamily::IPv6), "open IPv6 sender");
  const Bytes d = {0x80, 0xD6, 0, 1};
  for (const std::string& ip : {"fe80::1%" + std::to_string(lo), std::string("fe80::1%lo"),
                               "[fe80::1%" + std::to_string(lo) + "]"}) {
    // The same datagram goes to the numeric scope, the named scope and the bracketed form.
    check(send_udp_packet_to(ip, rport, s6, d) == 4, "send to " + ip);
    pollfd p{rx, POLLIN, 0};
    Bytes buf(64);
    // Each form must deliver exactly the 4 bytes sent, within ten seconds.
    const bool got = ::poll(&p, 1, 10000) == 1 && ::recv(rx, buf.data(), buf.size(), 0) == 4;
    check(got && Bytes(buf.begin(), buf.begin() + 4) == d, "receive from " + ip);
  }

  // Bounded retry on a socket whose send buffer is really full.
  std::string reason;
  // A small send buffer so that 1000-byte datagrams against the shaped link soon run it full.
  env_set("QOV_RTP_UDP_SNDBUF", "4096", reason);
  for (const char* attempts : {"3", "20"}) {
    env_set("QOV_UDP_SEND_RETRY_ATTEMPTS", attempts, reason);
    int s4 = -1;
    uint16_t p4 = 0;
    check(open_udp_sender_socket(s4, p4, true, QoIpFamily::IPv4), "open IPv4 sender");
    ::fcntl(s4, F_SETFL, ::fcntl(s4, F_GETFL) | O_NONBLOCK);
    // The second run uses 20 attempts, which are clamped to 8.
    const Bytes big(1000, 0x42);
    int sent = 0;
    int rc = 0;
    int err = 0;
    std::chrono::microseconds took{};
    // Sends until the first failure, at most 200 times, timing each call so the last one shows the
    // retry sleeps.
    for (int i = 0; i < 200; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      rc = send_udp_packet_to("10.77.0.9", 9999, s4, big);
      // errno is saved at once, before the clock calls that follow.
      err = errno;
      took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
      if (rc < 0) break;
      ++sent;
    }
    const std::string label = std::string("attempts=") + attempts;
    // The full buffer must end in -1 with EAGAIN, with at least one datagram sent before.
    check(rc == -1 && err == EAGAIN, label + ": full socket ends in -1/EAGAIN (sent " + std::to_string(sent) + ")");
    check(sent >= 1, label + ": some datagrams went out first");
    // 250 + 500 us with 3 attempts; 20 is clamped to 8: 250 x (1 + ... + 7).
    const long min_us = std::string(attempts) == "3" ? 750 : 7000;
    // The failing send must have lasted at least the summed retry sleeps.
    check(took.count() >= min_us, label + ": retried with sleeps, took " + std::to_string(took.count()) + " us");
    ::close(s4);
  }
  ::close(s6);
  ::close(rx);
  // _Exit does not flush stdio, so the failure lines are flushed first for the parent to read.
  std::fflush(stdout);
  std::_Exit(failures == 0 ? 0 : 1);
}

// Runs the namespace checks in a child process. The parent requires a normal exit and a namespace
// that could be set up, checked through QOV_REQUIRE_COMPONENT, then status 0 and no printed
// failures.
TEST(UdpNamespace, ScopedIpv6AndRetryOnAFullSocket) {
  const auto r = qov::test::run_in_child(namespace_checks);
  ASSERT_TRUE(r.exited) << r.output;
  QOV_REQUIRE_COMPONENT(test::child_component_setup(r), "private network namespace", r.output);
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_EQ(r.output, "");
}

}  // namespace
}  // namespace qov
