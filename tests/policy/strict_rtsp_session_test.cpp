/*
 * Checks a strict session state machine by driving a fresh machine with drive_to through its
 * accepted steps to a chosen start. It then applies one event per kRows row and compares the
 * return value, the text appended to the log, the resulting state and the illegal-transition
 * count. For refused rows, the setup and record proofs and last_transition must stay unchanged.
 * The remaining tests cover last_error texts, a repeated teardown, feedback and flush reports
 * outside streaming, reset starting a new generation, the one_line summary and state names.
 */
#include "policy/strict_rtsp_session.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qov {
namespace {

using Rtsp = BrenkMirrorRtspSessionMachine;
using S = Rtsp::State;

// Where a row starts, reached by the steps a session reports, session 7 and
// generation 1.
enum class Start { Fresh, Connected, Paired, Setup1, Ready, ReadyRecord, ReadySetup1Only, Playing, TornDown };
enum class Ev { Connect, Pair, Setup1, Setup2, Record, Play, StreamingFeedback, Teardown };

// Every start begins with reset(7, ...), which on a fresh machine makes generation 1, so each
// expected line carries session_id=7 generation=1. The accepted steps then run in order (connect,
// pair, setup 1, setup 2, record, play) and stop at the requested start. The steps' own lines go
// to scratch, so a row's log holds only what its event appends.
void drive_to(Rtsp& m, Start start) {
  std::string scratch;
  m.reset(7, "playback_worker_start");
  // On a refused step, the accumulated scratch log is printed with the failure.
  auto step = [&](bool ok) { ASSERT_TRUE(ok) << scratch; };
  switch (start) {
    case Start::Fresh: return;
    // TornDown tears down straight from Disconnected, without connecting first.
    case Start::TornDown:
      m.teardown(scratch, "setup");
      return;
    default: break;
  }
  step(m.set_connected(scratch));
  if (start == Start::Connected) return;
  step(m.set_paired(scratch));
  if (start == Start::Paired) return;
  step(m.process_setup_phase1(scratch));
  if (start == Start::Setup1) return;
  step(m.process_setup_phase2(scratch));
  if (start == Start::Ready) return;
  step(m.note_record_ok(scratch));
  if (start == Start::ReadyRecord) return;
  step(m.start_playing(scratch));
}

// Maps one event to its method and returns that method's verdict. Teardown returns nothing and is
// counted as accepted here, and the streaming event checks an operation named "feedback".
bool apply(Rtsp& m, Ev ev, std::string& log) {
  switch (ev) {
    case Ev::Connect: return m.set_connected(log);
    case Ev::Pair: return m.set_paired(log);
    case Ev::Setup1: return m.process_setup_phase1(log);
    case Ev::Setup2: return m.process_setup_phase2(log);
    case Ev::Record: return m.note_record_ok(log);
    case Ev::Play: return m.start_playing(log);
    case Ev::StreamingFeedback: return m.require_streaming_like("feedback", log);
    case Ev::Teardown: m.teardown(log, "user_or_source_stop"); return true;
  }
  return false;
}

// One transition-table case: the start, the event, the expected return value, the state
// afterwards, the exact appended text and the illegal count.
struct Row {
  const char* name;
  Start start;
  Ev event;
  bool verdict;
  S next;
  const char* line;  // the whole text appended, "" for none
  uint64_t illegal;  // illegal_transition_count afterwards
};

// Shared prefixes of accepted and refused lines, joined to each row's tail by string-literal
// concatenation and undefined after the table.
#define T "qoVASKgtk BETA1_BRENK_RTSP_STATE_TRANSITION: session_id=7 generation=1 "
#define R "qoVASKgtk BETA1_BRENK_RTSP_STATE_REJECT: session_id=7 generation=1 "

// The rows show several rules. note_record_ok leaves the state at Ready and logs its own RECORD_OK
// line. Most refusals add one to the illegal count, while streaming checks refuse with a count of
// 0. Teardown is accepted from each listed start, and a second teardown logs TEARDOWN_NOOP.
const std::vector<Row> kRows = {
    // The six steps in their order.
    {"connect", Start::Fresh, Ev::Connect, true, S::Connected,
     T "op=set_connected from=Disconnected to=Connected beta1=true\n", 0},
    {"pair", Start::Connected, Ev::Pair, true, S::Paired, T "op=set_paired from=Connected to=Paired beta1=true\n",
     0},
    {"setup1", Start::Paired, Ev::Setup1, true, S::SetupPhase1,
     T "op=process_setup_phase1 from=Paired to=SetupPhase1 beta1=true\n", 0},
    {"setup2", Start::Setup1, Ev::Setup2, true, S::Ready,
     T "op=process_setup_phase2 from=SetupPhase1 to=Ready beta1=true\n", 0},
    {"record", Start::Ready, Ev::Record, true, S::Ready,
     "qoVASKgtk BETA1_BRENK_RTSP_RECORD_OK: session_id=7 generation=1 state=Ready record_with_info_ok=true "
     "next_allowed=start_playing\n",
     0},
    {"play", Start::ReadyRecord, Ev::Play, true, S::Playing,
     T "op=start_playing from=Ready to=Playing beta1=true\n", 0},
    {"streaming_while_playing", Start::Playing, Ev::StreamingFeedback, true, S::Playing, "", 0},

    // Refused orders.
    {"pair_before_connect", Start::Fresh, Ev::Pair, false, S::Disconnected,
     R "op=set_paired expected=Connected actual=Disconnected policy=strict_session_mirror_beta1\n", 1},
    {"connect_twice", Start::Connected, Ev::Connect, false, S::Connected,
     R "op=set_connected expected=Disconnected actual=Connected policy=strict_session_mirror_beta1\n", 1},
    {"setup1_before_pair", Start::Connected, Ev::Setup1, false, S::Connected,
     R "op=process_setup_phase1 expected=Paired actual=Connected policy=strict_session_mirror_beta1\n", 1},
    {"setup2_from_paired", Start::Paired, Ev::Setup2, false, S::Paired,
     R "op=process_setup_phase2 expected=SetupPhase1 actual=Paired policy=strict_session_mirror_beta1\n", 1},
    {"record_without_setup", Start::Paired, Ev::Record, false, S::Paired,
     R "op=record_with_info expected=Ready_with_setup1_setup2_proof actual=Paired setup1_ok=false "
       "setup2_ok=false policy=beta1_record_before_play_hard_gate\n",
     1},
    {"record_after_setup1_only", Start::Setup1, Ev::Record, false, S::SetupPhase1,
     R "op=record_with_info expected=Ready_with_setup1_setup2_proof actual=SetupPhase1 setup1_ok=true "
       "setup2_ok=false policy=beta1_record_before_play_hard_gate\n",
     1},
    {"play_without_record", Start::Ready, Ev::Play, false, S::Ready,
     R "op=start_playing expected=Ready_with_record_proof actual=Ready setup1_ok=true setup2_ok=true "
       "record_ok=false policy=beta1_no_playing_without_RECORD\n",
     1},
    {"play_before_setup", Start::Paired, Ev::Play, false, S::Paired,
     R "op=start_playing expected=Ready_with_record_proof actual=Paired setup1_ok=false setup2_ok=false "
       "record_ok=false policy=beta1_no_playing_without_RECORD\n",
     1},
    {"play_twice", Start::Playing, Ev::Play, false, S::Playing,
     R "op=start_playing expected=Ready_with_record_proof actual=Playing setup1_ok=true setup2_ok=true "
       "record_ok=true policy=beta1_no_playing_without_RECORD\n",
     1},
    {"record_while_playing", Start::Playing, Ev::Record, false, S::Playing,
     R "op=record_with_info expected=Ready_with_setup1_setup2_proof actual=Playing setup1_ok=true "
       "setup2_ok=true policy=beta1_record_before_play_hard_gate\n",
     1},
    {"connect_after_teardown", Start::TornDown, Ev::Connect, false, S::TearingDown,
     R "op=set_connected expected=Disconnected actual=TearingDown policy=strict_session_mirror_beta1\n", 1},
    // The streaming test refuses without counting.
    {"streaming_in_ready_with_record", Start::ReadyRecord, Ev::StreamingFeedback, false, S::Ready,
     R "op=feedback expected=Playing_or_Paused_with_RECORD actual=Ready record_ok=true "
       "policy=strict_session_mirror_beta1\n",
     0},
    {"streaming_after_teardown", Start::TornDown, Ev::StreamingFeedback, false, S::TearingDown,
     R "op=feedback expected=Playing_or_Paused_with_RECORD actual=TearingDown record_ok=false "
       "policy=strict_session_mirror_beta1\n",
     0},

    // Teardown from every state, and once more as a no-op.
    {"teardown_fresh", Start::Fresh, Ev::Teardown, true, S::TearingDown,
     T "op=set_tearing_down from=Disconnected to=TearingDown why=user_or_source_stop "
       "beta1_idempotent_stop=true\n",
     0},
    {"teardown_paired", Start::Paired, Ev::Teardown, true, S::TearingDown,
     T "op=set_tearing_down from=Paired to=TearingDown why=user_or_source_stop beta1_idempotent_stop=true\n", 0},
    {"teardown_ready", Start::ReadyRecord, Ev::Teardown, true, S::TearingDown,
     T "op=set_tearing_down from=Ready to=TearingDown why=user_or_source_stop beta1_idempotent_stop=true\n", 0},
    {"teardown_playing", Start::Playing, Ev::Teardown, true, S::TearingDown,
     T "op=set_tearing_down from=Playing to=TearingDown why=user_or_source_stop beta1_idempotent_stop=true\n", 0},
    {"teardown_twice", Start::TornDown, Ev::Teardown, true, S::TearingDown,
     "qoVASKgtk BETA1_BRENK_RTSP_STATE_TEARDOWN_NOOP: session_id=7 generation=1 state=TearingDown "
     "why=user_or_source_stop\n",
     0},
};

#undef T
#undef R

// Each row uses a new machine, so counts and generations never carry over from another row.
TEST(StrictRtspSession, TransitionTable) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Rtsp m;
    drive_to(m, row.start);
    // Snapshot taken before the event, compared only when the row expects a refusal.
    const bool setup1 = m.setup1_ok(), setup2 = m.setup2_ok(), record = m.record_ok();
    const std::string transition_before = m.last_transition();

