/*
 * Tests the receiver network epoch machine with a table of single events, each run on a fresh
 * machine reset to session 4 and, unless the row starts in Idle, first moved straight from Idle to
 * the row's start state. Each row gives the call (transition, fail or invalidate), its verdict,
 * the state after, the one line appended to a log that already holds text, and the recorded last
 * transition and error. Two more tests cover a session making two connect attempts that read the
 * state before moving, and the summary and name lookups.
 */
#include "policy/receiver_network_epoch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qov {
namespace {

using Epoch = QoZyproReceiverNetworkEpochMachine;
using S = Epoch::State;

// fail and invalidate return no verdict, so their rows expect true, the value the loop starts
// with.
enum class Kind { Transition, Fail, Invalidate };

struct Row {
  const char* name;
  S start;
  Kind kind;
  // Only Transition rows read expected and target; fail and invalidate rows fill both with Idle.
  S expected;
  S target;
  const char* text;
  bool verdict;
  S next;
  // Written without its newline; the test adds one when comparing.
  const char* line;
  const char* last_transition;
  // Empty after an accepted move; otherwise the failure or invalidation text, or for a refused
  // move an invalid_transition description.
  const char* last_error;
};

// Prefix joined to each expected line by literal concatenation, undefined right after the table so
// it stays local to it.
#define P "qoAP_ RC3A_RECEIVER_NETWORK_FSM_"

const std::vector<Row> kRows = {
    {"refresh_begin", S::Idle, Kind::Transition, S::Idle, S::Refreshing, "fresh_bonjour_before_play", true,
     S::Refreshing, P "TRANSITION: session_id=4 op=fresh_bonjour_before_play from=Idle to=Refreshing",
     "Idle->Refreshing:fresh_bonjour_before_play", ""},
    {"resolved", S::Refreshing, Kind::Transition, S::Refreshing, S::Fresh, "fresh_receiver_resolved", true,
     S::Fresh, P "TRANSITION: session_id=4 op=fresh_receiver_resolved from=Refreshing to=Fresh",
     "Refreshing->Fresh:fresh_receiver_resolved", ""},
    {"unresolved", S::Refreshing, Kind::Fail, S::Idle, S::Idle, "fresh_bonjour_did_not_resolve_receiver", true,
     S::Failed,
     P "FAILED: session_id=4 from=Refreshing why=\"fresh_bonjour_did_not_resolve_receiver\"",
     "Refreshing->Failed:fresh_bonjour_did_not_resolve_receiver", "fresh_bonjour_did_not_resolve_receiver"},
    {"bound", S::Fresh, Kind::Transition, S::Fresh, S::EndpointBound, "endpoint_bound_for_hkp", true,
     S::EndpointBound, P "TRANSITION: session_id=4 op=endpoint_bound_for_hkp from=Fresh to=EndpointBound",
     "Fresh->EndpointBound:endpoint_bound_for_hkp", ""},
    {"pairing", S::EndpointBound, Kind::Transition, S::EndpointBound, S::Pairing, "hkp_pairing_begin", true,
     S::Pairing, P "TRANSITION: session_id=4 op=hkp_pairing_begin from=EndpointBound to=Pairing",
     "EndpointBound->Pairing:hkp_pairing_begin", ""},
    {"setup_record", S::Pairing, Kind::Transition, S::Pairing, S::SetupRecord, "encrypted_setup_record_begin",
     true, S::SetupRecord,
     P "TRANSITION: session_id=4 op=encrypted_setup_record_begin from=Pairing to=SetupRecord",
     "Pairing->SetupRecord:encrypted_setup_record_begin", ""},
    // A session that named its receiver by address leaves the machine Idle.
    {"setup_record_from_idle", S::Idle, Kind::Transition, S::Pairing, S::SetupRecord,
     "encrypted_setup_record_begin", false, S::Idle,
     P "REJECT: session_id=4 op=encrypted_setup_record_begin expected=Pairing actual=Idle",
     "reset:playback_worker_start", "invalid_transition op=encrypted_setup_record_begin expected=Pairing actual=Idle"},
    {"invalidate_pairing", S::Pairing, Kind::Invalidate, S::Idle, S::Idle, "address_changed", true,
     S::Invalidated,
     P "INVALIDATED: session_id=4 from=Pairing why=\"address_changed\" fresh_discovery_required=true",
     "Pairing->Invalidated:address_changed", "address_changed"},
    {"fail_from_failed", S::Failed, Kind::Fail, S::Idle, S::Idle, "again", true, S::Failed,
     P "FAILED: session_id=4 from=Failed why=\"again\"", "Failed->Failed:again", "again"},
};

#undef P

TEST(ReceiverNetworkEpoch, TransitionTable) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Epoch m;
    m.reset(4, "playback_worker_start");
    std::string scratch;
    // The ASSERT requires a direct jump from Idle to the row's start state, such as Idle->Pairing,
    // to be accepted; its line goes to scratch so only the event's own line is compared.
    if (row.start != S::Idle) {
      ASSERT_TRUE(m.transition(S::Idle, row.start, "setup", scratch));
    }
    std::string log = "kept\n";
    // Stays true for fail and invalidate, which return nothing.
    bool verdict = true;
    switch (row.kind) {
      case Kind::Transition: verdict = m.transition(row.expected, row.target, row.text, log); break;
      case Kind::Fail: m.fail(row.text, log); break;
      case Kind::Invalidate: m.invalidate(row.text, log); break;
    }
    EXPECT_EQ(verdict, row.verdict);
    // The earlier text must survive, followed by exactly one new line.
    EXPECT_EQ(log, std::string("kept\n") + row.line + "\n");
    EXPECT_EQ(m.state(), row.next);
    // Rows that start in Idle run no setup move, so a refused event there leaves the reset's
    // last_transition in place.
    EXPECT_EQ(m.last_transition(), row.last_transition);
    EXPECT_EQ(m.last_error(), row.last_error);
  }
}

