// The worker's own status records and its file-IPC thread: the tone verdict,
// the meter and tone status lines, and which files the thread writes when.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "diagnostics/level_meter.hpp"
#include "dualmono/dualmono_test_support.hpp"
#include "dualmono/tonetest_worker_status.hpp"
#include "dualmono/worker_file_ipc.hpp"
#include "dualmono/worker_status_files.hpp"
#include "playback/session_test_support.hpp"
#include "playback/tone_worker_status.hpp"

namespace qov {
namespace {

using namespace std::chrono_literals;

// Builds an audit that passes the verdict, with consistent numbers: 4410000 tone frames are 100 s
// at 44100 Hz, 100000 cycles are 1000 Hz for 100 s, and 12529 packets of 352 frames give 4410208
// egress frames, which is the 4410000 tone frames plus the 208 pad frames.
QoZyproH11ToneTestAudit whole_tone_audit() {
  QoZyproH11ToneTestAudit a;
  a.planned_tone_frames = 4410000;
  a.generated_tone_frames = 4410000;
  a.accepted_packets = 12529;
  a.pad_frames = 208;
  a.expected_cycles = 100000;
  a.actual_rtp_packets = 12529;
  a.actual_alac_packets = 12529;
  a.actual_rtp_egress_frames = 4410208;
  a.drain_wait_us = 1500;
  a.transport_drained = true;
  return a;
}

// Each row changes one field of the passing audit, so any single departure from it must turn the
// verdict to a fail.
TEST(WorkerToneStatus, FinalVerdict) {
  struct Row {
    const char* name;
    void (*edit)(QoZyproH11ToneTestAudit&);
    bool pass;
  } rows[] = {
      {"whole tone", [](QoZyproH11ToneTestAudit&) {}, true},
      {"pad 207", [](QoZyproH11ToneTestAudit& a) { a.pad_frames = 207; }, false},
      {"stopped", [](QoZyproH11ToneTestAudit& a) { a.stopped = true; }, false},
      {"one packet short", [](QoZyproH11ToneTestAudit& a) { a.accepted_packets = 12528; }, false},
      {"frames short", [](QoZyproH11ToneTestAudit& a) { a.generated_tone_frames = 4409999; }, false},
      {"other cycle count", [](QoZyproH11ToneTestAudit& a) { a.expected_cycles = 99999; }, false},
  };
  // The status is one global shared by every test, so it is reset and enabled again before each
  // row.
  auto& s = g_dualmoon_tonetest_workers2_status;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    s.reset();
    s.enabled.store(true);
    QoZyproH11ToneTestAudit a = whole_tone_audit();
    r.edit(a);
    // Even a failing audit is recorded: completed and started turn true and expected_packets is
    // copied whatever the verdict.
    qozypro_dualmoon_tonetest_workers2_note_final(a);
    EXPECT_EQ(s.pass.load(), r.pass);
    EXPECT_TRUE(s.completed.load());
    EXPECT_TRUE(s.started.load());
    EXPECT_EQ(s.expected_packets.load(), 12529u);
  }
  // Not enabled: nothing is recorded.
  s.reset();
  // With the status disabled, note_final must leave everything at its reset values; total_frames
  // staying 0 shows that no counter was touched.
  s.enabled.store(false);
  qozypro_dualmoon_tonetest_workers2_note_final(whole_tone_audit());
  EXPECT_FALSE(s.completed.load());
  EXPECT_EQ(s.total_frames.load(), 0u);
}

TEST(WorkerToneStatus, StatusLineThroughItsPhases) {
  auto& s = g_dualmoon_tonetest_workers2_status;
  s.reset();
  s.enabled.store(true);
  // Before any progress the line reports phase=waiting with all counters at zero, and unix_ms is
  // the value passed in.
  EXPECT_EQ(dualmoon_tonetest_status_line("left", 42),
            "role=left phase=waiting source=testtone frequency_hz=1000 duration_seconds=100 tone_channels=2 "
            "started=0 completed=0 stopped=0 pass=0 transport_drained=0 frame_pos=0 total_frames=0 percent=0.000 "
            "accepted_packets=0 expected_packets=0 pad_frames=0 actual_rtp_packets=0 actual_alac_packets=0 "
            "actual_rtp_egress_frames=0 drain_wait_us=0 unix_ms=42 writer=worker_side_ipc_thread "
            "producer_hotpath_file_io=false\n");
  // 544433 of 4410000 frames is 0.1234542, printed with three decimals as 12.345; channel mode 1
  // shows as tone_channels=1.
  ToneWorkerProgress p;
  p.expected_frames = 4410000;
  p.expected_packets = 12529;
  p.frames = 544433;
  p.packets = 1546;
  p.channel_mode = 1;
  dualmoon_tonetest_workers2_note_progress(p);
  EXPECT_TRUE(test::contains(dualmoon_tonetest_status_line("right", 7),
                             "role=right phase=progress source=testtone frequency_hz=1000 duration_seconds=100 "
                             "tone_channels=1 started=1 completed=0 stopped=0 pass=0 transport_drained=0 "
                             "frame_pos=544433 total_frames=4410000 percent=12.345 accepted_packets=1546 "
                             "expected_packets=12529 pad_frames=0 "));
  // The final audit moves the line to phase=final, sets frame_pos to total_frames and percent to
  // 100.000, while tone_channels keeps the 1 from the earlier progress.
  qozypro_dualmoon_tonetest_workers2_note_final(whole_tone_audit());
  EXPECT_TRUE(test::contains(dualmoon_tonetest_status_line("right", 7),
                             "role=right phase=final source=testtone frequency_hz=1000 duration_seconds=100 "
                             "tone_channels=1 started=1 completed=1 stopped=0 pass=1 transport_drained=1 "
                             "frame_pos=4410000 total_frames=4410000 percent=100.000 accepted_packets=12529 "
                             "expected_packets=12529 pad_frames=208 actual_rtp_packets=12529 "
                             "actual_alac_packets=12529 actual_rtp_egress_frames=4410208 drain_wait_us=1500 "
                             "unix_ms=7 "));
}

TEST(WorkerMeterLine, LevelsOfTheMeter) {
  g_level_meter.reset();
  // A reset meter reports active=0 with both levels at the -110.00 floor.
  EXPECT_EQ(dualmono7_meter_line("left", 5),
            "role=left active=0 rms_db=-110.00 peak_db=-110.00 blocks=0 frames=0 unix_ms=5\n");
  g_level_meter.rms_left_db.store(-20.5f);
  g_level_meter.rms_right_db.store(-21.5f);
  g_level_meter.peak_left_db.store(-3.25f);
  g_level_meter.peak_right_db.store(-1.5f);
  g_level_meter.blocks.store(3);
  g_level_meter.frames.store(1056);
  g_level_meter.valid.store(true);
  // rms_db is the mean of the two channel values, (-20.5 + -21.5) / 2 = -21.00, and peak_db is the
  // larger peak, -1.50.
  EXPECT_EQ(dualmono7_meter_line("right", 1797000000000),
            "role=right active=1 rms_db=-21.00 peak_db=-1.50 blocks=3 frames=1056 unix_ms=1797000000000\n");
  // The meter is global, so the reset keeps these levels out of later tests.
  g_level_meter.reset();
}

// The thread's first pass writes every file whose path it has; without new
// audio the meter file is not written again; the stop brings the final
// writes and the end line.
TEST(WorkerFileIpc, FirstPassFinalWritesAndQuietMeter) {
  test::TempDir dir;
  test::LogCapture log;
  g_level_meter.reset();
  auto& s = g_dualmoon_tonetest_workers2_status;
  s.reset();
  s.enabled.store(true);
  std::atomic<bool> stop{false};
  const double volume = -30.0;
  std::thread t([&] {
    // Only the meter, health and tone paths are given; the empty strings give the thread no path
    // for those arguments.
    run_worker_file_ipc("left", "", dir.file("meter"), dir.file("health"), dir.file("tone"), "", stop, volume);
  });
  // Waits up to 400 × 5 ms = 2 s for the first pass to write the tone and health files.
  for (int i = 0; i < 400 && !(std::filesystem::exists(dir.file("tone")) && std::filesystem::exists(dir.file("health")));
       ++i) {
    std::this_thread::sleep_for(5ms);
  }
  const std::string first_meter = test::read_whole(dir.file("meter"));
  EXPECT_TRUE(test::contains(first_meter, "role=left active=0 rms_db=-110.00 peak_db=-110.00 blocks=0 frames=0 "));
  EXPECT_TRUE(test::contains(test::read_whole(dir.file("tone")), "role=left phase=waiting "));
  EXPECT_TRUE(test::contains(test::read_whole(dir.file("health")), "role=left"));
  std::this_thread::sleep_for(200ms);  // five meter checks
  EXPECT_EQ(test::read_whole(dir.file("meter")), first_meter);
  // A new block is written at the next check.
  g_level_meter.blocks.store(1);
  // Polls for up to 2 s until the meter file's contents change after the new block.
  for (int i = 0; i < 400 && test::read_whole(dir.file("meter")) == first_meter; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(test::contains(test::read_whole(dir.file("meter")), " blocks=1 "));

  // With started set but not completed, the final tone write has to report phase=progress, which
  // shows that the stop still writes the tone file once more.
  s.started.store(true);
  stop.store(true);
  t.join();
  EXPECT_TRUE(test::contains(test::read_whole(dir.file("tone")), "role=left phase=progress "));
  // The start and end lines must each appear exactly once for one run of the thread.
  EXPECT_EQ(log.count("DUALMONO7_PATCH2B_WORKER_IPC_THREAD_START: role=left control_poll_hz=20 meter_write_hz=25 "
                      "transport_health_hz=4 tone_status_write_hz=1 sync_rtp_status_write_hz=10 "
                      "thread_priority=below_normal file_ipc_not_audio_hotpath=true"),
            1u);
  EXPECT_EQ(log.count("DUALMONO7_PATCH2B_WORKER_IPC_THREAD_END: role=left file_ipc_stopped=true "
                      "audio_path_untouched=true tone_status_ipc_final_write=true sync_rtp_status_ipc_final_write=true"),
            1u);
  for (const char* f : {"meter", "health", "tone"}) {
    struct stat st {};
    // lstat is used so that a symbolic link in place of a file would not pass for it; each file
    // must carry mode 0600.
    ASSERT_EQ(::lstat(dir.file(f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  s.reset();
  g_level_meter.reset();
}

TEST(WorkerFileIpc, ToneDisabledOrNoPathWritesNoToneFile) {
  test::TempDir dir;
  g_dualmoon_tonetest_workers2_status.reset();
  g_dualmoon_tonetest_workers2_status.enabled.store(false);
  std::atomic<bool> stop{false};
  const double volume = 0.0;
  // Only a tone path is given, and tone status is disabled, so the thread has nothing to write at
  // all.
  std::thread t([&] { run_worker_file_ipc("right", "", "", "", dir.file("tone"), "", stop, volume); });
  std::this_thread::sleep_for(100ms);
  stop.store(true);
  t.join();
  // After 100 ms of running and a stop, the directory must still be empty: a disabled tone status
  // writes no tone file even when its path is given.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

}  // namespace
}  // namespace qov
