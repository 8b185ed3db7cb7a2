/*
 * Checks the cold-start bootstrap machine through its public calls. Each test builds a machine and
 * resets it with a session id. Some tests then record an attempt count. The machine is driven with
 * force, fail or transition, and the test compares the appended log line, state, last_transition,
 * last_error and destroy flag with expected values. A shared table makes one call per row, and
 * further tests cover the connect-and-pair step list, stream_ready across state values, the
 * one_line summary, name lookups, limits read from environment variables, and the RTP gate that
 * can move the machine into StreamReady.
 */
#include "policy/cold_start.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/env.hpp"

namespace qov {
namespace {

using Cold = QoZyproColdStartBootstrapMachine;
using S = Cold::State;
using F = Cold::Failure;

// Picks the machine call a row makes: force(target), fail(failure) or transition(expected,
// target).
enum class Kind { Force, Fail, Transition };

// One table case; fields the row's kind does not use hold filler values such as Idle or None that
// the test never reads for that kind.
struct Row {
  const char* name;
  S start;  // forced after reset(5, ...)
  Kind kind;
  S target;      // force / transition next
  S expected;    // transition expected
  F failure;     // fail
  const char* text;  // op or detail
  // Expected return of force or transition; fail returns nothing, so fail rows keep the test's
  // initial true.
  bool verdict;
  S next;
  const char* line;
  // A refused transition keeps the value left by the setup force, as the guarded_refused row
  // shows.
  const char* last_transition;
  const char* last_error;
};

// Prefix of every expected log line; adjacent string literals join it to each row's text, and it
// is undefined right after the table.
#define P "qoAP_ WIP016H4_COLD_BOOTSTRAP_"

// Rows show that force returns true even onto the same state or an unnamed one. Fail moves to
// Failed except RetryExhausted, which lands in Exhausted. Detail text is written between quotes
// with inner quotes left as they are.
const std::vector<Row> kRows = {
    {"endpoint", S::Idle, Kind::Force, S::EndpointSelected, S::Idle, F::None, "receiver_endpoint_selected", true,
     S::EndpointSelected, P "FORCE: session_id=5 op=receiver_endpoint_selected from=Idle to=EndpointSelected",
     "Idle->EndpointSelected:force:receiver_endpoint_selected", ""},
    {"force_same_state", S::TcpConnecting, Kind::Force, S::TcpConnecting, S::Idle, F::None, "again", true,
     S::TcpConnecting, P "FORCE: session_id=5 op=again from=TcpConnecting to=TcpConnecting",
     "TcpConnecting->TcpConnecting:force:again", ""},
    {"recovery_restart", S::StreamReady, Kind::Force, S::TcpConnecting, S::Idle, F::None,
     "fresh_tcp_hkp_connect_attempt_1", true, S::TcpConnecting,
     P "FORCE: session_id=5 op=fresh_tcp_hkp_connect_attempt_1 from=StreamReady to=TcpConnecting",
     "StreamReady->TcpConnecting:force:fresh_tcp_hkp_connect_attempt_1", ""},
    {"force_unknown", S::Idle, Kind::Force, static_cast<S>(18), S::Idle, F::None, "odd", true,
     static_cast<S>(18), P "FORCE: session_id=5 op=odd from=Idle to=Unknown", "Idle->Unknown:force:odd", ""},
    {"no_endpoint", S::Idle, Kind::Fail, S::Idle, S::Idle, F::EndpointMissing, "no receiver endpoint after scan",
     true, S::Failed,
     P "FAIL: session_id=5 failure=EndpointMissing detail=\"no receiver endpoint after scan\" "
       "destroy_control_session=true next=fresh_session_retry",
     "fail:EndpointMissing", "no receiver endpoint after scan"},
    {"pair_fail", S::TcpConnecting, Kind::Fail, S::Idle, S::Idle, F::PairSetupFail,
     "connect_with_pin_failed attempt=2", true, S::Failed,
     P "FAIL: session_id=5 failure=PairSetupFail detail=\"connect_with_pin_failed attempt=2\" "
       "destroy_control_session=true next=fresh_session_retry",
     "fail:PairSetupFail", "connect_with_pin_failed attempt=2"},
    {"exhausted", S::Retrying, Kind::Fail, S::Idle, S::Idle, F::RetryExhausted, "gave up", true, S::Exhausted,
     P "FAIL: session_id=5 failure=RetryExhausted detail=\"gave up\" destroy_control_session=true "
       "next=fresh_session_retry",
     "fail:RetryExhausted", "gave up"},
    {"fail_none", S::Setup1Flow, Kind::Fail, S::Idle, S::Idle, F::None, "", true, S::Failed,
     P "FAIL: session_id=5 failure=None detail=\"\" destroy_control_session=true next=fresh_session_retry",
     "fail:None", ""},
    {"fail_unknown", S::Setup1Flow, Kind::Fail, S::Idle, S::Idle, static_cast<F>(13), "odd \"kind\"", true,
     S::Failed,
     P "FAIL: session_id=5 failure=Unknown detail=\"odd \"kind\"\" destroy_control_session=true "
       "next=fresh_session_retry",
     "fail:Unknown", "odd \"kind\""},
    {"guarded_ok", S::Idle, Kind::Transition, S::EndpointSelected, S::Idle, F::None, "pick", true,
     S::EndpointSelected, P "TRANSITION: session_id=5 op=pick from=Idle to=EndpointSelected attempt=2/3",
     "Idle->EndpointSelected:pick", ""},
    {"guarded_refused", S::TcpConnected, Kind::Transition, S::InfoReady, S::InfoRequested, F::None, "info", false,
     S::TcpConnected, P "REJECT: session_id=5 op=info expected=InfoRequested actual=TcpConnected",
     "TcpConnecting->TcpConnected:force:setup",
     "invalid_transition op=info expected=InfoRequested actual=TcpConnected"},
};

#undef P

// Each row gets a fresh machine, so no state or flag carries between cases.
TEST(ColdStart, TransitionTable) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Cold m;
    // Session 5 is the session_id=5 that every expected line carries.
    m.reset(5, "playback_worker_start");
    // Stored as 2/3, which only TRANSITION lines print here.
    m.note_attempt(2, 3);
    // Setup forces write to scratch so the checked log holds only the row's own line.
    std::string scratch;
    if (row.start != S::Idle) {
      // A TcpConnected start goes through TcpConnecting first, which is why guarded_refused
      // expects last_transition TcpConnecting->TcpConnected:force:setup.
      if (row.start == S::TcpConnected) m.force(S::TcpConnecting, "setup", scratch);
      m.force(row.start, "setup", scratch);
    }
    // Pre-filled text proves the machine appends one newline-terminated line instead of replacing
    // the log.
    std::string log = "kept\n";
    bool verdict = true;
    switch (row.kind) {
      case Kind::Force: verdict = m.force(row.target, row.text, log); break;
      case Kind::Fail: m.fail(row.failure, row.text, log); break;
      case Kind::Transition: verdict = m.transition(row.expected, row.target, row.text, log); break;
    }
    EXPECT_EQ(verdict, row.verdict);
    EXPECT_EQ(log, std::string("kept\n") + row.line + "\n");
    EXPECT_EQ(m.state(), row.next);
    EXPECT_EQ(m.last_transition(), row.last_transition);
    EXPECT_EQ(m.last_error(), row.last_error);
    // Only fail sets the destroy flag; forces and transitions after reset leave it false.
    EXPECT_EQ(m.should_destroy_control_session(), row.kind == Kind::Fail);
    if (row.kind == Kind::Fail) {
      EXPECT_EQ(m.failure(), row.failure);
    }
    // recovery_restart leaves StreamReady, so even though it started there it expects false.
    EXPECT_EQ(m.stream_ready(), row.next == S::StreamReady);
  }
}

