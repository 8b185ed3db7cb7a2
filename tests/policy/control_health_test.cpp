/*
 * Drives the control-session health machine through a table of single events and checks each
 * outcome. Every row starts a fresh machine with reset(3, ...) and replays its lead-in events into
 * a throwaway log. It then applies one event and compares the single line that event appends, the
 * new state and the recorded transition. The rows show that feedback timeouts raise a miss streak
 * that is graded into states, and that protocol errors keep a separate streak. They also show that
 * a dead connection keeps the miss streak, and that Stop returns to Parked with both streaks
 * cleared. A second test checks the one-line summary and the name lookups, including the Unknown
 * fallback.
 */
#include "policy/control_health.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qov {
namespace {

using Health = QoZyproControlSessionHealthMachine;
using S = Health::State;
using E = Health::Event;

// One table case. The fields before, event and next form the scenario, while line and
// last_transition are the exact text the final event alone must produce.
struct Row {
  const char* name;
  std::vector<E> before;  // applied after reset(3, ...)
  E event;
  S next;
  // The full appended log line without its trailing newline; the test adds the newline when
  // comparing.
  const char* line;
  const char* last_transition;
};

// Shared prefix of every expected line. It carries session_id=3 because each row resets the
// machine with session 3, so changing that id means changing this prefix too.
#define L "qoAP_ WIP016H4_CONTROL_HEALTH_TRANSITION: session_id=3 "

// Read down the miss rows for the ladder: streak 1 is FeedbackMiss1, 2 is FeedbackWeak, 3 and 4
// are ControlDegraded, 5 and 6 are ControlSuspect, and 7 and up is RebuildRequired. The grade
// comes from the streak, not from the state left: a streak of 3 kept through ControlDead becomes 4
// and lands in ControlDegraded, while a streak of 0 lands in FeedbackMiss1. RtpStillFlowing moves
// FeedbackMiss1 to FeedbackWeak without raising the streak.
const std::vector<Row> kRows = {
    {"first_ok", {}, E::FeedbackOk, S::ControlHealthy,
     L "event=FeedbackOk from=Parked to=ControlHealthy feedback_miss_streak=0 semantic_error_streak=0 "
       "rebuild_required=false",
     "Parked->ControlHealthy:FeedbackOk"},
    // The miss ladder, one rung per row.
    {"miss1", {E::FeedbackOk}, E::FeedbackTimeout, S::FeedbackMiss1,
     L "event=FeedbackTimeout from=ControlHealthy to=FeedbackMiss1 feedback_miss_streak=1 "
       "semantic_error_streak=0 rebuild_required=false",
     "ControlHealthy->FeedbackMiss1:FeedbackTimeout"},
    {"miss2", {E::FeedbackTimeout}, E::FeedbackTimeout, S::FeedbackWeak,
     L "event=FeedbackTimeout from=FeedbackMiss1 to=FeedbackWeak feedback_miss_streak=2 semantic_error_streak=0 "
       "rebuild_required=false",
     "FeedbackMiss1->FeedbackWeak:FeedbackTimeout"},
    {"miss3", {E::FeedbackTimeout, E::FeedbackTimeout}, E::FeedbackTimeout, S::ControlDegraded,
     L "event=FeedbackTimeout from=FeedbackWeak to=ControlDegraded feedback_miss_streak=3 "
       "semantic_error_streak=0 rebuild_required=false",
     "FeedbackWeak->ControlDegraded:FeedbackTimeout"},
    {"miss4", {E::FeedbackTimeout, E::FeedbackTimeout, E::FeedbackTimeout}, E::FeedbackTimeout,
     S::ControlDegraded,
     L "event=FeedbackTimeout from=ControlDegraded to=ControlDegraded feedback_miss_streak=4 "
       "semantic_error_streak=0 rebuild_required=false",
     "ControlDegraded->ControlDegraded:FeedbackTimeout"},
    {"miss5", std::vector<E>(4, E::FeedbackTimeout), E::FeedbackTimeout, S::ControlSuspect,
     L "event=FeedbackTimeout from=ControlDegraded to=ControlSuspect feedback_miss_streak=5 "
       "semantic_error_streak=0 rebuild_required=false",
     "ControlDegraded->ControlSuspect:FeedbackTimeout"},
    {"miss6", std::vector<E>(5, E::FeedbackTimeout), E::FeedbackTimeout, S::ControlSuspect,
     L "event=FeedbackTimeout from=ControlSuspect to=ControlSuspect feedback_miss_streak=6 "
       "semantic_error_streak=0 rebuild_required=false",
     "ControlSuspect->ControlSuspect:FeedbackTimeout"},
    {"miss7", std::vector<E>(6, E::FeedbackTimeout), E::FeedbackTimeout, S::RebuildRequired,
     L "event=FeedbackTimeout from=ControlSuspect to=RebuildRequired feedback_miss_streak=7 "
       "semantic_error_streak=0 rebuild_required=true",
     "ControlSuspect->RebuildRequired:FeedbackTimeout"},
    {"miss8", std::vector<E>(7, E::FeedbackTimeout), E::FeedbackTimeout, S::RebuildRequired,
     L "event=FeedbackTimeout from=RebuildRequired to=RebuildRequired feedback_miss_streak=8 "
       "semantic_error_streak=0 rebuild_required=true",
     "RebuildRequired->RebuildRequired:FeedbackTimeout"},
    {"ok_after_rebuild", std::vector<E>(7, E::FeedbackTimeout), E::FeedbackOk, S::ControlHealthy,
     L "event=FeedbackOk from=RebuildRequired to=ControlHealthy feedback_miss_streak=0 semantic_error_streak=0 "
       "rebuild_required=false",
     "RebuildRequired->ControlHealthy:FeedbackOk"},
    // A dead connection keeps the streak; the next timeout grades by the streak.
    {"dead_keeps_streak", std::vector<E>(3, E::FeedbackTimeout), E::TcpSocketError, S::ControlDead,
     L "event=TcpSocketError from=ControlDegraded to=ControlDead feedback_miss_streak=3 semantic_error_streak=0 "
       "rebuild_required=true",
     "ControlDegraded->ControlDead:TcpSocketError"},
    {"timeout_after_dead", {E::FeedbackTimeout, E::FeedbackTimeout, E::FeedbackTimeout, E::TcpSocketError},
     E::FeedbackTimeout, S::ControlDegraded,
     L "event=FeedbackTimeout from=ControlDead to=ControlDegraded feedback_miss_streak=4 "
       "semantic_error_streak=0 rebuild_required=false",
     "ControlDead->ControlDegraded:FeedbackTimeout"},
    {"timeout_after_dead_no_streak", {E::EventChannelDead}, E::FeedbackTimeout, S::FeedbackMiss1,
     L "event=FeedbackTimeout from=ControlDead to=FeedbackMiss1 feedback_miss_streak=1 semantic_error_streak=0 "
       "rebuild_required=false",
     "ControlDead->FeedbackMiss1:FeedbackTimeout"},
    {"event_channel_dead", {E::FeedbackOk}, E::EventChannelDead, S::ControlDead,
     L "event=EventChannelDead from=ControlHealthy to=ControlDead feedback_miss_streak=0 semantic_error_streak=0 "
       "rebuild_required=true",
     "ControlHealthy->ControlDead:EventChannelDead"},
    // Protocol errors have their own streak.
    {"semantic1", {E::FeedbackTimeout, E::FeedbackTimeout}, E::RtspSemanticError, S::ControlSuspect,
     L "event=RtspSemanticError from=FeedbackWeak to=ControlSuspect feedback_miss_streak=2 "
       "semantic_error_streak=1 rebuild_required=false",
     "FeedbackWeak->ControlSuspect:RtspSemanticError"},
    {"semantic2", {E::FeedbackTimeout, E::FeedbackTimeout, E::RtspSemanticError}, E::RtspSemanticError,
     S::RebuildRequired,
     L "event=RtspSemanticError from=ControlSuspect to=RebuildRequired feedback_miss_streak=2 "
       "semantic_error_streak=2 rebuild_required=true",
     "ControlSuspect->RebuildRequired:RtspSemanticError"},
    // Media still flowing softens a single miss only.
    {"rtp_flowing_healthy", {E::FeedbackOk}, E::RtpStillFlowing, S::ControlHealthy,
     L "event=RtpStillFlowing from=ControlHealthy to=ControlHealthy feedback_miss_streak=0 "
       "semantic_error_streak=0 rebuild_required=false",
     "ControlHealthy->ControlHealthy:RtpStillFlowing"},
    {"rtp_flowing_miss1", {E::FeedbackTimeout}, E::RtpStillFlowing, S::FeedbackWeak,
     L "event=RtpStillFlowing from=FeedbackMiss1 to=FeedbackWeak feedback_miss_streak=1 semantic_error_streak=0 "
       "rebuild_required=false",
     "FeedbackMiss1->FeedbackWeak:RtpStillFlowing"},
    // Stop wins over every grade and clears both streaks.
    {"stop_from_rebuild", {E::RtspSemanticError, E::RtspSemanticError}, E::Stop, S::Parked,
     L "event=Stop from=RebuildRequired to=Parked feedback_miss_streak=0 semantic_error_streak=0 "
       "rebuild_required=false",
     "RebuildRequired->Parked:Stop"},
    {"stop_from_dead", {E::FeedbackTimeout, E::TcpSocketError}, E::Stop, S::Parked,
     L "event=Stop from=ControlDead to=Parked feedback_miss_streak=0 semantic_error_streak=0 "
       "rebuild_required=false",
     "ControlDead->Parked:Stop"},
    {"unknown_event", {E::FeedbackTimeout}, static_cast<E>(7), S::FeedbackMiss1,
     L "event=Unknown from=FeedbackMiss1 to=FeedbackMiss1 feedback_miss_streak=1 semantic_error_streak=0 "
       "rebuild_required=false",
     "FeedbackMiss1->FeedbackMiss1:Unknown"},
};

#undef L

// Each row gets its own machine, so no state leaks between cases, and SCOPED_TRACE tags any
// failure with the row name.
TEST(ControlHealth, TransitionTable) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Health m;
    // The reset reason never appears in the transition line; only the session id does.
    m.reset(3, "playback_worker_start");
    std::string scratch;
    // Lead-in events log into scratch, so only the final event's output is compared.
    for (E e : row.before) m.apply(e, scratch);
    // Seeding the log with text proves that apply appends its line instead of replacing the
    // string.
    std::string log = "kept\n";
    m.apply(row.event, log);
    EXPECT_EQ(log, std::string("kept\n") + row.line + "\n");
    EXPECT_EQ(m.state(), row.next);
    EXPECT_EQ(m.last_transition(), row.last_transition);
    // rebuild_required follows the resulting state alone. It is true exactly in ControlDead and
    // RebuildRequired, and false again once a timeout moves ControlDead to ControlDegraded.
    EXPECT_EQ(m.rebuild_required(), row.next == S::ControlDead || row.next == S::RebuildRequired);
  }
}

