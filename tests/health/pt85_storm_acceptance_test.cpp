// A receiver that keeps asking for retransmissions while the sender is clean,
// in a whole session against the loopback receiver. The storm only counts
// once more than 8191 packets went out, so this run streams about 66 s of
// real time before the storm (75 to 90 s in all). The monitor runs at its
// own one-second tick: a verdict needs only two ticks after the storm, and
// the longer tick keeps the session light. It runs alone (RUN_SERIAL) so that
// the load of other tests cannot starve the tone's pacing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "playback/session_seams.hpp"
#include "playback/session_test_support.hpp"
#include "playback/stop_requests.hpp"

namespace qov {
namespace {

using namespace std::chrono_literals;
using test::contains;

// The number behind " key=" in a line; `absent` when the key is missing
// (each caller picks the value that fails its check).
uint64_t kv_u64(const std::string& line, const std::string& key, uint64_t absent) {
  const std::size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return absent;
  return std::strtoull(line.c_str() + at + key.size() + 2, nullptr, 10);
}

class HealthPt85Storm : public ::testing::Test {
 protected:
  void TearDown() override {
    if (g_state.playback_active.load()) request_playback_stop_only(StopSource::Internal, "test_teardown");
    EXPECT_TRUE(test::wait_session_end(60000));
    set_test_tone_frames_for_test(0);
  }
};

// A PT85 storm fully served, with a clean sender, once more than 8191 packets
// went out: PT86 replies, the early PT84 burst, the render-poisoned record
// and a rebuild.
TEST_F(HealthPt85Storm, After8192PacketsRebuilds) {
  test::LogCapture log;
  auto peer = test::start_receiver(167);
  ASSERT_TRUE(peer);
  test::store_tone_settings(2);
  play_audio_to_airrx("127.0.0.167", "", 1.0f, -1, "", 0);
  ASSERT_TRUE(peer->media().wait_for_rtp(8300, 120000));
  const uint16_t last = peer->media().rtp_packets().back().header.seq;
  const std::size_t pt84_before = peer->media().pt84_packets().size();
  std::string reason;
  testpeer::Pt85Options opt;
  // A receiver that stopped rendering keeps asking for packets again, all
  // still in the sender's cache. First 24 packets: pressure enough for the
  // early PT84 burst (4 packets from 24), not yet for the verdict (64).
  ASSERT_TRUE(peer->media().send_pt85(static_cast<uint16_t>(last - 200), 24, opt, reason)) << reason;
  ASSERT_TRUE(peer->media().wait_for_pt86(24, 10000));
  // The burst needs a tick in which the sender is clean, pacing included; a
  // loaded machine may give none for a while, so wait a few ticks for it
  // (polling the log slowly: each poll copies the session's records).
  const auto early_sent = [&log] {
    for (const auto& r : log.with("EARLY_PT85_RENDER_ACCEPTANCE_RESYNC:"))
      if (contains(r.text, " pt84_resync_sent=true ")) return true;
    return false;
  };
  const bool burst_seen = test::wait_until(early_sent, 15000ms, 250ms);
  // Then 56 more, in requests of 20, 19 and 17: 80 asked for, 80 served.
  // The sender counts each request whole once it is served, and the first
  // two leave the total at 63, under the 64 of the verdict: only the last
  // request crosses it, so the monitor's tick sees the storm at 80 however
  // late a loaded machine serves the requests between two of its ticks.
  for (const auto& [off, n] : {std::pair<int, int>{24, 20}, {44, 19}, {63, 17}})
    ASSERT_TRUE(peer->media().send_pt85(static_cast<uint16_t>(last - 200 + off), n, opt, reason)) << reason;
  ASSERT_TRUE(peer->media().wait_for_pt86(80, 10000));
  // The rebuild shows at the receiver as a second RECORD. Waiting on the
  // receiver, not on the log: the log capture's copy of a 70 s session's
  // records, taken at every poll, would hold up each thread that logs.
  const bool rebuilt = test::wait_until([&] { return peer->requests_of("RECORD").size() >= 2; }, 30000ms, 50ms);
  if (!rebuilt || log.count("RECEIVER_RENDER_POISONED_RECOVERY_FSM:") == 0) {
    // What the monitor saw of the storm and of the sender, for the report.
    const auto evals = log.with("MODERATE_PT85_RENDER_ACCEPTANCE_PLATEAU_EVAL:");
    for (std::size_t k = evals.size() > 3 ? evals.size() - 3 : 0; k < evals.size(); ++k)
      ADD_FAILURE() << evals[k].text.substr(0, 1200);
    for (const auto& r : log.with("EARLY_PT85_RENDER_ACCEPTANCE_RESYNC:")) ADD_FAILURE() << r.text.substr(0, 1200);
    FAIL() << "no render-poisoned recovery after the storm";
  }
  // The rebuilt session's own monitor starts before the stop, so that the
  // exit line below is owed by both.
  EXPECT_TRUE(test::wait_until([&] { return log.count("WIP016_MASTER_CLOCK_GRAPH_HEALTH_READY:") >= 2; }, 30000ms, 250ms));
  request_playback_stop_only(StopSource::Internal, "test_done");
  ASSERT_TRUE(test::wait_session_end(30000));

  // For the run's report: every PT84 burst the policies sent, then the record.
  for (const auto& r : log.with("pt84_resync_sent=true")) std::printf("%s\n", r.text.substr(0, 160).c_str());
  const std::string rec = log.first("RECEIVER_RENDER_POISONED_RECOVERY_FSM:");
  std::printf("%s\n", rec.substr(0, 700).c_str());
  EXPECT_TRUE(contains(rec, " reason=receiver_render_poisoned_pt85_storm pt85_requested_total=80 "
                            "pt86_fulfilled_total=80 pt86_send_failed=0 "))
      << rec;
  EXPECT_TRUE(contains(rec, " graph_rebuild_ok=true ")) << rec;
  EXPECT_TRUE(contains(rec, " seq_gap_total=0 timestamp_gap_total=0 ")) << rec;
  EXPECT_GT(kv_u64(rec, "packet_spsc_depth_now", 0), 5u) << rec;
  EXPECT_GT(kv_u64(rec, "rtp_packets_total", 0), 8191u) << rec;
  // The early burst, when a clean tick came for it: its size follows its
  // form, the receiver saw it, and the verdict followed it without a PT84
  // 30 s old.
  const std::size_t early_at = log.index_of("EARLY_PT85_RENDER_ACCEPTANCE_RESYNC:");
  const std::size_t rec_at = log.index_of("RECEIVER_RENDER_POISONED_RECOVERY_FSM:");
  if (burst_seen) {
    // The clean-sender form sends 4 packets from 24 packets of pressure; the
    // form for a PT84 older than 4096 packets sends 3.
    ASSERT_NE(early_at, std::string::npos);
    std::string early;
    for (const auto& r : log.with("EARLY_PT85_RENDER_ACCEPTANCE_RESYNC:"))
      if (early.empty() && contains(r.text, " pt84_resync_sent=true ")) early = r.text;
    const bool clean_form = contains(early, " patch10c_priority_clean_sender_pt85=true ");
    const uint64_t packets = clean_form ? 4 : 3;
    EXPECT_TRUE(contains(early, clean_form ? " clean_sender_pt85_pressure_packets=24 " : " early_pt85_pressure_packets=24 "))
        << early;
    EXPECT_TRUE(contains(early, " pt84_resync_burst_requested=" + std::to_string(packets) + " pt84_resync_sent=true "))
        << early;
    EXPECT_GE(peer->media().pt84_packets().size(), pt84_before + packets);
    EXPECT_LT(early_at, rec_at);
    EXPECT_LT(kv_u64(rec, "pt84_age_ms", ~0ull), 30000u) << rec;
  } else {
    // No early burst: the verdict then needs a PT84 30 s old, or a burst of
    // another step before the record (the hours-stability burst for real
    // pressure on a PT84 older than 4096 packets, or a plateau burst).
    std::printf("no clean tick for the early burst within 15 s\n");
    const std::size_t sent_at = log.index_of("pt84_resync_sent=true");
    EXPECT_TRUE(kv_u64(rec, "pt84_age_ms", 0) >= 30000 || sent_at < rec_at) << rec;
  }
  EXPECT_EQ(log.count("MASTER_CLOCK_GRAPH_HEALTH_THREAD_EXIT: stopped=true"), 2u);
  EXPECT_EQ(log.count("NET_RECOVERY_RESTART_BEGIN:"), 1u);
}

}  // namespace
}  // namespace qov
