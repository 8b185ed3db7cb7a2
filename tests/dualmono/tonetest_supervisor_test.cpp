// The supervisor's follow-up of a test-tone pair: hand-written worker tone
// status files, read the way the meter thread reads them each round.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/tone_test_report.hpp"
#include "dualmono/ipc_file.hpp"
#include "dualmono/meter_ipc.hpp"
#include "dualmono/supervisor_records.hpp"
#include "dualmono/tonetest_supervisor.hpp"
#include "sources/file_source_fixtures.hpp"

namespace qov {
namespace {

// Guarded so the popup hook and the checks in CombinedReportOnceBothWorkersAreFinal never touch
// g_popups at the same time, whatever thread the hook is called on.
std::mutex g_popups_mu;
std::vector<std::string> g_popups;  // under g_popups_mu
// Installed through set_tone_report_popup_hook. Each call appends one report text, so the vector's
// size is the number of result windows the supervisor asked for.
void record_popup(const std::string& report) {
  std::lock_guard lock(g_popups_mu);
  g_popups.push_back(report);
}

// A status line as a worker writes it, with the fields a case needs.
std::string status_line(const std::string& role, const std::string& started, const std::string& completed,
                        const std::string& frame_pos, const std::string& total_frames = "4410000",
                        const std::string& extra = "") {
  // Builds a progress-phase line with fixed counters. extra goes at the end, after all other keys,
  // so an extra key that repeats one already in the line is the later one. The token test shows
  // that the later key of a name is the one kept. With total_frames=4410000 over
  // duration_seconds=100, one tone second is 44100 frames, so frame_pos 88200 is tone second 2.
  return "role=" + role + " phase=progress source=testtone frequency_hz=1000 duration_seconds=100 tone_channels=2 started=" +
         started + " completed=" + completed + " stopped=0 pass=0 transport_drained=0 frame_pos=" + frame_pos +
         " total_frames=" + total_frames + " percent=1.000 accepted_packets=251 expected_packets=12529 pad_frames=0 " +
         "actual_rtp_packets=250 actual_alac_packets=251 actual_rtp_egress_frames=88000 drain_wait_us=0 " +
         "unix_ms=1797000000000 writer=worker_side_ipc_thread producer_hotpath_file_io=false" + extra + "\n";
}

class ToneSupervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handles are installed under the supervisor's own lock. The poll reads each handle's
    // tone_status_file, so these two entries are what every round looks at.
    std::lock_guard lock(g_dualmono7_supervisor_mu);
    g_dualmono7_worker_handles.clear();
    for (const char* role : {"left", "right"}) {
      QoZyproDualmono7WorkerHandle h;
      h.role = role;
      h.pid = 0;
      // The same "<role>_tone" path that write() rewrites, so a test reaches a handle's file
      // through its role name.
      h.tone_status_file = dir_.file(std::string(role) + "_tone");
      g_dualmono7_worker_handles.push_back(h);
    }
  }
  void TearDown() override {
    // Disarming first ends any follow-up a test left running, before the handles it would read are
    // cleared.
    dualmoon_tonetest_supervisor_disarm();
    std::lock_guard lock(g_dualmono7_supervisor_mu);
    g_dualmono7_worker_handles.clear();
  }
  void write(const std::string& role, const std::string& text) {
    // std::ios::trunc replaces the whole content on each call, so a test changes the status as a
    // worker does when it rewrites its file in place.
    std::ofstream(dir_.file(role + "_tone"), std::ios::trunc) << text;
  }
  test::TempDir dir_;
};

