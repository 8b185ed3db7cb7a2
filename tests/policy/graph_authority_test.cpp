/*
 * Exercises the graph authority, which holds a session's phase, a generation number raised by each
 * reset, the RTP anchor and running epoch, and the decision whether media may be sent. drive_to
 * reaches each phase through the calls a session makes, and apply maps a test event to one call.
 * Together they let the table check every operation from every phase: verdict, next phase,
 * last_transition and last_error text, generation, refusal count, media gate and stop flag.
 * Further tests cover the summary line, re-anchoring, stale generations, the stop latch, and the
 * resume path after a failed flush.
 */
#include "policy/graph_authority.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qov {
namespace {

using Auth = QoZyproWip016GraphAuthority;
using Phase = Auth::Phase;

// Nonzero clock base, so a test can read one unit before the epoch. A reading 2,999,999,999 after
// it prints 2999 ms, so the clock counts nanoseconds.
constexpr uint64_t kT0 = 5'000'000'000ULL;

enum class Ev { Arm, Prime, StartRunning, BeginSoft, FinishSoftOk, FinishSoftFail, Rebuild, Stop, Reset };

// Returns the call's verdict. Stop and reset return nothing, so they count as accepted; the fixed
// anchor and clock arguments do not matter to the table.
bool apply(Auth& a, Ev ev) {
  switch (ev) {
    case Ev::Arm: return a.arm("r");
    case Ev::Prime: return a.prime("r");
    case Ev::StartRunning: return a.start_running(200, 90000, "r", kT0 + 1'000'000'000ULL);
    case Ev::BeginSoft: return a.begin_soft_reanchor(300, 91000, "r");
    case Ev::FinishSoftOk: return a.finish_soft_reanchor(true, "r");
    case Ev::FinishSoftFail: return a.finish_soft_reanchor(false, "r");
    case Ev::Rebuild: return a.request_rebuild("r");
    case Ev::Stop: a.stop("r"); return true;
    case Ev::Reset: a.reset(9, "r"); return true;
  }
  // Unreached for the listed events; it keeps every path returning a value.
  return false;
}

// Reaches each phase the way a session does, with generation 1.
void drive_to(Auth& a, Phase p) {
  // Resetting first clears the stop flag and the refusal count, so any later refusal is counted
  // from zero.
  a.reset(9, "playback_worker_start");
  if (p == Phase::Parked) return;
  // Stopping is reached straight from Parked, since stop is accepted in every phase.
  if (p == Phase::Stopping) {
    a.stop("s");
    return;
  }
  a.arm("a");
  if (p == Phase::Arming) return;
  a.prime("p");
  if (p == Phase::Priming) return;
  // An ASSERT inside this void helper only returns from drive_to, so callers check the phase
  // afterwards.
  ASSERT_TRUE(a.start_running(100, 44100, "run", kT0));
  if (p == Phase::Running) return;
  if (p == Phase::SoftReanchor) {
    ASSERT_TRUE(a.begin_soft_reanchor(150, 50000, "soft"));
    return;
  }
  // Any other requested phase falls through to here, so Rebuilding is reached from Running.
  ASSERT_TRUE(a.request_rebuild("rb"));
}

struct Row {
  Phase from;
  Ev event;
  bool verdict;
  Phase next;
  const char* last_transition;
  const char* last_error;  // "" when none
};

// The whole transition table, every operation from every phase.
const std::vector<Row> kRows = {
    // arm
    {Phase::Parked, Ev::Arm, true, Phase::Arming, "Parked->Arming:arm:r", ""},
    {Phase::Arming, Ev::Arm, true, Phase::Arming, "Arming->Arming:arm:r", ""},
    {Phase::Priming, Ev::Arm, true, Phase::Arming, "Priming->Arming:arm:r", ""},
    {Phase::Running, Ev::Arm, true, Phase::Arming, "Running->Arming:arm:r", ""},
    {Phase::SoftReanchor, Ev::Arm, true, Phase::Arming, "SoftReanchor->Arming:arm:r", ""},
    {Phase::Rebuilding, Ev::Arm, true, Phase::Arming, "Rebuilding->Arming:arm:r", ""},
    {Phase::Stopping, Ev::Arm, false, Phase::Stopping, "reject:arm:stopping_in_progress",
     "op=arm reason=stopping_in_progress phase=Stopping why=r"},
    // prime (while Running too: it holds media back)
    {Phase::Parked, Ev::Prime, true, Phase::Priming, "Parked->Priming:prime:r", ""},
    {Phase::Arming, Ev::Prime, true, Phase::Priming, "Arming->Priming:prime:r", ""},
    {Phase::Priming, Ev::Prime, true, Phase::Priming, "Priming->Priming:prime:r", ""},
    {Phase::Running, Ev::Prime, true, Phase::Priming, "Running->Priming:prime:r", ""},
    {Phase::SoftReanchor, Ev::Prime, true, Phase::Priming, "SoftReanchor->Priming:prime:r", ""},
    {Phase::Rebuilding, Ev::Prime, true, Phase::Priming, "Rebuilding->Priming:prime:r", ""},
    {Phase::Stopping, Ev::Prime, false, Phase::Stopping, "reject:prime:stopping_in_progress",
     "op=prime reason=stopping_in_progress phase=Stopping why=r"},
    // start_running
    {Phase::Parked, Ev::StartRunning, false, Phase::Parked, "reject:start_running:invalid_pre_running_phase",
     "op=start_running reason=invalid_pre_running_phase phase=Parked why=r"},
    {Phase::Arming, Ev::StartRunning, true, Phase::Running, "Arming->Running:r", ""},
    {Phase::Priming, Ev::StartRunning, true, Phase::Running, "Priming->Running:r", ""},
    {Phase::Running, Ev::StartRunning, true, Phase::Running, "Running->Running:r", ""},
    {Phase::SoftReanchor, Ev::StartRunning, true, Phase::Running, "SoftReanchor->Running:r", ""},
    {Phase::Rebuilding, Ev::StartRunning, true, Phase::Running, "Rebuilding->Running:r", ""},
    {Phase::Stopping, Ev::StartRunning, false, Phase::Stopping, "reject:start_running:stopping_in_progress",
     "op=start_running reason=stopping_in_progress phase=Stopping why=r"},
    // begin_soft_reanchor
    {Phase::Parked, Ev::BeginSoft, false, Phase::Parked, "reject:begin_soft_reanchor:requires_running_like",
     "op=begin_soft_reanchor reason=requires_running_like phase=Parked why=r"},
    {Phase::Arming, Ev::BeginSoft, false, Phase::Arming, "reject:begin_soft_reanchor:requires_running_like",
     "op=begin_soft_reanchor reason=requires_running_like phase=Arming why=r"},
    {Phase::Priming, Ev::BeginSoft, false, Phase::Priming, "reject:begin_soft_reanchor:requires_running_like",
     "op=begin_soft_reanchor reason=requires_running_like phase=Priming why=r"},
    {Phase::Running, Ev::BeginSoft, true, Phase::SoftReanchor, "Running->SoftReanchor:r", ""},
    {Phase::SoftReanchor, Ev::BeginSoft, true, Phase::SoftReanchor, "SoftReanchor->SoftReanchor:r", ""},
    {Phase::Rebuilding, Ev::BeginSoft, false, Phase::Rebuilding,
     "reject:begin_soft_reanchor:requires_running_like",
     "op=begin_soft_reanchor reason=requires_running_like phase=Rebuilding why=r"},
    {Phase::Stopping, Ev::BeginSoft, false, Phase::Stopping, "reject:begin_soft_reanchor:requires_running_like",
     "op=begin_soft_reanchor reason=requires_running_like phase=Stopping why=r"},
    // finish_soft_reanchor
    {Phase::Parked, Ev::FinishSoftOk, false, Phase::Parked, "reject:finish_soft_reanchor:requires_soft_reanchor",
     "op=finish_soft_reanchor reason=requires_soft_reanchor phase=Parked why=r"},
    {Phase::Arming, Ev::FinishSoftOk, false, Phase::Arming, "reject:finish_soft_reanchor:requires_soft_reanchor",
     "op=finish_soft_reanchor reason=requires_soft_reanchor phase=Arming why=r"},
    {Phase::Priming, Ev::FinishSoftFail, false, Phase::Priming,
     "reject:finish_soft_reanchor:requires_soft_reanchor",
     "op=finish_soft_reanchor reason=requires_soft_reanchor phase=Priming why=r"},
    {Phase::Running, Ev::FinishSoftOk, false, Phase::Running, "reject:finish_soft_reanchor:requires_soft_reanchor",
     "op=finish_soft_reanchor reason=requires_soft_reanchor phase=Running why=r"},
    {Phase::SoftReanchor, Ev::FinishSoftOk, true, Phase::Running, "SoftReanchor->Running:r", ""},
    {Phase::SoftReanchor, Ev::FinishSoftFail, true, Phase::Priming, "SoftReanchor->Priming:r", ""},
    {Phase::Rebuilding, Ev::FinishSoftOk, false, Phase::Rebuilding,
     "reject:finish_soft_reanchor:requires_soft_reanchor",
     "op=finish_soft_reanchor reason=requires_soft_reanchor phase=Rebuilding why=r"},
    {Phase::Stopping, Ev::FinishSoftOk, false, Phase::Stopping,
     "reject:finish_soft_reanchor:requires_soft_reanchor",
     "op=finish_soft_reanchor reason=requires_soft_reanchor phase=Stopping why=r"},
    // request_rebuild
    {Phase::Parked, Ev::Rebuild, true, Phase::Rebuilding, "Parked->Rebuilding:rebuild:r", ""},
    {Phase::Arming, Ev::Rebuild, true, Phase::Rebuilding, "Arming->Rebuilding:rebuild:r", ""},
    {Phase::Priming, Ev::Rebuild, true, Phase::Rebuilding, "Priming->Rebuilding:rebuild:r", ""},
    {Phase::Running, Ev::Rebuild, true, Phase::Rebuilding, "Running->Rebuilding:rebuild:r", ""},
    {Phase::SoftReanchor, Ev::Rebuild, true, Phase::Rebuilding, "SoftReanchor->Rebuilding:rebuild:r", ""},
    {Phase::Rebuilding, Ev::Rebuild, true, Phase::Rebuilding, "Rebuilding->Rebuilding:rebuild:r", ""},
    {Phase::Stopping, Ev::Rebuild, false, Phase::Stopping, "reject:request_rebuild:stopping_in_progress",
     "op=request_rebuild reason=stopping_in_progress phase=Stopping why=r"},
    // stop wins from everywhere; a second stop is a no-op
    {Phase::Parked, Ev::Stop, true, Phase::Stopping, "Parked->Stopping:stopping:r", ""},
    {Phase::Arming, Ev::Stop, true, Phase::Stopping, "Arming->Stopping:stopping:r", ""},
    {Phase::Priming, Ev::Stop, true, Phase::Stopping, "Priming->Stopping:stopping:r", ""},
    {Phase::Running, Ev::Stop, true, Phase::Stopping, "Running->Stopping:stopping:r", ""},
    {Phase::SoftReanchor, Ev::Stop, true, Phase::Stopping, "SoftReanchor->Stopping:stopping:r", ""},
    {Phase::Rebuilding, Ev::Stop, true, Phase::Stopping, "Rebuilding->Stopping:stopping:r", ""},
    {Phase::Stopping, Ev::Stop, true, Phase::Stopping, "Stopping:no_op:r", ""},
    // reset from everywhere
    {Phase::Running, Ev::Reset, true, Phase::Parked, "reset:r", ""},
    {Phase::Stopping, Ev::Reset, true, Phase::Parked, "reset:r", ""},
};

// Trace labels indexed by the Ev value, so this list must keep the enum's order and length.
const char* ev_name(Ev ev) {
  static const char* const names[] = {"arm",     "prime", "start_running", "begin_soft", "finish_ok",
                                      "finish_fail", "rebuild", "stop",    "reset"};
  return names[static_cast<int>(ev)];
}

// Accepted start_running and soft re-anchor entries omit the op name in last_transition, arm,
// prime and rebuild include theirs, and stop writes stopping. Refusals read reject:<op>:<reason>
// with a matching last_error. Stopping refuses with stopping_in_progress, except for the two
// re-anchor calls, which keep their own reasons.
TEST(GraphAuthority, TransitionTable) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(Auth::name(row.from)) + " " + ev_name(row.event));
    Auth a;
    drive_to(a, row.from);
    // Catches a setup failure, since drive_to's ASSERTs cannot end this test.
    ASSERT_EQ(a.phase(), row.from);
    // Baselines are taken after setup, so the checks below measure only this one call.
    const uint64_t refusals_before = a.illegal_transition_count();
    const uint64_t gen_before = a.generation();

