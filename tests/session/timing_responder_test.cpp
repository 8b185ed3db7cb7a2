// The timing responder: its reply formats as byte tables, the receiver
// address filter, and the thread against client sockets on loopback. Only
// the session's receiver gets answers or moves the receiver PLL.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "pipeline/receiver_feedback_pll.hpp"
#include "core/thread_start.hpp"
#include "rtp/ntp_time.hpp"
#include "session/airplay_runtime.hpp"
#include "session/receiver_address_filter.hpp"
#include "session/runtime_test_support.hpp"
#include "session/timing_wire.hpp"
#include "support/failing_allocation.hpp"
#include "support/wait_until.hpp"

namespace qov {
namespace {

using test::contains;
using test::ResourceGuard;
using Bytes = std::vector<uint8_t>;

// Builds a timing request of len bytes, all zero except the header bytes 0–7 and a big-endian
// 64-bit time at bytes 24–31. A len below 32 would write out of range, so callers that need a
// short datagram cut a full one instead.
Bytes timing_request(uint8_t seq_hi, uint8_t seq_lo, uint64_t receiver_ntp, std::size_t len = 32) {
  Bytes r(len, 0);
  r[0] = 0x80;
  r[1] = 0xD2;
  r[2] = seq_hi;
  r[3] = seq_lo;
  r[4] = 0xAA;
  r[5] = 0xBB;
  r[6] = 0xCC;
  r[7] = 0xDD;
  // Byte 24 takes bits 63–56 and byte 31 takes bits 7–0, which gives network (big-endian) order.
  for (int i = 0; i < 8; ++i) r[24 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(receiver_ntp >> (56 - 8 * i));
  return r;
}

// Reads eight bytes as a big-endian value, the inverse of the loop in timing_request.
uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

TEST(TimingWire, RepliesAsTables) {
  const uint64_t t1 = 0xE1234567'89ABCDEFULL;
  const uint64_t t2 = 0xE1234567'89ABCE00ULL;
  // Timing request 80 D2 00 07 AA BB CC DD, sixteen zero bytes, T.
  const Bytes req = timing_request(0x00, 0x07, 0x1122334455667788ULL);
  const Bytes want_timing = {0x80, 0xD3, 0x00, 0x07, 0xAA, 0xBB, 0xCC, 0xDD,  // header, copied bytes 2-7
                             0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,  // origin = request bytes 24-31
                             0xE1, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,  // receive time
                             0xE1, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCE, 0x00};  // transmit time
  // The reply is always 32 bytes. Bytes 2–7 are copied from the request, the origin is the
  // request's bytes 24–31, and the receive and transmit times are t1 and t2 as given.
  EXPECT_EQ(build_timing_response_at(req.data(), req.size(), t1, t2), want_timing);
  // Bytes beyond 32 are ignored.
  Bytes longer = timing_request(0x00, 0x07, 0x1122334455667788ULL, 40);
  // A nonzero byte past 32 shows that extra request bytes never reach the reply.
  longer[35] = 0x99;
  EXPECT_EQ(build_timing_response_at(longer.data(), longer.size(), t1, t2), want_timing);

  // NTP client request: LI 0, version 4, mode 3; poll 6; transmit time X.
  Bytes ntp(48, 0);
  // Byte 0 of 0x23 is version 4 (0x20) with client mode 3. The reply's 0x24 keeps the version and
  // sets server mode 4.
  ntp[0] = 0x23;
  ntp[2] = 0x06;
  for (int i = 0; i < 8; ++i) ntp[40 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(0xA0 + i);
  const Bytes want_ntp = {0x24, 0x01, 0x06, 0xEC, 0, 0, 0, 0, 0, 0, 0, 0, 'Q', 'O', 'N', 'T',
                          0xE1, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,  // reference = t1
                          0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,  // originate = request's transmit
                          0xE1, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,  // receive = t1
                          0xE1, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCE, 0x00};  // transmit = t2
  EXPECT_EQ(build_timing_response_at(ntp.data(), ntp.size(), t1, t2), want_ntp);
  // Any 48-byte datagram that is no timing request is answered as NTP: the
  // version bits are kept, the rest of byte 0 is server mode.
  Bytes junk(48, 0xFF);
  const Bytes r = build_timing_response_at(junk.data(), junk.size(), t1, t2);
  ASSERT_EQ(r.size(), 48u);
  // With byte 0 at 0xFF, the version bits 0x38 are kept, mode 4 is added to give 0x3C, and the
  // leap bits are cleared. Byte 2 is copied as it was.
  EXPECT_EQ(r[0], 0x3C);
  EXPECT_EQ(r[2], 0xFF);

  // No reply: shorter than 32, or not a timing request and shorter than 48.
  const Bytes short_timing(req.begin(), req.begin() + 31);
  EXPECT_TRUE(build_timing_response_at(short_timing.data(), short_timing.size(), t1, t2).empty());
  // Forty bytes that do not start with 0x80 D2 are neither a timing request nor long enough for
  // NTP, so they get no reply.
  const Bytes forty(40, 0x23);
  EXPECT_TRUE(build_timing_response_at(forty.data(), forty.size(), t1, t2).empty());
  // A valid timing header with a length of only 3 gets no reply, because the length argument
  // decides and not the buffer.
  EXPECT_TRUE(build_timing_response_at(req.data(), 3, t1, t2).empty());

  // The clocked form writes two current NTP times, the second not earlier.
  const uint64_t before = unix_to_ntp_now();
  // Reading the NTP clock just before and just after brackets both times written by the clocked
  // form.
  const Bytes live = qo_a18_build_timing_response_kix(req.data(), req.size());
  const uint64_t after = unix_to_ntp_now();
  ASSERT_EQ(live.size(), 32u);
  EXPECT_LE(before, be64(live.data() + 16));
  EXPECT_LE(be64(live.data() + 16), be64(live.data() + 24));
  EXPECT_LE(be64(live.data() + 24), after);
}

// The port is left at zero. Client::send_to fills it in, and binding with port 0 lets the kernel
// choose one.
sockaddr_storage v4(const char* ip) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a->sin_addr);
  return ss;
}

// The scope id is set separately because inet_pton takes no %scope suffix.
sockaddr_storage v6(const char* ip, uint32_t scope) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_scope_id = scope;
  inet_pton(AF_INET6, ip, &a->sin6_addr);
  return ss;
}

// IPv4 and IPv4-mapped IPv6 forms match each other in both directions, and brackets around IPv6
// text are accepted. A filter given a scope matches only that scope, while one without a scope
// matches fe80::1 on any link.
TEST(ReceiverAddressFilter, MatchesOnlyTheReceiver) {
  struct Case {
    const char* receiver;
    sockaddr_storage from;
    bool match;
  };
  const Case cases[] = {
      {"127.0.0.2", v4("127.0.0.2"), true},
      {"127.0.0.2", v4("127.0.0.3"), false},
      {"127.0.0.2", v6("::ffff:127.0.0.2", 0), true},
      {"::ffff:127.0.0.2", v4("127.0.0.2"), true},
      {"127.0.0.2", v6("::1", 0), false},
      {"::1", v6("::1", 0), true},
      {"[::1]", v6("::1", 0), true},
      {"::1", v4("127.0.0.1"), false},
      {"fe80::1%3", v6("fe80::1", 3), true},
      {"[fe80::1%3]", v6("fe80::1", 3), true},
      {"fe80::1%3", v6("fe80::1", 4), false},  // same address on another link is another host
      {"fe80::1", v6("fe80::1", 4), true},
      {"fe80::1%3", v6("fe80::2", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.receiver);
    const auto f = ReceiverAddressFilter::from_text(c.receiver);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->matches(c.from), c.match);
  }
  // Only IP literals are accepted: an empty string, a host name, a short dotted form and a
  // wildcard all give no filter.
  for (const char* bad : {"", "host.local", "1.2.3", "*"}) EXPECT_FALSE(ReceiverAddressFilter::from_text(bad));
  EXPECT_EQ(ReceiverAddressFilter::from_text("127.0.0.2")->family(), QoIpFamily::IPv4);
  EXPECT_EQ(ReceiverAddressFilter::from_text("::ffff:127.0.0.2")->family(), QoIpFamily::IPv4);
  EXPECT_EQ(ReceiverAddressFilter::from_text("::1")->family(), QoIpFamily::IPv6);
}

// The receiver's record adds its other addresses of the connection's family,
// and nothing that could name another host or this one.
TEST(ReceiverAddressFilter, TakesTheRecordsAddressesOfTheConnectionsFamily) {
  struct Probe {
    sockaddr_storage from;
    bool match;
  };
  struct Case {
    const char* label;
    const char* connection;
    std::vector<std::string> record;
    std::size_t addresses;  // kept, the connection's included
    std::vector<Probe> probes;
  };
  const std::vector<Case> cases = {
      {"loopback receiver with a second loopback address",
       "127.0.0.2",
       {"127.0.0.2", "127.0.0.3", "::1", "host.local", ""},
       2,
       {{v4("127.0.0.2"), true}, {v4("127.0.0.3"), true}, {v6("::ffff:127.0.0.3", 0), true}, {v4("127.0.0.4"), false},
        {v6("::1", 0), false}}},
      {"LAN receiver: no loopback, unspecified or multicast entry, other family left out",
       "192.168.1.20",
       {"192.168.1.20", "192.168.1.21", "127.0.0.1", "0.0.0.0", "224.0.0.251", "::ffff:192.168.1.22", "fe80::1%3"},
       3,
       {{v4("192.168.1.21"), true}, {v4("192.168.1.22"), true}, {v4("127.0.0.1"), false}, {v4("0.0.0.0"), false},
        {v4("224.0.0.251"), false}, {v4("192.168.1.23"), false}, {v6("fe80::1", 3), false}}},
      {"IPv6 receiver with global, unique-local and scoped link-local addresses",
       "2001:db8::10",
       {"2001:db8::10", "[2001:db8::11]", "fd00::5", "fe80::1%4", "fe80::2", "::1", "ff02::fb", "::", "10.0.0.2"},
       4,
       {{v6("2001:db8::11", 0), true}, {v6("fd00::5", 0), true}, {v6("fe80::1", 4), true}, {v6("fe80::1", 5), false},
        {v6("fe80::2", 4), false}, {v6("::1", 0), false}, {v6("ff02::fb", 0), false}, {v6("::", 0), false},
        {v4("10.0.0.2"), false}, {v6("2001:db8::12", 0), false}}},
      {"IPv6 loopback receiver with a second address", "::1", {"::1", "fd00::2"}, 2,
       {{v6("::1", 0), true}, {v6("fd00::2", 0), true}, {v6("fd00::3", 0), false}}},
      {"no record", "127.0.0.2", {}, 1, {{v4("127.0.0.2"), true}, {v4("127.0.0.3"), false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto f = ReceiverAddressFilter::for_receiver(c.connection, c.record);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->address_count(), c.addresses);
    EXPECT_EQ(f->family(), ReceiverAddressFilter::from_text(c.connection)->family());
    for (std::size_t i = 0; i < c.probes.size(); ++i) EXPECT_EQ(f->matches(c.probes[i].from), c.probes[i].match) << i;
  }
  // A connection that is not an IP literal yields no filter even when the record holds usable
  // addresses.
  EXPECT_FALSE(ReceiverAddressFilter::for_receiver("host.local", {"127.0.0.2"}).has_value());
}

// A UDP client bound to one loopback address.
class Client {
 public:
  // Binds to the given loopback address so the responder sees that address as the sender. Port 0
  // lets the kernel pick a port, which getsockname then reads back. ok_ is false when socket or
  // bind fails.
  Client(const char* ip, bool ipv6) : ipv6_(ipv6) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss = ipv6 ? v6(ip, 0) : v4(ip);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) == 0;
    sockaddr_storage b{};
    socklen_t bl = sizeof b;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&b), &bl);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&b)->sin6_port : reinterpret_cast<sockaddr_in*>(&b)->sin_port);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  // The receiver's address family must match the one this client was created with, because the
  // address is built from ipv6_.
  void send_to(const char* ip, uint16_t port, const Bytes& b) {
    sockaddr_storage ss = ipv6_ ? v6(ip, 0) : v4(ip);
    if (ipv6_) {
      reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(port);
    }
    ASSERT_EQ(::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss),
                       ipv6_ ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)),
              static_cast<ssize_t>(b.size()));
  }
  // The next datagram within ms, or nothing.
  std::optional<Bytes> receive(int ms) {
    // Only a poll result of 1 means a datagram is ready. A timeout (0) or an error (-1) gives
    // nullopt without blocking in recv.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return std::nullopt;
    // 256 bytes is more than the 48-byte NTP reply, the largest reply the tests expect.
    Bytes b(256);
    const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }

 private:
  bool ipv6_;
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
};