TEST(ColdStart, ConnectPairStepsLeadToControlCipher) {
  Cold m;
  m.reset(1, "playback_worker_start");
  std::string log;
  m.note_attempt(1, 3);
  m.force(S::TcpConnecting, "fresh_tcp_hkp_connect_attempt_1", log);
  S previous = S::TcpConnecting;
  // Each step's next must be the numeric successor of the one before, starting after
  // TcpConnecting, so the step list and the enum order must agree.
  for (const ColdStartStep& step : kColdStartConnectPairSteps) {
    // Each stage follows the one before it.
    EXPECT_EQ(static_cast<uint32_t>(step.next), static_cast<uint32_t>(previous) + 1) << step.op;
    m.force(step.next, step.op, log);
    previous = step.next;
  }
  EXPECT_EQ(m.state(), S::ControlCipherReady);
  EXPECT_TRUE(log.ends_with("qoAP_ WIP016H4_COLD_BOOTSTRAP_FORCE: session_id=1 op=control_cipher_ready "
                            "from=HkpPairM4Verified to=ControlCipherReady\n"));
  // Nine lines: one for the TcpConnecting force plus one per step, so the step list holds eight
  // entries.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 9);
}

// No reset is called; force works on a default-constructed machine too.
TEST(ColdStart, StreamReadyOnlyInStreamReady) {
  Cold m;
  std::string log;
  // The loop includes kStateCount itself, so that value is probed as well and must report not
  // ready.
  for (uint32_t s = 0; s <= Cold::kStateCount; ++s) {
    m.force(static_cast<S>(s), "probe", log);
    EXPECT_EQ(m.stream_ready(), s == static_cast<uint32_t>(S::StreamReady)) << Cold::name(static_cast<S>(s));
  }
}

