// The heartbeat loop driven by scripted ports: every request it makes, the
// sleep steps between them, and the lines it writes, without a receiver.
#include "health/heartbeat_loop.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace qov {
namespace {

using Phase = QoZyproWip016GraphAuthority::Phase;

// True when part occurs anywhere in text, so every line check in these tests is a substring match
// and a line may carry more fields than the fragment being checked.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What the receiver answers to one request.
enum class Answer { Ok, SoftFail, HardFail };

// Owns real state machines and cycle flags, wires them to scripted ports, and records each port
// call in calls and each log line in lines; steps counts sleep steps, each worth 100 ms, so the
// 2000 ms first interval shows up as a feedback at step 20.
struct Harness {
  BrenkMirrorRtspSessionMachine rtsp;
  QoZyproWip016GraphAuthority graph;
  QoZyproControlSessionHealthMachine health;
  SessionCycleFlags flags;
  std::mutex runtime_mu;

  std::deque<Answer> feedback_script;  // one per beat; the loop is stopped when it runs out
  std::deque<bool> flush_script;       // one per FLUSH; missing = fail
  bool prepare_ok = true;

  // What happened, in order: "feedback@<step>", "burst:<n>@<ms>", "flush:<seq>/<ts>", "recovering".
  std::vector<std::string> calls;
  std::vector<std::string> lines;
  uint64_t steps = 0;
  // Handed out by prepare_reanchor for every re-anchor, which is why each expected FLUSH call
  // reads flush:1000/352000.
  uint16_t next_seq = 1000;
  uint32_t next_ts = 352000;
  // Set when a re-anchor is prepared and cleared by finish_reanchor; tests check it ends false, so
  // every prepared re-anchor was finished.
  bool sender_paused = false;

  // Drives the RTSP machine through connect, pairing, both SETUP phases and RECORD into playing,
  // and the graph authority through arm and prime into running, so each run starts from a live
  // session with fresh cycle flags.
  Harness() {
    std::string log;
    rtsp.reset(5, "t");
    rtsp.set_connected(log);
    rtsp.set_paired(log);
    rtsp.process_setup_phase1(log);
    rtsp.process_setup_phase2(log);
    rtsp.note_record_ok(log);
    rtsp.start_playing(log);
    graph.reset(5, "t");
    graph.arm("t");
    graph.prime("t");
    graph.start_running(900, 316800, "record", 1);
    health.reset(5, "t");
    flags.reset_for_cycle();
  }

