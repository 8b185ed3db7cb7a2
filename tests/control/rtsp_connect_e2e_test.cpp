// The control client against the loopback test receiver before pairing:
// connect over IPv4 and IPv6, GET /info checked byte for byte on the
// receiver's side, and the plain-answer faults.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "control/rtsp_peer_support.hpp"

namespace qov {
namespace {

using test::connect_to;
using test::ScopedEnv;
using test::start_peer;
using testpeer::PeerConfig;

// The exact bytes the receiver must see for GET /info. Content-Type is present even though there
// is no body, and Content-Length is absent, as for any GET with zero length. The ids come from the
// client under test, so the text matches its fresh random values.
std::string expected_get_info_head(const AirPlayRtspPairingClient& c, uint32_t cseq) {
  return "GET /info RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
         "\r\n"
         "Active-Remote: 5716294083\r\n"
         "Client-Instance: " + c.instance_id + "\r\n"
         "Content-Type: application/x-apple-binary-plist\r\n"
         "DACP-ID: " + c.instance_id + "\r\n"
         "User-Agent: AirPlay/745.83\r\n"
         "X-Apple-Client-Name: Brenk AirPlay Sender\r\n"
         "X-Apple-Device-ID: " + c.device_id + "\r\n\r\n";
}

class ConnectFamilies : public ::testing::TestWithParam<const char*> {};

TEST_P(ConnectFamilies, ConnectAndGetInfo) {
  PeerConfig cfg;
  // The receiver's bind address. "::1" drives the IPv6 path; any other value here is IPv4.
  cfg.bind_ip = GetParam();
  auto peer = start_peer(cfg);
  ASSERT_TRUE(peer);
  AirPlayRtspPairingClient client;
  std::string log;
  ASSERT_TRUE(connect_to(*peer, client, log)) << log;
  const bool v6 = std::string(GetParam()) == "::1";
  const std::string display = v6 ? "[::1]:" + std::to_string(peer->port())
                                 : std::string(GetParam()) + ":" + std::to_string(peer->port());
  EXPECT_NE(log.find("RTSP 01 CONNECT_OK: real TCP RAOP " + std::string(v6 ? "ipv6" : "ipv4") +
                     " control socket connected to " + display + "\n"),
            std::string::npos)
      << log;
  // For IPv6 the peer detail adds "%scope=0" after the bracketed address. For IPv4 it equals the
  // display form.
  EXPECT_NE(log.find(" peer=" + (v6 ? "[::1]:" + std::to_string(peer->port()) + "%scope=0"
                                     : display) + " configured_peer=" + GetParam()),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("qoVASKgtk RTSP_TCP_KEEPALIVE_ENABLED: SO_KEEPALIVE enabled;"), std::string::npos);
  EXPECT_TRUE(client.keepalive_installed);
  EXPECT_TRUE(client.pairing_proof.tcp_connected);
  // host keeps the configured text as given, not a resolved form.
  EXPECT_EQ(client.host, GetParam());
  std::string detail;
  EXPECT_TRUE(client.is_tcp_socket_alive(detail));

  log.clear();
  ASSERT_TRUE(client.send_get_info(log)) << log;
  EXPECT_EQ(client.info_body, peer->info_body());
  EXPECT_EQ(log, "HKP 03 GET_INFO_OK: status=200 body_len=" + std::to_string(peer->info_body().size()) +
                     " content_type=application/x-apple-binary-plist\n");
  EXPECT_TRUE(client.pairing_proof.get_info_attempted);
  EXPECT_TRUE(client.pairing_proof.get_info_ok);
  // Waits up to 2000 ms until the receiver has recorded one request before reading its list.
  ASSERT_TRUE(peer->wait_for_requests(1, 2000));
  const auto reqs = peer->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].head, expected_get_info_head(client, 1));
  EXPECT_TRUE(reqs[0].body.empty());
  EXPECT_EQ(client.last_request_head, expected_get_info_head(client, 1));
  // GET /info used CSeq 1, so the next request gets 2.
  EXPECT_EQ(client.cseq, 2u);
}

INSTANTIATE_TEST_SUITE_P(Loopback, ConnectFamilies, ::testing::Values("127.0.0.2", "::1"));