TEST(ColdStart, SummaryShowsAttemptAsStored) {
  Cold m;
  m.reset(12, "playback_worker_start");
  // Right after reset: attempt 0/0, failure None, flag false, last_transition reset:<reason>, and
  // no last_error field while it is empty.
  EXPECT_EQ(m.one_line("qoAP_ WIP016H10_COLD_START_FSM_INIT"),
            "qoAP_ WIP016H10_COLD_START_FSM_INIT: session_id=12 state=Idle failure=None attempt=0/0 "
            "destroy_control_session=false last_transition=reset:playback_worker_start");
  // Stored as given: 9 above the limit 3 prints as 9/3 with no clamping.
  m.note_attempt(9, 3);
  std::string log;
  m.fail(F::Setup2BadPorts, "record_status=0", log);
  EXPECT_EQ(m.one_line("cold_start_fsm"),
            "cold_start_fsm: session_id=12 state=Failed failure=Setup2BadPorts attempt=9/3 "
            "destroy_control_session=true last_transition=fail:Setup2BadPorts last_error=record_status=0");
  // The flag survives later forces until the next reset.
  m.force(S::Retrying, "setup_record_proof_incomplete_retry", log);
  EXPECT_TRUE(m.should_destroy_control_session());
  EXPECT_EQ(m.failure(), F::Setup2BadPorts);
  // Reset clears the flag and last_error together.
  m.reset(13, "playback_worker_start");
  EXPECT_FALSE(m.should_destroy_control_session());
  EXPECT_EQ(m.last_error(), "");
}

TEST(ColdStart, Names) {
  EXPECT_STREQ(Cold::name(S::Failed), "Failed");
  // Values outside the named ones, such as 18 and 13, map to Unknown.
  EXPECT_STREQ(Cold::name(static_cast<S>(18)), "Unknown");
  EXPECT_STREQ(Cold::failure_name(F::RetryExhausted), "RetryExhausted");
  EXPECT_STREQ(Cold::failure_name(static_cast<F>(13)), "Unknown");
}

// All three variables get the same value per row, so one expected attempts count serves both
// attempt limits.
TEST(ColdStart, LimitsFromEnvironment) {
  struct LimitRow {
    const char* value;  // nullptr: unset
    uint32_t attempts;
    uint32_t delay_ms;
  };
  const LimitRow rows[] = {
      {nullptr, 3, 650}, {"", 3, 650}, {"x5", 3, 650}, {"0", 1, 0}, {"5", 5, 5}, {"99999", 8, 5000},
  };
  // Receives the error text from env_set or env_unset for the failure message.
  std::string reason;
  for (const LimitRow& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "unset");
    for (const char* name : {"QOZYPRO_WIP016H3_COLD_START_CONNECT_ATTEMPTS",
                             "QOZYPRO_WIP016H3_COLD_START_SETUP_RECORD_ATTEMPTS",
                             "QOZYPRO_WIP016H3_COLD_START_RETRY_DELAY_MS"}) {
      if (row.value) {
        // ASSERT ends the test if a variable cannot be changed, since the checks would otherwise
        // read a stale value.
        ASSERT_TRUE(env_set(name, row.value, reason)) << reason;
      } else {
        ASSERT_TRUE(env_unset(name, reason)) << reason;
      }
    }
    EXPECT_EQ(cold_start_connect_attempts(), row.attempts);
    EXPECT_EQ(cold_start_setup_record_attempts(), row.attempts);
    EXPECT_EQ(cold_start_retry_delay_ms(), row.delay_ms);
  }
}

}  // namespace
}  // namespace qov

