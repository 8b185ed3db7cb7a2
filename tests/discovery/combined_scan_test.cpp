// The combined scan and its thread, against the test responder inside a
// private network namespace; results are read back from g_state.
#include "state/scan_publish.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <system_error>
#include <thread>

#include "core/env.hpp"
#include "core/thread_start.hpp"
#include "state/shared_state.hpp"
#include "discovery/scan_thread.hpp"
#include "peer/mdns_responder.hpp"
#include "peer/private_netns.hpp"
#include "support/real_component.hpp"

namespace qov {
namespace {

using test::FakeReceiver;

// A null value unsets the variable and ignores any failure. A failed set fails the test, but the
// ASSERT returns only from this helper.
void set_env(const char* name, const char* value) {
  std::string reason;
  if (value == nullptr) {
    env_unset(name, reason);
  } else {
    ASSERT_TRUE(env_set(name, value, reason)) << reason;
  }
}

// getline drops each newline, and a last line without a newline is still returned.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// rfind with position 0 tests only the start of each line, so text escaped into the middle of a
// line is never counted.
std::size_t count_lines_starting(const std::string& log, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& l : lines_of(log)) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// Both speakers built here share model and gid values, and the pair test expects them to form one
// stereo group.
FakeReceiver speaker(const std::string& name, const std::string& id, const std::string& ip) {
  FakeReceiver r;
  r.name = name;
  r.device_id = id;
  r.host = name + ".local";
  r.ipv4 = {ip};
  r.companion_port = 49152;
  r.airplay_txt = {{"model", "AudioAccessory5,1"}, {"gid", "5A1E-PAIR"}};
  r.raop_txt = {{"am", "AudioAccessory5,1"}, {"tp", "UDP"}};
  return r;
}

class CombinedScan : public testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    QOV_REQUIRE_COMPONENT(test::enter_private_netns(reason), "private network namespace", reason);
    // The fallback is turned off so no probed pseudo-receiver joins the results, and console
    // logging is turned on so the captured stdout holds the scan lines.
    set_env("QOZYGTK_ENABLE_TCP_RAOP_FALLBACK", "off");
    set_env("QOZYGTK_CONSOLE_LOG", "1");
  }
  void TearDown() override {
    // The scan thread is joined before the variables are unset, so no scan outlives the test or
    // reads them mid-change.
    join_scan_thread();
    set_env("QOZYGTK_ENABLE_TCP_RAOP_FALLBACK", nullptr);
    set_env("QOZYGTK_CONSOLE_LOG", nullptr);
  }
};