TEST(RtspConnect, DescriptorAbove1023Works) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // The hard limit cannot be raised without privilege, so the test is skipped when it is below
  // 1200.
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 1200) GTEST_SKIP() << "descriptor limit too low";
  const rlimit old = lim;
  // Only the soft limit is raised, and only when it is below 1200. The old limits are restored at
  // 527.
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 1200) {
    lim.rlim_cur = 1200;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  auto peer = start_peer(PeerConfig{});
  ASSERT_TRUE(peer);
  // Fill the table so the client's socket lands above FD_SETSIZE.
  std::vector<int> fillers;
  for (;;) {
    // dup(0) needs standard input open. If it fails early, the loop stops and the check at 529
    // reports a low descriptor.
    const int fd = dup(0);
    if (fd < 0) break;
    fillers.push_back(fd);
    if (fd >= 1100) break;
  }
  AirPlayRtspPairingClient client;
  std::string log;
  const bool connected = connect_to(*peer, client, log);
  const int client_fd = client.fd;
  const bool info = connected && client.send_get_info(log);
  // Results are captured first and asserted after cleanup, so the fillers and the limit are
  // released even when a check fails.
  client.close_socket();
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_TRUE(connected) << log;
  EXPECT_GT(client_fd, 1023);
  EXPECT_TRUE(info) << log;
}

TEST(RtspConnect, RefusedPortAndReconnectKeepsOldPeer) {
  auto peer = start_peer(PeerConfig{});
  ASSERT_TRUE(peer);
  AirPlayRtspPairingClient client;
  std::string log;
  ASSERT_TRUE(connect_to(*peer, client, log));
  // A loopback port with no listener: refused at once or by SO_ERROR.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000003);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t al = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &al);
  const uint16_t closed_port = ntohs(a.sin_port);
  close(probe);
  log.clear();
  const auto ep = qonet_endpoint_from_ip_port("127.0.0.3", closed_port, "");
  ASSERT_TRUE(ep);
  // The failed attempt leaves no socket and no keepalive, yet host and port still name the earlier
  // peer.
  EXPECT_FALSE(client.connect_endpoint(*ep, log));
  EXPECT_EQ(client.fd, -1);
  EXPECT_FALSE(client.keepalive_installed);
  EXPECT_EQ(client.host, "127.0.0.2");
  EXPECT_EQ(client.port, peer->port());
  EXPECT_NE(log.find("RTSP TCP connect failed family=ipv4 dst=127.0.0.3:" + std::to_string(closed_port) + " detail="),
            std::string::npos);
  // 111 is ECONNREFUSED on Linux. It is reported either at once by connect or afterwards through
  // SO_ERROR.
  const bool refused = log.find("connect_failed_so_error=111 ") != std::string::npos ||
                       log.find("connect_immediate_failed errno=111 ") != std::string::npos;
  EXPECT_TRUE(refused) << log;
  // The log names the bound that the connect wait used.
  EXPECT_NE(log.find(" bounded_timeout_ms=3500\n"), std::string::npos);
  // The first socket was closed before the attempt; none is left.
  std::string detail;
  EXPECT_FALSE(client.is_tcp_socket_alive(detail));
  EXPECT_EQ(detail, "invalid_socket");
}

// A loopback port nobody listens on (bound once, then released).
uint16_t closed_loopback_port(uint32_t host_order_addr) {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host_order_addr);
  if (bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(probe);
    return 0;
  }
  socklen_t al = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &al);
  close(probe);
  return ntohs(a.sin_port);
}