  HeartbeatPorts ports() {
    HeartbeatPorts p;
    p.runtime_mu = &runtime_mu;
    p.send_feedback = [this](std::string& log) {
      // The loop must hold runtime_mu while it makes the request; a failing try_lock is how the
      // harness observes that.
      EXPECT_FALSE(runtime_mu.try_lock()) << "a request is made under the runtime mutex";
      calls.push_back("feedback@" + std::to_string(steps));
      // With the script used up the beat answers Ok and asks the loop to stop.
      if (feedback_script.empty()) {
        flags.heartbeat_stop.store(true);
        return true;
      }
      const Answer a = feedback_script.front();
      feedback_script.pop_front();
      // Stop is raised as the last scripted answer is taken, so the loop ends instead of sending
      // an unscripted beat; a trailing spare answer keeps stop unraised so that a rebuild, not the
      // flag, ends the run.
      if (feedback_script.empty()) flags.heartbeat_stop.store(true);
      if (a == Answer::Ok) return true;
      // A hard failure writes a frame-length read failure with recv=-1, which the policy counts as
      // a dead connection; a soft failure writes an HTTP 500 text that matches no dead token.
      log += a == Answer::HardFail ? "encrypted RTSP frame length read failed for POST cseq=7 recv=-1 errno=11\n"
                                   : "M6 FEEDBACK_CONTROL_ONLY_OK: false encrypted /feedback failed: 500\n";
      return false;
    };
    p.send_flush_reanchor = [this](uint16_t seq, uint32_t ts, std::string& log) {
      EXPECT_FALSE(runtime_mu.try_lock());
      // The graph must already be in SoftReanchor when the FLUSH goes out, so media stays held
      // back until the receiver answers.
      EXPECT_EQ(graph.phase(), Phase::SoftReanchor) << "the graph holds media back during the FLUSH";
      calls.push_back("flush:" + std::to_string(seq) + "/" + std::to_string(ts));
      bool ok = false;
      // An empty flush_script makes every FLUSH fail, which the escalation test relies on to reach
      // the rebuild.
      if (!flush_script.empty()) {
        ok = flush_script.front();
        flush_script.pop_front();
      }
      log += std::string("qoVASKgtk RTSP_SOFT_FLUSH_REANCHOR: ok=") + (ok ? "true" : "false") + "\n";
      return ok;
    };
    p.mark_recovering = [this](std::string& log) {
      calls.push_back("recovering");
      log += "qoVASKgtk SESSION_SERIALIZER_RECOVERING: test\n";
    };
    p.send_pt84_burst = [this](uint32_t count, uint32_t spacing, std::string& detail) {
      calls.push_back("burst:" + std::to_string(count) + "@" + std::to_string(spacing));
      detail = "burst detail";
      return true;
    };
    // prepare_ok false models a stream that cannot be re-anchored; on success the sender is paused
    // and the fixed seq and timestamp are handed back.
    p.prepare_reanchor = [this](uint16_t& seq, uint32_t& ts, const std::string&) {
      if (!prepare_ok) return false;
      sender_paused = true;
      seq = next_seq;
      ts = next_ts;
      return true;
    };
    p.finish_reanchor = [this](bool, const std::string&) { sender_paused = false; };
    p.notify_media = [] {};
    // The global stop never fires here, so runs end through heartbeat_stop or a rebuild.
    p.global_stop = [] { return false; };
    p.stop_audit = [] { return std::string("stop_audit=none"); };
    p.log = [this](const std::string& line) { lines.push_back(line); };
    // Sleeping only advances the counter, so a 460-step run finishes at once and timing is read
    // from the feedback stamps.
    p.sleep_step = [this] { ++steps; };
    return p;
  }

  // Runs the loop on this thread to completion; the args point at the harness's own machines and
  // flags, so their final state can be inspected afterwards.
  void run() {
    const HeartbeatPorts p = ports();
    HeartbeatLoopArgs a;
    a.rtsp_session_machine = &rtsp;
    a.graph_authority = &graph;
    a.control_health_machine = &health;
    a.flags = &flags;
    run_heartbeat_loop(a, p);
  }

  std::vector<std::string> lines_with(const std::string& part) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (has(l, part)) out.push_back(l);
    return out;
  }
  // The calls without the step stamps of the feedback requests.
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    // rfind at position 0 tests for the "feedback@" prefix, dropping the stamp so call sequences
    // compare without timing.
    for (const auto& c : calls) out.push_back(c.rfind("feedback@", 0) == 0 ? "feedback" : c);
    return out;
  }
  // The sleep step at which each /feedback went out.
  std::vector<uint64_t> feedback_steps() const {
    std::vector<uint64_t> out;
    for (const auto& c : calls)
      if (c.rfind("feedback@", 0) == 0) out.push_back(std::stoull(c.substr(9)));
    return out;
  }
};

