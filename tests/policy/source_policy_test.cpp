/*
 * Tests two policy machines: source policy selection, which turns a source kind and a requested
 * profile into an effective profile, and the lifecycle that follows a profile from UI editing
 * through a running session to release. Each decide row uses a fresh machine with session 5 and
 * checks the whole verdict, the last transition and the single line decide writes. Later tests
 * chain decide and commit, or commit with no decide at all, to pin the exact FSM and COMMIT lines.
 * The lifecycle table runs its steps in order on one machine, showing that every move is accepted
 * from whatever state it finds and appends exactly one line.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "policy/policy_lifecycle.hpp"
#include "policy/source_policy_selection.hpp"

namespace qov {
namespace {

using Sel = QoZyproSourcePolicySelectionMachine;
using SState = Sel::State;
using Profile = Sel::ProfileKind;
using Reason = Sel::Reason;
using Life = QoZyproPolicyLifecycleMachine;
using LState = Life::State;

// Casts raw numbers to the enums so rows can use values past the named ones, such as profile 7 or
// source 9, which print as Unknown.
Profile P(uint32_t v) { return static_cast<Profile>(v); }
// Same cast for sources: 0 prints AudioFile, 1 WasapiLoopback, 2 TestTone, and 3 or higher
// Unknown.
SourceKind S(uint32_t v) { return static_cast<SourceKind>(v); }

// The decide table, row by row: each row on a freshly reset machine.
struct DecideRow {
  // Raw source value passed through S.
  uint32_t source;
  // Raw profile value: 0 is Experiment_30ms, 1 Monitoring_60ms, 2 MusicStreaming_2000ms; 3 is the
  // one value rejected, while 4 and 7 also print Unknown but are kept as asked.
  uint32_t requested;
  // Lab override flag; the verdict echoes it unchanged.
  bool lab;
  // Expected state, both in the verdict and in the machine afterwards.
  SState state;
  // Expected effective profile; it differs from the requested one only when an AudioFile is
  // promoted to 2.
  uint32_t effective;
  // Reason depends on the source as well as the profile.
  Reason reason;
  // allow_graph_prime; false only in rejected rows, which are also the only rows that set
  // last_error.
  bool allow;
  bool promoted;
  // Also the trace label, since it names the source and both profiles.
  const char* last_transition;
};

TEST(SourcePolicySelection, DecideTable) {
  // Profile 3 is rejected for every source, with or without the lab flag. Promotion happens only
  // for AudioFile with profile 0 or 1 and no lab flag; with the flag the short profile is kept as
  // LabOverrideAccepted. WASAPI gets WasapiMonitoringAllowed only for profiles 0 and 1, and the
  // test tone gets TestToneLabAllowed only for profile 0.
  const DecideRow rows[] = {
      // No profile is rejected, whatever the source and the override.
      {0, 3, false, SState::PolicyRejected, 3, Reason::UnknownProfile, false, false, "decide:AudioFile:Unknown->Unknown"},
      {1, 3, false, SState::PolicyRejected, 3, Reason::UnknownProfile, false, false,
       "decide:WasapiLoopback:Unknown->Unknown"},
      {2, 3, true, SState::PolicyRejected, 3, Reason::UnknownProfile, false, false, "decide:TestTone:Unknown->Unknown"},
      // The live capture keeps what was asked.
      {1, 0, false, SState::EffectivePolicySelected, 0, Reason::WasapiMonitoringAllowed, true, false,
       "decide:WasapiLoopback:Experiment_30ms (lab-only)->Experiment_30ms (lab-only)"},
      {1, 1, false, SState::EffectivePolicySelected, 1, Reason::WasapiMonitoringAllowed, true, false,
       "decide:WasapiLoopback:Monitoring_60ms->Monitoring_60ms"},
      {1, 1, true, SState::EffectivePolicySelected, 1, Reason::WasapiMonitoringAllowed, true, false,
       "decide:WasapiLoopback:Monitoring_60ms->Monitoring_60ms"},
      {1, 2, false, SState::EffectivePolicySelected, 2, Reason::None, true, false,
       "decide:WasapiLoopback:MusicStreaming_2000ms->MusicStreaming_2000ms"},
      {1, 7, false, SState::EffectivePolicySelected, 7, Reason::None, true, false,
       "decide:WasapiLoopback:Unknown->Unknown"},
      // The test tone keeps what was asked; only the lab profile has a reason.
      {2, 0, false, SState::EffectivePolicySelected, 0, Reason::TestToneLabAllowed, true, false,
       "decide:TestTone:Experiment_30ms (lab-only)->Experiment_30ms (lab-only)"},
      {2, 1, false, SState::EffectivePolicySelected, 1, Reason::None, true, false,
       "decide:TestTone:Monitoring_60ms->Monitoring_60ms"},
      {2, 1, true, SState::EffectivePolicySelected, 1, Reason::None, true, false,
       "decide:TestTone:Monitoring_60ms->Monitoring_60ms"},
      {2, 2, false, SState::EffectivePolicySelected, 2, Reason::None, true, false,
       "decide:TestTone:MusicStreaming_2000ms->MusicStreaming_2000ms"},
      // A file on a short profile: the override keeps it, else promotion.
      {0, 0, true, SState::LabOverrideAccepted, 0, Reason::LabOverride, true, false,
       "decide:AudioFile:Experiment_30ms (lab-only)->Experiment_30ms (lab-only)"},
      {0, 1, true, SState::LabOverrideAccepted, 1, Reason::LabOverride, true, false,
       "decide:AudioFile:Monitoring_60ms->Monitoring_60ms"},
      {0, 0, false, SState::AutoPromoted, 2, Reason::MusicStreamingRequired, true, true,
       "decide:AudioFile:Experiment_30ms (lab-only)->MusicStreaming_2000ms"},
      {0, 1, false, SState::AutoPromoted, 2, Reason::MusicStreamingRequired, true, true,
       "decide:AudioFile:Monitoring_60ms->MusicStreaming_2000ms"},
      {0, 2, false, SState::EffectivePolicySelected, 2, Reason::None, true, false,
       "decide:AudioFile:MusicStreaming_2000ms->MusicStreaming_2000ms"},
      {0, 4, true, SState::EffectivePolicySelected, 4, Reason::None, true, false, "decide:AudioFile:Unknown->Unknown"},
      // No source, or a source past the table: kept as asked.
      {3, 1, false, SState::EffectivePolicySelected, 1, Reason::None, true, false,
       "decide:Unknown:Monitoring_60ms->Monitoring_60ms"},
      {9, 0, true, SState::EffectivePolicySelected, 0, Reason::None, true, false,
       "decide:Unknown:Experiment_30ms (lab-only)->Experiment_30ms (lab-only)"},
  };
  // Each row builds and resets its own machine, so no verdict leaks into the next row.
  for (const DecideRow& r : rows) {
    SCOPED_TRACE(r.last_transition);
    Sel m;
    m.reset(5, "playback_worker_start");
    std::string log;
    // 1234 is passed as the file size for every source and is only echoed back, never changing the
    // verdict.
    const Sel::Decision d = m.decide(S(r.source), P(r.requested), 1234, r.lab, log);
    EXPECT_EQ(d.state, r.state);
    EXPECT_EQ(d.source, S(r.source));
    EXPECT_EQ(d.requested, P(r.requested));
    EXPECT_EQ(d.effective, P(r.effective));
    EXPECT_EQ(d.reason, r.reason);
    EXPECT_EQ(d.allow_graph_prime, r.allow);
    EXPECT_EQ(d.auto_promoted, r.promoted);
    EXPECT_EQ(d.lab_override, r.lab);
    EXPECT_EQ(d.file_size_bytes, 1234u);
    EXPECT_EQ(m.state(), r.state);
    EXPECT_EQ(m.last_transition(), r.last_transition);
    // last_error is set only by a rejection.
    EXPECT_EQ(m.last_error(), r.allow ? "" : "unknown requested profile");
    // One line, ending in its newline.
    ASSERT_FALSE(log.empty());
    // The one newline must be the last character, so decide writes exactly one line.
    EXPECT_EQ(log.find('\n'), log.size() - 1);
    // rfind from position 0 works as a prefix test.
    EXPECT_EQ(log.rfind("qoAP_ WIP016H10_SOURCE_POLICY_FSM: session_id=5 source=", 0), 0u);
  }
}

TEST(SourcePolicySelection, DecisionAndCommitLines) {
  Sel m;
  m.reset(7, "playback_worker_start");
  // Text already in the log is kept; both new lines are appended after it.
  std::string log = "earlier\n";
  // AudioFile with Monitoring60 and no lab flag is promoted to MusicStreaming2000; the zero file
  // size is accepted.
  m.decide(SourceKind::AudioFile, Profile::Monitoring60, 0, false, log);
  m.commit(log);
  EXPECT_EQ(log,
            "earlier\n"
            "qoAP_ WIP016H10_SOURCE_POLICY_FSM: session_id=7 source=AudioFile requested_profile=\"Monitoring_60ms\" "
            "effective_profile=\"MusicStreaming_2000ms\" state=AutoPromoted reason=MusicStreamingRequired "
            "file_size_bytes=0 auto_promoted=true lab_override=false allow_graph_prime=true\n"
            "qoAP_ WIP016H10_SOURCE_POLICY_COMMIT: session_id=7 state=PolicyCommitted allow_graph_prime=true "
            "effective_profile=\"MusicStreaming_2000ms\"\n");
  EXPECT_EQ(m.state(), SState::PolicyCommitted);
  // Commit names the transition commit and starts it from AutoPromoted, the state decide left.
  EXPECT_EQ(m.last_transition(), "AutoPromoted->PolicyCommitted:commit");
  // The summary carries the committed state together with the verdict fields from the last decide.
  EXPECT_EQ(m.one_line("T"),
            "T: session_id=7 state=PolicyCommitted source=AudioFile requested=\"Monitoring_60ms\" "
            "effective=\"MusicStreaming_2000ms\" reason=MusicStreamingRequired allow_graph_prime=true "
            "auto_promoted=true lab_override=false last_transition=AutoPromoted->PolicyCommitted:commit");
}

TEST(SourcePolicySelection, SummaryAfterConstructionAndReset) {
  Sel m;
  // Construction gives session 0 and last_transition=initial, with every verdict field empty.
  EXPECT_EQ(m.one_line("T"),
            "T: session_id=0 state=Idle source=Unknown requested=\"Unknown\" effective=\"Unknown\" reason=None "
            "allow_graph_prime=false auto_promoted=false lab_override=false last_transition=initial");
  m.reset(7, "playback_worker_start");
  // Reset sets the session and records reset:<reason>, while the verdict stays empty.
  EXPECT_EQ(m.one_line("T"),
            "T: session_id=7 state=Idle source=Unknown requested=\"Unknown\" effective=\"Unknown\" reason=None "
            "allow_graph_prime=false auto_promoted=false lab_override=false "
            "last_transition=reset:playback_worker_start");
}

TEST(SourcePolicySelection, RejectedVerdictAndCommitBeforeDecide) {
  Sel m;
  m.reset(2, "r");
  std::string log;
  // commit with no verdict finds the flag false.
  m.commit(log);
  // With no allowed verdict, commit moves to PolicyRejected, even straight from Idle.
  EXPECT_EQ(m.state(), SState::PolicyRejected);
  EXPECT_EQ(m.last_transition(), "Idle->PolicyRejected:commit_rejected");
  EXPECT_EQ(log,
            "qoAP_ WIP016H10_SOURCE_POLICY_COMMIT: session_id=2 state=PolicyRejected allow_graph_prime=false "
            "effective_profile=\"Unknown\"\n");

  log.clear();
  // Profile::None is rejected and writes its FSM line; the commit after it stays in
  // PolicyRejected.
  m.decide(SourceKind::WasapiLoopback, Profile::None, 0, false, log);
  m.commit(log);
  // Commit from PolicyRejected still records a self-transition named commit_rejected.
  EXPECT_EQ(m.last_transition(), "PolicyRejected->PolicyRejected:commit_rejected");
  EXPECT_EQ(log,
            "qoAP_ WIP016H10_SOURCE_POLICY_FSM: session_id=2 source=WasapiLoopback requested_profile=\"Unknown\" "
            "effective_profile=\"Unknown\" state=PolicyRejected reason=UnknownProfile file_size_bytes=0 "
            "auto_promoted=false lab_override=false allow_graph_prime=false\n"
            "qoAP_ WIP016H10_SOURCE_POLICY_COMMIT: session_id=2 state=PolicyRejected allow_graph_prime=false "
            "effective_profile=\"Unknown\"\n");

  // An accepted verdict after the rejection replaces it but keeps the error
  // until the next reset; decide also works after a commit.
  log.clear();
  // The first decide is accepted; the second overwrites it, so decision() reflects only the latest
  // call while the log keeps both lines in call order.
  const Sel::Decision d = m.decide(SourceKind::WasapiLoopback, Profile::Monitoring60, 0, false, log);
  m.decide(SourceKind::TestTone, Profile::MusicStreaming2000, 9, true, log);
  EXPECT_TRUE(d.allow_graph_prime);
  EXPECT_EQ(m.decision().source, SourceKind::TestTone);
  EXPECT_EQ(m.decision().effective, Profile::MusicStreaming2000);
  // Two decides, two lines, with no commit in between.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  EXPECT_NE(log.find("source=WasapiLoopback"), std::string::npos);
  EXPECT_LT(log.find("source=WasapiLoopback"), log.find("source=TestTone"));
  // Accepted verdicts do not clear the earlier error.
  EXPECT_EQ(m.last_error(), "unknown requested profile");
  // one_line appends last_error only while it is non-empty.
  EXPECT_TRUE(m.one_line("T").ends_with(" last_error=unknown requested profile"));
  m.reset(2, "again");
  // Reset is what clears the error and removes the field from the summary.
  EXPECT_EQ(m.last_error(), "");
  EXPECT_EQ(m.one_line("T").find("last_error"), std::string::npos);
}

// The lifecycle: every move is accepted in every state and writes its line.
struct LifeStep {
  const char* op;
  // The move under test; it takes the machine and a log to append to.
  std::function<void(Life&, std::string&)> call;
  // State expected after the move.
  LState state;
  // Expected line without its newline.
  const char* line;
  const char* last_transition;
};

TEST(PolicyLifecycle, MovesTable) {
  // Steps run in sequence on one machine, so each from= is the state the step before left.
  // request_next's line has no from or to and only records the pending profile. The last two steps
  // capture again after release and lock without a commit, showing no move is refused.
  const std::vector<LifeStep> steps = {
      {"capture", [](Life& m, std::string& l) { m.capture(Profile::Monitoring60, Profile::MusicStreaming2000, l); },
       LState::CapturedAtPlayPressed,
       "qoAP_ WIP016H10_POLICY_LIFECYCLE: session_id=3 from=EditableInUI to=CapturedAtPlayPressed "
       "requested_profile=\"Monitoring_60ms\" effective_profile=\"MusicStreaming_2000ms\" "
       "applies_to_current_session=true",
       "EditableInUI->CapturedAtPlayPressed:capture"},
      {"commit", [](Life& m, std::string& l) { m.commit(l); }, LState::CommittedForSession,
       "qoAP_ WIP016H10_POLICY_LIFECYCLE: session_id=3 from=CapturedAtPlayPressed to=CommittedForSession "
       "active_session_policy=\"MusicStreaming_2000ms\"",
       "CapturedAtPlayPressed->CommittedForSession:commit"},
      {"lock_running", [](Life& m, std::string& l) { m.lock_running(l); }, LState::LockedDuringRunning,
       "qoAP_ WIP016H10_POLICY_LIFECYCLE: session_id=3 from=CommittedForSession to=LockedDuringRunning "
       "active_session_policy=\"MusicStreaming_2000ms\" mutable_mid_session=false",
       "CommittedForSession->LockedDuringRunning:running"},
      {"request_next", [](Life& m, std::string& l) { m.request_next(Profile::Experiment30, l); },
       LState::PendingNextSession,
       "qoAP_ WIP016H10_POLICY_LIFECYCLE: session_id=3 ui_requested_change=\"Experiment_30ms (lab-only)\" "
       "active_session_policy=\"MusicStreaming_2000ms\" applies_to_next_session=true",
       "LockedDuringRunning->PendingNextSession:ui_change"},
      {"release_after_stop", [](Life& m, std::string& l) { m.release_after_stop(l); }, LState::ReleasedAfterStop,
       "qoAP_ WIP016H10_POLICY_LIFECYCLE: session_id=3 from=PendingNextSession to=ReleasedAfterStop "
       "policy_released=true",
       "PendingNextSession->ReleasedAfterStop:stop"},
      // Nothing is refused: a capture after the stop, with profiles past the table.
      {"capture again", [](Life& m, std::string& l) { m.capture(P(3), P(9), l); }, LState::CapturedAtPlayPressed,
       "qoAP_ WIP016H10_POLICY_LIFECYCLE: session_id=3 from=ReleasedAfterStop to=CapturedAtPlayPressed "
       "requested_profile=\"Unknown\" effective_profile=\"Unknown\" applies_to_current_session=true",
       "ReleasedAfterStop->CapturedAtPlayPressed:capture"},
      {"lock_running twice", [](Life& m, std::string& l) { m.lock_running(l); }, LState::LockedDuringRunning,
       "qoAP_ WIP016H10_POLICY_LIFECYCLE: session_id=3 from=CapturedAtPlayPressed to=LockedDuringRunning "
       "active_session_policy=\"Unknown\" mutable_mid_session=false",
       "CapturedAtPlayPressed->LockedDuringRunning:running"},
  };
  Life m;
  // Session 3 appears in every line that follows.
  m.reset(3, "x");
  EXPECT_EQ(m.one_line("T"),
            "T: session_id=3 state=EditableInUI requested=\"Unknown\" effective=\"Unknown\" pending_next=\"Unknown\" "
            "last_transition=reset:x");
  // all gathers each step's log to show the lines concatenate without loss or reordering.
  std::string all = "kept\n";
  std::string expected_all = "kept\n";
  for (const LifeStep& s : steps) {
    SCOPED_TRACE(s.op);
    std::string log;
    // Each move gets a fresh log, so the check below sees only its own line.
    s.call(m, log);
    EXPECT_EQ(log, std::string(s.line) + "\n");
    EXPECT_EQ(m.state(), s.state);
    EXPECT_EQ(m.last_transition(), s.last_transition);
    all += log;
    expected_all += std::string(s.line) + "\n";
  }
  // Joined output equals the expected lines in step order after the kept prefix.
  EXPECT_EQ(all, expected_all);
  // request_next changed only the pending profile; capture replaced the two others.
  EXPECT_EQ(m.one_line("T"),
            "T: session_id=3 state=LockedDuringRunning requested=\"Unknown\" effective=\"Unknown\" "
            "pending_next=\"Experiment_30ms (lab-only)\" "
            "last_transition=CapturedAtPlayPressed->LockedDuringRunning:running");
}

TEST(PolicyLifecycle, ReleaseFromEditableAndConstruction) {
  Life m;
  EXPECT_EQ(m.one_line("T"),
            "T: session_id=0 state=EditableInUI requested=\"Unknown\" effective=\"Unknown\" pending_next=\"Unknown\" "
            "last_transition=initial");
  std::string log;
  // release_after_stop is accepted straight from EditableInUI on a machine never reset, and is
  // logged with session_id=0.
  m.release_after_stop(log);
  EXPECT_EQ(log,
            "qoAP_ WIP016H10_POLICY_LIFECYCLE: session_id=0 from=EditableInUI to=ReleasedAfterStop "
            "policy_released=true\n");
  // The transition is tagged stop regardless of the state it leaves.
  EXPECT_EQ(m.last_transition(), "EditableInUI->ReleasedAfterStop:stop");
}

}  // namespace
}  // namespace qov