// A copy of the shared receiver PLL fields, so that before-and-after comparisons do not touch the
// PLL while the responder thread may be changing it.
struct PllView {
  uint64_t samples;
  uint64_t rejected;
  std::string mode;
};

// Takes the PLL's own mutex for the copy, because the responder thread updates these fields.
PllView pll_view() {
  QoReceiverFeedbackPll& pll = qo_receiver_feedback_pll();
  std::lock_guard lock(pll.mutex);
  return {pll.samples, pll.rejected, pll.mode};
}

struct Family {
  const char* receiver;
  const char* target;  // where the clients send
  bool ipv6;
  const char* local;   // the local= text of the start line without the port
};

class TimingFamilies : public ::testing::TestWithParam<Family> {};

TEST_P(TimingFamilies, AnswersTheReceiverAndStopsPromptly) {
  const Family fam = GetParam();
  ResourceGuard guard;
  QoOwnedAirplayRuntime rt;
  std::string reason, log;
  ASSERT_TRUE(rt.open_timing_socket_for_receiver(fam.receiver, reason)) << reason;
  ASSERT_GE(rt.timing_socket, 0);
  rt.start_timing_responder(fam.receiver, log);
  const std::string port = std::to_string(rt.timing_local_port);
  EXPECT_EQ(log, std::string("TIMING_ORDER 01 RESPONDER_STARTED_BEFORE_SETUP1: local=") + fam.local + port +
                     " local_family=" + (fam.ipv6 ? "ipv6" : "ipv4") + " advertised_in_SETUP1=true receiver_hint=" +
                     fam.receiver +
                     " socket_preserved_until_teardown=true brenk_a18_timing_selftest=true req=80d2 "
                     "resp_header=80d3 seq_copied=true cookie_copied=true origin_copied=true\n");
  // Starting the responder resets the PLL, which the mode text records.
  EXPECT_EQ(pll_view().mode, "reset:start_timing_responder");

  Client rx(fam.receiver, fam.ipv6);
  ASSERT_TRUE(rx.ok());
  const uint64_t t = 0xE2000000'80000000ULL;
  rx.send_to(fam.target, rt.timing_local_port, timing_request(0x12, 0x34, t));
  const auto reply = rx.receive(5000);
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->size(), 32u);
  EXPECT_EQ((*reply)[0], 0x80);
  EXPECT_EQ((*reply)[1], 0xD3);
  EXPECT_EQ((*reply)[2], 0x12);
  EXPECT_EQ((*reply)[3], 0x34);
  EXPECT_EQ(be64(reply->data() + 8), t);
  EXPECT_LE(be64(reply->data() + 16), be64(reply->data() + 24));
  // The first answered timing request from the receiver is one PLL sample and seeds its timing
  // origin.
  EXPECT_EQ(pll_view().samples, 1u);
  EXPECT_EQ(pll_view().mode, "seed_receiver_timing_origin");

  // NTP from the receiver is served too (and is no PLL sample).
  Bytes ntp(48, 0);
  ntp[0] = 0x23;
  rx.send_to(fam.target, rt.timing_local_port, ntp);
  const auto ntp_reply = rx.receive(5000);
  ASSERT_TRUE(ntp_reply.has_value());
  ASSERT_EQ(ntp_reply->size(), 48u);
  // Byte 1 is the 0x01 of the NTP table above, and bytes 12–15 are the same reference text.
  EXPECT_EQ((*ntp_reply)[1], 1);
  EXPECT_EQ(std::string(ntp_reply->begin() + 12, ntp_reply->begin() + 16), "QONT");

  // Datagrams that get no reply are counted by length.
  rx.send_to(fam.target, rt.timing_local_port, {0x80, 0xD2, 0x00});
  Bytes cut = timing_request(0, 1, t);
  cut.resize(31);
  rx.send_to(fam.target, rt.timing_local_port, cut);
  // The 300 ms wait only shows that nothing came back. The counter wait that follows lets the
  // thread finish reading all four datagrams before the counts are checked.
  EXPECT_FALSE(rx.receive(300).has_value());
  (void)test::wait_until([&] { return rt.timing_control_counters_snapshot_owned().timing_rx_packets >= 4; },
                         std::chrono::seconds(5), std::chrono::milliseconds(10));

  const TimingControlCounters c = rt.timing_control_counters_snapshot_owned();
  EXPECT_EQ(c.timing_responder_starts, 1u);
  EXPECT_EQ(c.timing_start_port, rt.timing_local_port);
  EXPECT_EQ(c.timing_rx_packets, 4u);
  // The two replies are the timing reply and the NTP reply, counted once overall and once each by
  // kind.
  EXPECT_EQ(c.timing_tx_replies, 2u);
  EXPECT_EQ(c.timing_sync_replies, 1u);
  EXPECT_EQ(c.timing_ntp_replies, 1u);
  EXPECT_EQ(c.timing_dropped_short, 1u);
  EXPECT_EQ(c.timing_dropped_unanswered, 1u);
  EXPECT_EQ(c.timing_dropped_foreign, 0u);
  EXPECT_EQ(c.timing_last_peer_port, rx.port());
  const std::string m4 = rt.setup_marker_snapshot().m4_detail;
  // M4 was written at the last reply, when 2 datagrams had arrived, and is not rewritten by the
  // later drops. resp_header=24 is byte 0 of that last reply, the NTP one.
  EXPECT_TRUE(contains(m4, "timing_responder_alive=true timing_rx_packets=2 timing_tx_replies=2 peer=" +
                               std::string(fam.receiver) + ":" + std::to_string(rx.port()) +
                               " brenk_a18_timing_response=true resp_header=24")) << m4;

  const auto t0 = std::chrono::steady_clock::now();
  rt.stop_timing_responder();
  // One poll interval of 100 ms; the bound only guards against a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_FALSE(rt.timing_thread.joinable());
  // Stopping ends only the thread, so the socket stays open until disconnect_owned closes it and
  // sets it to -1.
  EXPECT_GE(rt.timing_socket, 0);  // the socket stays until teardown
  std::string d;
  rt.disconnect_owned(d);
  EXPECT_EQ(rt.timing_socket, -1);
}

