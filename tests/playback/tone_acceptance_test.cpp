// The acceptance run of the playback session: one whole 100 s test tone to
// the loopback receiver, exactly as the window's Play starts it. Runs about
// 105 s.
#include <gtest/gtest.h>

#include "playback/session_test_support.hpp"

namespace qov {
namespace {

TEST(ToneAcceptance, WholeToneToTheLoopbackReceiver) {
  test::LogCapture log;
  auto peer = test::start_receiver(72);
  ASSERT_TRUE(peer);
  // The receiver as the last scan found it, so that discovery evidence (M7,
  // M8) is proven too.
  test::seed_scan({test::scanned_receiver(72)});
  test::store_tone_settings(2);

  play_audio_to_airrx("127.0.0.72", "", 1.0f, -1, "", 0);

  // A retransmit request from the receiver while the tone plays (M5).
  ASSERT_TRUE(peer->media().wait_for_rtp(400, 30000));
  const uint16_t recent = peer->media().rtp_packets()[300].header.seq;
  std::string reason;
  ASSERT_TRUE(peer->media().send_pt85(recent, 2, {}, reason)) << reason;
  EXPECT_TRUE(peer->media().wait_for_pt86(2, 5000));

  ASSERT_TRUE(test::wait_session_end(200000)) << "the session did not end";
  const uint64_t peak_kib = test::peak_resident_kib();
  RecordProperty("peak_resident_kib", std::to_string(peak_kib));
  std::printf("peak resident memory of the run: %lu KiB\n", static_cast<unsigned long>(peak_kib));

  // The whole tone, every packet in one epoch.
  const auto pkts = peer->media().rtp_packets();
  EXPECT_EQ(pkts.size(), 12529u);
  test::expect_one_clean_epoch(pkts);
  EXPECT_TRUE(pkts.front().header.marker);
  const auto records = peer->media().record_infos();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(pkts.front().header.seq, records[0].seq);
  EXPECT_EQ(pkts.front().header.timestamp, records[0].rtptime);
  for (const auto& v : peer->media().violations()) ADD_FAILURE() << v.kind << " " << v.detail;

  // Sample for sample: the tone formula, then the 208 zero frames.
  const std::vector<int16_t> pcm = peer->media().decoded_pcm();
  EXPECT_EQ(pcm.size(), 2u * 4410208u);
  EXPECT_EQ(test::first_tone_mismatch(pcm, 4410000, 4410208), -1);

  // Verdict and milestones.
  const std::string report = log.first("WIP016H11H_1000HZ_100S_PURE_TONE_TEST_RESULT:");
  EXPECT_TRUE(test::contains(report, "verdict=PASS ")) << report;
  EXPECT_TRUE(test::contains(report, "generated_tone_frames=4410000 accepted_packets=12529")) << report;
  EXPECT_TRUE(test::contains(report, "actual_rtp_packets=12529 ")) << report;
  EXPECT_TRUE(test::contains(report, "transport_drained=true")) << report;
  EXPECT_TRUE(test::contains(report, "measured_peak_linear=0.501")) << report;
  EXPECT_EQ(log.count("WIP016H11H_1000HZ_100S_PROGRESS:"), 12529u / 126u + 1u);
  EXPECT_TRUE(test::contains(log.first("WIP016H11H_FRAME_FORENSIC_FINAL:"),
                             "frames_stamped=4410208 frames_bridged=4410208"));
  const std::string chain = log.first("M1_M10_TRANSPORT_CHAIN:");
  EXPECT_TRUE(test::contains(chain, kTransportChainLine)) << chain;
  // The verdict follows the chain.
  const std::size_t chain_at = log.index_of("M1_M10_TRANSPORT_CHAIN:");
  ASSERT_NE(chain_at, std::string::npos);
  EXPECT_NE(log.index_of("TRANSPORT_RESULT: PASS. M1-M10 transport gates are true.", chain_at), std::string::npos);
  EXPECT_EQ(log.count("TRANSPORT_RESULT: FAIL"), 0u);
  EXPECT_TRUE(test::contains(log.first("Playback worker finished."), "M1-M10_transport_ok=true"));
  EXPECT_TRUE(test::contains(log.first("SESSION_FINAL:"), "seq_gap_count=0 timestamp_gap_count=0"));
  // The natural end: one last /feedback, then TEARDOWN and nothing after it.
  EXPECT_EQ(log.count("CLOSE_DELAY_1200MS_BEGIN"), 1u);
  EXPECT_EQ(log.count("M6_SHUTDOWN_WARNING_DOWNGRADED"), 0u);
  EXPECT_EQ(peer->requests_of("TEARDOWN").size(), 1u);
  EXPECT_FALSE(g_state.playback_active.load());
  EXPECT_EQ(g_current_playback_session_id.load(), 0u);
}

}  // namespace
}  // namespace qov
