// The transport health file: the 34-token line, writer and reader round
// trip, and the reader's answer to cut, malformed and hostile files.
#include <gtest/gtest.h>
#include <unistd.h>

#include "dualmono/dualmono_test_support.hpp"
#include "dualmono/ipc_file.hpp"
#include "dualmono/transport_health_file.hpp"

namespace qov {
namespace {

using test::read_whole;
using test::TempDir;
using test::write_whole;

// Values at the edges of their fields: 65535 is the largest 16-bit sequence number and 4294967295
// the largest 32-bit timestamp. -20.0004 shows the gain rounded to three decimals as -20.000.
QoStreamHealthSnapshot sample_stream() {
  QoStreamHealthSnapshot s;
  s.rtp_packets_total = 1000;
  s.rtp_bytes_total = 1200000;
  s.rtp_last_seq = 65535;
  s.rtp_last_ts = 4294967295u;
  s.rtp_wraps = 2;
  s.rtp_late_events_total = 3;
  s.rtp_reset_events_total = 4;
  s.rtp_pacing_max_late_us = 5;
  s.seq_gap_total = 6;
  s.timestamp_gap_total = 7;
  s.alac_packets_total = 1001;
  s.pcm_ingress_frames = 352352;
  s.final_pcm_real_packets_total = 990;
  s.final_pcm_zero_packets_total = 10;
  s.packet_spsc_depth_now = 8;
  s.pcm_effective_gain_db = -20.0004;
  return s;
}

TEST(TransportHealthFile, LineHasTheThirtyFourTokensInOrder) {
  const QoStreamHealthSnapshot s = sample_stream();
  QoRtxHealthSnapshot rtx;
  rtx.pt85_requests = 11;
  rtx.pt85_requested_packets = 12;
  rtx.pt85_fulfilled = 13;
  rtx.pt85_missed = 14;
  rtx.pt86_sent = 15;
  rtx.pt86_send_fail = 16;
  rc2a::Snapshot sh;
  sh.feedback_ok = 17;
  sh.feedback_fail = 18;
  sh.feedback_fail_streak = 19;
  sh.pt84_tx = 20;
  sh.pt84_age_ms = 21;
  sh.udp_fail = 22;
  sh.udp_error_streak = 23;
  sh.receiver_render_poisoned = true;
  sh.receiver_render_poisoned_events = 24;
  // unix_ms is the last of the 34 tokens, and the line ends in a newline.
  EXPECT_EQ(qoalpha15_transport_health_line("left", &s, rtx, sh, 1700000000123),
            "role=left active_handle=1 rtp_packets=1000 rtp_bytes=1200000 rtp_last_seq=65535 rtp_last_ts=4294967295 "
            "rtp_wraps=2 rtp_late_events=3 rtp_reset_events=4 rtp_max_late_us=5 seq_gap_count=6 "
            "timestamp_gap_count=7 alac_packets=1001 pcm_ingress_frames=352352 final_pcm_real_packets=990 "
            "final_pcm_zero_packets=10 send_queue_depth=8 pcm_effective_gain_db=-20.000 pt85_requests=11 "
            "pt85_requested=12 pt85_fulfilled=13 pt85_missed=14 pt86_sent=15 pt86_fail=16 feedback_ok=17 "
            "feedback_fail=18 feedback_fail_streak=19 pt84_tx=20 last_pt84_age_ms=21 udp_send_fail=22 "
            "udp_error_streak=23 receiver_render_poisoned=1 receiver_render_poisoned_events=24 "
            "unix_ms=1700000000123\n");

  // With no stream, active_handle and every stream field print 0. The rtx and rc2a fields are
  // still written, so the token count stays 34.
  const std::string idle = qoalpha15_transport_health_line("right", nullptr, rtx, sh, 5);
  EXPECT_EQ(dualmono_ipc_tokens(idle).size(), 34u);
  EXPECT_NE(idle.find("role=right active_handle=0 rtp_packets=0 rtp_bytes=0 "), std::string::npos);
  EXPECT_NE(idle.find(" send_queue_depth=0 pcm_effective_gain_db=0.000 pt85_requests=11 "), std::string::npos);

  QoStreamHealthSnapshot mute = s;
  // Even a -999 dB gain is printed with three decimals, not cut or clamped.
  mute.pcm_effective_gain_db = -999.0;
  EXPECT_NE(qoalpha15_transport_health_line("l", &mute, rtx, sh, 5).find(" pcm_effective_gain_db=-999.000 "),
            std::string::npos);
}

TEST(TransportHealthFile, WriterAndReaderRoundTrip) {
  TempDir dir;
  const std::string path = dir.file("left_alpha15_health.txt");
  // No stream exists in this test process, so the written file has active_handle false and zero
  // counters. Its unix_ms comes from the real clock, hence only the lower bound below.
  qoalpha15_worker_write_transport_health_file("left", path);  // no stream in this process
  QoAlpha15WorkerHealth h;
  ASSERT_TRUE(qoalpha15_parse_worker_health_file(path, h)) << read_whole(path);
  EXPECT_EQ(h.role, "left");
  EXPECT_FALSE(h.active_handle);
  EXPECT_EQ(h.rtp_packets, 0u);
  EXPECT_GT(h.unix_ms, 1600000000000u);

  const QoStreamHealthSnapshot s = sample_stream();
  // The gain goes through the text as -20.000, which is why the parsed value equals -20.0 exactly.
  write_whole(path, qoalpha15_transport_health_line("right", &s, QoRtxHealthSnapshot{}, rc2a::Snapshot{}, 77));
  ASSERT_TRUE(qoalpha15_parse_worker_health_file(path, h));
  EXPECT_EQ(h.role, "right");
  EXPECT_TRUE(h.active_handle);
  EXPECT_EQ(h.rtp_packets, 1000u);
  EXPECT_EQ(h.rtp_last_seq, 65535u);
  EXPECT_EQ(h.rtp_last_ts, 4294967295u);
  EXPECT_EQ(h.send_queue_depth, 8u);
  EXPECT_DOUBLE_EQ(h.pcm_effective_gain_db, -20.0);
  EXPECT_EQ(h.unix_ms, 77u);

  qoalpha15_worker_write_transport_health_file("left", "");
  // An empty path gives a failed parse, so the write before it, with the same empty path, cannot
  // have produced a readable file.
  EXPECT_FALSE(qoalpha15_parse_worker_health_file("", h));
}

TEST(TransportHealthFile, ReaderTable) {
  QoAlpha15WorkerHealth before;
  before.role = "previous";
  before.rtp_packets = 99;
  const struct {
    std::string text;
    bool ok;
    std::string role;
    uint64_t rtp_packets;
    bool poisoned;
  } cases[] = {
      {"unix_ms=5", true, "", 0, false},
      {"role=left rtp_packets=3 pt84_tx=1", false, "previous", 99, false},  // no unix_ms: cut or incomplete
      {"role=left rtp_packets=abc unix_ms=5", false, "previous", 99, false},
      {"role=left rtp_packets=12abc unix_ms=5", true, "left", 12, false},
      {"role=left rtp_packets= unix_ms=5", false, "previous", 99, false},
      {"role=left rtp_packets=99999999999999999999 unix_ms=5", false, "previous", 99, false},
      {"role=left junk other=1 a=b=c\nsecond=line unix_ms=5", true, "left", 0, false},
      {"role=left role=right unix_ms=5", true, "right", 0, false},
      {"role=left receiver_render_poisoned=-2 unix_ms=5", true, "left", 0, true},
      {"role=left receiver_render_poisoned=x unix_ms=5", false, "previous", 99, false},
      {"role=left pcm_effective_gain_db=nan unix_ms=5", false, "previous", 99, false},
      {"role=left pcm_effective_gain_db=inf unix_ms=5", false, "previous", 99, false},
      {"role=left unix_ms=", false, "previous", 99, false},
      {"", false, "previous", 99, false},
  };
  for (const auto& c : cases) {
    QoAlpha15WorkerHealth h = before;
    EXPECT_EQ(qoalpha15_parse_worker_health_text(c.text, h), c.ok) << c.text;
    EXPECT_EQ(h.role, c.role) << c.text;
    EXPECT_EQ(h.rtp_packets, c.rtp_packets) << c.text;
    EXPECT_EQ(h.receiver_render_poisoned, c.poisoned) << c.text;
  }
  // A line cut anywhere before its last token is never taken.
  const QoStreamHealthSnapshot s = sample_stream();
  const std::string line = qoalpha15_transport_health_line("left", &s, QoRtxHealthSnapshot{}, rc2a::Snapshot{}, 77);
  // cut runs up to last + 8, so the longest prefix tried is " unix_ms" without its '='. Every
  // prefix therefore lacks a unix_ms value.
  const std::size_t last = line.rfind(" unix_ms=");
  for (std::size_t cut = 0; cut <= last + 8; ++cut) {
    QoAlpha15WorkerHealth h = before;
    EXPECT_FALSE(qoalpha15_parse_worker_health_text(line.substr(0, cut), h)) << cut;
    EXPECT_EQ(h.role, "previous");
  }
}

TEST(TransportHealthFile, HostileFilesAreRefused) {
  TempDir dir;
  QoAlpha15WorkerHealth h;
  write_whole(dir.file("real"), "role=left unix_ms=5\n");
  ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
  EXPECT_FALSE(qoalpha15_parse_worker_health_file(dir.file("link"), h));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(qoalpha15_parse_worker_health_file(dir.file("fifo"), h));
  // The 5000 leading spaces make the file larger than the reader's size bound, though its text
  // ends in a valid line.
  write_whole(dir.file("huge"), std::string(5000, ' ') + "role=left unix_ms=5");
  EXPECT_FALSE(qoalpha15_parse_worker_health_file(dir.file("huge"), h));
  // The link, the fifo and the oversized file were all refused, so no parse set the role.
  EXPECT_TRUE(h.role.empty());

  // A link planted at the health path is not written through.
  write_whole(dir.file("victim"), "keep");
  ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("health").c_str()), 0);
  qoalpha15_worker_write_transport_health_file("left", dir.file("health"));
  // The writer did not follow the link at the health path, so the file it points to still holds
  // "keep".
  EXPECT_EQ(read_whole(dir.file("victim")), "keep");
}

}  // namespace
}  // namespace qov