// The name generator gives the instances IPv4 and IPv6 suffixes instead of index numbers.
INSTANTIATE_TEST_SUITE_P(Loopback, TimingFamilies,
                         ::testing::Values(Family{"127.0.0.2", "127.0.0.1", false, "0.0.0.0:"},
                                           Family{"::1", "::1", true, "[::]:"}),
                         [](const auto& info) { return info.param.ipv6 ? std::string("IPv6") : std::string("IPv4"); });

TEST(TimingResponder, OtherAddressesGetNothingAndLeaveThePllAlone) {
  ResourceGuard guard;
  QoOwnedAirplayRuntime rt;
  std::string reason, log;
  ASSERT_TRUE(rt.open_timing_socket_for_receiver("127.0.0.2", reason)) << reason;
  rt.start_timing_responder("127.0.0.2", log);
  Client stranger("127.0.0.3", false);
  ASSERT_TRUE(stranger.ok());
  const PllView before = pll_view();
  Bytes ntp(48, 0);
  ntp[0] = 0x23;
  for (int i = 0; i < 3; ++i) {
    // Three timing requests and three NTP requests make the six foreign drops expected below.
    stranger.send_to("127.0.0.1", rt.timing_local_port, timing_request(0, static_cast<uint8_t>(i), 0xE2000000'00000000ULL + i));
    stranger.send_to("127.0.0.1", rt.timing_local_port, ntp);
  }
  EXPECT_FALSE(stranger.receive(500).has_value());
  // On a loaded machine the thread may still be reading them.
  (void)test::wait_until([&] { return rt.timing_control_counters_snapshot_owned().timing_dropped_foreign >= 6; },
                         std::chrono::seconds(5), std::chrono::milliseconds(10));
  const PllView after = pll_view();
  EXPECT_EQ(after.samples, before.samples);
  EXPECT_EQ(after.rejected, before.rejected);
  EXPECT_EQ(after.mode, before.mode);
  const TimingControlCounters c = rt.timing_control_counters_snapshot_owned();
  EXPECT_EQ(c.timing_dropped_foreign, 6u);
  EXPECT_EQ(c.timing_tx_replies, 0u);
  // The peer port stays 0 because it is set only when a reply goes out.
  EXPECT_EQ(c.timing_last_peer_port, 0u);
  // The detail written at start stays: no reply was sent.
  EXPECT_TRUE(contains(rt.setup_marker_snapshot().m4_detail, "PT84_pending_until_SETUP2_controlPort"));
  rt.disconnect_owned(log);
}

// Every address of the receiver's record is answered and counted, but the
// M4 detail tells only of replies to the address the session connected to.
TEST(TimingResponder, M4FollowsOnlyTheHintAddress) {
  struct Case {
    const char* label;
    std::vector<const char*> senders;  // in order, each asks once
    const char* m4_peer;               // whose reply M4 tells of; nullptr: the start detail stays
  };
  const Case cases[] = {
      {"the hint address", {"127.0.0.2"}, "127.0.0.2"},
      {"another record address", {"127.0.0.3"}, nullptr},
      {"the hint address, then another record address", {"127.0.0.2", "127.0.0.3"}, "127.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ResourceGuard guard;
    QoOwnedAirplayRuntime rt;
    std::string reason, log;
    ASSERT_TRUE(rt.open_timing_socket_for_receiver("127.0.0.2", reason)) << reason;
    // The third argument is the receiver's record, which widens the filter beyond the connection
    // address.
    rt.start_timing_responder("127.0.0.2", log, {"127.0.0.2", "127.0.0.3"});
    const std::string start_detail = rt.setup_marker_snapshot().m4_detail;
    ASSERT_TRUE(contains(start_detail, "PT84_pending_until_SETUP2_controlPort")) << start_detail;
    std::vector<std::unique_ptr<Client>> clients;
    uint16_t m4_port = 0;
    for (std::size_t i = 0; i < c.senders.size(); ++i) {
      clients.push_back(std::make_unique<Client>(c.senders[i], false));
      Client& cl = *clients.back();
      ASSERT_TRUE(cl.ok());
      // m4_port is the port of the first client bound to the hint address, the peer that M4 should
      // name.
      if (c.m4_peer != nullptr && m4_port == 0 && std::string(c.senders[i]) == c.m4_peer) m4_port = cl.port();
      cl.send_to("127.0.0.1", rt.timing_local_port, timing_request(0, static_cast<uint8_t>(i), 0xE2000000'00000000ULL));
      const auto reply = cl.receive(5000);
      ASSERT_TRUE(reply.has_value()) << c.senders[i];
      EXPECT_EQ(reply->size(), 32u);
      // The reply leaves before it is counted; M4 is written under the same
      // lock as the count.
      ASSERT_TRUE(test::wait_until(
          [&] { return rt.timing_control_counters_snapshot_owned().timing_tx_replies == i + 1; },
          std::chrono::seconds(5), std::chrono::milliseconds(5)));
    }
    const TimingControlCounters counted = rt.timing_control_counters_snapshot_owned();
    EXPECT_EQ(counted.timing_rx_packets, c.senders.size());
    EXPECT_EQ(counted.timing_sync_replies, c.senders.size());
    EXPECT_EQ(counted.timing_dropped_foreign, 0u);
    const std::string m4 = rt.setup_marker_snapshot().m4_detail;
    if (c.m4_peer == nullptr) {
      EXPECT_EQ(m4, start_detail);
    } else {
      EXPECT_EQ(m4, "timing_responder_alive=true timing_rx_packets=1 timing_tx_replies=1 peer=" +
                        std::string(c.m4_peer) + ":" + std::to_string(m4_port) +
                        " brenk_a18_timing_response=true resp_header=80d3");
    }
    rt.disconnect_owned(log);
  }
}

// What the responder's loop throws (here its first allocation fails) ends
// the loop with its line and never the process, also when its handler has no
// memory left for the line. The receiver is answered no more; the stop joins
// the ended thread.
TEST(TimingResponder, AnExceptionEndsTheLoopAndNeverTheProcess) {
  // Each row injects an allocation failure at the thread's entry. handler_can_log says whether the
  // handler still manages to write its line.
  for (const test::ThreadMemoryFault& row : test::kThreadMemoryFaults) {
    SCOPED_TRACE(row.name);
    ResourceGuard guard;
    test::LoggedLines lines;
    QoOwnedAirplayRuntime rt;
    std::string reason, log;
    ASSERT_TRUE(rt.open_timing_socket_for_receiver("127.0.0.2", reason)) << reason;
    const int tasks_before = test::count_dir_entries("/proc/self/task");
    // The hook is set only around the start, so that only the responder thread named "timing
    // responder" gets the fault.
    set_thread_entry_hook_for_test("timing responder", row.entry);
    rt.start_timing_responder("127.0.0.2", log);
    set_thread_entry_hook_for_test("", nullptr);
    ASSERT_TRUE(rt.timing_thread.joinable()) << log;
    // The loop's thread ends on its own, before any stop.
    EXPECT_TRUE(test::wait_until([&] { return test::count_dir_entries("/proc/self/task") == tasks_before; },
                                 std::chrono::seconds(20), std::chrono::milliseconds(5)))
        << "the loop went on";
    Client rx("127.0.0.2", false);
    ASSERT_TRUE(rx.ok());
    rx.send_to("127.0.0.1", rt.timing_local_port, timing_request(0x00, 0x01, 0xE2000000'80000000ULL));
    EXPECT_FALSE(rx.receive(300).has_value()) << "answered after its end";
    EXPECT_EQ(lines.count("qoAP_ TIMING_RESPONDER_EXCEPTION: what=std::bad_alloc"), row.handler_can_log ? 1u : 0u);
    // The thread object stays joinable after the thread ends, so stop still has to be called to
    // join it.
    rt.stop_timing_responder();
    EXPECT_FALSE(rt.timing_thread.joinable());
    std::string d;
    rt.disconnect_owned(d);
  }
}

// No socket was opened, so start must leave the log, the thread, the running flag, the M4 proof
// and the start counter all untouched.
TEST(TimingResponder, StartWithoutSocketStartsNothing) {
  ResourceGuard guard;
  QoOwnedAirplayRuntime rt;
  std::string log;
  rt.start_timing_responder("127.0.0.2", log);
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(rt.timing_thread.joinable());
  EXPECT_FALSE(rt.timing_running.load());
  const MMarkerProofs m = rt.setup_marker_snapshot();
  EXPECT_FALSE(m.m4);
  EXPECT_EQ(m.m4_detail, "timing_responder_not_started: local timing socket is not open before SETUP1");
  EXPECT_EQ(rt.timing_control_counters_snapshot_owned().timing_responder_starts, 0u);
  std::string reason;
  // A host name is refused before any socket is opened, and the reason says why.
  EXPECT_FALSE(rt.open_timing_socket_for_receiver("receiver.local", reason));
  EXPECT_TRUE(contains(reason, "not an IP literal")) << reason;
}

}  // namespace
}  // namespace qov
