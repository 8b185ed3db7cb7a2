// The browser against the independent test responder, each test inside a
// network namespace of its own (never the machine's own network).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/env.hpp"
#include "discovery/host_ipv6_preflight.hpp"
#include "discovery/ipv6_interfaces.hpp"
#include "discovery/mdns_browse.hpp"
#include "discovery/mdns_trace.hpp"
#include "peer/mdns_responder.hpp"
#include "peer/private_netns.hpp"
#include "support/real_component.hpp"

namespace qov {
namespace {

using test::FakeReceiver;
using test::MalformedMode;
using test::MdnsTestResponder;
using test::ResponderOptions;

class MdnsNetns : public testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    QOV_REQUIRE_COMPONENT(test::enter_private_netns(reason), "private network namespace", reason);
  }
  void add_veth() {
    std::string reason;
    ASSERT_TRUE(test::add_test_veth_pair("qv0", "10.77.0.1", "fe80::1", "qv1", "10.77.0.2", "fe80::2", reason))
        << reason;
  }
};

std::vector<FakeReceiver> two_receivers() {
  FakeReceiver a;
  a.name = "Kitchen";
  a.device_id = "AA:BB:CC:DD:EE:01";
  a.host = "kitchen.local";
  a.ipv4 = {"10.77.0.20"};
  a.ipv6 = {"fe80::20"};
  a.airplay_txt = {{"model", "AudioAccessory5,1"}, {"gid", "G-1"}};
  a.raop_txt = {{"am", "AudioAccessory5,1"}, {"tp", "UDP"}};
  FakeReceiver b = a;
  b.name = "Bedroom";
  b.device_id = "AA:BB:CC:DD:EE:02";
  b.host = "bedroom.local";
  b.ipv4 = {"10.77.0.21"};
  b.ipv6 = {"fe80::21"};
  b.raop_port = 7100;
  return {a, b};
}

const BonjourRecord* find_record(const std::vector<BonjourRecord>& records, const std::string& full_name) {
  for (const auto& r : records) {
    if (r.full_name == full_name) return &r;
  }
  return nullptr;
}

