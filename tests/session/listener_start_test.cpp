// Start and stop of the control/retransmit listener: what a start records,
// when it refuses, that it leaves exactly one thread, and that an exception
// of its loop ends only the loop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/log_sink.hpp"
#include "rtp/control_packets.hpp"
#include "rtp/rtx_cache.hpp"
#include "rtp/udp_socket.hpp"
#include "session/airplay_runtime.hpp"
#include "session/runtime_test_support.hpp"
#include "support/failing_allocation.hpp"

namespace qov {
namespace {

using test::contains;
using test::count_dir_entries;
using test::ResourceGuard;

TEST(ListenerStart, RefusesWithoutEndpointOrSocket) {
  ResourceGuard guard;
  QoOwnedAirplayRuntime rt;
  struct Case {
    const char* label;
    const char* ip;
    uint16_t port;
    bool socket_open;
    const char* detail;
  };
  const Case cases[] = {
      {"control port 0", "127.0.0.2", 0, true, "not_started: missing receiver control endpoint"},
      {"empty receiver address", "", 6001, true, "not_started: missing receiver control endpoint"},
      {"control socket closed", "127.0.0.2", 6001, false, "not_started: preserved control socket is not open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.socket_open && rt.control_socket < 0) {
      ASSERT_TRUE(open_udp_sender_socket(rt.control_socket, rt.control_local_port, false, QoIpFamily::IPv4));
    } else if (!c.socket_open && rt.control_socket >= 0) {
      std::string log;
      rt.disconnect_owned(log);  // closes the control socket
    }
    std::string log;
    rt.start_control_rtx_listener(c.ip, c.port, log);
    EXPECT_TRUE(log.empty()) << log;
    EXPECT_FALSE(rt.listener_thread.joinable());
    EXPECT_FALSE(rt.listener_running.load());
    const MMarkerProofs m = rt.setup_marker_snapshot();
    EXPECT_FALSE(m.m5);
    EXPECT_EQ(m.m5_detail, c.detail);
    EXPECT_EQ(rt.timing_control_counters_snapshot_owned().listener_starts, 0u);
  }
}

TEST(ListenerStart, TwoStartsLeaveOneThread) {
  ResourceGuard guard;
  QoOwnedAirplayRuntime rt;
  ASSERT_TRUE(open_udp_sender_socket(rt.control_socket, rt.control_local_port, false, QoIpFamily::IPv4));
  const int tasks_before = count_dir_entries("/proc/self/task");
  const std::string local = "local=0.0.0.0:" + std::to_string(rt.control_local_port) + " local_family=ipv4";
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    std::string log;
    rt.start_control_rtx_listener("127.0.0.2", 6001, log);
    EXPECT_EQ(log, "M5 CONTROL_RTX_LISTENER_STARTED: " + local +
                       " remote=127.0.0.2:6001 same_socket_for_PT84_PT85_PT86=true rtx_cache_packets=" +
                       std::to_string(qozygtk_live_rtx_cache_capacity()) +
                       " udp_rcvbuf_guard=true local_m5_stimulus_default=false enable_with_QOZYGTK_M5_STIMULUS_1=true\n");
    EXPECT_TRUE(rt.listener_thread.joinable());
    EXPECT_EQ(count_dir_entries("/proc/self/task"), tasks_before + 1);
    const TimingControlCounters c = rt.timing_control_counters_snapshot_owned();
    EXPECT_EQ(c.listener_starts, static_cast<uint64_t>(i));
    EXPECT_EQ(c.listener_local_port, rt.control_local_port);
    EXPECT_EQ(c.listener_remote_port, 6001);
    EXPECT_TRUE(rt.stream_trace_snapshot_owned().control_listener_started);
    const MMarkerProofs m = rt.setup_marker_snapshot();
    EXPECT_FALSE(m.m5);
    EXPECT_EQ(m.m5_detail, "listener_active=true awaiting receiver-origin PT85 " + local +
                               " remote=127.0.0.2:6001 cache_depth=" + std::to_string(live_rtx_size()));
  }
  std::string log;
  rt.start_control_rtx_listener("::1", 6002, log);
  EXPECT_TRUE(contains(log, " remote=[::1]:6002 ")) << log;
  EXPECT_TRUE(contains(log, "local=[::]:")) << log;
  const auto t0 = std::chrono::steady_clock::now();
  rt.stop_control_rtx_listener();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_FALSE(rt.listener_thread.joinable());
  EXPECT_GE(rt.control_socket, 0);  // stopping leaves the socket to teardown
  rt.disconnect_owned(log);
  EXPECT_EQ(rt.control_socket, -1);
}

std::mutex g_lines_mu;
std::vector<std::string> g_lines;  // guarded by g_lines_mu
bool g_fail_audit = false;         // guarded by g_lines_mu: the next audit line throws
bool g_out_of_memory = false;      // guarded by g_lines_mu: and its thread can allocate nothing after it

void keep_lines(const std::string* lines, std::size_t count) {
  std::lock_guard<std::mutex> lock(g_lines_mu);
  bool fail = false;
  for (std::size_t i = 0; i < count; ++i) {
    g_lines.push_back(lines[i].substr(0, lines[i].find(" log_utc=")));
    if (g_fail_audit && lines[i].rfind("qoAP_ PT85_REQUEST_AUDIT: ", 0) == 0) fail = true;
  }
  if (!fail) return;
  g_fail_audit = false;
  // The listener's thread ends after its handler: it is never disarmed.
  if (g_out_of_memory) test::fail_allocations_on_this_thread(true);
  throw std::bad_alloc();
}

// What the listener's loop throws (here its audit line of a PT85 request,
// which the log cannot take) ends the loop and never the process, also when
// its handler cannot build its own line for want of memory; the stop joins
// the ended thread.
TEST(ListenerStart, AnExceptionEndsTheLoopAndNeverTheProcess) {
  struct Row {
    const char* name;
    bool out_of_memory;
    bool line;  // the handler's line could be logged
  };
  std::string why;
  ASSERT_TRUE(env_set("QOZYGTK_GUI_VERBOSE_LOG", "1", why)) << why;
  set_log_console_push(&keep_lines);
  for (const Row row : {Row{"the audit line fails", false, true}, Row{"memory runs out with it", true, false}}) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard<std::mutex> lock(g_lines_mu);
      g_lines.clear();
      g_fail_audit = true;
      g_out_of_memory = row.out_of_memory;
    }
    ResourceGuard guard;
    // The receiver's control socket, on the receiver's address.
    const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    ASSERT_EQ(::bind(peer, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(peer, reinterpret_cast<sockaddr*>(&a), &len), 0);
    {
      QoOwnedAirplayRuntime rt;
      ASSERT_TRUE(open_udp_sender_socket(rt.control_socket, rt.control_local_port, false, QoIpFamily::IPv4));
      const int tasks_before = count_dir_entries("/proc/self/task");
      std::string log;
      rt.start_control_rtx_listener("127.0.0.2", ntohs(a.sin_port), log);
      ASSERT_TRUE(rt.listener_thread.joinable()) << log;
      const auto request = build_pt85_retransmit_request(100, 1);
      sockaddr_in to = a;
      to.sin_port = htons(rt.control_local_port);
      ASSERT_EQ(::sendto(peer, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(request.size()));
      // The loop's thread ends on its own, before any stop.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (count_dir_entries("/proc/self/task") > tasks_before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(count_dir_entries("/proc/self/task"), tasks_before) << "the loop went on";
      rt.stop_control_rtx_listener();
      EXPECT_FALSE(rt.listener_thread.joinable());
      rt.disconnect_owned(log);
    }
    ::close(peer);
    std::lock_guard<std::mutex> lock(g_lines_mu);
    EXPECT_FALSE(g_fail_audit) << "no audit line was logged";
    EXPECT_EQ(std::count(g_lines.begin(), g_lines.end(), "qoAP_ CONTROL_RTX_LISTENER_EXCEPTION: what=std::bad_alloc"),
              row.line ? 1 : 0);
  }
  set_log_console_push(nullptr);
  ASSERT_TRUE(env_unset("QOZYGTK_GUI_VERBOSE_LOG", why)) << why;
}

}  // namespace
}  // namespace qov