TEST_F(ToneSupervisor, OneProgressLinePerToneSecondAndRole) {
  test::LogCapture log;
  // Arming logs the start prompt exactly once, before any poll.
  dualmoon_tonetest_supervisor_arm();
  EXPECT_EQ(log.count("WIP016H11H_1000HZ_100S_USER_PROMPT: test_started=true "
                      "graph_path=dualmoon_two_worker_supervisor_status_ipc "),
            1u);
  const std::string progress = "DUALMOON_TONETEST_WORKERS2_SUPERVISOR_PROGRESS: role=left";
  write("left", status_line("left", "1", "0", "88200"));
  // Frame 88200 is tone second 2, the first second seen for left, so this poll logs one progress
  // line.
  qozypro_dualmoon_tonetest_workers2_supervisor_poll_worker_status();
  ASSERT_EQ(log.count(progress), 1u);
  EXPECT_EQ(log.first(progress),
            "DUALMOON_TONETEST_WORKERS2_SUPERVISOR_PROGRESS: role=left source=testtone frame_pos=88200 "
            "total_frames=4410000 accepted_packets=251 expected_packets=12529 status_ipc=decoupled_worker_file "
            "visual_prompt_restored=true");
  EXPECT_EQ(log.count("graph_path=dualmoon_worker_left_supervisor_status_ipc"), 1u);
  // Still tone second 2: nothing new.
  write("left", status_line("left", "1", "0", "132299"));
  // 132299 / 44100 is still below 3, so both polls stay in tone second 2 and add nothing.
  qozypro_dualmoon_tonetest_workers2_supervisor_poll_worker_status();
  qozypro_dualmoon_tonetest_workers2_supervisor_poll_worker_status();
  EXPECT_EQ(log.count(progress), 1u);
  // 132300 = 3 × 44100, the first frame of tone second 3, so this write yields the second progress
  // line.
  write("left", status_line("left", "1", "0", "132300"));
  qozypro_dualmoon_tonetest_workers2_supervisor_poll_worker_status();
  EXPECT_EQ(log.count(progress), 2u);
  EXPECT_EQ(log.count("frame_pos=132300 "), 1u);
  // A run without planned frames is tone second 0, logged once.
  write("right", status_line("right", "1", "0", "500", "0"));
  qozypro_dualmoon_tonetest_workers2_supervisor_poll_worker_status();
  qozypro_dualmoon_tonetest_workers2_supervisor_poll_worker_status();
  EXPECT_EQ(log.count("SUPERVISOR_PROGRESS: role=right source=testtone frame_pos=500 total_frames=0 "), 1u);
  // After the stop nothing is followed any more.
  dualmoon_tonetest_supervisor_disarm();
  // The file moves on to frame 441000, tone second 10, but after the disarm the poll logs nothing.
  write("left", status_line("left", "1", "0", "441000"));
  qozypro_dualmoon_tonetest_workers2_supervisor_poll_worker_status();
  EXPECT_EQ(log.count(progress), 2u);
}

// The supervisor's meter round is what follows a running pair's tone status.
TEST_F(ToneSupervisor, TheMeterRoundFollowsTheWorkersToneStatus) {
  test::LogCapture log;
  dualmoon_tonetest_supervisor_arm();
  write("left", status_line("left", "1", "0", "88200"));
  write("right", status_line("right", "1", "0", "88200"));
  // There is no direct poll call here. The meter tick alone yields one progress line for each
  // role.
  dualmoon_supervisor_meter_tick();
  EXPECT_EQ(log.count("DUALMOON_TONETEST_WORKERS2_SUPERVISOR_PROGRESS: role=left source=testtone frame_pos=88200 "), 1u);
  EXPECT_EQ(log.count("DUALMOON_TONETEST_WORKERS2_SUPERVISOR_PROGRESS: role=right source=testtone frame_pos=88200 "), 1u);
}

TEST_F(ToneSupervisor, FilesThatAreNotTakenInARound) {
  test::LogCapture log;
  dualmoon_tonetest_supervisor_arm();
  // Every case is fed to the left file in turn, and the log is shared across all of them, so the
  // single zero check after each poll also proves that no earlier case was taken.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"capital True is no true token", status_line("left", "True", "0", "88200")},
      {"a number that does not begin with digits", status_line("left", "1", "0", "x12")},
      {"a negative count", status_line("left", "1", "0", "-5")},
      {"a count beyond 64 bits", status_line("left", "1", "0", "18446744073709551616")},
      {"a channel count beyond int", status_line("left", "1", "0", "88200", "4410000", " tone_channels=99999999999")},
      {"a role other than left or right", status_line("center", "1", "0", "88200")},
      {"no role", "started=1 frame_pos=88200 total_frames=4410000\n"},
      {"neither started nor completed", status_line("left", "0", "0", "88200")},
      {"an empty file (rewritten in place, caught mid-write)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write("left", c.text);
    qozypro_dualmoon_tonetest_workers2_supervisor_poll_worker_status();
    EXPECT_EQ(log.count("SUPERVISOR_PROGRESS:"), 0u);
  }
  // The role comes from the file: the right handle's file naming itself left
  // is the left status. A number cut by the writer is read up to its digits.
  write("left", "");
  write("right", status_line("left", "1", "0", "12x"));
  qozypro_dualmoon_tonetest_workers2_supervisor_poll_worker_status();
  EXPECT_EQ(log.count("SUPERVISOR_PROGRESS: role=left source=testtone frame_pos=12 "), 1u);
}