bool has_prefix(const std::vector<std::string>& v, const std::string& prefix) {
  return std::any_of(v.begin(), v.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
}

TEST_F(MdnsNetns, BrowseFindsServicesOverIpv4AndIpv6) {
  add_veth();
  ResponderOptions opts;
  opts.receivers = two_receivers();
  opts.ipv6_ifindexes = {::if_nametoindex("qv1")};
  MdnsTestResponder responder(opts);
  std::string reason;
  ASSERT_TRUE(responder.start(reason)) << reason;

  // The address questions go out near three seconds into a browse; six
  // seconds leave them room on a busy machine.
  const std::vector<BonjourRecord> records = query_mdns_records(6);
  responder.stop();

  ASSERT_EQ(records.size(), 4u);
  // Byte-wise order of the instance names.
  EXPECT_EQ(records[0].full_name, "AABBCCDDEE01@Kitchen._raop._tcp.local");
  EXPECT_EQ(records[1].full_name, "AABBCCDDEE02@Bedroom._raop._tcp.local");
  EXPECT_EQ(records[2].full_name, "Bedroom._airplay._tcp.local");
  EXPECT_EQ(records[3].full_name, "Kitchen._airplay._tcp.local");

  const BonjourRecord* raop = find_record(records, "AABBCCDDEE02@Bedroom._raop._tcp.local");
  ASSERT_NE(raop, nullptr);
  EXPECT_EQ(raop->service_type, "_raop._tcp.local.");
  EXPECT_EQ(raop->host, "bedroom.local");
  EXPECT_EQ(raop->port, 7100);
  EXPECT_EQ(raop->txt.at("am"), "AudioAccessory5,1");
  ASSERT_FALSE(raop->addrs.empty());
  EXPECT_NE(std::find(raop->addrs.begin(), raop->addrs.end(), "10.77.0.21"), raop->addrs.end());
  // Heard over IPv6 the link-local address carries the interface it came in on.
  EXPECT_TRUE(has_prefix(raop->addrs, "fe80::21%"));

  const BonjourRecord* airplay = find_record(records, "Kitchen._airplay._tcp.local");
  ASSERT_NE(airplay, nullptr);
  EXPECT_EQ(airplay->txt.at("deviceid"), "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(airplay->txt.at("gid"), "G-1");

  const auto heard = responder.heard();
  EXPECT_TRUE(std::any_of(heard.begin(), heard.end(), [](const auto& q) { return q.family == "ipv6"; }));
  EXPECT_TRUE(std::any_of(heard.begin(), heard.end(), [](const auto& q) { return q.family == "ipv4"; }));
}

TEST_F(MdnsNetns, MalformedAnswersAreDroppedAndTheBrowseGoesOn) {
  const MalformedMode modes[] = {MalformedMode::compression_loop, MalformedMode::truncated_record,
                                 MalformedMode::length_past_end, MalformedMode::bad_txt_length};
  std::string reason;
  ASSERT_TRUE(env_set("QOZYGTK_MDNS_TRACE", "yes", reason));
  for (MalformedMode mode : modes) {
    ResponderOptions opts;
    opts.receivers = {two_receivers().front()};
    opts.volunteer_additionals = true;
    opts.malformed = mode;
    MdnsTestResponder responder(opts);
    ASSERT_TRUE(responder.start(reason)) << reason;
    testing::internal::CaptureStderr();
    const std::vector<BonjourRecord> records = query_mdns_records(1);
    const std::string trace = testing::internal::GetCapturedStderr();
    responder.stop();
    const int m = static_cast<int>(mode);
    EXPECT_GT(responder.malformed_sent(), 0u) << m;
    // The receiver's own answers still arrive complete.
    const BonjourRecord* raop = find_record(records, "AABBCCDDEE01@Kitchen._raop._tcp.local");
    ASSERT_NE(raop, nullptr) << m;
    // Heard over IPv4, the link-local AAAA carries no scope.
    EXPECT_EQ(raop->addrs, (std::vector<std::string>{"10.77.0.20", "fe80::20"})) << m;
    EXPECT_NE(find_record(records, "Kitchen._airplay._tcp.local"), nullptr) << m;
    EXPECT_NE(trace.find("MDNS_DROP malformed="), std::string::npos) << m;
    EXPECT_EQ(trace.find("malformed_drops=0 "), std::string::npos) << m;
  }
  ASSERT_TRUE(env_unset("QOZYGTK_MDNS_TRACE", reason));
}

TEST_F(MdnsNetns, QueryScheduleAsHeardByTheResponder) {
  ResponderOptions opts;
  opts.receivers = two_receivers();  // 4 instances, 2 hosts; IPv4 only (loopback)
  MdnsTestResponder responder(opts);
  std::string reason;
  ASSERT_TRUE(responder.start(reason)) << reason;
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<BonjourRecord> records = query_mdns_records(4);
  const auto t_end = std::chrono::steady_clock::now();
  responder.stop();
  EXPECT_EQ(records.size(), 4u);
  // The browse lasts at least its four seconds; a busy machine may stretch it,
  // so only a hang is caught above.
  EXPECT_GE(t_end - t0, std::chrono::milliseconds(4000));
  EXPECT_LT(t_end - t0, std::chrono::seconds(30));

  struct Expect {
    int at_ms;  // planned send time after the browse started
    bool qu;
    std::size_t questions;
    uint16_t qtype;
  };
  // One QU browse, then QM browses after windows of 300, 240, 300, 360, 420
  // ms; after the 480 ms window one SRV/TXT batch (QU, two QM 220 and 300 ms
  // apart), then one A/AAAA batch the same way.
  const Expect plan[] = {
      {0, true, 3, 12},      {300, false, 3, 12},   {540, false, 3, 12},  {840, false, 3, 12},
      {1200, false, 3, 12},  {1620, false, 3, 12},  {2100, true, 8, 33},  {2320, false, 8, 33},
      {2620, false, 8, 33},  {2920, true, 4, 1},    {3140, false, 4, 1},  {3440, false, 4, 1},
  };
  const auto heard = responder.heard();
  ASSERT_EQ(heard.size(), std::size(plan));
  // Load can only delay a send, never advance it: every query is heard no
  // earlier than its planned offset from the start of the browse (a few ms
  // of slack for the two clocks' reads), and the queries come in plan order.
  for (std::size_t i = 0; i < heard.size(); ++i) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(heard[i].at - t0).count();
    EXPECT_GE(ms, plan[i].at_ms - 5) << "query " << i;
    if (i > 0) {
      EXPECT_GE(heard[i].at, heard[i - 1].at) << "query " << i;
    }
    EXPECT_EQ(heard[i].qu, plan[i].qu) << "query " << i;
    EXPECT_EQ(heard[i].questions.size(), plan[i].questions) << "query " << i;
    ASSERT_FALSE(heard[i].questions.empty());
    EXPECT_EQ(heard[i].questions.front().second, plan[i].qtype) << "query " << i;
  }
  EXPECT_EQ(heard[0].questions[0].first, "_airplay._tcp.local");
  EXPECT_EQ(heard[0].questions[1].first, "_raop._tcp.local");
  EXPECT_EQ(heard[0].questions[2].first, "_companion-link._tcp.local");
  EXPECT_EQ(heard[6].questions[1].second, 16);
  EXPECT_EQ(heard[9].questions[0].first, "kitchen.local");  // host of the first instance key
  EXPECT_EQ(heard[9].questions[1].second, 28);
}

TEST_F(MdnsNetns, OneSecondBrowseOnlyVolunteeredRecords) {
  ResponderOptions opts;
  opts.receivers = two_receivers();
  MdnsTestResponder responder(opts);
  std::string reason;
  ASSERT_TRUE(responder.start(reason)) << reason;
  const std::vector<BonjourRecord> records = query_mdns_records(0);  // 0 counts as 1 second
  responder.stop();
  // Only PTR answers: instances without host, address or port of their own.
  ASSERT_EQ(records.size(), 4u);
  for (const auto& r : records) {
    EXPECT_TRUE(r.host.empty()) << r.full_name;
    EXPECT_TRUE(r.addrs.empty()) << r.full_name;
    EXPECT_EQ(r.port, 7000) << r.full_name;
  }
  for (const auto& q : responder.heard()) EXPECT_EQ(q.questions.front().second, 12);
}

// A stop ends a long browse within one receive slice, with what it had
// heard; a stop raised before the browse sends nothing at all.
TEST_F(MdnsNetns, StopEndsTheBrowse) {
  add_veth();
  ResponderOptions opts;
  opts.receivers = two_receivers();
  MdnsTestResponder responder(opts);
  std::string reason;
  ASSERT_TRUE(responder.start(reason)) << reason;

  std::atomic<bool> stop{false};
  const auto t0 = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop.store(true);
  });
  const std::vector<BonjourRecord> records = query_mdns_records(30, &stop);
  const auto took = std::chrono::steady_clock::now() - t0;
  stopper.join();
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::seconds(6)) << "a 30 s browse ran on after its stop";
  EXPECT_FALSE(records.empty()) << "what was heard before the stop is kept";

  const std::size_t heard = responder.heard().size();
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_TRUE(query_mdns_records(30, &stop).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(responder.heard().size(), heard) << "a stopped browse sent a question";
  responder.stop();
}

