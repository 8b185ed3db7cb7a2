// The bounded connect waits of the control connection and of the event
// connection, in a network namespace this test makes: a listener whose
// accept queue is full drops every further SYN, so a connect to it never
// hears back.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "control/rtsp_client.hpp"
#include "peer/private_netns.hpp"
#include "support/child_process.hpp"
#include "support/real_component.hpp"

namespace qov {
namespace {

// A listener that never accepts, its one-place queue taken by a filler
// connection; returns its port.
uint16_t full_listener(int family) {
  const int l = socket(family, SOCK_STREAM, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(l, 0) != 0) return 0;
  getsockname(l, reinterpret_cast<sockaddr*>(&ss), &len);
  for (int i = 0; i < 2; ++i) {
    const int f = socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)connect(f, reinterpret_cast<sockaddr*>(&ss), len);
  }
  usleep(100000);
  return family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                            : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

TEST(RtspConnectTimeout, BoundsHoldForIpv4AndIpv6) {
  const auto result = test::run_in_child([] {
    std::string reason;
    test::exit_child_unless_ready(test::enter_private_netns(reason), reason);
    struct Case {
      const char* ip;
      long bound_ms;
      const char* family;
      int af;
    };
    for (const Case c : {Case{"127.0.0.1", 3500, "ipv4", AF_INET}, Case{"::1", 1800, "ipv6", AF_INET6}}) {
      AirPlayRtspPairingClient client;
      std::string log;
      const uint16_t port = full_listener(c.af);
      std::printf("PORT %s %u\n", c.family, port);
      const auto ep = qonet_endpoint_from_ip_port(c.ip, port, "");
      const auto t0 = std::chrono::steady_clock::now();
      const bool ok = ep && client.connect_endpoint(*ep, log);
      const long ms = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
      std::printf("CASE %s ok=%d ms=%ld fd=%d\nLOG %s", c.family, ok ? 1 : 0, ms, client.fd, log.c_str());

      // The event connection's connect keeps the same bound.
      const uint16_t event_port = full_listener(c.af);
      int fd = -1;
      std::string detail;
      const auto e0 = std::chrono::steady_clock::now();
      const bool event_ok = tcp_connect_keepalive_kix(c.ip, event_port, fd, &detail);
      const long event_ms = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - e0).count());
      std::printf("EVENT %s ok=%d ms=%ld fd=%d detail=%s\n", c.family, event_ok ? 1 : 0, event_ms, fd, detail.c_str());
    }
    std::fflush(stdout);
    std::_Exit(0);
  });
  ASSERT_TRUE(result.exited) << result.output;
  QOV_REQUIRE_COMPONENT(test::child_component_setup(result), "private network namespace", result.output);
  for (const auto& [family, bound, host] : {std::tuple<std::string, long, std::string>{"ipv4", 3500, "127.0.0.1"},
                                            {"ipv6", 1800, "[::1]"}}) {
    SCOPED_TRACE(family);
    const std::string port_tag = "PORT " + family + " ";
    const auto pat = result.output.find(port_tag);
    ASSERT_NE(pat, std::string::npos);
    const std::string dst = host + ":" + std::to_string(std::strtol(result.output.c_str() + pat + port_tag.size(), nullptr, 10));
    const std::string tag = "CASE " + family + " ok=0 ms=";
    const auto at = result.output.find(tag);
    ASSERT_NE(at, std::string::npos) << result.output;
    const long ms = std::strtol(result.output.c_str() + at + tag.size(), nullptr, 10);
    // The client keeps no socket after the failed connect.
    const std::string case_line = result.output.substr(at, result.output.find('\n', at) - at);
    EXPECT_TRUE(case_line.ends_with(" fd=-1")) << case_line;
    EXPECT_GE(ms, bound - 50);
    // The kernel alone would keep retrying the SYN for about two minutes; the
    // bound must cut that short. Load can only add to the wait, so the upper
    // check leaves room for a busy machine.
    EXPECT_LT(ms, bound + 10000);
    EXPECT_NE(result.output.find("RTSP TCP connect failed family=" + family + " dst=" + dst +
                                 " detail=connect_timeout_ms=" + std::to_string(bound) +
                                 " bounded_timeout_ms=" + std::to_string(bound) + "\n"),
              std::string::npos)
        << result.output;

    const std::string event_tag = "EVENT " + family + " ok=0 ms=";
    const auto event_at = result.output.find(event_tag);
    ASSERT_NE(event_at, std::string::npos) << result.output;
    const long event_ms = std::strtol(result.output.c_str() + event_at + event_tag.size(), nullptr, 10);
    EXPECT_GE(event_ms, bound - 50);
    EXPECT_LT(event_ms, bound + 10000);
    const std::string event_line = result.output.substr(event_at, result.output.find('\n', event_at) - event_at);
    EXPECT_NE(event_line.find(" fd=-1 detail=connect_timeout_ms=" + std::to_string(bound) +
                              " bounded_timeout_ms=" + std::to_string(bound)),
              std::string::npos)
        << event_line;
  }
}

}  // namespace
}  // namespace qov