    // The log starts non-empty, so the comparison proves the methods append rather than replace.
    std::string log = "earlier\n";
    EXPECT_EQ(apply(m, row.event, log), row.verdict);
    EXPECT_EQ(log, std::string("earlier\n") + row.line);
    EXPECT_EQ(m.state(), row.next);
    EXPECT_EQ(m.illegal_transition_count(), row.illegal);
    if (!row.verdict) {
      // A refusal changes neither the proofs nor the last move.
      EXPECT_EQ(m.setup1_ok(), setup1);
      EXPECT_EQ(m.setup2_ok(), setup2);
      EXPECT_EQ(m.record_ok(), record);
      EXPECT_EQ(m.last_transition(), transition_before);
    }
  }
}

// Checks the last_error text each kind of refusal leaves and when that text changes. Each drive_to
// resets the same machine, which clears earlier refusals and counts.
TEST(StrictRtspSession, RefusalTextsAndFlags) {
  Rtsp m;
  drive_to(m, Start::Setup1);
  // Ready with only SETUP phase 1 cannot arise through the steps, so the
  // partial-proof refusal is shown from SetupPhase1.
  std::string log;
  EXPECT_FALSE(m.note_record_ok(log));
  EXPECT_EQ(m.last_error(), "RECORD requires Ready+setup proofs actual=SetupPhase1 setup1_ok=true setup2_ok=false");

  drive_to(m, Start::Ready);
  EXPECT_FALSE(m.start_playing(log));
  EXPECT_EQ(m.last_error(), "start_playing requires Ready+SETUP1+SETUP2+RECORD actual=Ready");

  drive_to(m, Start::Paired);
  EXPECT_FALSE(m.process_setup_phase2(log));
  EXPECT_FALSE(m.setup2_ok());
  EXPECT_EQ(m.last_error(), "invalid_transition op=process_setup_phase2 expected=SetupPhase1 actual=Paired");
  // An accepted move keeps the refusal text.
  EXPECT_TRUE(m.process_setup_phase1(log));
  EXPECT_EQ(m.last_error(), "invalid_transition op=process_setup_phase2 expected=SetupPhase1 actual=Paired");
  EXPECT_TRUE(m.setup1_ok());

  std::string streaming_log;
  // A streaming-only check refused in Paired leaves last_error alone and is not counted. The count
  // of 1 is the setup 2 refusal alone, because the resets in drive_to cleared the two earlier
  // ones.
  EXPECT_FALSE(m.require_streaming_like("flush_with_info", streaming_log));
  EXPECT_EQ(m.last_error(), "invalid_transition op=process_setup_phase2 expected=SetupPhase1 actual=Paired");
  EXPECT_EQ(m.illegal_transition_count(), 1u);
}