// Seven soft failures walk the whole ladder: beat 1 only logs, beats 2 to 7 each send a 3-packet
// burst at 30 ms, beats 4 and 6 add a FLUSH that fails on the empty flush_script, and beat 7 marks
// recovering and requests the rebuild.
TEST(HeartbeatLoop, SoftFailuresEscalateToRebuildAtFortyFourSeconds) {
  Harness h;
  h.feedback_script.assign(7, Answer::SoftFail);
  h.feedback_script.push_back(Answer::Ok);  // never reached
  h.run();
  const std::vector<std::string> want = {
      "feedback",        "feedback", "burst:3@30", "feedback", "burst:3@30",      "feedback",
      "burst:3@30",      "flush:1000/352000",      "feedback", "burst:3@30",      "feedback",
      "burst:3@30",      "flush:1000/352000",      "feedback", "burst:3@30",      "recovering"};
  EXPECT_EQ(h.actions(), want);
  // Beats 2 s after the start, then 4, 8, 8, 8, 8, 8 s apart: the seventh
  // failure comes 44 s after the first.
  const std::vector<uint64_t> at = {20, 60, 140, 220, 300, 380, 460};
  // 20 steps before the first beat, then 40 after it and 80 after each later failure: 20, 60, 140
  // and on to 460.
  EXPECT_EQ(h.feedback_steps(), at);
  EXPECT_EQ((at.back() - at.front()) * 100, 44000u);

  // The rebuild also stops capture and leaves RTSP tearing down; no hard fault is set because
  // every failure was soft.
  EXPECT_TRUE(h.flags.rebuild_requested());
  EXPECT_TRUE(h.flags.capture_stop.load());
  EXPECT_EQ(h.flags.feedback_attempts.load(), 7u);
  EXPECT_EQ(h.flags.feedback_fail.load(), 7u);
  EXPECT_EQ(h.flags.feedback_fail_streak.load(), 7u);
  EXPECT_FALSE(h.flags.heartbeat_hard_fault.load());
  EXPECT_EQ(h.graph.phase(), Phase::Rebuilding);
  EXPECT_EQ(h.rtsp.state(), BrenkMirrorRtspSessionMachine::State::TearingDown);

  const auto fails = h.lines_with("FEEDBACK_HEARTBEAT_FAIL:");
  ASSERT_EQ(fails.size(), 7u);
  // The backoff doubles from the 2000 ms start to 4000, then holds at 8000.
  EXPECT_TRUE(has(fails[0], "attempt=1 streak=1 rtsp_dead_now=false rtsp_dead_latched=false backoff_ms=4000 "));
  EXPECT_TRUE(has(fails[1], "attempt=2 streak=2 rtsp_dead_now=false rtsp_dead_latched=false backoff_ms=8000 "));
  EXPECT_TRUE(has(fails[6], "attempt=7 streak=7 rtsp_dead_now=false rtsp_dead_latched=false backoff_ms=8000 "
                            "control_rebuild_required=true soft_continue_before_threshold=true "));
  EXPECT_EQ(h.lines_with("WIP016_NET_RECOVERY_SOFT_FAULT: streak=1 action=log_only_keep_RTP_running_no_PT84_no_FLUSH "
                         "graph_authority_conservative=true backoff_ms=4000")
                .size(),
            1u);
  // FLUSH begins at beats 4 and 6, and neither succeeds, so no OK line appears.
  EXPECT_EQ(h.lines_with("SOFT_REANCHOR_BEGIN").size(), 2u);
  EXPECT_TRUE(h.lines_with("REANCHOR_OK").empty());
  const auto stale = h.lines_with("NET_RECOVERY_STALE_SESSION_DETECTED:");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_TRUE(has(stale[0], "attempt=7 streak=7 rtsp_dead=false rtsp_dead_now=false "
                            "policy=wip008_hard_dead_latched_immediate_rebuild_soft_timeout7"));
  // The exit line is written last and sums the run's counters and stop state.
  EXPECT_TRUE(has(h.lines.back(), "FEEDBACK_HEARTBEAT_THREAD_EXIT: attempts=7 ok=0 fail=7 fail_streak=7 "
                                  "final_backoff_ms=8000 recovery_requested=true stop_flag=false session_stop=true "
                                  "stop_audit=none"));
}

// A hard failure at streak 1 rebuilds with no burst; one arriving at streak 3 first sends a
// 6-packet burst at 20 ms spacing, with no FLUSH before the rebuild.
TEST(HeartbeatLoop, HardTokenRebuildsAtOnceOrAfterASixPacketBurst) {
  {
    Harness h;
    h.feedback_script = {Answer::HardFail, Answer::Ok};
    h.run();
    EXPECT_EQ(h.actions(), (std::vector<std::string>{"feedback", "recovering"}));
    EXPECT_TRUE(h.flags.heartbeat_hard_fault.load());
    EXPECT_TRUE(h.flags.rebuild_requested());
    ASSERT_EQ(h.lines_with("FEEDBACK_HEARTBEAT_FAIL:").size(), 1u);
    // A hard failure latches the dead flag on that same beat and resets the backoff to 2000 ms.
    EXPECT_TRUE(has(h.lines_with("FEEDBACK_HEARTBEAT_FAIL:")[0], "rtsp_dead_now=true rtsp_dead_latched=true backoff_ms=2000"));
    EXPECT_TRUE(has(h.lines_with("STALE_SESSION_DETECTED")[0], "attempt=1 streak=1 rtsp_dead=true rtsp_dead_now=true"));
    EXPECT_TRUE(has(h.lines.back(), "recovery_requested=true"));
  }
  {
    Harness h;
    h.feedback_script = {Answer::SoftFail, Answer::SoftFail, Answer::HardFail, Answer::Ok};
    h.run();
    EXPECT_EQ(h.actions(), (std::vector<std::string>{"feedback", "feedback", "burst:3@30", "feedback", "burst:6@20",
                                                     "recovering"}));
    EXPECT_TRUE(has(h.lines_with("STALE_SESSION_DETECTED")[0], "attempt=3 streak=3 rtsp_dead=true"));
  }
}