    EXPECT_EQ(apply(a, row.event), row.verdict);
    EXPECT_EQ(a.phase(), row.next);
    EXPECT_EQ(a.last_transition(), row.last_transition);
    EXPECT_EQ(a.last_error(), row.last_error);
    // Reset starts a new generation and zeroes the refusal count. Any other call keeps the
    // generation and adds one refusal when refused.
    if (row.event == Ev::Reset) {
      EXPECT_EQ(a.generation(), gen_before + 1);
      EXPECT_EQ(a.illegal_transition_count(), 0u);
    } else {
      EXPECT_EQ(a.generation(), gen_before);
      EXPECT_EQ(a.illegal_transition_count(), refusals_before + (row.verdict ? 0 : 1));
    }
    // Media flows exactly in Running of the current generation, never after a stop.
    const bool stopped = row.from == Phase::Stopping && row.event != Ev::Reset;
    // The gate is queried with the current generation, so it is true only in Running. Calls
    // refused from Stopping leave it shut.
    EXPECT_EQ(a.can_emit_media(a.generation()), row.next == Phase::Running && !stopped);
    // Set by stop and kept through refused calls until a reset.
    EXPECT_EQ(a.stop_requested(), row.event == Ev::Stop || stopped);
  }
}

// A never-reset object is Parked at generation 0, so even generation 0 may not emit. Its summary
// prints every field, with record_anchor_valid=false and zero anchor and epoch.
TEST(GraphAuthority, FreshObjectIsSilent) {
  Auth a;
  EXPECT_EQ(a.phase(), Phase::Parked);
  EXPECT_EQ(a.generation(), 0u);
  EXPECT_EQ(a.last_transition(), "initial");
  EXPECT_FALSE(a.can_emit_media(0));
  EXPECT_EQ(a.one_line("qoAP_ WIP016_GRAPH_AUTHORITY_INIT", kT0),
            "qoAP_ WIP016_GRAPH_AUTHORITY_INIT: session_id=0 generation=0 phase=Parked beta1_phase_guard=true "
            "stop_requested=false illegal_transition_count=0 stale_generation_reject_count=0 "
            "rtsp_state_machine_authority=true media_clock=rtp_44100 record_anchor_valid=false anchor_seq=0 "
            "anchor_rtptime=0 running_epoch_ms=0 "
            "slaves=source_capture_file,hanoi,ddr,audio_worker,packet_spsc,udp_sender,feedback,control_pt85,pt84,"
            "receiver_pll_observer,soft_flush,full_rebuild last_transition=initial");
}

