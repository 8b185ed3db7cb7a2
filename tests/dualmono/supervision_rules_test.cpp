// The supervisor's periodic judgements with an injected clock: the
// transport-health poll's causes (and that a wall-clock step raises none),
// the runtime-health event and summary lines, and the sync observer's dumps.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "dualmono/health_poll.hpp"
#include "dualmono/pair_recovery.hpp"
#include "dualmono/runtime_health.hpp"
#include "dualmono/supervisor_records.hpp"
#include "dualmono/sync_observer.hpp"
#include "dualmono_test_support.hpp"
#include "ui/gain_latch.hpp"

namespace qov {
namespace {

// A plain substring test, used where a line has parts that vary, such as the observer= tail.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A healthy streaming record: the worker's stamp is its own wall clock.
QoAlpha15WorkerHealth streaming(uint64_t stamp, uint64_t rtp, uint64_t pcm) {
  // All other fields keep their defaults, so each test spoils only the fields it names on a record
  // that is otherwise healthy.
  QoAlpha15WorkerHealth h;
  h.role = "left";
  h.active_handle = true;
  h.rtp_packets = rtp;
  h.pcm_ingress_frames = pcm;
  h.unix_ms = stamp;
  return h;
}

// With parsed=false the reading stands for a file that was read but could not be parsed; the
// staleness test uses it that way.
Alpha15HealthReading reading(const std::string& role, const QoAlpha15WorkerHealth& h, bool parsed = true) {
  Alpha15HealthReading r;
  r.role = role;
  r.parsed = parsed;
  r.record = h;
  return r;
}

class HealthPoll : public ::testing::Test {
 protected:
  // The tests also call this by hand between cases. It clears the per-worker watches, so the next
  // tick is again only a baseline.
  void SetUp() override {
    qoalpha15_reset_worker_watches();
    qoalpha15_health_poll_reset_schedule();
  }
  // One left-leg tick at supervisor time now.
  std::string tick(const QoAlpha15WorkerHealth& h, uint64_t now, bool parsed = true) {
    // Only the cause is returned; any lines the step also produced are dropped.
    return qoalpha15_health_poll_step({reading("left", h, parsed)}, now).cause;
  }
};

// The first tick of each case already carries the spoiled field, yet it only sets the baseline.
// The cause fires on the second, fresh tick. A feedback streak of 6 stays below the trigger and 7
// reaches it.
TEST_F(HealthPoll, EachCauseNeedsABaselineAndThenFires) {
  struct Case {
    const char* name;
    void (*spoil)(QoAlpha15WorkerHealth&);
    const char* cause;
  } cases[] = {
      {"render poisoned", [](QoAlpha15WorkerHealth& h) { h.receiver_render_poisoned = true; },
       "worker_receiver_render_poisoned"},
      {"feedback streak 7", [](QoAlpha15WorkerHealth& h) { h.feedback_fail_streak = 7; }, "f17_feedback_fail_streak"},
      {"feedback streak 6", [](QoAlpha15WorkerHealth& h) { h.feedback_fail_streak = 6; }, ""},
  };
  for (const Case& c : cases) {
    SetUp();
    QoAlpha15WorkerHealth h = streaming(5000, 100, 35200);
    c.spoil(h);
    EXPECT_EQ(tick(h, 1000), "") << c.name << ": the first fresh record is only the baseline";
    // The record advances as a live worker's would: stamp +250 ms, 10 packets, and 3520 = 10 * 352
    // frames.
    h.unix_ms += 250;
    h.rtp_packets += 10;
    h.pcm_ingress_frames += 3520;
    EXPECT_EQ(tick(h, 1250), c.cause) << c.name;
  }
}

// RTP is held at 500 throughout. The baseline at 10000 is the last time RTP advanced. At 2499 ms
// there is no cause yet; at 2501 ms there is one, because PCM also grew since the previous record.
TEST_F(HealthPoll, StalledRtpWhilePcmFlows) {
  QoAlpha15WorkerHealth h = streaming(7000, 500, 100000);
  EXPECT_EQ(tick(h, 10000), "");  // baseline: RTP last advanced at 10000
  h.pcm_ingress_frames += 352;
  h.unix_ms += 2499;
  EXPECT_EQ(tick(h, 12499), "");  // 2499 ms still: not yet
  h.unix_ms += 1;
  EXPECT_EQ(tick(h, 12500), "");  // PCM did not grow since the previous record
  h.pcm_ingress_frames += 352;
  h.unix_ms += 1;
  EXPECT_EQ(tick(h, 12501), "pcm_advancing_rtp_stalled");
  // Without an active stream a stall is never raised.
  SetUp();
  h = streaming(7000, 500, 100000);
  h.active_handle = false;
  tick(h, 10000);
  h.pcm_ingress_frames += 352;
  h.unix_ms += 4000;
  EXPECT_EQ(tick(h, 14000), "");
}

// Only the supervisor's own times are compared: the stamp stays 50000 and the baseline is at 1000.
// At 5999 (4999 ms later) the record is fresh; at 6000 it is stale.
TEST_F(HealthPoll, StalenessIsTheSupervisorsOwnTimeSinceTheFileLastChanged) {
  QoAlpha15WorkerHealth h = streaming(50000, 1, 352);
  EXPECT_EQ(tick(h, 1000), "");
  // The same stamp for 4999 ms is fresh, for 5000 ms stale.
  EXPECT_EQ(tick(h, 5999), "");
  EXPECT_EQ(tick(h, 6000), "worker_health_timestamp_stale");

  // An unreadable file counts only once no good read came for 5 s.
  SetUp();
  // The last good read is at 1000. Unparsed readings at 5999 (4999 ms) give nothing; the one at
  // 6001 (5001 ms) gives the IPC cause.
  h = streaming(50000, 1, 352);
  tick(h, 1000);
  EXPECT_EQ(tick(h, 5999, false), "");
  EXPECT_EQ(tick(h, 6001, false), "worker_health_ipc_stale");
  // Never read at all: not this poll's business.
  SetUp();
  // Without any good read there is no baseline, so even 89 s of failed reads raise nothing.
  EXPECT_EQ(tick(h, 1000, false), "");
  EXPECT_EQ(tick(h, 90000, false), "");
}

TEST_F(HealthPoll, AWallClockStepOfSecondsRaisesNothing) {
  // The worker writes every 250 ms; at supervisor time 3000 the machine's
  // wall clock is set 8 s back, at 6000 it is set 20 s ahead. The stamps
  // jump, but they keep changing: no cause.
  uint64_t stamp = 1700000000000ULL, rtp = 0, pcm = 0;
  // There are 45 ticks, 250 ms apart. The stamp steps back 8 s at 3000 and ahead 20 s at 6000, but
  // it differs at every tick, and RTP and PCM keep growing, so each tick is fresh.
  for (uint64_t now = 1000; now <= 12000; now += 250) {
    if (now == 3000) stamp -= 8000;
    if (now == 6000) stamp += 20000;
    stamp += 250;
    rtp += 31;
    pcm += 11025;
    EXPECT_EQ(tick(streaming(stamp, rtp, pcm), now), "") << now;
  }
}

// The guard boundary, traced: after the episode, 256 more requests are asked, that is 120 + 256 =
// 376 in total. 231 of them served trips the guard; 230 does not.
TEST_F(HealthPoll, RetransmitEpisodeAndPoisonGuard) {
  // Quiet point at 100 requested / 1 PT84. A burst of 20 with a new PT84
  // opens an episode; then 256 more asked and 231 served trips the guard.
  auto run = [&](uint64_t served) {
    // Each run starts from no baseline, so the two runs do not share episode state.
    SetUp();
    QoAlpha15WorkerHealth h = streaming(1, 1000, 1000);
    h.pt85_requested = 100;
    h.pt85_fulfilled = 100;
    h.pt84_tx = 1;
    uint64_t now = 100;
    tick(h, now);
    h.pt85_requested = 120;
    h.pt85_fulfilled = 120;
    h.pt84_tx = 2;
    h.rtp_packets += 10;
    h.unix_ms += 1;
    // Requests go 100 to 120 and pt84_tx goes 1 to 2. That opens one episode line with
    // episode_req=20, and no cause.
    const auto opened = qoalpha15_health_poll_step({reading("left", h)}, now += 40);
    EXPECT_EQ(opened.cause, "");
    EXPECT_EQ(opened.lines.size(), 1u);
    if (!opened.lines.empty()) {
      EXPECT_EQ(opened.lines[0],
                "qoVASKgtk ALPHA15_F17_RTX_RESYNC_OBSERVED: role=left episode_req=20 pt84_tx=2 "
                "action=observe_worker_control_side_resync supervisor_does_not_send_pt84");
    }
    h.pt85_requested = 120 + 256;
    h.pt85_fulfilled = 120 + served;
    h.rtp_packets += 10;
    h.unix_ms += 1;
    return tick(h, now += 40);
  };
  EXPECT_EQ(run(231), "f17_receiver_render_poison_guard");
  EXPECT_EQ(run(230), "");

  // 512 packets without a new request: the quiet reset line.
  SetUp();
  // Quiet reset: the baseline has 0 requests. 5 are requested at 1010 packets. Then 512 further
  // packets with no new request, 1522 in all, emit the quiet-reset line.
  QoAlpha15WorkerHealth h = streaming(1, 1000, 1000);
  tick(h, 100);
  h.pt85_requested = 5;
  h.rtp_packets = 1010;
  h.unix_ms += 1;
  tick(h, 140);
  h.rtp_packets = 1010 + 512;
  h.unix_ms += 1;
  const auto quiet = qoalpha15_health_poll_step({reading("left", h)}, 180);
  ASSERT_FALSE(quiet.lines.empty());
  EXPECT_EQ(quiet.lines[0], "qoVASKgtk ALPHA15_F17_RTX_QUIET_RESET: role=left rtp_packets=1522 pt85_requested=5");
}

TEST_F(HealthPoll, StaleOrStalledCauseReplacesAnEarlierOneOthersDoNot) {
  // Both legs get a baseline at 1000. At 1040 both get a cause: left is poisoned and right has a
  // streak of 9. The result names left, so the right leg's streak does not displace it.
  QoAlpha15WorkerHealth l = streaming(1, 10, 10), r = streaming(1, 10, 10);
  r.role = "right";
  qoalpha15_health_poll_step({reading("left", l), reading("right", r)}, 1000);
  l.receiver_render_poisoned = true;
  l.unix_ms = 2;
  r.feedback_fail_streak = 9;
  r.unix_ms = 2;
  auto res = qoalpha15_health_poll_step({reading("left", l), reading("right", r)}, 1040);
  EXPECT_EQ(res.cause, "worker_receiver_render_poisoned");
  EXPECT_EQ(res.cause_role, "left");
  // The right leg's file stops changing: its staleness replaces the left cause.
  l.unix_ms = 3;
  // Right's stamp last changed at 1040, which is 5060 ms before 6100, so right is stale. Staleness
  // replaces left's poison cause even though left is still poisoned and fresh.
  res = qoalpha15_health_poll_step({reading("left", l), reading("right", r)}, 6100);
  EXPECT_EQ(res.cause, "worker_health_timestamp_stale");
  EXPECT_EQ(res.cause_role, "right");
}

TEST_F(HealthPoll, SummaryLinesAtTheFirstTickThenOnceAMinute) {
  // These globals feed the summary line's generation, recovery_requests and recovery_successes
  // fields.
  g_alpha15_pair_generation.store(2);
  g_alpha15_recovery_requests.store(1);
  g_alpha15_recovery_successes.store(1);
  QoAlpha15WorkerHealth h = streaming(1, 10, 10);
  auto res = qoalpha15_health_poll_step({reading("left", h)}, 1000);
  // The baseline tick ends before the summary; the next fresh tick has one only when due.
  EXPECT_TRUE(res.lines.empty());
  h.unix_ms = 2;
  h.rtp_packets = 11;
  h.pt84_tx = 3;
  h.last_pt84_age_ms = 120;
  // 59999 ms after the baseline tick: no summary yet, though the record is fresh.
  res = qoalpha15_health_poll_step({reading("left", h)}, 60999);
  EXPECT_TRUE(res.lines.empty());
  h.unix_ms = 3;
  // 60001 ms after the baseline: one summary. pt84_age_ms comes from last_pt84_age_ms.
  res = qoalpha15_health_poll_step({reading("left", h)}, 61001);
  ASSERT_EQ(res.lines.size(), 1u);
  EXPECT_EQ(res.lines[0],
            "qoVASKgtk ALPHA15_TRANSPORT_HEALTH: generation=2 role=left active_handle=true rtp_packets=11 "
            "pcm_ingress_frames=10 pt85_requested=0 pt85_fulfilled=0 pt86_sent=0 feedback_fail_streak=0 pt84_tx=3 "
            "pt84_age_ms=120 udp_send_fail=0 udp_error_streak=0 receiver_render_poisoned=false rtp_wraps=0 "
            "recovery_requests=1 recovery_successes=1 pair_recovery_armed=true");
  // Cleared because the globals outlive this test and would show in later summary lines.
  g_alpha15_recovery_requests.store(0);
  g_alpha15_recovery_successes.store(0);
}

// ---- runtime health -------------------------------------------------------

RuntimeHealthView view_with(const QoAlpha15WorkerHealth& h) {
  // The fixed pid 4242 and age 120 let the summary's L{...} part be matched literally.
  RuntimeHealthView v;
  v.present = true;
  v.pid = 4242;
  v.health = true;
  v.record = h;
  v.age_ms = 120;
  return v;
}

TEST(RuntimeHealth, StreakLinesOnlyAtStartEndAndFromThree) {
  runtime_health_reset_for_test();
  const RuntimeHealthView none;
  QoAlpha15WorkerHealth h = streaming(1, 100, 100);
  std::vector<std::string> all;
  uint64_t now = 1000;
  // Streaks 0,1,2,3,4,0, one step every 40 ms. The first 0 gives no event. 1→2 is skipped, because
  // changes below three are silent except the start (0→1) and the end (→0).
  for (uint64_t streak : {0, 1, 2, 3, 4, 0}) {
    h.feedback_fail_streak = streak;
    // Only the text from "from=" on is kept, so the compared part leaves out the role and the
    // time-dependent prefix.
    for (auto& l : runtime_health_step(true, {"left"}, view_with(h), none, now += 40))
      if (has(l, "event=feedback_fail_streak")) all.push_back(l.substr(l.find("from=")));
  }
  const std::vector<std::string> expect = {"from=0 to=1 feedback_ok=0 feedback_fail=0",
                                           "from=2 to=3 feedback_ok=0 feedback_fail=0",
                                           "from=3 to=4 feedback_ok=0 feedback_fail=0",
                                           "from=4 to=0 feedback_ok=0 feedback_fail=0"};
  EXPECT_EQ(all, expect);
}

TEST(RuntimeHealth, NewGenerationGivesCounterResetAndBaselineOnly) {
  runtime_health_reset_for_test();
  g_alpha15_pair_generation.store(3);
  const RuntimeHealthView none;
  QoAlpha15WorkerHealth h = streaming(1, 9000, 100);
  h.pcm_effective_gain_db = -21.5;
  // The first step of a new watch gives the baseline, then the 60 s summary. gain_db is printed
  // with six decimals.
  auto lines = runtime_health_step(true, {"left"}, view_with(h), none, 1000);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "qoVASKgtk ALPHA17_TRANSPORT_STATE_CHANGE: role=left event=health_baseline active_handle=true "
            "rtp_packets=9000 wraps=0 gain_db=-21.500000");
  EXPECT_TRUE(has(lines[1], "ALPHA17_RUNTIME_HEALTH_60S:"));
  // Counters restart and other things changed too: only the reset and the baseline.
  h.rtp_packets = 40;
  h.seq_gap_count = 2;
  h.active_handle = false;
  // RTP fell from 9000 to 40. That reads as a counter reset, which suppresses the seq-gap and
  // active_handle changes made in the same step; a new baseline is taken at 40.
  lines = runtime_health_step(true, {"left"}, view_with(h), none, 1040);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "qoVASKgtk ALPHA17_TRANSPORT_STATE_CHANGE: role=left event=generation_counter_reset "
            "old_rtp_packets=9000 new_rtp_packets=40 generation=3");
  EXPECT_TRUE(has(lines[1], "event=health_baseline active_handle=false rtp_packets=40 "));
  // Then ordinary events: a wrap, gaps and a PT86 failure.
  h.rtp_packets = 70000;
  h.rtp_wraps = 1;
  h.rtp_last_seq = 4464;
  h.rtp_last_ts = 24640000;
  h.seq_gap_count = 3;
  h.pt86_fail = 1;
  h.pt86_sent = 8;
  // In one step the output follows a fixed order: wrap, then continuity, then PT86 failure. The
  // gap count printed is the total, 3.
  lines = runtime_health_step(true, {"left"}, view_with(h), none, 1080);
  const std::vector<std::string> expect = {
      "qoVASKgtk ALPHA17_RTP_SEQUENCE_WRAP: role=left wraps=1 last_seq=4464 last_ts=24640000 rtp_packets=70000 "
      "generation=3",
      "qoVASKgtk ALPHA17_RTP_CONTINUITY_EVENT: role=left seq_gaps=3 timestamp_gaps=0 rtp_packets=70000",
      "qoVASKgtk ALPHA17_PT86_SEND_FAILURE_EVENT: role=left pt86_fail=1 pt86_sent=8 pt85_requested=0"};
  EXPECT_EQ(lines, expect);
  g_alpha15_pair_generation.store(0);
}