// A success between failures returns the streak to 0 and the interval to 2000 ms, so each later
// failure starts over at streak 1, logging only.
TEST(HeartbeatLoop, SuccessResetsStreakAndInterval) {
  Harness h;
  h.feedback_script = {Answer::SoftFail, Answer::Ok, Answer::SoftFail, Answer::Ok};
  h.run();
  // 2 s, then 4 s after the failure, 2 s after the success, 4 s after the failure.
  EXPECT_EQ(h.feedback_steps(), (std::vector<uint64_t>{20, 60, 80, 120}));
  EXPECT_EQ(h.actions(), (std::vector<std::string>{"feedback", "feedback", "feedback", "feedback"}));
  // Both failures are streak 1 because the success between them reset the streak.
  EXPECT_EQ(h.lines_with("SOFT_FAULT: streak=1").size(), 2u);
  EXPECT_EQ(h.flags.feedback_fail_streak.load(), 0u);
  EXPECT_EQ(h.flags.feedback_interval_ms.load(), 2000u);
  EXPECT_FALSE(h.flags.rebuild_requested());
  // Beat 4 is no OK-line beat.
  const auto ok = h.lines_with("FEEDBACK_HEARTBEAT_OK:");
  ASSERT_EQ(ok.size(), 1u);
  // attempt=2 is the only success among beats 1 to 3, the beats where every success writes an OK
  // line.
  EXPECT_TRUE(has(ok[0], "FEEDBACK_HEARTBEAT_OK: attempt=2 interval_ms=2000 backoff_reset_ms=2000 net_fail_streak=0 "));
  EXPECT_TRUE(has(ok[0], " control_health: session_id=5 state=ControlHealthy"));
}

// Thirty-one successes write OK lines only at beats 1, 2, 3, 15 and 30; taking the last answer
// stops the loop after beat 31.
TEST(HeartbeatLoop, OkLineOnBeatsOneToThreeAndEveryFifteenth) {
  Harness h;
  h.feedback_script.assign(31, Answer::Ok);
  h.run();
  std::vector<std::string> attempts;
  for (const auto& l : h.lines_with("FEEDBACK_HEARTBEAT_OK:"))
    attempts.push_back(l.substr(l.find("attempt="), l.find(' ', l.find("attempt=")) - l.find("attempt=")));
  EXPECT_EQ(attempts,
            (std::vector<std::string>{"attempt=1", "attempt=2", "attempt=3", "attempt=15", "attempt=30"}));
  // Nothing else between the start and the exit line.
  EXPECT_EQ(h.lines.size(), 2u + 5u);
}

