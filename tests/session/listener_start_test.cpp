// Start and stop of the control/retransmit listener: what a start records,
// when it refuses, and that it leaves exactly one thread.
#include <gtest/gtest.h>

#include "rtp/rtx_cache.hpp"
#include "rtp/udp_socket.hpp"
#include "session/airplay_runtime.hpp"
#include "session/runtime_test_support.hpp"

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

}  // namespace
}  // namespace qov