TEST(RuntimeHealth, SummaryFromAKnownStateOnceAMinute) {
  runtime_health_reset_for_test();
  g_alpha15_pair_generation.store(2);
  g_alpha15_recovery_armed.store(true);
  g_alpha15_recovery_requests.store(1);
  g_alpha15_recovery_successes.store(1);
  g_alpha15_recovery_failures.store(0);
  g_alpha15_health_recoveries.store(1);
  g_alpha16_gain_latch_revision.store(4);
  g_alpha16_left_gain_mdb.store(-20040);  // snaps to -20.0
  g_alpha16_right_gain_mdb.store(kGainLatchNone);
  g_dualmoon_syncobserve_first_rtp_delta_us.store(-1);
  g_dualmoon_syncobserve_last_drift_us.store(-2500);
  g_dualmoon_syncobserve_max_abs_drift_us.store(4000);

  QoAlpha15WorkerHealth h = streaming(1, 10, 20);
  h.pcm_effective_gain_db = -20.0;
  h.pt85_requested = 4;
  h.pt85_fulfilled = 3;
  h.pt85_missed = 1;
  RuntimeHealthView left = view_with(h);
  left.meter = true;
  left.rms_db = -20.5f;
  left.peak_db = -6.25f;
  left.meter_blocks = 11;
  RuntimeHealthView right;  // no right worker
  auto lines = runtime_health_step(true, {"left"}, left, right, 5000);
  ASSERT_EQ(lines.size(), 2u);
  // Traced figures: recovery=1/1/0 is requests/successes/failures. The left latch prints
  // -20.000000 and the empty right latch prints invalid. The μs globals print as ms: -1 →
  // -0.001000, -2500 → -2.500000, 4000 → 4.000000. An absent right view prints pid -1, age -1 and
  // -120 dB levels.
  EXPECT_EQ(lines[1],
            "qoVASKgtk ALPHA17_RUNTIME_HEALTH_60S: generation=2 recovery_armed=true recovery_inflight=false "
            "recovery=1/1/0 health_recoveries=1 gain_revision=4 gain_latch_db=-20.000000/invalid "
            "sync_first_delta_ms=-0.001000 sync_drift_ms=-2.500000 sync_max_abs_drift_ms=4.000000 "
            "L{present=1,pid=4242,health=1,age_ms=120,meter=1,rms_db=-20.50,peak_db=-6.25,meter_blocks=11,active=1,"
            "rtp=10,seq=0,ts=0,wraps=0,late=0,reset=0,maxLateUs=0,seqGap=0,tsGap=0,alac=0,pcmFrames=20,real=0,"
            "zero=0,qDepth=0,gainDb=-20.000,pt85=4/3/1,pt86=0/0,fb=0/0/0,pt84=0/age0,udp=0/0,poison=0} "
            "R{present=0,pid=-1,health=0,age_ms=-1,meter=0,rms_db=-120.00,peak_db=-120.00,meter_blocks=0}");
  // The summary came at 5000. At 64999 (59999 ms later) nothing is due; at 65000 (exactly 60000
  // ms) it is.
  EXPECT_EQ(runtime_health_step(true, {"left"}, left, right, 64999).size(), 0u);
  EXPECT_EQ(runtime_health_step(true, {"left"}, left, right, 65000).size(), 1u);
  // An empty handle list resets: the next pair's first call has a summary at once.
  EXPECT_EQ(runtime_health_step(false, {}, RuntimeHealthView{}, RuntimeHealthView{}, 65040).size(), 0u);
  // After the reset the left leg is new again, so it yields a baseline and the summary at once.
  EXPECT_EQ(runtime_health_step(true, {"left"}, left, right, 65080).size(), 2u);  // baseline + summary

  // Restored so that later tests in the same process see the defaults again.
  g_alpha15_recovery_armed.store(false);
  g_alpha15_pair_generation.store(0);
  g_alpha15_recovery_requests.store(0);
  g_alpha15_recovery_successes.store(0);
  g_alpha15_health_recoveries.store(0);
  g_alpha16_left_gain_mdb.store(kGainLatchNone);
  g_dualmoon_syncobserve_last_drift_us.store(0);
  g_dualmoon_syncobserve_max_abs_drift_us.store(0);
}