TEST(RtspEventConnect, DescriptorAfterEachOutcome) {
  // A listener the successful case connects to.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000001);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t al = sizeof a;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &al), 0);
  const uint16_t open_port = ntohs(a.sin_port);
  const uint16_t refused_port = closed_loopback_port(0x7F000003);
  ASSERT_NE(refused_port, 0);

  // How the caller's descriptor must look after the call: untouched, set to -1, or replaced by a
  // new connected socket.
  enum class Want { Unchanged, Closed, Connected };
  // The refusal may come at once or through the readiness wait; only a
  // connect that waited names the bound it waited under.
  const std::string refused_immediate = "connect_immediate_failed errno=111";
  const std::string refused_waited = "connect_failed_so_error=111 bounded_timeout_ms=3500";
  const struct {
    const char* label;
    std::string ip;
    uint16_t port;
    Want want;
    std::vector<std::string> details;  // the detail is one of these; unchanged when empty
    bool no_descriptor_left = false;   // the process may open no further descriptor
  } cases[] = {
      {"text that is no address", "receiver.local", 7000, Want::Unchanged, {"invalid_endpoint"}},
      {"empty address", "", 7000, Want::Unchanged, {"invalid_endpoint"}},
      {"port 0", "127.0.0.1", 0, Want::Unchanged, {"invalid_endpoint"}},
      {"refused port", "127.0.0.3", refused_port, Want::Closed, {refused_immediate, refused_waited}},
      {"no socket to be had", "127.0.0.1", open_port, Want::Closed, {"socket_failed errno=" + std::to_string(EMFILE)},
       true},
      {"listening port", "127.0.0.1", open_port, Want::Connected, {}},
  };
  for (const auto& c : cases) {
    // The descriptor starts out naming a socket the caller owns; only a
    // connect attempt may replace it.
    const int owned = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(owned, 0);
    // The descriptor limit lowered to the lowest free number: every number
    // below it is taken, so the next socket cannot be opened.
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    if (c.no_descriptor_left) {
      // Opening /dev/null yields the lowest free descriptor number. For example, if 0 to 5 are in
      // use, probe is 6, and a soft limit of 6 leaves no number for the next socket.
      const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(probe, 0);
      close(probe);
      rlimit low = old_limit;
      low.rlim_cur = static_cast<rlim_t>(probe);
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    }
    int fd = owned;
    const std::string untouched = "untouched";
    std::string why = untouched;
    // The detail pointer is filled only on failure. A successful connect leaves "untouched" as it
    // was.
    const bool ok = tcp_connect_keepalive_kix(c.ip, c.port, fd, &why);
    // Without a detail to fill, the same outcome.
    int again = owned;
    // The call without a detail pointer is skipped for the connecting row, so it does not leave a
    // second open connection.
    const bool again_ok = c.want != Want::Connected && tcp_connect_keepalive_kix(c.ip, c.port, again);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old_limit), 0);
    EXPECT_EQ(ok, c.want == Want::Connected) << c.label;
    if (c.details.empty())
      EXPECT_EQ(why, untouched) << c.label;
    else
      EXPECT_NE(std::find(c.details.begin(), c.details.end(), why), c.details.end()) << c.label << ": " << why;
    if (c.want != Want::Connected) {
      EXPECT_FALSE(again_ok) << c.label;
      // Invalid input leaves the descriptor alone. Any failure after that sets it to -1 without
      // closing the caller's socket.
      EXPECT_EQ(again, c.want == Want::Unchanged ? owned : -1) << c.label;
    }
    EXPECT_NE(fcntl(owned, F_GETFD), -1) << c.label << ": the caller's socket must stay open";
    switch (c.want) {
      case Want::Unchanged:
        EXPECT_EQ(fd, owned) << c.label;
        break;
      case Want::Closed:
        EXPECT_EQ(fd, -1) << c.label;
        break;
      case Want::Connected: {
        ASSERT_GE(fd, 0) << c.label;
        EXPECT_NE(fd, owned) << c.label;
        int keepalive = 0;
        socklen_t kl = sizeof keepalive;
        EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &kl), 0);
        // A new descriptor comes back with SO_KEEPALIVE switched on.
        EXPECT_EQ(keepalive, 1) << c.label;
        std::string detail;
        EXPECT_TRUE(qozygtk_rtsp_socket_alive_kix(fd, detail)) << detail;
        close(fd);
        break;
      }
    }
    close(owned);
  }
  close(listener);
}

TEST(RtspConnect, PeerResetMakesSocketDead) {
  PeerConfig cfg;
  // The receiver closes the connection instead of answering GET /info, so the header read sees
  // recv=0.
  cfg.faults.close_before_answer = "GET /info";
  auto peer = start_peer(cfg);
  ASSERT_TRUE(peer);
  AirPlayRtspPairingClient client;
  std::string log;
  ASSERT_TRUE(connect_to(*peer, client, log));
  log.clear();
  EXPECT_FALSE(client.send_get_info(log));
  EXPECT_EQ(log.rfind("HKP 03 GET_INFO_WARN: plain GET /info failed before HKP: RTSP read header failed for GET cseq=1 "
                      "recv=0 errno=",
                      0),
            0u)
      << log;
  EXPECT_NE(client.pairing_proof.last_error.find("recv=0"), std::string::npos);
  EXPECT_FALSE(client.pairing_proof.get_info_ok);
  // The peer closed; after a write the kernel reports the reset.
  std::string err;
  // Liveness may hold until a write draws the reset. Up to 20 rounds of a one-byte write and a 20
  // ms sleep give the kernel time to report it.
  for (int i = 0; i < 20; ++i) {
    std::string detail;
    if (!client.is_tcp_socket_alive(detail)) break;
    client.send_all({'x'}, err);
    usleep(20000);
  }
  std::string detail;
  EXPECT_FALSE(client.is_tcp_socket_alive(detail));
  // The dead state is reported either through SO_ERROR or by the zero-byte send probe.
  EXPECT_TRUE(detail.rfind("SO_ERROR=", 0) == 0 || detail.rfind("zero_byte_send_failed errno=", 0) == 0) << detail;
  // send_all checks liveness first and refuses with the probe's detail.
  EXPECT_FALSE(client.send_all({'y'}, err));
  EXPECT_EQ(err.rfind("RTSP socket dead before send: ", 0), 0u) << err;
}

struct PlainFault {
  const char* label;
  const char* io_timeout_ms;  // setting for the connect; nullptr keeps the default
  // Sets one fault on the receiver's configuration before the receiver starts.
  std::function<void(testpeer::PeerFaults&)> arm;
  std::string err_prefix;  // expected failure text of GET /info (after the WARN prefix)
  int max_ms;              // the failure must come well before this time (a hang guard; the text proves the cause)
};