TEST_F(MdnsNetns, Ipv6InterfaceListOrderAndContent) {
  EXPECT_TRUE(local_ipv6_mcast_interfaces().empty());  // ::1 alone
  add_veth();
  std::string reason;
  ASSERT_TRUE(test::run_ip({"-6", "addr", "add", "2001:db8::5/64", "dev", "qv0", "nodad"}, reason)) << reason;
  ASSERT_TRUE(test::run_ip({"-6", "addr", "add", "fe80::9/64", "dev", "qv1", "nodad"}, reason)) << reason;
  const unsigned i0 = ::if_nametoindex("qv0");
  const unsigned i1 = ::if_nametoindex("qv1");
  struct Entry {
    std::string address;
    unsigned index;
    std::string label;
  };
  const std::vector<Entry> on0{{"2001:db8::5", i0, "qv0#" + std::to_string(i0)},
                               {"fe80::1", i0, "qv0#" + std::to_string(i0)}};
  const std::vector<Entry> on1{{"fe80::2", i1, "qv1#" + std::to_string(i1)},
                               {"fe80::9", i1, "qv1#" + std::to_string(i1)}};
  std::vector<Entry> expect = i0 < i1 ? on0 : on1;
  const auto& later = i0 < i1 ? on1 : on0;
  expect.insert(expect.end(), later.begin(), later.end());
  const auto list = local_ipv6_mcast_interfaces();
  ASSERT_EQ(list.size(), expect.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].address, expect[i].address) << i;
    EXPECT_EQ(list[i].ifindex, expect[i].index) << i;
    EXPECT_EQ(list[i].label, expect[i].label) << i;
  }
}

