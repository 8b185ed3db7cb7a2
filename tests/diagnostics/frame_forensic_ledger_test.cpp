// The test tone's per-frame ledger: matching, latencies, its lines, the CSV
// (created new, one row per frame) and its bounded memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "diagnostics/frame_forensic_ledger.hpp"

namespace qov {
namespace {

// Builds a stamp from microseconds: unix_ns is a fixed base plus us x 1000, steady_ns is us x
// 1000, qpc copies steady_ns and qpc_us is us itself; at_us(1000) gives 1000000 and
// 1700000000001000000, as the first CSV row shows.
QoZyproH11HForensicClockStamp at_us(uint64_t us) {
  QoZyproH11HForensicClockStamp s;
  s.unix_ns = 1700000000000000000ULL + us * 1000;
  s.steady_ns = us * 1000;
  s.qpc = s.steady_ns;
  s.qpc_us = us;
  return s;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// mkdtemp fills the template in place; on failure an empty string comes back, which the CSV test
// checks.
std::string temp_dir() {
  char tmpl[] = "/tmp/qov_ledger_XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  return d == nullptr ? std::string() : std::string(d);
}

TEST(FrameForensicLedger, DisabledLedgerSaysSoAndKeepsNothing) {
  QoZyproH11HFrameForensicLedger ledger;
  EXPECT_FALSE(ledger.enabled());
  ledger.stamp_source_packet(352, 352, at_us(0), at_us(5));
  EXPECT_EQ(ledger.mark_bridge_submitted(352, 1, at_us(10), "hanoi_core_bridge", true), "");
  EXPECT_EQ(ledger.finalize_summary("x"), "qoAP_ WIP016H11H_FRAME_FORENSIC_FINAL: enabled=false");
  EXPECT_EQ(ledger.dump_csv_if_requested_in(temp_dir()), "");
  EXPECT_EQ(ledger.counters().frames_stamped, 0u);
}

TEST(FrameForensicLedger, MatchingLatenciesAndLines) {
  QoZyproH11HFrameForensicLedger ledger;
  // Expects 704 frames in 2 packets with no CSV requested.
  ledger.begin("test_tone_1khz_100s_legacy_reservoir_bridge", 704, 2, false);
  // A block of 0 frames changes nothing.
  EXPECT_EQ(ledger.mark_bridge_submitted(0, 1, at_us(0), "hanoi_core_bridge", true), "");
  EXPECT_EQ(ledger.counters().bridge_blocks_seen, 0u);

  // Packet 1: generated at 1000 us, ingested at 1040 us (40 us per frame).
  ledger.stamp_source_packet(352, 352, at_us(1000), at_us(1040));
  // A bridge stamp before the packet was even made reads 0, never negative.
  std::string line = ledger.mark_bridge_submitted(100, 1, at_us(900), "hanoi_core_bridge", true);
  EXPECT_TRUE(has(line, "frames_bridged=100 ")) << line;
  EXPECT_TRUE(has(line, "min_source_to_bridge_us=0 avg_source_to_bridge_us=0 max_source_to_bridge_us=0 ")) << line;
  // The other 252 frames at 1500 us: 500 us from generation, 460 from ingest.
  line = ledger.mark_bridge_submitted(252, 2, at_us(1500), "hanoi_core_bridge", false);
  EXPECT_EQ(line, "");  // not forced, not at the expected count, not a second of audio
  // Packet 2 (pad from frame 144 on), bridged with 100 frames missing.
  ledger.stamp_source_packet(352, 144, at_us(2000), at_us(2010));
  // The 352 frames stamped in packet 2 are what this block covers: 100 + 252 + 352 reaches the
  // expected 704, which brings a line; an empty bridge name is reported as "unknown".
  line = ledger.mark_bridge_submitted(452, 3, at_us(2100), "", false);
  EXPECT_TRUE(has(line, "bridge=unknown frames_stamped=704 frames_bridged=704 expected_frames=704 ")) << line;
  EXPECT_TRUE(has(line, "missing_stamp_frames=1 block_first_frame=352 block_last_frame=703 ")) << line;
  // Packet 2 was generated at 2000 us and ingested at 2010 us, bridged at 2100 us: 100 and 90.
  EXPECT_TRUE(has(line, "block_oldest_source_to_bridge_us=100 block_newest_source_to_bridge_us=100 "
                        "block_oldest_ingest_to_bridge_us=90 "))
      << line;
  // Source to bridge: 100 x 0, 252 x 500, 352 x 100 = 161200 over 704 frames.
  EXPECT_TRUE(has(line, "min_source_to_bridge_us=0 avg_source_to_bridge_us=228 max_source_to_bridge_us=500 "))
      << line;
  // Ingest to bridge: 100 x 0, 252 x 460, 352 x 90 = 147600 over 704 frames.
  EXPECT_TRUE(has(line, "min_ingest_to_bridge_us=0 avg_ingest_to_bridge_us=209 max_ingest_to_bridge_us=460 "))
      << line;
  EXPECT_TRUE(has(line, "every_frame_has_sidecar_stamp=false")) << line;

  const std::string fin = ledger.finalize_summary("legacy_reservoir_bridge_after_transport_drain");
  // Packet 1 took 40 us from generation to ingest and packet 2 10 us; (352 x 40 + 352 x 10) / 704
  // = 25.
  EXPECT_TRUE(has(fin, "min_source_to_ingest_us=10 avg_source_to_ingest_us=25 max_source_to_ingest_us=40 ")) << fin;
  EXPECT_TRUE(has(fin, "every_frame_stamped=false every_stamped_frame_reached_bridge=false "
                       "full_csv_dump_requested=false sidecar_only=true payload_unchanged=true"))
      << fin;

  const auto rows = ledger.completed_records();
  ASSERT_EQ(rows.size(), 704u);
  // Tone frames carry flags 3 and pad frames 7, one more bit of value 4.
  EXPECT_EQ(rows[0].flags, 3u);
  // Block 1 covered frames 0 to 99, block 2 frames 100 to 351.
  EXPECT_EQ(rows[99].bridge_submit_block_index, 1u);
  EXPECT_EQ(rows[100].bridge_submit_block_index, 2u);
  EXPECT_EQ(rows[352 + 143].flags, 3u);  // last tone frame of packet 2
  EXPECT_EQ(rows[352 + 144].flags, 7u);  // first zero-pad frame
  EXPECT_EQ(rows[352 + 144].source_packet_index, 2u);
  EXPECT_EQ(rows[352 + 144].frame_in_packet, 144u);
  // logical_audio_us follows from the frame index at 44100 frames per second.
  EXPECT_EQ(rows[441].logical_audio_us, 10000u);  // 441 frames = 10 ms
}

TEST(FrameForensicLedger, OnceASecondLine) {
  QoZyproH11HFrameForensicLedger ledger;
  // 12529 packets of 352 frames give the 4410208 expected frames, padding included.
  ledger.begin("tone", 4410208, 12529, false);
  std::size_t lines = 0;
  uint64_t first_at = 0;
  for (uint64_t p = 1; p <= 300; ++p) {
    // Packets are 7982 us apart and bridged 60 us after generation, one packet per block.
    ledger.stamp_source_packet(352, 352, at_us(p * 7982), at_us(p * 7982 + 5));
    const std::string l = ledger.mark_bridge_submitted(352, p, at_us(p * 7982 + 60), "hanoi_core_bridge", false);
    if (!l.empty()) {
      ++lines;
      if (first_at == 0) first_at = p;
    }
  }
  // The counts fit a line each time 44100 more frames are bridged since the last one: 125 x 352 =
  // 44000 falls short, 126 gives 44352; 44352 + 44100 = 88452 is first passed at packet 252, and
  // 300 packets (105600) stop short of a third.
  EXPECT_EQ(first_at, 126u);  // 126 x 352 = 44352 frames
  EXPECT_EQ(lines, 2u);       // at 44352 and 88704
}

TEST(FrameForensicLedger, FullToneMemoryStaysBounded) {
  QoZyproH11HFrameForensicLedger ledger;
  ledger.begin("tone", 4410208, 12529, false);
  for (uint64_t p = 1; p <= 12529; ++p) {
    // The last packet has only 144 real frames, yet all 352 are stamped and counted.
    ledger.stamp_source_packet(352, p == 12529 ? 144 : 352, at_us(p * 7982), at_us(p * 7982 + 3));
    ledger.mark_bridge_submitted(352, p, at_us(p * 7982 + 50), "hanoi_core_bridge", false);
  }
  const auto c = ledger.counters();
  EXPECT_EQ(c.frames_stamped, 4410208u);
  EXPECT_EQ(c.frames_bridged, 4410208u);
  EXPECT_EQ(c.completed_frames, 4410208u);
  EXPECT_EQ(c.spans_kept, 12529u);  // one record per packet, not per frame
  EXPECT_EQ(c.spans_dropped, 0u);
  EXPECT_TRUE(has(ledger.finalize_summary("x"), "every_frame_stamped=true every_stamped_frame_reached_bridge=true"));

  // A source that never gets bridged cannot grow the ledger without bound.
  QoZyproH11HFrameForensicLedger stalled;
  // Expects 10 packets, then stamps 5000 that are never bridged.
  stalled.begin("tone", 352 * 10, 10, false);
  for (int p = 0; p < 5000; ++p) stalled.stamp_source_packet(352, 352, at_us(p), at_us(p));
  const auto s = stalled.counters();
  EXPECT_EQ(s.frames_stamped, 5000u * 352u);
  EXPECT_GT(s.spans_dropped, 0u);
  // Each dropped span removes its 352 frames from what is still pending.
  EXPECT_LE(s.pending_frames, 5000u * 352u - s.spans_dropped * 352u);
}

TEST(FrameForensicLedger, CsvRowsAndTheCreateNewRule) {
  const std::string dir = temp_dir();
  ASSERT_FALSE(dir.empty());
  QoZyproH11HFrameForensicLedger ledger;
  // The last argument asks for the full CSV.
  ledger.begin("tone", 704, 2, true);
  ledger.stamp_source_packet(352, 352, at_us(1000), at_us(1001));
  // Packet 2 holds 10 real frames and 342 pad frames; the single 704-frame block then bridges both
  // packets.
  ledger.stamp_source_packet(352, 10, at_us(2000), at_us(2002));
  ledger.mark_bridge_submitted(704, 1, at_us(3000), "hanoi_core_bridge", false);

  const std::string path = dir + "/qoAP_H11H_frame_forensic_1.csv";
  const std::string line = ledger.dump_csv_if_requested_to(path);
  // Only the file name is reported, not the directory.
  EXPECT_EQ(line, "qoAP_ WIP016H11H_FRAME_FORENSIC_CSV: requested=true ok=true path=qoAP_H11H_frame_forensic_1.csv "
                  "rows=704 note=large_file_written_after_test_not_in_audio_hot_path");
  std::ifstream in(path);
  std::string header, first, pad;
  std::getline(in, header);
  EXPECT_EQ(header,
            "source_frame_index,logical_audio_us,source_packet_index,frame_in_packet,generated_unix_ns,"
            "generated_steady_ns,generated_qpc_us,reservoir_ingest_unix_ns,reservoir_ingest_steady_ns,"
            "reservoir_ingest_qpc_us,bridge_submit_unix_ns,bridge_submit_steady_ns,bridge_submit_qpc_us,"
            "bridge_submit_block_index,flags");
  std::getline(in, first);
  // Frame 0 of packet 1, stamped at 1000, 1001 and 3000 us, block 1, flags 3.
  EXPECT_EQ(first,
            "0,0,1,0,1700000000001000000,1000000,1000,1700000000001001000,1001000,1001,1700000000003000000,3000000,"
            "3000,1,3");
  std::string row;
  // Counts data rows from 1, the header already read; row 363 is frame 362, the first pad frame of
  // packet 2.
  std::size_t count = 1;
  while (std::getline(in, row)) {
    ++count;
    if (count == 352 + 10 + 1) pad = row;
  }
  EXPECT_EQ(count, 704u);
  EXPECT_EQ(pad.substr(0, pad.find(',')), "362");
  EXPECT_EQ(pad.substr(pad.rfind(',') + 1), "7");

  // Never over an existing file, never through a link planted under the name.
  EXPECT_TRUE(has(ledger.dump_csv_if_requested_to(path), "ok=false")) << "an existing file was reused";
  const std::string target = dir + "/elsewhere.txt";
  { std::ofstream(target) << "keep"; }
  const std::string link = dir + "/qoAP_H11H_frame_forensic_2.csv";
  // A link planted under the new name must make the open fail, leaving its target as it was.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(ledger.dump_csv_if_requested_to(link),
            "qoAP_ WIP016H11H_FRAME_FORENSIC_CSV: requested=true ok=false path=qoAP_H11H_frame_forensic_2.csv "
            "reason=open_failed");
  std::ifstream kept(target);
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "keep");

  // Without the switch nothing is written.
  QoZyproH11HFrameForensicLedger off;
  off.begin("tone", 352, 1, false);
  // Begun with the CSV flag false, the dump returns an empty line and writes nothing.
  EXPECT_EQ(off.dump_csv_if_requested_in(dir), "");
  std::remove(path.c_str());
  std::remove(link.c_str());
  std::remove(target.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace qov