// 65535 and 4294967295 are the largest 16-bit and 32-bit values, so the anchor must print them
// unchanged. The epoch at 2,999,999,999 after start reads 2999, which truncates instead of
// rounding.
TEST(GraphAuthority, SummaryCarriesAnchorEpochAndRefusal) {
  Auth a;
  a.reset(42, "playback_worker_start");
  a.arm("session_engine_prime_before_connect");
  // Refused from Arming, since a soft re-anchor needs Running or SoftReanchor.
  EXPECT_FALSE(a.begin_soft_reanchor(1, 2, "x"));
  const std::string refused = a.one_line("graph_authority", kT0);
  EXPECT_NE(refused.find(" illegal_transition_count=1 "), std::string::npos) << refused;
  EXPECT_NE(refused.find(" last_transition=reject:begin_soft_reanchor:requires_running_like last_error=op="
                         "begin_soft_reanchor reason=requires_running_like phase=Arming why=x"),
            std::string::npos)
      << refused;

  ASSERT_TRUE(a.start_running(65535, 4294967295u, "go", kT0));
  const std::string running = a.one_line("graph_authority", kT0 + 2'999'999'999ULL);
  EXPECT_NE(running.find("session_id=42 generation=1 phase=Running "), std::string::npos) << running;
  EXPECT_NE(running.find(" record_anchor_valid=true anchor_seq=65535 anchor_rtptime=4294967295 "
                         "running_epoch_ms=2999 "),
            std::string::npos)
      << running;
  // The accepted phase change cleared the refusal text.
  EXPECT_EQ(running.find("last_error="), std::string::npos);
  EXPECT_TRUE(running.ends_with(" last_transition=Arming->Running:go"));
  // A clock reading before the epoch cannot make the age wrap.
  EXPECT_NE(a.one_line("t", kT0 - 1).find(" running_epoch_ms=0 "), std::string::npos);
}

// A second start_running from Running replaces both anchor values and restarts the epoch:
// 5,004,000,000 after kT0 is 4,000,000 after the second start, which is 4 ms.
TEST(GraphAuthority, SecondStartRunningReanchorsAndRestartsEpoch) {
  Auth a;
  a.reset(1, "s");
  a.arm("a");
  ASSERT_TRUE(a.start_running(10, 1000, "first", kT0));
  ASSERT_TRUE(a.start_running(20, 2000, "second", kT0 + 5'000'000'000ULL));
  EXPECT_EQ(a.anchor_seq(), 20);
  EXPECT_EQ(a.anchor_rtptime(), 2000u);
  EXPECT_NE(a.one_line("t", kT0 + 5'004'000'000ULL).find(" running_epoch_ms=4 "), std::string::npos);
}

// A good finish keeps the anchor given to begin_soft_reanchor and the same generation, so the same
// handle may emit again. A failed finish falls back to Priming with media off.
TEST(GraphAuthority, SoftReanchorGatesMediaAndKeepsNewAnchor) {
  Auth a;
  drive_to(a, Phase::Running);
  const uint64_t g = a.generation();
  ASSERT_TRUE(a.can_emit_media(g));
  ASSERT_TRUE(a.begin_soft_reanchor(777, 123456, "feedback_fail_streak_3"));
  EXPECT_FALSE(a.can_emit_media(g));
  ASSERT_TRUE(a.finish_soft_reanchor(true, "feedback_fail_streak_3"));
  EXPECT_TRUE(a.can_emit_media(g));
  EXPECT_EQ(a.anchor_seq(), 777);
  EXPECT_EQ(a.anchor_rtptime(), 123456u);

  ASSERT_TRUE(a.begin_soft_reanchor(800, 130000, "again"));
  ASSERT_TRUE(a.finish_soft_reanchor(false, "again"));
  EXPECT_EQ(a.phase(), Phase::Priming);
  EXPECT_FALSE(a.can_emit_media(g));
}

// The generation rule: a handle bound to an earlier pass stays silent for
// good, whatever the authority does afterwards.
TEST(GraphAuthority, StaleGenerationNeverEmits) {
  struct GenRow {
    int64_t offset;  // bound generation relative to the current one
    bool emits;
  };
  // Earlier generations and the next one stay silent; only an exact match emits.
  const GenRow rows[] = {{-2, false}, {-1, false}, {0, true}, {+1, false}};

  Auth a;
  drive_to(a, Phase::Running);
  const uint64_t g1 = a.generation();
  ASSERT_TRUE(a.can_emit_media(g1));

  // A new SETUP/RECORD attempt, then the recovery cycle; both reach Running.
  a.reset(9, "cold_start_setup_record_retry_fresh_session");
  EXPECT_FALSE(a.can_emit_media(g1));
  a.arm("cold_start_setup_record_retry_reconnect");
  a.prime("cold_start_retry_rtsp_connected_paired_setup_allowed");
  ASSERT_TRUE(a.start_running(1, 2, "again", kT0));
  // The second reset leaves Parked, from which request_rebuild is accepted, followed by arm, prime
  // and start. Two resets give g1 + 2.
  a.reset(9, "full_recovery_cycle_1");
  ASSERT_TRUE(a.request_rebuild("full_recovery_cycle_restart"));
  a.arm("a");
  a.prime("p");
  ASSERT_TRUE(a.start_running(3, 4, "recovered", kT0));
  const uint64_t g3 = a.generation();
  ASSERT_EQ(g3, g1 + 2);

  for (const GenRow& row : rows) {
    // The signed offset is applied and then cast back, so -2 and -1 name earlier generations.
    const uint64_t bound = static_cast<uint64_t>(static_cast<int64_t>(g3) + row.offset);
    EXPECT_EQ(a.can_emit_media(bound), row.emits) << "offset " << row.offset;
  }
  // Generation 0 belongs to the never-reset object and is never current after a reset.
  EXPECT_FALSE(a.can_emit_media(0));
}

// After stop, all six changing calls are refused and each counts once. A repeated stop is a no-op
// that keeps the last refusal text. Only reset lifts the latch, and the next Running belongs to
// generation g + 1.
TEST(GraphAuthority, StopWinsUntilReset) {
  for (Phase p : {Phase::Parked, Phase::Arming, Phase::Priming, Phase::Running, Phase::SoftReanchor,
                  Phase::Rebuilding}) {
    SCOPED_TRACE(Auth::name(p));
    Auth a;
    drive_to(a, p);
    const uint64_t g = a.generation();
    a.stop("before_StreamHandle_close");
    EXPECT_FALSE(a.arm("x"));
    EXPECT_FALSE(a.prime("x"));
    EXPECT_FALSE(a.start_running(1, 1, "x", kT0));
    EXPECT_FALSE(a.request_rebuild("x"));
    EXPECT_FALSE(a.begin_soft_reanchor(1, 1, "x"));
    EXPECT_FALSE(a.finish_soft_reanchor(true, "x"));
    EXPECT_EQ(a.illegal_transition_count(), 6u);
    const std::string err = a.last_error();
    a.stop("again");
    EXPECT_EQ(a.last_transition(), "Stopping:no_op:again");
    EXPECT_EQ(a.last_error(), err);
    EXPECT_EQ(a.phase(), Phase::Stopping);
    // Covers the previous, current and next generation; none emits while stopped.
    for (uint64_t gen = 0; gen <= g + 1; ++gen) EXPECT_FALSE(a.can_emit_media(gen));

    a.reset(2, "full_recovery_cycle_1");
    EXPECT_FALSE(a.stop_requested());
    a.arm("a");
    // start_running is accepted straight from Arming, without a prime.
    ASSERT_TRUE(a.start_running(5, 6, "after_reset", kT0));
    EXPECT_TRUE(a.can_emit_media(g + 1));
    EXPECT_FALSE(a.can_emit_media(g));
  }
}

// Any value outside the named phases prints Unknown, up to 0xffffffff.
TEST(GraphAuthority, UnknownPhaseName) {
  EXPECT_STREQ(Auth::name(Phase::Stopping), "Stopping");
  EXPECT_STREQ(Auth::name(static_cast<Phase>(7)), "Unknown");
  EXPECT_STREQ(Auth::name(static_cast<Phase>(0xffffffffu)), "Unknown");
}

}  // namespace
}  // namespace qov

namespace qov {
namespace {

// After a failed FLUSH the graph waits in Priming, where nothing is sent; only
// that Priming may start a new re-anchor, and a good FLUSH brings media back.
TEST(GraphAuthority, ResumeSoftReanchorOnlyAfterAFailedFlush) {
  // setup is a plain function pointer, which the captureless lambdas below convert to.
  struct Case {
    const char* name;
    void (*setup)(Auth&);
    bool accepted;
  };
  // Only the first case is a Priming reached by a failed finish with nothing after it. A later
  // prime, a Priming with no flush before it, Running, and a stop all refuse with the same reason.
  const Case cases[] = {
      {"priming_after_failed_flush",
       [](Auth& a) {
         drive_to(a, Phase::SoftReanchor);
         a.finish_soft_reanchor(false, "flush_failed");
       },
       true},
      {"priming_before_first_run", [](Auth& a) { drive_to(a, Phase::Priming); }, false},
      {"running", [](Auth& a) { drive_to(a, Phase::Running); }, false},
      {"reprimed_after_failed_flush",
       [](Auth& a) {
         drive_to(a, Phase::SoftReanchor);
         a.finish_soft_reanchor(false, "flush_failed");
         a.prime("again");
       },
       false},
      {"stopped_after_failed_flush",
       [](Auth& a) {
         drive_to(a, Phase::SoftReanchor);
         a.finish_soft_reanchor(false, "flush_failed");
         a.stop("user");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Auth a;
    c.setup(a);
    const Phase before = a.phase();
    // The resumed re-anchor takes the new anchor and gates media as begin_soft_reanchor does. A
    // good finish reopens media and clears the failed-flush flag.
    EXPECT_EQ(a.resume_soft_reanchor(400, 123456, "retry"), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(a.phase(), Phase::SoftReanchor);
      EXPECT_EQ(a.last_transition(), "Priming->SoftReanchor:retry");
      EXPECT_EQ(a.anchor_seq(), 400u);
      EXPECT_EQ(a.anchor_rtptime(), 123456u);
      EXPECT_FALSE(a.can_emit_media(a.generation()));
      EXPECT_TRUE(a.finish_soft_reanchor(true, "flush_ok"));
      EXPECT_TRUE(a.can_emit_media(a.generation()));
      EXPECT_FALSE(a.soft_reanchor_failed());
    } else {
      // A refusal leaves the phase untouched and records one fixed reason, whatever the phase.
      EXPECT_EQ(a.phase(), before);
      EXPECT_EQ(a.last_transition(), "reject:resume_soft_reanchor:requires_priming_after_failed_flush");
    }
  }
}

// A failed finish sets the flag; the next start_running or a reset clears it. The flag alone does
// not open the media gate.
TEST(GraphAuthority, FailedFlushIsRememberedUntilTheNextRun) {
  Auth a;
  drive_to(a, Phase::SoftReanchor);
  EXPECT_FALSE(a.soft_reanchor_failed());
  a.finish_soft_reanchor(false, "flush_failed");
  EXPECT_TRUE(a.soft_reanchor_failed());
  EXPECT_FALSE(a.can_emit_media(a.generation()));
  ASSERT_TRUE(a.start_running(10, 20, "rerun", kT0));
  EXPECT_FALSE(a.soft_reanchor_failed());
  // The flag is raised once more here, so the last check shows reset clearing it rather than it
  // never being set.
  a.begin_soft_reanchor(11, 21, "x");
  a.finish_soft_reanchor(false, "y");
  a.reset(9, "new_session");
  EXPECT_FALSE(a.soft_reanchor_failed());
}

}  // namespace
}  // namespace qov