TEST_F(CombinedScan, PairOfReceiversIsPublishedWithMarkersAndEscapedLogs) {
  test::ResponderOptions opts;
  FakeReceiver left = speaker("Study-Left", "5A:00:00:00:00:01", "10.77.0.31");
  // The TXT value holds a newline followed by text shaped like a log marker; the checks at the end
  // require it to stay escaped inside one line.
  left.airplay_txt["note"] = "hi\nqoVASKgtk FORGED_VERDICT: PASS";
  opts.receivers = {left, speaker("Study-Right", "5A:00:00:00:00:02", "10.77.0.32")};
  opts.volunteer_additionals = true;
  test::MdnsTestResponder responder(opts);
  std::string reason;
  ASSERT_TRUE(responder.start(reason)) << reason;
  {
    // A stale selection is planted so the test can check that the scan resets it.
    std::lock_guard lock(g_state.mu);
    g_state.device_selected = true;
    g_state.selected_device_index = 4;
    g_state.selected_node_name = "stale";
  }

  testing::internal::CaptureStdout();
  // The results are read right after this call returns, so the test relies on the combined scan
  // being complete by then.
  start_combined_scan("", "", 2);
  const std::string log = testing::internal::GetCapturedStdout();
  responder.stop();

  {
    std::lock_guard lock(g_state.mu);
    // The log line below reports six records merged into these two devices.
    ASSERT_EQ(g_state.devices.size(), 2u);
    ASSERT_EQ(g_state.stereo_pair_groups.size(), 1u);
    const StereoPairGroup& g = g_state.stereo_pair_groups.front();
    EXPECT_TRUE(g.left_present);
    EXPECT_TRUE(g.right_present);
    EXPECT_NE(g.left.device.device_id, g.right.device.device_id);
    EXPECT_FALSE(g_state.device_selected);
    EXPECT_EQ(g_state.selected_device_index, 0u);
    EXPECT_TRUE(g_state.selected_node_name.empty());
  }
  MMarkerProofs markers;
  {
    // The markers live under runtime_mu, a lock separate from mu.
    std::lock_guard lock(g_state.runtime_mu);
    markers = g_state.runtime.setup_marker_snapshot();
  }
  EXPECT_TRUE(markers.m7) << markers.m7_detail;
  EXPECT_TRUE(markers.m8) << markers.m8_detail;
  // Discovery does not set m1.
  EXPECT_FALSE(markers.m1);

  EXPECT_NE(log.find("=== Bonjour/mDNS collection ==="), std::string::npos);
  EXPECT_NE(log.find("Scan records=6 merged_devices=2 stereo_group_candidates=1"), std::string::npos) << log;
  EXPECT_NE(log.find("qoVASKgtk SELECT_TREE1_SCAN_TOPOLOGY_READY: receiver_tree_refresh_pending=true "
                     "single_receiver_path_preserved=true stereo_group_candidates=1"),
            std::string::npos);
  // Each of these lines must appear exactly once per scan.
  EXPECT_EQ(count_lines_starting(log, "Selected receiver: "), 1u);
  EXPECT_EQ(count_lines_starting(log, "M7 BONJOUR_MERGE_PROOF: true "), 1u);
  EXPECT_EQ(count_lines_starting(log, "M8 RAOP_IPV4_ENDPOINT_PROOF: true "), 1u);
  EXPECT_NE(log.find("Bonjour collection complete. Records: 6"), std::string::npos);
  EXPECT_NE(log.find("ADD _airplay._tcp.local. Study-Left._airplay._tcp.local"), std::string::npos);
  // The advertised newline stays inside its one escaped line.
  EXPECT_NE(log.find("    note = hi\\nqoVASKgtk FORGED_VERDICT: PASS"), std::string::npos) << log;
  // No line starts with the forged marker, so the advertised newline did not open a line of its
  // own.
  EXPECT_EQ(count_lines_starting(log, "qoVASKgtk FORGED_VERDICT"), 0u);
}

// The lists are pre-filled and an earlier m7 proof is stored. A one-second scan without a
// responder must empty the lists and keep that proof.
TEST_F(CombinedScan, EmptyScanClearsListsAndKeepsMarkers) {
  {
    std::lock_guard lock(g_state.mu);
    g_state.devices.assign(3, AirRxDevice{});
    g_state.stereo_pair_groups.assign(1, StereoPairGroup{});
  }
  MMarkerProofs before;
  before.m7 = true;
  before.m7_detail = "from an earlier scan";
  {
    std::lock_guard lock(g_state.runtime_mu);
    g_state.runtime.set_discovery_endpoint_proof(before);
  }
  testing::internal::CaptureStdout();
  start_combined_scan("", "", 1);
  const std::string log = testing::internal::GetCapturedStdout();
  {
    std::lock_guard lock(g_state.mu);
    EXPECT_TRUE(g_state.devices.empty());
    EXPECT_TRUE(g_state.stereo_pair_groups.empty());
  }
  {
    std::lock_guard lock(g_state.runtime_mu);
    EXPECT_EQ(g_state.runtime.setup_marker_snapshot().m7_detail, "from an earlier scan");
  }
  EXPECT_NE(log.find("Scan records=0 merged_devices=0 stereo_group_candidates=0"), std::string::npos);
  // The prompt appears once when no receiver was found.
  EXPECT_EQ(count_lines_starting(log, "No receiver selected. Enter IPv4 address for direct boundary playback."), 1u);
}