TEST(ControlHealth, SummaryAndNames) {
  Health m;
  // A fresh machine already reports session 0, Parked, zero streaks and last_transition=initial,
  // so one_line is usable before any reset.
  EXPECT_EQ(m.one_line("control_health"),
            "control_health: session_id=0 state=Parked feedback_miss_streak=0 semantic_error_streak=0 "
            "rebuild_required=false last_transition=initial");
  m.reset(11, "playback_worker_start");
  std::string log;
  // One timeout sets the miss streak to 1. The socket error then moves to ControlDead without
  // clearing it, as feedback_miss_streak=1 in the summary confirms.
  m.apply(E::FeedbackTimeout, log);
  m.apply(E::TcpSocketError, log);
  // one_line prints the tag verbatim, then a colon and the fields.
  EXPECT_EQ(m.one_line("qoAP_ WIP016H10_CONTROL_HEALTH_INIT"),
            "qoAP_ WIP016H10_CONTROL_HEALTH_INIT: session_id=11 state=ControlDead feedback_miss_streak=1 "
            "semantic_error_streak=0 rebuild_required=true last_transition=FeedbackMiss1->ControlDead:TcpSocketError");
  EXPECT_STREQ(Health::event_name(E::Stop), "Stop");
  // Values with no name map to Unknown instead of failing, for events and states alike.
  EXPECT_STREQ(Health::event_name(static_cast<E>(7)), "Unknown");
  EXPECT_STREQ(Health::name(S::RebuildRequired), "RebuildRequired");
  EXPECT_STREQ(Health::name(static_cast<S>(8)), "Unknown");
}

}  // namespace
}  // namespace qov