// ---- sync observer ----------------------------------------------------------

std::string status_line(const std::string& role, const std::string& epoch, const std::string& phase,
                        uint64_t first_qpc, uint64_t last_frames) {
  // The packet index is derived as frames / 352, truncated: 100441 → 285 and 100000 → 284. Left
  // and right carry different seq and timestamp values, so a swapped leg shows.
  return "role=" + role + " phase=" + phase + " sync_epoch=" + epoch +
         " source=pipewire ready_qpc=1000 start_call_qpc=2000 first_rtp_qpc=" + std::to_string(first_qpc) +
         " first_rtp_seq=" + (role == "left" ? "100" : "200") + " first_rtp_timestamp=" +
         (role == "left" ? "5000" : "6000") + " last_rtp_packet_index=" + std::to_string(last_frames / 352) +
         " last_rtp_source_frame_index=" + std::to_string(last_frames) + " unix_ms=1\n";
}

class SyncObserver : public ::testing::Test {
 protected:
  // Both handles share one epoch, and each points at its own file in the temporary folder; SetUp
  // writes no file.
  void SetUp() override {
    dualmoon_sync_observer_reset_for_test();
    for (const char* role : {"left", "right"}) {
      QoZyproDualmono7WorkerHandle h;
      h.role = role;
      h.sync_status_file = dir_.file(std::string(role) + "_sync.txt");
      h.sync_epoch = "1700000000000_pipewire";
      handles_.push_back(h);
    }
  }
  void TearDown() override { dualmoon_sync_observer_reset_for_test(); }
  // The fixed wall-clock value passed here is what the observer stores as its last-update time.
  std::vector<std::string> step(uint64_t now) { return dualmoon_sync_observer_step(handles_, now, 1700000099000ULL); }
  void write(const std::string& role, const std::string& text) { test::write_whole(dir_.file(role + "_sync.txt"), text); }

