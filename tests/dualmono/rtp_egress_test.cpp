// The worker's RTP egress record: notes before and after the configure, the
// first and last groups, the phase "rtp_egress" line and the one-time
// first-egress line, and the note the packet path calls through its hook.
#include <gtest/gtest.h>

#include <cstdlib>

#include "dualmono/dualmono_test_support.hpp"
#include "dualmono/rtp_egress_telemetry.hpp"
#include "dualmono/sync_files.hpp"
#include "pipeline/packet_path_hooks.hpp"
#include "state/shared_state.hpp"

namespace qov {
namespace {

using test::read_whole;
using test::TempDir;
using test::write_whole;

// Returns a reference to the one global worker egress record, so every test reads and stores into
// the same state that the configure and note calls change.
auto& W() { return g_dualmoon_sync_rtp_egress1_worker; }

// Counts console lines, not occurrences: a line holding the needle twice adds one. The lock on
// g_state.mu is held for the whole scan, so lines appended during the count cannot move the vector
// under the loop.
std::size_t console_count(const std::string& needle) {
  std::lock_guard lock(g_state.mu);
  std::size_t n = 0;
  for (const auto& l : g_state.console_log.lines) n += l.find(needle) != std::string::npos;
  return n;
}

class RtpEgress : public ::testing::Test {
 protected:
  // The overwrite flag 1 replaces any value already set; TearDown removes the variable so tests
  // after these run without it.
  void SetUp() override { ::setenv("QOZYGTK_GUI_VERBOSE_LOG", "1", 1); }
  void TearDown() override { ::unsetenv("QOZYGTK_GUI_VERBOSE_LOG"); }
};

// Each note here is dropped: the first comes before any configure, and the configure that follows
// has an empty status path and so leaves the record unconfigured. Yet that configure still logs
// its line once.
TEST_F(RtpEgress, NotesCountOnlyOnceConfiguredWithAPath) {
  // Arguments, as the status line below shows them: qpc, qpc frequency, sequence, timestamp, frame
  // delta, packet index, source frame index.
  qozypro_dualmoon_sync_rtp_egress1_note_rtp_egress(1, 1000000000, 1, 1, 352, 0, 0);
  qozypro_dualmoon_sync_rtp_egress1_configure_worker("left", "7_pipewire", "", AudioSourceMode::PipeWireOutputMonitor, 1);
  EXPECT_FALSE(W().configured.load());
  note_rtp_egress(5, 1000000000, 9, 9, 352, 0, 0);
  EXPECT_EQ(W().first_rtp_qpc.load(), 0u);
  EXPECT_EQ(W().last_rtp_qpc.load(), 0u);
  qozypro_dualmoon_sync_rtp_egress1_worker_write_status_file_once(true);  // nothing to write, no path
  // The mode PipeWireOutputMonitor prints as source=pipewire, and channel select 1 prints as
  // "1/2_only".
  EXPECT_EQ(console_count("DUALMOON_SYNC_RTP_EGRESS1_WORKER_TELEMETRY_CONFIGURED: role=left sync_epoch=7_pipewire "
                          "source=pipewire channel_select=1/2_only sync_status_file=\"\" rtp_thread_file_io=false"),
            1u);
}

TEST_F(RtpEgress, FirstGroupOnceLastGroupAlwaysAndTheLineOfBoth) {
  TempDir dir;
  const std::string path = dir.file("sync.txt");
  // The seeded line shows whether a write happened: the file must keep it until the first send has
  // been noted.
  write_whole(path, "role=left phase=started\n");
  qozypro_dualmoon_sync_rtp_egress1_configure_worker("left", "777_testtone", path, AudioSourceMode::TestTone, 2);
  ASSERT_TRUE(W().configured.load());
  // Stored by hand because nothing in this test records a start call; the value comes back as
  // start_call_qpc=1500.
  W().start_call_qpc.store(1500);

  qozypro_dualmoon_sync_rtp_egress1_worker_write_status_file_once(true);  // no send yet: file untouched
  EXPECT_EQ(read_whole(path), "role=left phase=started\n");

  // Through the hook the sender calls.
  note_rtp_egress(2000, 1000000000, 100, 5000, 352, 0, 0);
  // A second note only replaces the last group; the first group keeps the values of the 2000 note.
  note_rtp_egress(9981859, 1000000000, 101, 5352, 352, 1, 352);
  EXPECT_EQ(W().first_rtp_qpc.load(), 2000u);
  EXPECT_EQ(W().first_rtp_seq.load(), 100u);
  EXPECT_EQ(W().last_rtp_seq.load(), 101u);
  EXPECT_EQ(W().last_rtp_source_frame_index.load(), 352u);

  // The microsecond fields are qpc * 1e6 / freq, truncated: 2000 gives 2 and 9981859 gives 9981.
  // The 55 passed in becomes unix_ms.
  EXPECT_EQ(dualmoon_rtp_egress_status_line(55),
            "role=left phase=rtp_egress sync_epoch=777_testtone source=testtone channel_select=2/2_only "
            "start_call_qpc=1500 first_rtp_qpc=2000 first_rtp_qpc_freq=1000000000 first_rtp_qpc_us=2 "
            "first_rtp_seq=100 first_rtp_timestamp=5000 first_rtp_frame_delta=352 first_rtp_packet_index=0 "
            "first_rtp_source_frame_index=0 last_rtp_qpc=9981859 last_rtp_qpc_us=9981 last_rtp_seq=101 "
            "last_rtp_timestamp=5352 last_rtp_frame_delta=352 last_rtp_packet_index=1 "
            "last_rtp_source_frame_index=352 unix_ms=55 writer=worker_below_normal_ipc_thread "
            "rtp_thread_file_io=false correction=none telemetry_only=true\n");

  // Taken as a baseline, because the record is global. A write with false adds no first-egress
  // line. Two writes with true add exactly one.
  const std::size_t first_lines = console_count("DUALMOON_SYNC_FIRST_RTP_EGRESS: role=left");
  qozypro_dualmoon_sync_rtp_egress1_worker_write_status_file_once(false);
  EXPECT_EQ(console_count("DUALMOON_SYNC_FIRST_RTP_EGRESS: role=left"), first_lines);
  qozypro_dualmoon_sync_rtp_egress1_worker_write_status_file_once(true);
  qozypro_dualmoon_sync_rtp_egress1_worker_write_status_file_once(true);
  EXPECT_EQ(console_count("DUALMOON_SYNC_FIRST_RTP_EGRESS: role=left sync_epoch=777_testtone source=testtone "
                          "first_rtp_qpc=2000 first_rtp_qpc_us=2 qpc_freq=1000000000 first_rtp_seq=100"),
            first_lines + 1);

  // The supervisor's parser reads the egress phase back.
  QoZyproDualmoonSyncBarrier1Status s;
  // The status file written above must parse back into the supervisor's status fields.
  ASSERT_TRUE(qozypro_dualmoon_sync_barrier1_parse_status_file(path, s)) << read_whole(path);
  EXPECT_EQ(s.phase, "rtp_egress");
  EXPECT_EQ(s.first_rtp_qpc, 2000u);
  EXPECT_EQ(s.first_rtp_seq, 100u);
  EXPECT_EQ(s.last_rtp_packet_index, 1u);
  EXPECT_EQ(s.start_call_qpc, 1500u);

  // A rebuilt stream restarts its counters: the first group stays.
  note_rtp_egress(20000000, 1000000000, 7, 70, 352, 0, 0);
  // Packet index 0 after packet 1 marks a rebuilt stream. The first group stays, and the last
  // group takes the new note's values.
  EXPECT_EQ(W().first_rtp_qpc.load(), 2000u);
  EXPECT_EQ(W().last_rtp_packet_index.load(), 0u);
  EXPECT_EQ(W().last_rtp_seq.load(), 7u);

  // A new configure clears both groups and allows one more first line.
  qozypro_dualmoon_sync_rtp_egress1_configure_worker("left", "778_testtone", path, AudioSourceMode::TestTone, 2);
  // The reconfigure also clears start_call_qpc. That value was stored by hand, so only the
  // configure can have reset it.
  EXPECT_EQ(W().first_rtp_qpc.load(), 0u);
  EXPECT_EQ(W().start_call_qpc.load(), 0u);
  EXPECT_EQ(W().last_rtp_seq.load(), 0u);
  note_rtp_egress(3000, 1000000000, 1, 1, 352, 0, 0);
  qozypro_dualmoon_sync_rtp_egress1_worker_write_status_file_once(true);
  // Counted by the new epoch only, so the line the earlier epoch left behind does not count.
  EXPECT_EQ(console_count("DUALMOON_SYNC_FIRST_RTP_EGRESS: role=left sync_epoch=778_testtone"), 1u);
}

}  // namespace
}  // namespace qov