namespace qov {
namespace {

using Rtsp = BrenkMirrorRtspSessionMachine::State;
using Graph = QoZyproWip016GraphAuthority::Phase;

// Each row pairs a starting cold state with proof completeness, RTSP state, graph phase and stop
// flag, and gives the gate verdict, the resulting state and the number of log lines written.
TEST(ColdStart, RtpGateTable) {
  struct GateRow {
    const char* name;
    S cold_state;
    bool proof_complete;
    Rtsp rtsp;
    Graph graph;
    bool graph_stop;
    ColdStartRtpGate verdict;
    S next;
    size_t lines;
  };
  // Already in StreamReady with everything met, the gate answers StreamReady silently. From other
  // states it reconciles only with proof complete, RTSP Ready, Playing or Paused, graph Running or
  // SoftReanchor, and no stop. Any failed condition refuses without logging or moving, even in
  // StreamReady.
  const GateRow rows[] = {
      {"ready", S::StreamReady, true, Rtsp::Ready, Graph::Running, false, ColdStartRtpGate::StreamReady,
       S::StreamReady, 0},
      {"ready_but_proof_incomplete", S::StreamReady, false, Rtsp::Ready, Graph::Running, false,
       ColdStartRtpGate::Refused, S::StreamReady, 0},
      {"reconcile_ready_running", S::Retrying, true, Rtsp::Ready, Graph::Running, false,
       ColdStartRtpGate::Reconciled, S::StreamReady, 2},
      {"reconcile_playing_soft", S::Setup1Flow, true, Rtsp::Playing, Graph::SoftReanchor, false,
       ColdStartRtpGate::Reconciled, S::StreamReady, 2},
      {"reconcile_paused", S::Setup1Flow, true, Rtsp::Paused, Graph::Running, false, ColdStartRtpGate::Reconciled,
       S::StreamReady, 2},
      {"graph_stopped", S::Retrying, true, Rtsp::Ready, Graph::Running, true, ColdStartRtpGate::Refused,
       S::Retrying, 0},
      {"graph_priming", S::Retrying, true, Rtsp::Ready, Graph::Priming, false, ColdStartRtpGate::Refused,
       S::Retrying, 0},
      {"graph_stopping", S::Retrying, true, Rtsp::Playing, Graph::Stopping, true, ColdStartRtpGate::Refused,
       S::Retrying, 0},
      {"rtsp_not_ready", S::Retrying, true, Rtsp::SetupPhase1, Graph::Running, false, ColdStartRtpGate::Refused,
       S::Retrying, 0},
      {"rtsp_torn_down", S::Retrying, true, Rtsp::TearingDown, Graph::Running, false, ColdStartRtpGate::Refused,
       S::Retrying, 0},
      {"proof_incomplete", S::Retrying, false, Rtsp::Ready, Graph::Running, false, ColdStartRtpGate::Refused,
       S::Retrying, 0},
  };
  for (const GateRow& row : rows) {
    SCOPED_TRACE(row.name);
    Cold m;
    m.reset(6, "playback_worker_start");
    std::string scratch;
    // The gate reads the machine's current state, so each row forces its start first with output
    // kept out of the checked log.
    m.force(row.cold_state, "setup", scratch);
    std::string log;
    EXPECT_EQ(cold_start_rtp_gate(m, row.proof_complete, row.rtsp, row.graph, row.graph_stop, log), row.verdict);
    EXPECT_EQ(m.state(), row.next);
    EXPECT_EQ(static_cast<size_t>(std::count(log.begin(), log.end(), '\n')), row.lines);
    // Reconciling writes two lines and the last is forced from Setup2RecordFlow whatever the
    // start, so the first line brings the machine to Setup2RecordFlow.
    if (row.verdict == ColdStartRtpGate::Reconciled) {
      EXPECT_TRUE(log.ends_with("qoAP_ WIP016H4_COLD_BOOTSTRAP_FORCE: session_id=6 "
                                "op=h7_reconcile_stream_ready_before_rtp from=Setup2RecordFlow to=StreamReady\n"));
      EXPECT_EQ(m.last_transition(), "Setup2RecordFlow->StreamReady:force:h7_reconcile_stream_ready_before_rtp");
    }
  }
  EXPECT_STREQ(cold_start_rtp_gate_name(ColdStartRtpGate::Reconciled), "Reconciled");
  // A verdict value outside the named ones prints as Unknown.
  EXPECT_STREQ(cold_start_rtp_gate_name(static_cast<ColdStartRtpGate>(3)), "Unknown");
}

}  // namespace
}  // namespace qov