  test::TempDir dir_;
  std::vector<QoZyproDualmono7WorkerHandle> handles_;
};

TEST_F(SyncObserver, ArmsAtOnceThenDumpsEveryFifteenSecondsWithOffsetAndDrift) {
  const std::string epoch = "1700000000000_pipewire";
  write("left", "role=left phase=ready sync_epoch=" + epoch + " source=pipewire ready_qpc=1\n");
  g_dualmoon_syncobserve_max_abs_drift_us.store(77);
  // Only the left file exists. The first step arms and dumps at once, and it zeroes the max drift
  // that was preset to 77.
  auto lines = step(1000);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(has(lines[0], "OBSERVER_ARMED: sync_epoch=" + epoch + " left_handle=true right_handle=true cadence_s=15 "));
  EXPECT_EQ(g_dualmoon_syncobserve_max_abs_drift_us.load(), 0);  // arming resets
  EXPECT_TRUE(has(lines[1], "LAST_KNOWN_SYNC_STATE: sync_epoch=" + epoch +
                                " dump_index=1 source=pipewire state=pending_first_rtp_pair left_handle=true "
                                "right_handle=true left_file_present=true right_file_present=false left_status=true "
                                "right_status=false left_phase=ready right_phase=none cached_left_rtp=false "
                                "cached_right_rtp=false observer="));
  EXPECT_TRUE(step(15999).empty());  // 14999 ms later: nothing

  // Both live: left first send 5 ms after the right one, left 441 frames ahead.
  write("left", status_line("left", epoch, "rtp_egress", 9005000000ULL, 100441));
  write("right", status_line("right", epoch, "rtp_egress", 9000000000ULL, 100000));
  // Traced from the qpc difference of 5,000,000 ticks: first_rtp_delta_ms=5, verdict ok. 441
  // frames / 44100 Hz gives drift 10 ms, verdict watch. 16000 is 15000 ms after the first dump.
  lines = step(16000);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(has(lines[0], "dump_index=2 source=pipewire state=have_first_rtp_pair live_left_rtp=true "
                            "live_right_rtp=true cached_left_rtp=true cached_right_rtp=true "
                            "left_first_rtp_qpc=9005000000 right_first_rtp_qpc=9000000000 left_first_rtp_seq=100 "
                            "right_first_rtp_seq=200 left_first_rtp_timestamp=5000 right_first_rtp_timestamp=6000 "
                            "first_rtp_delta_ms=5.000000 first_rtp_verdict=ok left_last_rtp_packet_index=285 "
                            "right_last_rtp_packet_index=284 left_last_source_frame_index=100441 "
                            "right_last_source_frame_index=100000 delta_frames=441 drift_ms=10.000000 "
                            "drift_verdict=watch observer="))
      << lines[0];
  EXPECT_EQ(g_dualmoon_syncobserve_first_rtp_delta_us.load(), 5000);
  EXPECT_EQ(g_dualmoon_syncobserve_last_drift_us.load(), 10000);
  EXPECT_EQ(g_dualmoon_syncobserve_last_update_ms.load(), 1700000099000u);

  // Right 882 ahead later; the left file now holds a foreign epoch: the left
  // cache is kept, the first offset stays that of the epoch's first measurement.
  write("left", status_line("left", "other_epoch", "rtp_egress", 1, 999999));
  write("right", status_line("right", epoch, "rtp_egress", 9000000000ULL, 101323));
  // The left file now has a foreign epoch, so the left leg is not live and its cached 100441 is
  // used. 100441 − 101323 = −882 gives −20 ms, verdict warning. The first offset stays 5 ms.
  lines = step(31001);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(has(lines[0], "live_left_rtp=false live_right_rtp=true ")) << lines[0];
  EXPECT_TRUE(has(lines[0], " delta_frames=-882 drift_ms=-20.000000 drift_verdict=warning ")) << lines[0];
  EXPECT_EQ(g_dualmoon_syncobserve_first_rtp_delta_us.load(), 5000);
  EXPECT_EQ(g_dualmoon_syncobserve_last_drift_us.load(), -20000);
  EXPECT_EQ(g_dualmoon_syncobserve_max_abs_drift_us.load(), 20000);

  write("left", status_line("left", epoch, "rtp_egress", 9005000000ULL, 102646));
  // 102646 − 101323 = 1323 frames gives 30 ms, verdict fail, and the max drift becomes 30000 μs.
  // Each dump here is 15001 ms after the one before.
  lines = step(46002);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(has(lines[0], " delta_frames=1323 drift_ms=30.000000 drift_verdict=fail ")) << lines[0];
  EXPECT_EQ(g_dualmoon_syncobserve_max_abs_drift_us.load(), 30000);

  // A new epoch re-arms at once, seconds after the last dump.
  for (auto& h : handles_) h.sync_epoch = "1700000000999_pipewire";
  // This is 1998 ms after the last dump. The new epoch arms at once and the dump index restarts at
  // 1. Both files still hold the old epoch, so neither status counts and the first offset returns
  // to −1.
  lines = step(48000);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(has(lines[0], "OBSERVER_ARMED: sync_epoch=1700000000999_pipewire "));
  EXPECT_TRUE(has(lines[1], "dump_index=1 ") && has(lines[1], "left_status=false right_status=false"));
  EXPECT_EQ(g_dualmoon_syncobserve_first_rtp_delta_us.load(), -1);

  // The stop empties the list: one reset line, then silence.
  handles_.clear();
  // With no handles the observer logs one reset line, then stays silent at every later step.
  lines = step(48040);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(has(lines[0], "OBSERVER_RESET: reason=no_active_dualmoon_worker_handles "));
  EXPECT_TRUE(step(48080).empty());
  EXPECT_TRUE(step(90000).empty());
}