// last_transition has the form From->To:why. The second teardown is a no-op: it keeps the first
// reason there and logs TEARDOWN_NOOP with its own reason.
TEST(StrictRtspSession, TeardownTwiceKeepsLastTransition) {
  Rtsp m;
  drive_to(m, Start::Playing);
  std::string log;
  m.teardown(log, "feedback_failure_rebuild_threshold");
  EXPECT_EQ(m.last_transition(), "Playing->TearingDown:feedback_failure_rebuild_threshold");
  m.teardown(log, "user_or_source_stop");
  EXPECT_EQ(m.last_transition(), "Playing->TearingDown:feedback_failure_rebuild_threshold");
  EXPECT_NE(log.find("STATE_TEARDOWN_NOOP: session_id=7 generation=1 state=TearingDown why=user_or_source_stop\n"),
            std::string::npos);
}

// In Playing, a failed flush report leaves flush_ok false. Once a success is reported, a later
// failure does not clear it. Feedback is recorded and nothing counts as stale.
TEST(StrictRtspSession, FeedbackAndFlushOutsideStreamingAreStale) {
  Rtsp m;
  drive_to(m, Start::Playing);
  m.note_flush_result(false);
  EXPECT_FALSE(m.flush_ok());
  m.note_flush_result(true);
  m.note_flush_result(false);
  EXPECT_TRUE(m.flush_ok());
  m.note_feedback_ok();
  EXPECT_TRUE(m.feedback_ok());
  EXPECT_EQ(m.stale_event_count(), 0u);

  // After teardown, a feedback report and a successful flush report are each counted as stale and
  // set nothing, while a failed flush report is not counted.
  drive_to(m, Start::TornDown);
  m.note_feedback_ok();
  EXPECT_FALSE(m.feedback_ok());
  EXPECT_EQ(m.stale_event_count(), 1u);
  m.note_flush_result(false);
  EXPECT_EQ(m.stale_event_count(), 1u);
  m.note_flush_result(true);
  EXPECT_EQ(m.stale_event_count(), 2u);
  EXPECT_FALSE(m.flush_ok());
}