TEST_F(MdnsNetns, HostIpv6PreflightLoopbackAloneIsNotReady) {
  const QoHostIpv6Preflight p = qozygtk_probe_host_ipv6_preflight();
  EXPECT_FALSE(p.ready_for_ipv6_preference());
  EXPECT_TRUE(p.udp6_bind_any_ok);
  EXPECT_FALSE(p.mdns_ff02fb_join_ok);
  EXPECT_EQ(p.error_detail, "no up IPv6 multicast-capable interface with unicast address");
  EXPECT_EQ(p.audit_line(true),
            "qoVASKgtk HOST_IPV6_PREFLIGHT: user_prefer_ipv6=true winsock_or_socket_api_ready=true "
            "tcp6_socket_ok=true udp6_socket_ok=true udp6_bind_any_ok=true mdns_ff02fb_join_ok=false adapters_up=0 "
            "ipv6_unicast_addrs=0 ipv6_linklocal_addrs=0 ipv6_ula_or_global_addrs=0 ipv6_multicast_ifaces=0 "
            "ready_for_ipv6_preference=false first_iface=\"\" first_linklocal=\"\" first_ula_or_global=\"\" "
            "error_detail=\"no up IPv6 multicast-capable interface with unicast address\"");
  EXPECT_EQ(p.prompt_line(true),
            "qoVASKgtk HOST_IPV6_PROMPT: IPv6 preference is ON but host IPv6 preflight FAIL; this playback will "
            "fall back to IPv4 before HKP/SETUP. tcp6_socket_ok=true udp6_socket_ok=true udp6_bind_any_ok=true "
            "mdns_ff02fb_join_ok=false ipv6_multicast_ifaces=0 ipv6_unicast_addrs=0 "
            "reason=\"no up IPv6 multicast-capable interface with unicast address\"");
  EXPECT_EQ(p.prompt_line(false),
            "qoVASKgtk HOST_IPV6_PROMPT: IPv6 preference is OFF; IPv4 remains preferred. host_ipv6_ready=false "
            "ipv6_multicast_ifaces=0 ipv6_linklocal_addrs=0");
}