TEST(RtspPlainFaults, GetInfoFailsWithTheReadersText) {
  // With a 2000 ms time-out and a 3500 ms delay, the read times out as recv=-1 with errno 11
  // (EAGAIN on Linux). 4000000000 exceeds the 1 MiB cap and is refused before reading. 900000 is
  // within the cap, so the client waits for body bytes until the receiver closes.
  const std::vector<PlainFault> cases = {
      {"close before answering", nullptr, [](auto& f) { f.close_before_answer = "GET /info"; },
       "RTSP read header failed for GET cseq=1 recv=0 errno=", 30000},
      {"answer later than the I/O time-out", "2000",
       [](auto& f) {
         f.answer_late = "GET /info";
         f.late_ms = 3500;
       },
       "RTSP read header failed for GET cseq=1 recv=-1 errno=11", 30000},
      {"Content-Length far larger than the body (above the cap)", nullptr,
       [](auto& f) {
         f.content_length_override_at = "GET /info";
         f.content_length_text = "4000000000";
       },
       "RTSP plain body too large for GET cseq=1 content_length=4000000000 cap=1048576", 30000},
      {"Content-Length larger than the body, then close", nullptr,
       [](auto& f) {
         f.content_length_override_at = "GET /info";
         f.content_length_text = "900000";
       },
       "RTSP read body failed for GET cseq=1 recv=0 errno=", 30000},
      {"Content-Length not a number", nullptr,
       [](auto& f) {
         f.content_length_override_at = "GET /info";
         f.content_length_text = "lots";
       },
       "RTSP Content-Length is not a number for GET cseq=1", 30000},
      {"Content-Length beyond 64 bits", nullptr,
       [](auto& f) {
         f.content_length_override_at = "GET /info";
         f.content_length_text = "99999999999999999999999";
       },
       "RTSP Content-Length out of range for GET cseq=1", 30000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A null value keeps the default time-out for that row.
    ScopedEnv timeout("QOZYPRO_WIP016H3_RTSP_IO_TIMEOUT_MS", c.io_timeout_ms);
    PeerConfig cfg;
    c.arm(cfg.faults);
    auto peer = start_peer(cfg);
    ASSERT_TRUE(peer);
    AirPlayRtspPairingClient client;
    std::string log;
    ASSERT_TRUE(connect_to(*peer, client, log));
    log.clear();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.send_get_info(log));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, c.max_ms);
    EXPECT_EQ(client.pairing_proof.last_error.rfind(c.err_prefix, 0), 0u) << client.pairing_proof.last_error;
    // The warning embeds last_error unchanged, followed by one newline.
    EXPECT_EQ(log, "HKP 03 GET_INFO_WARN: plain GET /info failed before HKP: " + client.pairing_proof.last_error + "\n");
    EXPECT_TRUE(client.info_body.empty());
  }
}

TEST(RtspPlainFaults, LateAnswerWithinTheTimeOutIsTaken) {
  // 400 ms late against an 8 s time-out: room for a busy machine.
  ScopedEnv timeout("QOZYPRO_WIP016H3_RTSP_IO_TIMEOUT_MS", "8000");
  PeerConfig cfg;
  cfg.faults.answer_late = "GET /info";
  cfg.faults.late_ms = 400;
  auto peer = start_peer(cfg);
  ASSERT_TRUE(peer);
  AirPlayRtspPairingClient client;
  std::string log;
  ASSERT_TRUE(connect_to(*peer, client, log));
  EXPECT_TRUE(client.send_get_info(log)) << log;
}

TEST(RtspPlainFaults, NonSuccessStatusKeepsInfoBody) {
  auto peer = start_peer(PeerConfig{});
  ASSERT_TRUE(peer);
  peer->set_handler("GET", "/info", [](const testpeer::RecordedRequest&, testpeer::PeerConnection&) {
    testpeer::PeerResponse r;
    r.status = 404;
    r.reason = "Not Found";
    return r;
  });
  AirPlayRtspPairingClient client;
  std::string log;
  ASSERT_TRUE(connect_to(*peer, client, log));
  log.clear();
  // A non-success status fails the call without an I/O fault. The warning shows the status with an
  // empty body and content type, and last_error stays empty.
  EXPECT_FALSE(client.send_get_info(log));
  EXPECT_EQ(log, "HKP 03 GET_INFO_WARN: status=404 body_len=0 content_type=\n");
  EXPECT_FALSE(client.pairing_proof.get_info_ok);
  EXPECT_TRUE(client.info_body.empty());
  EXPECT_TRUE(client.pairing_proof.last_error.empty());
}

}  // namespace
}  // namespace qov