// Beat 4's FLUSH succeeds: the streak restarts, so beat 5's failure only logs, and the interval
// restarts at 2000 ms.
TEST(HeartbeatLoop, SuccessfulFlushRestartsTheCycle) {
  Harness h;
  h.feedback_script = {Answer::SoftFail, Answer::SoftFail, Answer::SoftFail, Answer::SoftFail, Answer::SoftFail,
                       Answer::Ok};
  h.flush_script = {true};
  h.run();
  EXPECT_EQ(h.actions(), (std::vector<std::string>{"feedback", "feedback", "burst:3@30", "feedback", "burst:3@30",
                                                   "feedback", "burst:3@30", "flush:1000/352000", "feedback",
                                                   "feedback"}));
  const auto ok = h.lines_with("WIP016_NET_RECOVERY_SOFT_FLUSH_REANCHOR_OK:");
  ASSERT_EQ(ok.size(), 1u);
  // A taken FLUSH resumes the same RTSP session and marks the next packet, with no full
  // SETUP/RECORD rebuild.
  EXPECT_TRUE(has(ok[0], "streak=4 action=resume_same_RTSP_session marker_next_packet=true "
                         "full_SETUP_RECORD_rebuild=false rtsp_state: "));
  // The failure after the FLUSH is streak 1 again (log only), 2 s after the FLUSH beat.
  EXPECT_EQ(h.lines_with("SOFT_FAULT: streak=1").size(), 2u);
  // 20 steps, the 2000 ms interval, separate the FLUSH beat from the next beat.
  EXPECT_EQ(h.feedback_steps()[4] - h.feedback_steps()[3], 20u);
  // The graph is back Running, RTSP records the FLUSH as ok, and finish_reanchor unpaused the
  // sender.
  EXPECT_EQ(h.graph.phase(), Phase::Running);
  EXPECT_TRUE(h.rtsp.flush_ok());
  EXPECT_FALSE(h.sender_paused);
}

// A FLUSH that fails leaves the graph in Priming (no media); once /feedback
// answers again the stream is re-anchored right away, or rebuilt when the
// receiver refuses that FLUSH too.
TEST(HeartbeatLoop, FailedFlushIsReanchoredWhenFeedbackRecovers) {
  {
    // Beat 4's FLUSH is refused; beat 5 succeeds and the FLUSH is retried on that same beat
    // (attempt 5), now taken, before beat 6.
    Harness h;
    h.feedback_script = {Answer::SoftFail, Answer::SoftFail, Answer::SoftFail, Answer::SoftFail, Answer::Ok,
                         Answer::Ok};
    h.flush_script = {false, true};
    h.run();
    EXPECT_EQ(h.actions(),
              (std::vector<std::string>{"feedback", "feedback", "burst:3@30", "feedback", "burst:3@30", "feedback",
                                        "burst:3@30", "flush:1000/352000", "feedback", "flush:1000/352000",
                                        "feedback"}));
    EXPECT_EQ(h.lines_with("WIP016_NET_RECOVERY_REANCHOR_RETRY: attempt=5").size(), 1u);
    EXPECT_EQ(h.graph.phase(), Phase::Running);
    // can_emit_media for the current generation confirms media flows again.
    EXPECT_TRUE(h.graph.can_emit_media(h.graph.generation()));
    EXPECT_FALSE(h.flags.rebuild_requested());
    EXPECT_FALSE(h.sender_paused);
  }
  {
    // Both FLUSHes refused: the refused retry on beat 5 leads straight to recovering, so beat 6 is
    // never sent.
    Harness h;
    h.feedback_script = {Answer::SoftFail, Answer::SoftFail, Answer::SoftFail, Answer::SoftFail, Answer::Ok,
                         Answer::Ok};
    h.flush_script = {false, false};
    h.run();
    EXPECT_EQ(h.actions(),
              (std::vector<std::string>{"feedback", "feedback", "burst:3@30", "feedback", "burst:3@30", "feedback",
                                        "burst:3@30", "flush:1000/352000", "feedback", "flush:1000/352000",
                                        "recovering"}));
    EXPECT_TRUE(h.flags.rebuild_requested());
    EXPECT_EQ(h.graph.phase(), Phase::Rebuilding);
    // streak=0 because beat 5's success reset the streak before the retry failed.
    EXPECT_TRUE(has(h.lines_with("STALE_SESSION_DETECTED")[0], "attempt=5 streak=0"));
  }
  {
    // Further failures after the failed FLUSH: the FLUSH at streak 6 starts
    // from Priming and, when taken, brings media back.
    Harness h;
    // Failures 5 and 6 follow the refused FLUSH at streak 4; the FLUSH at streak 6 is taken and
    // beat 7 succeeds.
    h.feedback_script.assign(6, Answer::SoftFail);
    h.feedback_script.push_back(Answer::Ok);
    h.flush_script = {false, true};
    h.run();
    // Exactly two FLUSHes go out, at streaks 4 and 6.
    EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "flush:1000/352000"), 2);
    EXPECT_EQ(h.graph.phase(), Phase::Running);
    EXPECT_FALSE(h.flags.rebuild_requested());
  }
}