// The tone status file is read like every file of the exchange: a pipe in
// its place is refused at once instead of holding the meter thread in its
// open, a file beyond the exchange's size bound is not read, and a link is
// not followed. The right leg's good file is taken in the same rounds.
TEST_F(ToneSupervisor, OnlyASmallRegularFileIsRead) {
  const std::string good = status_line("left", "1", "0", "88200");
  const struct {
    const char* what;
    std::function<void(const std::string& path)> plant;
  } cases[] = {
      {"a pipe without a writer", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a status line padded beyond the size bound",
       [&](const std::string& path) {
         // The good line followed by kDualmonoIpcFileMaxBytes spaces: the text would parse, but
         // the file is larger than the bound.
         std::ofstream(path, std::ios::trunc) << good << std::string(kDualmonoIpcFileMaxBytes, ' ');
       }},
      {"a link to a good status file",
       [&](const std::string& path) {
         std::ofstream(dir_.file("elsewhere"), std::ios::trunc) << good;
         ASSERT_EQ(::symlink(dir_.file("elsewhere").c_str(), path.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture and a new arm for each case restart the follow-up, so right's tone second 3
    // is logged anew in every case.
    test::LogCapture log;
    dualmoon_tonetest_supervisor_arm();
    // The old file goes first, because mkfifo and symlink fail on a path that already exists.
    std::filesystem::remove(dir_.file("left_tone"));
    c.plant(dir_.file("left_tone"));
    write("right", status_line("right", "1", "0", "132300"));
    qozypro_dualmoon_tonetest_workers2_supervisor_poll_worker_status();
    EXPECT_EQ(log.count("SUPERVISOR_PROGRESS: role=left"), 0u);
    EXPECT_EQ(log.count("SUPERVISOR_PROGRESS: role=right source=testtone frame_pos=132300 "), 1u);
  }
  // The same line as a plain file is taken, so the refusals above are the
  // file's kind and size, not its text.
  test::LogCapture log;
  dualmoon_tonetest_supervisor_arm();
  // Removes the fifo or link left by the last case, so write() creates a plain file instead of
  // opening a pipe or writing through a link.
  std::filesystem::remove(dir_.file("left_tone"));
  write("left", good);
  qozypro_dualmoon_tonetest_workers2_supervisor_poll_worker_status();
  EXPECT_EQ(log.count("SUPERVISOR_PROGRESS: role=left source=testtone frame_pos=88200 "), 1u);
}

TEST_F(ToneSupervisor, CombinedReportOnceBothWorkersAreFinal) {
  test::LogCapture log;
  // The popup list is cleared after the hook is set, so entries from earlier runs in this process
  // do not count.
  set_tone_report_popup_hook(&record_popup);
  {
    std::lock_guard lock(g_popups_mu);
    g_popups.clear();
  }
  dualmoon_tonetest_supervisor_arm();
  const std::string left_final =
      "role=left phase=final tone_channels=2 started=1 completed=1 stopped=0 pass=1 transport_drained=1 "
      "frame_pos=4410000 total_frames=4410000 percent=100.000 accepted_packets=12529 expected_packets=12529 "
      "pad_frames=208 actual_rtp_packets=12529 actual_alac_packets=12529 actual_rtp_egress_frames=4410208 "
      "drain_wait_us=1500 unix_ms=1797000100000\n";
  write("left", left_final);
  // The right worker is still in progress (4400000 frames), so the combined report must wait even
  // though left is final.
  write("right", status_line("right", "1", "0", "4400000"));
  qozypro_dualmoon_tonetest_workers2_supervisor_poll_worker_status();
  // The second poll with the same files adds no second left FINAL line; the count of 1 below
  // covers both polls.
  qozypro_dualmoon_tonetest_workers2_supervisor_poll_worker_status();
  const std::string left_line =
      "left: completed=true stopped=false tone_payload_pass=true transport_drained=true percent=100.00 "
      "tone_frames=4410000/4410000 type96_packets=12529/12529 pad_frames=208 actual_alac_packets=12529 "
      "actual_rtp_packets=12529 actual_rtp_egress_frames=4410208 drain_wait_us=1500";
  EXPECT_EQ(log.count("SUPERVISOR_WORKER_FINAL: " + left_line +
                      " status_ipc=decoupled_worker_file final_popup_waits_for_both_workers=true"),
            1u);
  EXPECT_EQ(log.count("COMBINED_TEST_RESULT"), 0u);

  // The right worker was stopped at 99.77 % (4400000 of 4410000 frames).
  write("right",
        "role=right phase=final started=1 completed=1 stopped=1 pass=0 transport_drained=1 frame_pos=4400000 "
        "total_frames=4410000 accepted_packets=12500 expected_packets=12529 pad_frames=0 actual_rtp_packets=12500 "
        "actual_alac_packets=12500 actual_rtp_egress_frames=4400000 drain_wait_us=20\n");
  qozypro_dualmoon_tonetest_workers2_supervisor_poll_worker_status();
  qozypro_dualmoon_tonetest_workers2_supervisor_poll_worker_status();
  EXPECT_EQ(log.count("SUPERVISOR_WORKER_FINAL: right: completed=true stopped=true tone_payload_pass=false "
                      "transport_drained=true percent=99.77 tone_frames=4400000/4410000 type96_packets=12500/12529 "),
            1u);
  EXPECT_EQ(log.count("SUPERVISOR_WORKER_FINAL: left:"), 1u);
  // The report, logged twice: five lines each time.
  EXPECT_EQ(log.count("qoAP_ DUALMOON_TONETEST_WORKERS2_COMBINED_TEST_RESULT:"), 2u);
  EXPECT_EQ(log.count("summary: source=testtone frequency_hz=1000 duration_seconds=100 two_worker_processes=true "
                      "supervisor_visual_prompt_restored=true worker_generation_unchanged=true"),
            2u);
  EXPECT_EQ(log.count("left_worker: " + left_line), 2u);
  EXPECT_EQ(log.count("right_worker: right: completed=true stopped=true "), 2u);
  // both_tone_payload_pass is false because right has pass=0, and either_user_stopped is true
  // because right has stopped=1.
  EXPECT_EQ(log.count("final: both_completed=true both_tone_payload_pass=false either_user_stopped=true "
                      "type96_pt96_preserved=true alac352_preserved=true rtp_timestamp_step_unchanged=352 "
                      "rtp_seq_step_unchanged=1"),
            2u);
  // One result window, with the whole report.
  {
    std::lock_guard lock(g_popups_mu);
    ASSERT_EQ(g_popups.size(), 1u);
    // rfind with position 0 can only match at the start, so this checks that the popup text begins
    // with the header and summary.
    EXPECT_EQ(g_popups[0].rfind("qoAP_ DUALMOON_TONETEST_WORKERS2_COMBINED_TEST_RESULT:\nsummary: ", 0), 0u);
    EXPECT_NE(g_popups[0].find("\nfinal: both_completed=true "), std::string::npos);
  }
  // A new launch starts the follow-up afresh.
  dualmoon_tonetest_supervisor_arm();
  qozypro_dualmoon_tonetest_workers2_supervisor_poll_worker_status();
  EXPECT_EQ(log.count("qoAP_ DUALMOON_TONETEST_WORKERS2_COMBINED_TEST_RESULT:"), 4u);
  // Unset so no later test calls record_popup.
  set_tone_report_popup_hook(nullptr);
}

TEST(ToneSupervisorTokens, TrueTokensAndReportPercent) {
  // Only these exact spellings are true. Mixed case ("True"), "YES", other numbers and a trailing
  // space are all false.
  for (const char* t : {"1", "true", "TRUE", "yes", "on"}) EXPECT_TRUE(qozypro_dualmoon_tonetest_workers2_parse_bool_token(t)) << t;
  for (const char* t : {"0", "false", "True", "YES", "", "2", "on "}) {
    EXPECT_FALSE(qozypro_dualmoon_tonetest_workers2_parse_bool_token(t)) << t;
  }
  // A default status with only its role set prints all zeros. A 0/0 frame count gives
  // percent=0.00, with no division fault.
  QoZyproDualmoonTonetestWorkers2ParsedStatus s;
  s.role = "left";
  EXPECT_EQ(qozypro_dualmoon_tonetest_workers2_combined_report_line(s),
            "left: completed=false stopped=false tone_payload_pass=false transport_drained=false percent=0.00 "
            "tone_frames=0/0 type96_packets=0/0 pad_frames=0 actual_alac_packets=0 actual_rtp_packets=0 "
            "actual_rtp_egress_frames=0 drain_wait_us=0");
  // Signed channel counts and a later key of the same name.
  ASSERT_TRUE(dualmoon_tonetest_parse_status_text("role=left tone_channels=-1 tone_channels=+1 frame_pos=+7", s));
  EXPECT_EQ(s.tone_channels, 1);
  EXPECT_EQ(s.frame_pos, 7u);
}

}  // namespace
}  // namespace qov