// Frame indices are whatever the workers' files hold: a malformed file with
// indices far apart gives a drift of the right sign, a "fail" verdict and
// microsecond figures held at the int64 bound, never an overflow.
TEST_F(SyncObserver, HugeFrameIndicesFromAMalformedFileStayDefined) {
  const std::string epoch = "1700000000000_pipewire";
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    uint64_t left, right;
    const char* delta_frames;
    int64_t drift_us;
  } cases[] = {
      {9223372036854775808ULL, 1, "9223372036854775807", kMax},
      {1000000000000000000ULL, 0, "1000000000000000000", kMax},
      {0, 1000000000000000000ULL, "-1000000000000000000", -kMax},
      {0, 9223372036854775808ULL, "-9223372036854775808", -kMax},
      {18446744073709551615ULL, 0, "-1", -22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.left) + " - " + std::to_string(c.right));
    // Each case arms fresh, which is why every step gives two lines (armed, then dump).
    dualmoon_sync_observer_reset_for_test();
    write("left", status_line("left", epoch, "rtp_egress", 9005000000ULL, c.left));
    write("right", status_line("right", epoch, "rtp_egress", 9000000000ULL, c.right));
    const auto lines = step(1000);
    ASSERT_EQ(lines.size(), 2u);
    // Traced: the difference is taken as signed 64-bit. 2^63 − 1 prints 9223372036854775807. 0 −
    // 2^63 prints −9223372036854775808. UINT64_MAX − 0 wraps to −1, which is one frame, −22 μs
    // (truncated from 1e6/44100), verdict ok. The other drifts saturate at ±INT64_MAX.
    EXPECT_TRUE(has(lines[1], std::string(" delta_frames=") + c.delta_frames + " drift_ms=")) << lines[1];
    EXPECT_TRUE(has(lines[1], c.drift_us == -22 ? " drift_verdict=ok " : " drift_verdict=fail ")) << lines[1];
    EXPECT_EQ(g_dualmoon_syncobserve_last_drift_us.load(), c.drift_us);
    EXPECT_EQ(g_dualmoon_syncobserve_max_abs_drift_us.load(), c.drift_us < 0 ? -c.drift_us : c.drift_us);
    // The first_rtp_qpc values are the same in every case, so the first offset is 5000 μs
    // throughout.
    EXPECT_EQ(g_dualmoon_syncobserve_first_rtp_delta_us.load(), 5000);
  }
}

}  // namespace
}  // namespace qov