// A refreshed session with two connect attempts: only the first moves the
// machine, the way the session reads the state before each move.
TEST(ReceiverNetworkEpoch, OnlyFirstConnectAttemptMoves) {
  Epoch m;
  m.reset(4, "playback_worker_start");
  std::string log;
  m.transition(S::Idle, S::Refreshing, "fresh_bonjour_before_play", log);
  m.transition(S::Refreshing, S::Fresh, "fresh_receiver_resolved", log);
  int lines_per_attempt[2] = {0, 0};
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string connect_text;
    // Reading the state first makes the second attempt skip both moves and write nothing, instead
    // of being refused with REJECT lines.
    if (m.state() == S::Fresh) m.transition(S::Fresh, S::EndpointBound, "endpoint_bound_for_hkp", connect_text);
    if (m.state() == S::EndpointBound) m.transition(S::EndpointBound, S::Pairing, "hkp_pairing_begin", connect_text);
    // Counts the lines written during this attempt alone, by the newlines in its own text.
    lines_per_attempt[attempt] = static_cast<int>(std::count(connect_text.begin(), connect_text.end(), '\n'));
  }
  // The first attempt moves Fresh->EndpointBound->Pairing, writing two lines.
  EXPECT_EQ(lines_per_attempt[0], 2);
  EXPECT_EQ(lines_per_attempt[1], 0);
  EXPECT_EQ(m.state(), S::Pairing);
}

TEST(ReceiverNetworkEpoch, SummaryAndNames) {
  Epoch m;
  m.reset(21, "playback_worker_start");
  // Before any event the summary carries no last_error field.
  EXPECT_EQ(m.one_line("epoch"), "epoch: session_id=21 state=Idle last_transition=reset:playback_worker_start");
  std::string log;
  m.fail("fresh_bonjour_did_not_resolve_receiver", log);
  // A failure straight from Idle records Idle->Failed and adds last_error at the end of the
  // summary.
  EXPECT_EQ(m.one_line("epoch"),
            "epoch: session_id=21 state=Failed last_transition=Idle->Failed:fresh_bonjour_did_not_resolve_receiver "
            "last_error=fresh_bonjour_did_not_resolve_receiver");
  EXPECT_STREQ(Epoch::name(S::Streaming), "Streaming");
  // 9 is past the state names and falls back to "Unknown".
  EXPECT_STREQ(Epoch::name(static_cast<S>(9)), "Unknown");
}

}  // namespace
}  // namespace qov