TEST_F(MdnsNetns, HostIpv6PreflightWithVethPairIsReady) {
  add_veth();
  // The first entry is the lower interface index of the two.
  const unsigned i0 = ::if_nametoindex("qv0");
  const unsigned i1 = ::if_nametoindex("qv1");
  const std::string first_name = i0 < i1 ? "qv0" : "qv1";
  const std::string first_ll = i0 < i1 ? "fe80::1" : "fe80::2";
  const QoHostIpv6Preflight p = qozygtk_probe_host_ipv6_preflight();
  EXPECT_TRUE(p.ready_for_ipv6_preference()) << p.audit_line(true);
  EXPECT_EQ(p.error_detail, "");
  const std::string idx = std::to_string(std::min(i0, i1));
  EXPECT_EQ(p.audit_line(false),
            "qoVASKgtk HOST_IPV6_PREFLIGHT: user_prefer_ipv6=false winsock_or_socket_api_ready=true "
            "tcp6_socket_ok=true udp6_socket_ok=true udp6_bind_any_ok=true mdns_ff02fb_join_ok=true adapters_up=2 "
            "ipv6_unicast_addrs=2 ipv6_linklocal_addrs=2 ipv6_ula_or_global_addrs=0 ipv6_multicast_ifaces=2 "
            "ready_for_ipv6_preference=true first_iface=\"" + first_name + "#" +
                idx + "\" first_linklocal=\"" + first_ll + "%" + idx + "\" first_ula_or_global=\"\"");
  EXPECT_EQ(p.prompt_line(true),
            "qoVASKgtk HOST_IPV6_PROMPT: IPv6 preference is ON and Windows/host IPv6 preflight PASS. The app may "
            "select a scoped IPv6 RAOP endpoint if Bonjour provides one. first_iface=\"" + first_name + "#" +
                idx + "\" first_linklocal=\"" + first_ll + "%" + idx + "\"");
  EXPECT_EQ(p.prompt_line(false),
            "qoVASKgtk HOST_IPV6_PROMPT: IPv6 preference is OFF; IPv4 remains preferred. host_ipv6_ready=true "
            "ipv6_multicast_ifaces=2 ipv6_linklocal_addrs=2");
}


TEST_F(MdnsNetns, Port5353HeldWithoutReuseDegradesToUnicastAnswers) {
  ResponderOptions opts;
  opts.receivers = {two_receivers().front()};
  opts.volunteer_additionals = true;
  MdnsTestResponder responder(opts);
  std::string reason;
  ASSERT_TRUE(responder.start(reason)) << reason;
  // Another program holds the port on a local address and allows no reuse.
  const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5353);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  ASSERT_TRUE(env_set("QOZYGTK_MDNS_TRACE", "DEBUG", reason));
  testing::internal::CaptureStderr();
  const std::vector<BonjourRecord> records = query_mdns_records(1);
  const std::string trace = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(env_unset("QOZYGTK_MDNS_TRACE", reason));
  responder.stop();
  ::close(holder);

  EXPECT_EQ(records.size(), 2u);  // answered by unicast to the ephemeral port
  EXPECT_NE(trace.find("bind IPv4 UDP 5353 failed errno=98("), std::string::npos) << trace;
  EXPECT_NE(trace.find("; degraded to ephemeral source port; QU allowed after initial burst by RFC6762 client rule"),
            std::string::npos);
  EXPECT_NE(trace.find("mdns_qu_initial_only=false mdns_qm_retransmit=false qu_after_initial_only_if_ephemeral=true "
                       "ipv4_join_count=1 ipv6_join_count=0"),
            std::string::npos)
      << trace;
  EXPECT_EQ(trace.find("family=ipv6"), std::string::npos);
  const auto heard = responder.heard();
  ASSERT_FALSE(heard.empty());
  for (const auto& q : heard) EXPECT_TRUE(q.qu);
}

// Runs one receive under a guard against a wait that never gives up: the
// guard raises the context's stop flag only when the call has not returned
// long after it must have, so such a fault shows as a failed check instead
// of a hung test. True when the call returned by itself.
bool receive_returns_unguarded(MdnsBrowseContext& ctx, const std::function<void()>& receive) {
  std::atomic<bool> guard{false};
  std::atomic<bool> returned{false};
  ctx.stop = &guard;
  std::thread guard_thread([&] {
    for (int i = 0; i < 6000 && !returned.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!returned.load()) guard.store(true);
  });
  receive();
  returned.store(true);
  guard_thread.join();
  ctx.stop = nullptr;
  return !guard.load();
}