// Beats the loop refuses to send still count as failed attempts.
TEST(HeartbeatLoop, RefusedStatesCountAsFailures) {
  {
    // The RTSP order is not Playing: nothing is sent, the beat fails with the refusal.
    Harness h;
    std::string log;
    // Tearing down takes RTSP out of Playing, so the loop refuses to send.
    h.rtsp.teardown(log, "gone");
    h.feedback_script = {Answer::Ok};
    h.flags.heartbeat_stop.store(false);
    // The script is never consumed: stop after the first beat from the log.
    HeartbeatPorts p = h.ports();
    // send_feedback never runs here to raise stop, so the log port raises it on the streak-1
    // SOFT_FAULT line.
    p.log = [&h](const std::string& line) {
      h.lines.push_back(line);
      if (has(line, "SOFT_FAULT")) h.flags.heartbeat_stop.store(true);
    };
    HeartbeatLoopArgs a{&h.rtsp, &h.graph, &h.health, &h.flags};
    run_heartbeat_loop(a, p);
    // No port is called at all: no request, and streak 1 brings no burst.
    EXPECT_TRUE(h.calls.empty());
    EXPECT_EQ(h.flags.feedback_fail.load(), 1u);
    const auto fail = h.lines_with("FEEDBACK_HEARTBEAT_FAIL:");
    ASSERT_EQ(fail.size(), 1u);
    EXPECT_TRUE(has(fail[0], "op=feedback")) << fail[0];
  }
  {
    // A stream that cannot be re-anchored (the pair clock): the FLUSH is skipped.
    Harness h;
    // With prepare refused, the streak-4 FLUSH is skipped with a SKIPPED line, the graph never
    // leaves Running, and beat 5's Ok ends the run.
    h.prepare_ok = false;
    h.feedback_script = {Answer::SoftFail, Answer::SoftFail, Answer::SoftFail, Answer::SoftFail, Answer::Ok};
    h.run();
    EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "flush:1000/352000"), 0);
    EXPECT_EQ(h.lines_with("RTSP_SOFT_FLUSH_REANCHOR_SKIPPED: reason=stream_handle_not_prepared "
                           "action=continue_to_rebuild_threshold")
                  .size(),
              1u);
    EXPECT_EQ(h.graph.phase(), Phase::Running);
  }
}

// A stop raised inside a backoff ends the loop at that very sleep step, with no further beat.
TEST(HeartbeatLoop, StopDuringLongBackoffEndsWithinOneStep) {
  Harness h;
  h.feedback_script = {Answer::SoftFail, Answer::SoftFail, Answer::Ok};
  HeartbeatPorts p = h.ports();
  // Stop 3 steps into the 8000 ms backoff after the second failure.
  uint64_t stop_at = 0;
  // stop_at is fixed three steps after the first step that sees the second failure counted; steps
  // equal to stop_at proves heartbeat_stop is checked every step.
  p.sleep_step = [&] {
    ++h.steps;
    if (h.flags.feedback_fail.load() == 2 && stop_at == 0) stop_at = h.steps + 3;
    if (stop_at != 0 && h.steps == stop_at) h.flags.heartbeat_stop.store(true);
  };
  HeartbeatLoopArgs a{&h.rtsp, &h.graph, &h.health, &h.flags};
  run_heartbeat_loop(a, p);
  EXPECT_EQ(h.steps, stop_at);
  EXPECT_EQ(h.flags.feedback_attempts.load(), 2u);
  EXPECT_FALSE(h.flags.rebuild_requested());
  // final_backoff_ms=8000 shows the stop came inside the backoff after the second failure.
  EXPECT_TRUE(has(h.lines.back(), "FEEDBACK_HEARTBEAT_THREAD_EXIT: attempts=2 ok=0 fail=2 fail_streak=2 "
                                  "final_backoff_ms=8000 recovery_requested=false"));
}

}  // namespace
}  // namespace qov
