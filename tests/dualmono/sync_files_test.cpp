// The sync status file and the go file: lines written, status lines read
// back (also cut, hostile or of another launch), and the go file as a
// waiting worker judges it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dualmono/dualmono_test_support.hpp"
#include "dualmono/sync_files.hpp"

namespace qov {
namespace {

using test::read_whole;
using test::TempDir;
using test::write_whole;

// The qpc values here are nanoseconds (qpc_freq=1000000000), so each *_qpc_us key is its qpc
// divided by 1000: 5000 gives ready_qpc_us=5 and 8000 gives start_call_qpc_us=8. A channel
// argument of 1 prints 1/2_only, while 0, and 5 with a file source, print role_default.
TEST(SyncStatusFile, LinesOfTheBarrierPhases) {
  // The whole line is compared, so key order, the fixed writer and hotpath_file_io keys and the
  // closing newline are all part of the format; the last argument becomes unix_ms.
  EXPECT_EQ(dualmoon_sync_status_line("left", "777_pipewire", "ready", AudioSourceMode::PipeWireOutputMonitor, 1, 5000, 0, 775),
            "role=left phase=ready sync_epoch=777_pipewire source=pipewire channel_select=1/2_only ready_qpc=5000 "
            "start_call_qpc=0 qpc_freq=1000000000 ready_qpc_us=5 start_call_qpc_us=0 unix_ms=775 "
            "writer=worker_pre_audio_barrier hotpath_file_io=false\n");
  const std::string started =
      dualmoon_sync_status_line("right", "e", "started", AudioSourceMode::TestTone, 0, 5000, 8000, 1);
  EXPECT_NE(started.find(" source=testtone channel_select=role_default ready_qpc=5000 start_call_qpc=8000 "),
            std::string::npos);
  EXPECT_NE(started.find(" ready_qpc_us=5 start_call_qpc_us=8 "), std::string::npos);
  // A file request of the worker is the PipeWire source in every phase.
  EXPECT_NE(dualmoon_sync_status_line("l", "e", "ready", AudioSourceMode::AudioFile, 5, 0, 0, 0).find(
                " source=pipewire channel_select=role_default "),
            std::string::npos);
}

// The writer takes no unix_ms argument, so the parsed unix_ms only has to be above zero.
TEST(SyncStatusFile, WriterRoundTripsThroughTheParser) {
  TempDir dir;
  const std::string path = dir.file("left_sync_ready.txt");
  qozypro_dualmoon_sync_barrier1_write_worker_status_file(path, "left", "777_pipewire", "started",
                                                          AudioSourceMode::PipeWireOutputMonitor, 2, 123456789, 987654321);
  QoZyproDualmoonSyncBarrier1Status s;
  ASSERT_TRUE(qozypro_dualmoon_sync_barrier1_parse_status_file(path, s)) << read_whole(path);
  EXPECT_EQ(s.role, "left");
  EXPECT_EQ(s.phase, "started");
  EXPECT_EQ(s.sync_epoch, "777_pipewire");
  EXPECT_EQ(s.source, "pipewire");
  EXPECT_EQ(s.ready_qpc, 123456789u);
  EXPECT_EQ(s.start_call_qpc, 987654321u);
  EXPECT_GT(s.unix_ms, 0u);
  // The status file is created readable and writable by its owner alone.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An empty path and a path under a missing directory are both ignored without an exception, and
  // the missing directory is not created.
  qozypro_dualmoon_sync_barrier1_write_worker_status_file("", "left", "e", "ready", AudioSourceMode::TestTone, 1, 1, 0);
  qozypro_dualmoon_sync_barrier1_write_worker_status_file(dir.file("no/dir.txt"), "left", "e", "ready",
                                                          AudioSourceMode::TestTone, 1, 1, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("no")));
}

// Each row gives the parse result and the fields left behind. Order of keys does not matter, but
// role and phase must both appear. Unknown tokens and empty values are skipped. Numbers wider than
// their field keep their low bits, so 65537 gives first_rtp_seq 1 and 4294967297 gives
// last_rtp_timestamp 1. A non-numeric, empty or 20-digit ready_qpc fails the whole reading but
// keeps role and phase. A repeated key keeps its last value. Newlines separate like spaces, and
// phase is not checked against known names.
TEST(SyncStatusFile, ParserTable) {
  const struct {
    std::string text;
    bool ok;
    std::string role, phase, epoch;
    uint64_t ready;
    uint16_t first_seq;
    uint32_t last_ts;
  } cases[] = {
      {"phase=ready role=left", true, "left", "ready", "", 0, 0, 0},
      {"role=left phase=ready", true, "left", "ready", "", 0, 0, 0},
      {"role=left", false, "left", "", "", 0, 0, 0},
      {"", false, "", "", "", 0, 0, 0},
      {"role=left phase=ready junk a=b=c sync_epoch=", true, "left", "ready", "", 0, 0, 0},
      {"role=left phase=x first_rtp_seq=65536 last_rtp_timestamp=4294967296", true, "left", "x", "", 0, 0, 0},
      {"role=left phase=x first_rtp_seq=65537 last_rtp_timestamp=4294967297", true, "left", "x", "", 0, 1, 1},
      {"role=left phase=ready ready_qpc=abc", false, "left", "ready", "", 0, 0, 0},
      {"role=left phase=ready ready_qpc=", false, "left", "ready", "", 0, 0, 0},  // cut after the "="
      {"role=left phase=ready ready_qpc=12", true, "left", "ready", "", 12, 0, 0},  // cut inside a number
      {"role=left phase=ready ready_qpc=99999999999999999999", false, "left", "ready", "", 0, 0, 0},
      {"role=a role=b phase=p ready_qpc=1 ready_qpc=2 sync_epoch=7_testtone", true, "b", "p", "7_testtone", 2, 0, 0},
      {"role=left phase=rea", true, "left", "rea", "", 0, 0, 0},
      {"role=left\nphase=ready\n\n", true, "left", "ready", "", 0, 0, 0},
  };
  // A fresh status per row, so a failing row still shows what the parser had already set.
  for (const auto& c : cases) {
    QoZyproDualmoonSyncBarrier1Status s;
    EXPECT_EQ(dualmoon_sync_parse_status_text(c.text, s), c.ok) << c.text;
    EXPECT_EQ(s.role, c.role) << c.text;
    EXPECT_EQ(s.phase, c.phase) << c.text;
    EXPECT_EQ(s.sync_epoch, c.epoch) << c.text;
    EXPECT_EQ(s.ready_qpc, c.ready) << c.text;
    EXPECT_EQ(s.first_rtp_seq, c.first_seq) << c.text;
    EXPECT_EQ(s.last_rtp_timestamp, c.last_ts) << c.text;
  }
  // The parser never clears: a second reading adds to the first.
  QoZyproDualmoonSyncBarrier1Status s;
  // The second text overwrites phase and adds first_rtp_qpc, while ready_qpc from the first
  // reading survives.
  ASSERT_TRUE(dualmoon_sync_parse_status_text("role=left phase=ready ready_qpc=5", s));
  ASSERT_TRUE(dualmoon_sync_parse_status_text("role=left phase=rtp_egress first_rtp_qpc=9", s));
  EXPECT_EQ(s.ready_qpc, 5u);
  EXPECT_EQ(s.first_rtp_qpc, 9u);
  EXPECT_EQ(s.phase, "rtp_egress");
}

// Every refused file reads as false, the same as a file not yet written, so the barrier just keeps
// waiting.
TEST(SyncStatusFile, HostileFilesReadAsNotYet) {
  TempDir dir;
  QoZyproDualmoonSyncBarrier1Status s;
  EXPECT_FALSE(qozypro_dualmoon_sync_barrier1_parse_status_file("", s));
  EXPECT_FALSE(qozypro_dualmoon_sync_barrier1_parse_status_file(dir.file("missing"), s));
  write_whole(dir.file("real"), "role=left phase=ready\n");
  // A symlink is refused even though its target holds a valid status.
  ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
  EXPECT_FALSE(qozypro_dualmoon_sync_barrier1_parse_status_file(dir.file("link"), s));
  // A FIFO is refused rather than read, which would block until a writer appeared.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(qozypro_dualmoon_sync_barrier1_parse_status_file(dir.file("fifo"), s));
  // An oversized file is refused as a whole even though it starts with valid keys.
  write_whole(dir.file("huge"), "role=left phase=ready " + std::string(10000, 'x'));
  EXPECT_FALSE(qozypro_dualmoon_sync_barrier1_parse_status_file(dir.file("huge"), s));
  // The length argument keeps the NUL and the 0xff 0xfe bytes in the string; the parser stores
  // values byte for byte, so role holds five bytes with the NUL inside.
  write_whole(dir.file("binary"), std::string("role=le\0ft phase=\xff\xfe", 20));
  EXPECT_TRUE(qozypro_dualmoon_sync_barrier1_parse_status_file(dir.file("binary"), s));  // text is kept as bytes
  EXPECT_EQ(s.role, std::string("le\0ft", 5));
}

// target_qpc_us is 2500000000 / 1000 = 2500000, and unix_ms comes from the second argument, 42.
TEST(GoFile, LineAndRoundTrip) {
  QoZyproDualmoonSyncGo go{"777_pipewire", 2500000000, 1000, 2000, "both_workers_ready"};
  EXPECT_EQ(dualmoon_sync_go_line(go, 42),
            "sync_epoch=777_pipewire target_qpc=2500000000 qpc_freq=1000000000 target_qpc_us=2500000 "
            "left_ready_qpc=1000 right_ready_qpc=2000 unix_ms=42 reason=both_workers_ready "
            "writer=supervisor_pre_audio_barrier hotpath_file_io=false\n");
  TempDir dir;
  ASSERT_TRUE(qozypro_dualmoon_sync_barrier1_write_go_file(dir.file("go.txt"), go));
  // With now at 2 s the target lies 0.5 s ahead, well within what a worker accepts.
  const GoFileReading r = dualmoon_sync_read_go_file(dir.file("go.txt"), "777_pipewire", 2000000000);
  EXPECT_EQ(r.verdict, GoFileVerdict::Accepted) << r.reason;
  EXPECT_EQ(r.target_qpc, 2500000000u);
  // An empty path is reported as a failed write.
  EXPECT_FALSE(qozypro_dualmoon_sync_barrier1_write_go_file("", go));
}

// An empty or missing epoch on either side is accepted, and a different epoch is OtherEpoch with
// its target still given. A missing or zero target is NotYet, while a target already passed (1) is
// accepted so the worker starts at once. Empty, signed, exponent or overflowing numbers are
// Refused with target 0. A target more than 10 s past now is Refused but still reported:
// 60000000001 is one nanosecond over the limit, and 60000000000 is accepted. The last of each key
// counts, and extra tokens are ignored.
TEST(GoFile, WorkerJudgementTable) {
  const uint64_t now = 50000000000;  // 50 s of steady time
  const struct {
    std::string text;
    std::string worker_epoch;
    GoFileVerdict verdict;
    uint64_t target;
  } cases[] = {
      {"sync_epoch=777_pipewire target_qpc=50300000000", "777_pipewire", GoFileVerdict::Accepted, 50300000000},
      {"sync_epoch= target_qpc=50300000000", "777_pipewire", GoFileVerdict::Accepted, 50300000000},
      {"target_qpc=50300000000", "777_pipewire", GoFileVerdict::Accepted, 50300000000},
      {"sync_epoch=777_pipewire target_qpc=50300000000", "", GoFileVerdict::Accepted, 50300000000},
      {"sync_epoch=1_pipewire target_qpc=50300000000", "777_pipewire", GoFileVerdict::OtherEpoch, 50300000000},
      {"sync_epoch=777_pipewire target_qpc=1", "777_pipewire", GoFileVerdict::Accepted, 1},  // passed: start at once
      {"sync_epoch=777_pipewire target_qpc=0", "777_pipewire", GoFileVerdict::NotYet, 0},
      {"sync_epoch=777_pipewire", "777_pipewire", GoFileVerdict::NotYet, 0},
      {"", "777_pipewire", GoFileVerdict::NotYet, 0},
      {"sync_epoch=777_pipewire target_qpc=", "777_pipewire", GoFileVerdict::Refused, 0},
      {"sync_epoch=777_pipewire target_qpc=abc", "777_pipewire", GoFileVerdict::Refused, 0},
      {"sync_epoch=777_pipewire target_qpc=-1", "777_pipewire", GoFileVerdict::Refused, 0},
      {"sync_epoch=777_pipewire target_qpc=+5", "777_pipewire", GoFileVerdict::Refused, 0},
      {"sync_epoch=777_pipewire target_qpc=503e8", "777_pipewire", GoFileVerdict::Refused, 0},
      {"sync_epoch=777_pipewire target_qpc=18446744073709551616", "777_pipewire", GoFileVerdict::Refused, 0},
      {"sync_epoch=777_pipewire target_qpc=18446744073709551615", "777_pipewire", GoFileVerdict::Refused,
       18446744073709551615ull},  // decades ahead
      {"sync_epoch=777_pipewire target_qpc=60000000001", "777_pipewire", GoFileVerdict::Refused, 60000000001},
      {"sync_epoch=777_pipewire target_qpc=60000000000", "777_pipewire", GoFileVerdict::Accepted, 60000000000},
      {"target_qpc=1 target_qpc=50300000000 sync_epoch=x sync_epoch=777_pipewire", "777_pipewire",
       GoFileVerdict::Accepted, 50300000000},  // the last of each key counts
      {"sync_epoch=777_pipewire target_qpc=50300000000 reason=both_workers_ready junk", "777_pipewire",
       GoFileVerdict::Accepted, 50300000000},
  };
  for (const auto& c : cases) {
    const GoFileReading r = dualmoon_sync_judge_go_text(c.text, c.worker_epoch, now);
    EXPECT_EQ(r.verdict, c.verdict) << c.text << " -> " << go_file_verdict_name(r.verdict) << " " << r.reason;
    EXPECT_EQ(r.target_qpc, c.target) << c.text;
    // Every verdict except Accepted must carry a reason, and Accepted must carry none.
    EXPECT_EQ(r.reason.empty(), c.verdict == GoFileVerdict::Accepted) << c.text;
  }
  TempDir dir;
  // A FIFO named as the go file is Refused, not read.
  ASSERT_EQ(::mkfifo(dir.file("go").c_str(), 0600), 0);
  EXPECT_EQ(dualmoon_sync_read_go_file(dir.file("go"), "e", now).verdict, GoFileVerdict::Refused);
  // A go file that does not exist yet is NotYet, so the worker keeps waiting.
  EXPECT_EQ(dualmoon_sync_read_go_file(dir.file("none"), "e", now).verdict, GoFileVerdict::NotYet);
}

}  // namespace
}  // namespace qov