TEST(MdnsReceive, AWaitThatFailsEndsTheBrowseWithItsReason) {
  // Two sockets that are never bound or joined: nothing reaches them.
  MdnsBrowseContext ctx;
  ctx.fd4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  ctx.fd6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  ASSERT_GE(ctx.fd4, 0);
  ASSERT_GE(ctx.fd6, 0);
  std::string reason;
  ASSERT_TRUE(env_set("QOZYGTK_MDNS_TRACE", "1", reason)) << reason;
  testing::internal::CaptureStderr();
  // poll refuses more descriptors than the process may hold (EINVAL), and
  // does so again at every retry.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const bool failing_wait_returned = receive_returns_unguarded(ctx, [&] {
    rlimit one = saved;
    one.rlim_cur = 1;
    ::setrlimit(RLIMIT_NOFILE, &one);
    receive_mdns_until(ctx, std::chrono::steady_clock::now() + std::chrono::minutes(10));
    ::setrlimit(RLIMIT_NOFILE, &saved);
  });
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  ASSERT_EQ(now.rlim_cur, saved.rlim_cur);
  const std::string failure = ctx.receive_failure;
  // Later steps of the browse must not go on: with the descriptors usable
  // again and no stop raised, the next wait returns at once on the failure
  // alone and records nothing new.
  const bool later_wait_returned = receive_returns_unguarded(
      ctx, [&] { receive_mdns_until(ctx, std::chrono::steady_clock::now() + std::chrono::minutes(10)); });
  const std::string trace = testing::internal::GetCapturedStderr();
  env_unset("QOZYGTK_MDNS_TRACE", reason);

  EXPECT_TRUE(failing_wait_returned) << "the failing wait went on until the guard stopped it";
  EXPECT_EQ(failure.rfind("poll failed errno=" + std::to_string(EINVAL) + "(", 0), 0u)
      << "the wait did not end on its failure: " << failure;
  EXPECT_TRUE(later_wait_returned) << "a wait after the failure went on until the guard stopped it";
  EXPECT_EQ(ctx.receive_failure, failure);
  const std::string failed_line =
      "qoVASKgtk WIP00008L_MDNS_SCAN: receive poll failed errno=" + std::to_string(EINVAL) + "(";
  const std::size_t first = trace.find(failed_line);
  EXPECT_NE(first, std::string::npos) << trace;
  EXPECT_EQ(trace.find(failed_line, first + 1), std::string::npos) << "the failure was logged twice: " << trace;
  EXPECT_NE(trace.find("; browse ends with what was gathered\n"), std::string::npos) << trace;
  ::close(ctx.fd4);
  ::close(ctx.fd6);
}

TEST(MdnsTrace, SwitchAndBufferSettings) {
  struct Case {
    const char* value;  // nullptr: unset
    bool on;
  };
  const Case cases[] = {{nullptr, false}, {"1", true}, {"Yes", true}, {"DEBUG", true}, {"on", true},
                        {"2", false},     {"", false},  {"trace", false}};
  std::string reason;
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      env_unset("QOZYGTK_MDNS_TRACE", reason);
    } else {
      ASSERT_TRUE(env_set("QOZYGTK_MDNS_TRACE", c.value, reason));
    }
    EXPECT_EQ(qozygtk_mdns_trace_enabled(), c.on) << (c.value ? c.value : "unset");
    testing::internal::CaptureStderr();
    qozygtk_mdns_trace("x=1");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.on ? "qoVASKgtk WIP00008L_MDNS_SCAN: x=1\n" : "");
  }
  env_unset("QOZYGTK_MDNS_TRACE", reason);
  EXPECT_EQ(qozygtk_socket_error_text(98).rfind("errno=98(", 0), 0u);
  EXPECT_EQ(qozygtk_socket_error_text(98).back(), ')');
}

}  // namespace
}  // namespace qov