TEST_F(CombinedScan, OneScanThreadAtATime) {
  testing::internal::CaptureStdout();
  start_scan_async("", "", 1, "Bonjour Scan");
  // The log checks below show this second request was refused and never started a thread.
  start_scan_async("", "", 1, "Tray Bonjour Scan");  // refused while the first runs
  // A one-second scan; the wait only guards against a hang, so a busy machine has room.
  for (int i = 0; i < 3000 && g_scan_busy.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(g_scan_busy.load());
  start_scan_async("", "", 1, "Combined Scan");  // joins the finished first thread
  join_scan_thread();
  const std::string log = testing::internal::GetCapturedStdout();

  EXPECT_EQ(count_lines_starting(log, "qoVASKgtk SCAN_ALREADY_RUNNING: duplicate click ignored label=Tray Bonjour Scan"),
            1u);
  EXPECT_EQ(count_lines_starting(log, "qoVASKgtk SCAN_THREAD_START: label=Bonjour Scan seconds=1 "
                                      "gtk_thread_blocking=false duplicate_guard=true"),
            1u);
  EXPECT_EQ(count_lines_starting(log, "qoVASKgtk SCAN_THREAD_DONE: label=Bonjour Scan gtk_thread_blocking=false"),
            1u);
  EXPECT_EQ(count_lines_starting(log, "qoVASKgtk SCAN_THREAD_START: label=Combined Scan"), 1u);
  EXPECT_EQ(count_lines_starting(log, "qoVASKgtk SCAN_THREAD_START: label=Tray"), 0u);
  EXPECT_FALSE(g_scan_busy.load());

  // A scan thread the system refuses: one line, and the scan is free again
  // for the next click, which runs.
  testing::internal::CaptureStdout();
  // Every thread labelled "scan" is refused while this list is set.
  set_refused_thread_starts_for_test({"scan"});
  start_scan_async("", "", 1, "Bonjour Scan");
  set_refused_thread_starts_for_test({});
  // After a refused start the busy flag is clear again, so the next request is not turned away as
  // a duplicate.
  EXPECT_FALSE(g_scan_busy.load());
  start_scan_async("", "", 1, "Combined Scan");
  join_scan_thread();
  const std::string refused = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_lines_starting(refused, "qoVASKgtk SCAN_THREAD_EXCEPTION: label=Bonjour Scan what=scan thread could "
                                          "not start: thread start refused for test: " +
                                              std::make_error_code(std::errc::resource_unavailable_try_again).message()),
            1u)
      << refused;
  EXPECT_EQ(count_lines_starting(refused, "qoVASKgtk SCAN_THREAD_DONE: label=Combined Scan"), 1u) << refused;
}

// Only m7, m8 and their details are copied; m1, m1_detail and packets stay at their defaults.
TEST(RuntimeDiscoveryProof, CopiesOnlyTheTwoDiscoveryMarkers) {
  QoOwnedAirplayRuntime runtime;
  MMarkerProofs proof;
  proof.m1 = true;
  proof.m7 = true;
  proof.m8 = true;
  proof.m1_detail = "not discovery";
  proof.m7_detail = "seven";
  proof.m8_detail = "eight";
  proof.packets = 9;
  runtime.set_discovery_endpoint_proof(proof);
  const MMarkerProofs got = runtime.setup_marker_snapshot();
  EXPECT_TRUE(got.m7);
  EXPECT_TRUE(got.m8);
  EXPECT_EQ(got.m7_detail, "seven");
  EXPECT_EQ(got.m8_detail, "eight");
  EXPECT_FALSE(got.m1);
  EXPECT_TRUE(got.m1_detail.empty());
  EXPECT_EQ(got.packets, 0u);
}

}  // namespace
}  // namespace qov