// A new machine has generation 0, and each reset adds one, so drive_to gives 1 and the reset below
// gives 2. Reset also returns to Disconnected, clears last_error, counts and proofs, and records
// last_transition as reset:<why>.
TEST(StrictRtspSession, ResetAfterTeardownStartsNewGeneration) {
  Rtsp m;
  EXPECT_EQ(m.generation(), 0u);
  EXPECT_EQ(m.last_transition(), "initial");
  drive_to(m, Start::Playing);
  std::string log;
  m.teardown(log, "session_exit_cleanup");
  EXPECT_FALSE(m.set_connected(log));
  m.reset(7, "full_recovery_cycle_1");
  EXPECT_EQ(m.state(), S::Disconnected);
  EXPECT_EQ(m.generation(), 2u);
  EXPECT_EQ(m.last_transition(), "reset:full_recovery_cycle_1");
  EXPECT_EQ(m.last_error(), "");
  // one_line prints the prefix, a colon, then the fields in fixed order. last_error is absent here
  // because it is empty, unlike in the summary test below.
  EXPECT_EQ(m.one_line("qoVASKgtk C14_BRENK_RTSP_STATE_RECOVERY_RESET"),
            "qoVASKgtk C14_BRENK_RTSP_STATE_RECOVERY_RESET: session_id=7 generation=2 state=Disconnected "
            "setup1_ok=false setup2_ok=false record_ok=false feedback_ok=false flush_ok=false "
            "illegal_transition_count=0 stale_event_count=0 record_before_play_hard_gate=true "
            "last_transition=reset:full_recovery_cycle_1");
  std::string next;
  // Once reset, the machine accepts connect again, and its lines carry the new generation.
  EXPECT_TRUE(m.set_connected(next));
  EXPECT_EQ(next, "qoVASKgtk BETA1_BRENK_RTSP_STATE_TRANSITION: session_id=7 generation=2 op=set_connected "
                  "from=Disconnected to=Connected beta1=true\n");
}

// A refused start_playing shows in the summary in three ways: the count, the unchanged
// last_transition from setup 2, and a trailing last_error field.
TEST(StrictRtspSession, SummaryCarriesRefusal) {
  Rtsp m;
  drive_to(m, Start::Ready);
  std::string log;
  m.start_playing(log);
  EXPECT_EQ(m.one_line("brenk_state"),
            "brenk_state: session_id=7 generation=1 state=Ready setup1_ok=true setup2_ok=true record_ok=false "
            "feedback_ok=false flush_ok=false illegal_transition_count=1 stale_event_count=0 "
            "record_before_play_hard_gate=true last_transition=SetupPhase1->Ready:process_setup_phase2 "
            "last_error=start_playing requires Ready+SETUP1+SETUP2+RECORD actual=Ready");
}

TEST(StrictRtspSession, StateNames) {
  EXPECT_STREQ(Rtsp::name(S::Paused), "Paused");
  EXPECT_STREQ(Rtsp::name(S::TearingDown), "TearingDown");
  // name() returns "Unknown" for the value 8 cast to State.
  EXPECT_STREQ(Rtsp::name(static_cast<S>(8)), "Unknown");
}

}  // namespace
}  // namespace qov
