// The four handshake machines as tables: state, event, verdict, next state and
// the exact line the event appends; then each machine driven the way the
// handshake drives it, with the whole log text of the walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "session/event_channel_machine.hpp"
#include "session/handshake_texts.hpp"
#include "session/rtsp_transaction_machine.hpp"
#include "session/setup1_event_machine.hpp"
#include "session/setup2_record_machine.hpp"

namespace qov {
namespace {

// One row: the machine is put into `from` (any move is accepted from the
// state it is in), then the event runs with a fresh `out`.
template <typename M>
struct Row {
  // Row label, passed to SCOPED_TRACE so a failing row names itself in the gtest output.
  const char* name;
  // State the row is seeded into before the event; the seed's own log line goes to a scratch
  // string, so it never shows up in the row's expected line.
  typename M::State from;
  // Picks which call the row makes: true calls fail() with failure and text, false calls
  // transition() with expected, next and text.
  bool is_fail;
  // Passed as transition()'s expected state; when it differs from the seeded state, the machine
  // refuses and writes a REJECT line instead of moving.
  typename M::State expected;  // move only
  typename M::State next;      // move only
  typename M::Failure failure; // fail only
  const char* text;            // op or detail
  // The bool the call must return; every fail row in these tables expects false, even when the
  // machine ends in a failed state.
  bool verdict;
  // State the machine must be in after the call; for refused moves this equals the seeded state,
  // showing a reject does not move it.
  typename M::State after;
  // Exact log line the call must append, without its trailing newline, which run_rows adds when
  // comparing.
  const char* line;
};

// Forces a machine into any state through the public transition() by naming its current state as
// the expected one, so the move cannot be refused.
template <typename M>
void seed(M& m, typename M::State s) {
  std::string scratch;
  // ASSERT_TRUE inside a void helper only returns from seed; the calling test keeps running but is
  // already marked failed. The move is still recorded as the machine's last transition, e.g.
  // "Idle->Setup2Allowed:seed".
  ASSERT_TRUE(m.transition(m.state(), s, "seed", scratch));
}

// Drives one table: each row gets a fresh machine, the caller's reset, a seed, then exactly one
// event whose verdict, end state and appended text are checked.
template <typename M>
void run_rows(const std::vector<Row<M>>& rows, const std::function<void(M&)>& reset) {
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new machine per row keeps state, notes and last_error from leaking between rows.
    M m;
    reset(m);
    seed(m, r.from);
    // Pre-filled text proves the machine appends to out rather than overwriting it, and the
    // comparison below proves it appends exactly one newline-terminated line.
    std::string out = "kept\n";
    const bool verdict = r.is_fail ? m.fail(r.failure, r.text, out) : m.transition(r.expected, r.next, r.text, out);
    EXPECT_EQ(verdict, r.verdict);
    EXPECT_EQ(m.state(), r.after);
    EXPECT_EQ(out, std::string("kept\n") + r.line + "\n");
  }
}

// ---------------------------------------------------------------- SETUP1/event/SETUP2

using S1 = QoZyproSetup1EventSetup2Machine;

// SETUP1/event gate table: accepted moves, refused moves, moves into and out of Failed, and values
// past the named enums.
TEST(Setup1EventMachine, Table) {
  using S = S1::State;
  using F = S1::Failure;
  // Every row runs after reset(42, ...), hence session_id=42 in each line; event_port stays 0
  // because no row notes a port.
  const std::vector<Row<S1>> rows = {
      {"first step", S::Idle, false, S::Idle, S::Setup1RequestBuilt, F::None, "build_setup1_bplist", true,
       S::Setup1RequestBuilt,
       "qoAP_ WIP016H4_SETUP1_EVENT_SETUP2_TRANSITION: session_id=42 op=build_setup1_bplist from=Idle "
       "to=Setup1RequestBuilt event_port=0"},
      {"gate opens", S::EventReady, false, S::EventReady, S::Setup2Allowed, F::None,
       "setup2_allowed_after_encrypted_event_worker", true, S::Setup2Allowed,
       "qoAP_ WIP016H4_SETUP1_EVENT_SETUP2_TRANSITION: session_id=42 op=setup2_allowed_after_encrypted_event_worker "
       "from=EventReady to=Setup2Allowed event_port=0"},
      {"wrong expected", S::Setup1RequestBuilt, false, S::Idle, S::Setup1EncryptedSent, F::None, "x", false,
       S::Setup1RequestBuilt,
       "qoAP_ WIP016H4_SETUP1_EVENT_SETUP2_REJECT: session_id=42 op=x expected=Idle actual=Setup1RequestBuilt"},
      {"move out of Failed refused", S::Failed, false, S::Setup2Allowed, S::Complete, F::None, "late", false,
       S::Failed,
       "qoAP_ WIP016H4_SETUP1_EVENT_SETUP2_REJECT: session_id=42 op=late expected=Setup2Allowed actual=Failed"},
      {"next beyond the table", S::Idle, false, S::Idle, static_cast<S>(13), F::None, "odd", true,
       static_cast<S>(13),
       "qoAP_ WIP016H4_SETUP1_EVENT_SETUP2_TRANSITION: session_id=42 op=odd from=Idle to=Unknown event_port=0"},
      {"timeout", S::Setup1EncryptedSent, true, S::Idle, S::Idle, F::Timeout, "", false, S::Failed,
       "qoAP_ WIP016H4_SETUP1_EVENT_SETUP2_FAIL: session_id=42 failure=Timeout detail=\"\" setup2_allowed=false"},
      {"non-200", S::Setup1EncryptedSent, true, S::Idle, S::Idle, F::Non200,
       "403 reason=Forbidden body_first64=00ff", false, S::Failed,
       "qoAP_ WIP016H4_SETUP1_EVENT_SETUP2_FAIL: session_id=42 failure=Non200 detail=\"403 reason=Forbidden "
       "body_first64=00ff\" setup2_allowed=false"},
      {"bad bplist", S::Setup1Status200, true, S::Idle, S::Idle, F::BadBplist,
       "SETUP1 response missing valid eventPort", false, S::Failed,
       "qoAP_ WIP016H4_SETUP1_EVENT_SETUP2_FAIL: session_id=42 failure=BadBplist detail=\"SETUP1 response missing "
       "valid eventPort\" setup2_allowed=false"},
      {"zero port", S::Setup1BplistParsed, true, S::Idle, S::Idle, F::MissingEventPort, "eventPort=0", false,
       S::Failed,
       "qoAP_ WIP016H4_SETUP1_EVENT_SETUP2_FAIL: session_id=42 failure=MissingEventPort detail=\"eventPort=0\" "
       "setup2_allowed=false"},
      {"event connect", S::EventTcpConnecting, true, S::Idle, S::Idle, F::EventConnectFail,
       "encrypted_event_worker_start_failed", false, S::Failed,
       "qoAP_ WIP016H4_SETUP1_EVENT_SETUP2_FAIL: session_id=42 failure=EventConnectFail "
       "detail=\"encrypted_event_worker_start_failed\" setup2_allowed=false"},
      {"fail after the gate closes it again", S::Setup2Allowed, true, S::Idle, S::Idle, F::SendFail, "late", false,
       S::Failed,
       "qoAP_ WIP016H4_SETUP1_EVENT_SETUP2_FAIL: session_id=42 failure=SendFail detail=\"late\" "
       "setup2_allowed=false"},
      {"fail on Failed again", S::Failed, true, S::Idle, S::Idle, F::BuildFail, "say \"why\" twice", false,
       S::Failed,
       "qoAP_ WIP016H4_SETUP1_EVENT_SETUP2_FAIL: session_id=42 failure=BuildFail detail=\"say \"why\" twice\" "
       "setup2_allowed=false"},
      {"failure beyond the table", S::Idle, true, S::Idle, S::Idle, static_cast<F>(8), "d", false, S::Failed,
       "qoAP_ WIP016H4_SETUP1_EVENT_SETUP2_FAIL: session_id=42 failure=Unknown detail=\"d\" setup2_allowed=false"},
  };
  // Same reset for all rows, so any difference between lines comes only from the seeded state and
  // the event.
  run_rows<S1>(rows, [](S1& m) { m.reset(42, "setup_record_current_session_begin"); });
}

// Loops over every state value 0..14, including some past the named ones, and checks that the gate
// reads open only for values 10 and 11.
TEST(Setup1EventMachine, GateOnlyInSetup2AllowedAndComplete) {
  for (uint32_t v = 0; v <= 14; ++v) {
    S1 m;
    // seed works here without a prior reset because a default-constructed machine starts in Idle
    // and accepts a move from there to any value.
    seed(m, static_cast<S1::State>(v));
    EXPECT_EQ(m.setup2_allowed(), v == 10 || v == 11) << v;
  }
  S1 m;
  seed(m, S1::State::Setup2Allowed);
  std::string out;
  // Failing from the open gate must close it again, so a failure after Setup2Allowed cannot leave
  // SETUP2 permitted.
  m.fail(S1::Failure::SendFail, "late", out);
  EXPECT_FALSE(m.setup2_allowed());
}

// Name lookups return the enum's own spelling and fall back to "Unknown" for out-of-range values,
// the same text the table rows expect in from=/to=/failure=.
TEST(Setup1EventMachine, NamesEndInUnknown) {
  EXPECT_STREQ(S1::name(S1::State::Idle), "Idle");
  EXPECT_STREQ(S1::name(S1::State::EventTcpConnected), "EventTcpConnected");
  EXPECT_STREQ(S1::name(S1::State::Failed), "Failed");
  EXPECT_STREQ(S1::name(static_cast<S1::State>(13)), "Unknown");
  EXPECT_STREQ(S1::failure_name(S1::Failure::EventConnectFail), "EventConnectFail");
  EXPECT_STREQ(S1::failure_name(static_cast<S1::Failure>(8)), "Unknown");
}

// Shows how one_line builds its summary: prefix, then fixed keys, with last_error added only while
// it holds text.
TEST(Setup1EventMachine, Summaries) {
  S1 m;
  // A fresh machine reports last_transition=initial and has no last_error key at all.
  EXPECT_EQ(m.one_line("setup1_event_fsm"),
            "setup1_event_fsm: session_id=0 state=Idle failure=None event_port=0 setup2_allowed=false "
            "last_transition=initial");
  m.reset(9, "setup_record_current_session_begin");
  std::string out;
  // A refused move leaves last_transition at the reset value but fills last_error with the
  // expected/actual pair, which one_line then appends.
  EXPECT_FALSE(m.transition(S1::State::EventReady, S1::State::Setup2Allowed, "early", out));
  EXPECT_EQ(m.last_transition(), "reset:setup_record_current_session_begin");
  EXPECT_EQ(m.last_error(), "invalid_transition op=early expected=EventReady actual=Idle");
  EXPECT_EQ(m.one_line("setup1_event"),
            "setup1_event: session_id=9 state=Idle failure=None event_port=0 setup2_allowed=false "
            "last_transition=reset:setup_record_current_session_begin last_error=invalid_transition op=early "
            "expected=EventReady actual=Idle");
  // A noted port shows in one_line at once; fail() then records "fail:<failure>" as the last
  // transition and the detail as last_error.
  m.note_event_port(7001);
  m.fail(S1::Failure::EventConnectFail, "eventPort=7001", out);
  EXPECT_EQ(m.one_line("qoAP_ WIP016H7_SETUP1_EVENT_FSM_FINAL"),
            "qoAP_ WIP016H7_SETUP1_EVENT_FSM_FINAL: session_id=9 state=Failed failure=EventConnectFail "
            "event_port=7001 setup2_allowed=false last_transition=fail:EventConnectFail last_error=eventPort=7001");
  // reset clears the port, failure and last_error: the summary has event_port=0 and no last_error
  // key, and last_transition becomes "reset:" plus the given reason.
  m.reset(10, "again");
  EXPECT_EQ(m.one_line("t"),
            "t: session_id=10 state=Idle failure=None event_port=0 setup2_allowed=false last_transition=reset:again");
}

// The handshake's own walk, from reset to the open gate; the port shows from
// the step after it was noted.
TEST(Setup1EventMachine, HandshakeWalk) {
  using S = S1::State;
  // Walks all ten accepted steps of the happy path, each naming the state it expects to leave.
  S1 m;
  m.reset(5, "setup_record_current_session_begin");
  std::string log;
  EXPECT_TRUE(m.transition(S::Idle, S::Setup1RequestBuilt, "build_setup1_bplist", log));
  EXPECT_TRUE(m.transition(S::Setup1RequestBuilt, S::Setup1EncryptedSent, "send_encrypted_setup1", log));
  EXPECT_TRUE(m.transition(S::Setup1EncryptedSent, S::Setup1ResponseRead, "setup1_response_read", log));
  EXPECT_TRUE(m.transition(S::Setup1ResponseRead, S::Setup1Status200, "setup1_status_200", log));
  EXPECT_TRUE(m.transition(S::Setup1Status200, S::Setup1BplistParsed, "setup1_bplist_parsed", log));
  // The port is noted between the parse step and the extract step, so lines up to
  // setup1_bplist_parsed show event_port=0 and every later line shows 49152; each line prints the
  // port held at the moment of that call.
  m.note_event_port(49152);
  EXPECT_TRUE(m.transition(S::Setup1BplistParsed, S::Setup1EventPortExtracted, "setup1_event_port_extracted", log));
  EXPECT_TRUE(m.transition(S::Setup1EventPortExtracted, S::EventTcpConnecting, "event_tcp_connect_begin", log));
  EXPECT_TRUE(m.transition(S::EventTcpConnecting, S::EventTcpConnected, "event_tcp_connected", log));
  EXPECT_TRUE(m.transition(S::EventTcpConnected, S::EventReady, "event_ready_encrypted_worker", log));
  EXPECT_TRUE(m.transition(S::EventReady, S::Setup2Allowed, "setup2_allowed_after_encrypted_event_worker", log));
  // Shared prefix of every TRANSITION line for session 5; only the op, the from/to pair and the
  // port differ.
  const std::string p = "qoAP_ WIP016H4_SETUP1_EVENT_SETUP2_TRANSITION: session_id=5 op=";
  EXPECT_EQ(log, p + "build_setup1_bplist from=Idle to=Setup1RequestBuilt event_port=0\n" + p +
                     "send_encrypted_setup1 from=Setup1RequestBuilt to=Setup1EncryptedSent event_port=0\n" + p +
                     "setup1_response_read from=Setup1EncryptedSent to=Setup1ResponseRead event_port=0\n" + p +
                     "setup1_status_200 from=Setup1ResponseRead to=Setup1Status200 event_port=0\n" + p +
                     "setup1_bplist_parsed from=Setup1Status200 to=Setup1BplistParsed event_port=0\n" + p +
                     "setup1_event_port_extracted from=Setup1BplistParsed to=Setup1EventPortExtracted "
                     "event_port=49152\n" +
                     p + "event_tcp_connect_begin from=Setup1EventPortExtracted to=EventTcpConnecting "
                         "event_port=49152\n" +
                     p + "event_tcp_connected from=EventTcpConnecting to=EventTcpConnected event_port=49152\n" + p +
                     "event_ready_encrypted_worker from=EventTcpConnected to=EventReady event_port=49152\n" + p +
                     "setup2_allowed_after_encrypted_event_worker from=EventReady to=Setup2Allowed "
                     "event_port=49152\n");
  // The walk must end with the gate open, and the summary's last_transition takes the form
  // "from->to:op".
  EXPECT_TRUE(m.setup2_allowed());
  EXPECT_EQ(m.one_line("qoAP_ WIP016H7_SETUP1_EVENT_FSM_READY"),
            "qoAP_ WIP016H7_SETUP1_EVENT_FSM_READY: session_id=5 state=Setup2Allowed failure=None event_port=49152 "
            "setup2_allowed=true "
            "last_transition=EventReady->Setup2Allowed:setup2_allowed_after_encrypted_event_worker");
}

// ---------------------------------------------------------------- SETUP2/RECORD proof

using S2 = QoZyproSetup2RecordProofMachine;

// SETUP2/RECORD proof table: TRANSITION lines carry the noted ports, key/iv flags and RECORD
// status, and FAIL lines always report rtp_allowed=false.
TEST(Setup2RecordMachine, Table) {
  using S = S2::State;
  using F = S2::Failure;
  // No row notes ports, crypto or status, so every transition line shows zeros and false flags;
  // timingPort is absent from these lines and appears only in one_line.
  const std::vector<Row<S2>> rows = {
      {"first step", S::Idle, false, S::Idle, S::Setup2RequestBuilt, F::None, "setup2_request_build_begin", true,
       S::Setup2RequestBuilt,
       "qoAP_ WIP016H4_SETUP2_RECORD_PROOF_TRANSITION: session_id=42 op=setup2_request_build_begin from=Idle "
       "to=Setup2RequestBuilt dataPort=0 controlPort=0 key=false iv=false record_status=0"},
      {"wrong expected", S::Setup2EncryptedSent, false, S::Setup2RequestBuilt, S::Setup2EncryptedSent, F::None,
       "send_setup2", false, S::Setup2EncryptedSent,
       "qoAP_ WIP016H4_SETUP2_RECORD_PROOF_REJECT: session_id=42 op=send_setup2 expected=Setup2RequestBuilt "
       "actual=Setup2EncryptedSent"},
      {"next beyond the table", S::RecordComplete, false, S::RecordComplete, static_cast<S>(14), F::None, "odd",
       true, static_cast<S>(14),
       "qoAP_ WIP016H4_SETUP2_RECORD_PROOF_TRANSITION: session_id=42 op=odd from=RecordComplete to=Unknown "
       "dataPort=0 controlPort=0 key=false iv=false record_status=0"},
      {"setup2 timeout", S::Setup2EncryptedSent, true, S::Idle, S::Idle, F::Setup2Timeout, "", false, S::Failed,
       "qoAP_ WIP016H4_SETUP2_RECORD_PROOF_FAIL: session_id=42 failure=Setup2Timeout detail=\"\" rtp_allowed=false"},
      {"setup2 non-200", S::Setup2EncryptedSent, true, S::Idle, S::Idle, F::Setup2Non200, "453", false, S::Failed,
       "qoAP_ WIP016H4_SETUP2_RECORD_PROOF_FAIL: session_id=42 failure=Setup2Non200 detail=\"453\" "
       "rtp_allowed=false"},
      {"bad bplist", S::Setup2Status200, true, S::Idle, S::Idle, F::Setup2BadBplist,
       "SETUP2 response missing valid dataPort", false, S::Failed,
       "qoAP_ WIP016H4_SETUP2_RECORD_PROOF_FAIL: session_id=42 failure=Setup2BadBplist detail=\"SETUP2 response "
       "missing valid dataPort\" rtp_allowed=false"},
      {"missing ports", S::Setup2BplistParsed, true, S::Idle, S::Idle, F::MissingPorts,
       "dataPort=0 controlPort=6001", false, S::Failed,
       "qoAP_ WIP016H4_SETUP2_RECORD_PROOF_FAIL: session_id=42 failure=MissingPorts detail=\"dataPort=0 "
       "controlPort=6001\" rtp_allowed=false"},
      {"no key", S::ReceiverPortsExtracted, true, S::Idle, S::Idle, F::MissingCrypto, "stream_key_valid=false", false,
       S::Failed,
       "qoAP_ WIP016H4_SETUP2_RECORD_PROOF_FAIL: session_id=42 failure=MissingCrypto detail=\"stream_key_valid=false\" "
       "rtp_allowed=false"},
      {"record timeout", S::RecordSent, true, S::Idle, S::Idle, F::RecordTimeout, "read timed out", false, S::Failed,
       "qoAP_ WIP016H4_SETUP2_RECORD_PROOF_FAIL: session_id=42 failure=RecordTimeout detail=\"read timed out\" "
       "rtp_allowed=false"},
      {"record non-200", S::RecordSent, true, S::Idle, S::Idle, F::RecordNon200, "500", false, S::Failed,
       "qoAP_ WIP016H4_SETUP2_RECORD_PROOF_FAIL: session_id=42 failure=RecordNon200 detail=\"500\" rtp_allowed=false"},
      {"incomplete proof", S::RecordComplete, true, S::Idle, S::Idle, F::MissingCrypto,
       "proof_complete=false after record", false, S::Failed,
       "qoAP_ WIP016H4_SETUP2_RECORD_PROOF_FAIL: session_id=42 failure=MissingCrypto detail=\"proof_complete=false "
       "after record\" rtp_allowed=false"},
      {"failure beyond the table", S::Failed, true, S::Idle, S::Idle, static_cast<F>(12), "d", false, S::Failed,
       "qoAP_ WIP016H4_SETUP2_RECORD_PROOF_FAIL: session_id=42 failure=Unknown detail=\"d\" rtp_allowed=false"},
  };
  // Same reset(42, ...) as the SETUP1 table, hence session_id=42 throughout.
  run_rows<S2>(rows, [](S2& m) { m.reset(42, "setup_record_current_session_begin"); });
}

// proof_complete needs nonzero data and control ports, both key and iv, a RECORD status of exactly
// 200 and the RecordComplete state; the timing port may be 0.
TEST(Setup2RecordMachine, ProofCompleteNeedsEveryPieceAndExactly200) {
  struct Case {
    const char* name;
    uint16_t data, control, timing;
    bool key, iv;
    int32_t status;
    S2::State state;
    bool complete;
  };
  const Case cases[] = {
      {"all there", 6000, 6001, 6002, true, true, 200, S2::State::RecordComplete, true},
      {"timing port 0 allowed", 6000, 6001, 0, true, true, 200, S2::State::RecordComplete, true},
      {"data port 0", 0, 6001, 6002, true, true, 200, S2::State::RecordComplete, false},
      {"control port 0", 6000, 0, 6002, true, true, 200, S2::State::RecordComplete, false},
      {"no key", 6000, 6001, 6002, false, true, 200, S2::State::RecordComplete, false},
      {"no iv", 6000, 6001, 6002, true, false, 200, S2::State::RecordComplete, false},
      {"204 is not 200", 6000, 6001, 6002, true, true, 204, S2::State::RecordComplete, false},
      {"one step early", 6000, 6001, 6002, true, true, 200, S2::State::RecordRtpInfoAccepted, false},
      {"failed", 6000, 6001, 6002, true, true, 200, S2::State::Failed, false},
      {"idle", 6000, 6001, 6002, true, true, 200, S2::State::Idle, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    S2 m;
    // The notes are set before the seed, and seeding does not clear them, so each case changes one
    // input at a time against the "all there" baseline.
    m.note_ports(c.data, c.control, c.timing);
    m.note_crypto(c.key, c.iv);
    // The second argument is the rtp_info flag (Summaries shows rtp_info=false after passing
    // false); it is true in every case here, so it never decides the outcome.
    m.note_record_status(c.status, true);
    // Idle is where a fresh machine already is, so no seed is needed for that case.
    if (c.state != S2::State::Idle) seed(m, c.state);
    EXPECT_EQ(m.proof_complete(), c.complete);
  }
}

// Covers the full one_line key set, the proof() snapshot and what reset clears.
TEST(Setup2RecordMachine, Summaries) {
  S2 m;
  EXPECT_EQ(m.one_line("setup2_record_fsm"),
            "setup2_record_fsm: session_id=0 state=Idle failure=None dataPort=0 controlPort=0 timingPort=0 key=false "
            "iv=false record_status=0 rtp_info=false proof_complete=false last_transition=initial");
  m.reset(3, "setup_record_current_session_begin");
  m.note_ports(7000, 7001, 0);
  m.note_crypto(true, true);
  // A RECORD status of 0 with rtp_info false, as when no answer came before the timeout below.
  m.note_record_status(0, false);
  std::string out;
  // The failure is recorded with an empty detail, so one_line shows failure=RecordTimeout and no
  // last_error key, while the noted ports and crypto flags survive the failure.
  m.fail(S2::Failure::RecordTimeout, "", out);
  // An empty detail leaves no last_error key.
  EXPECT_EQ(m.one_line("qoAP_ WIP016H7_SETUP2_RECORD_FSM_FINAL"),
            "qoAP_ WIP016H7_SETUP2_RECORD_FSM_FINAL: session_id=3 state=Failed failure=RecordTimeout dataPort=7000 "
            "controlPort=7001 timingPort=0 key=true iv=true record_status=0 rtp_info=false proof_complete=false "
            "last_transition=fail:RecordTimeout");
  // proof() returns the noted pieces as a struct, holding exactly what the note_ calls supplied
  // even after Failed.
  const S2::Proof p = m.proof();
  EXPECT_EQ(p.data_port, 7000);
  EXPECT_EQ(p.control_port, 7001);
  EXPECT_EQ(p.timing_port, 0);
  EXPECT_TRUE(p.key_present);
  EXPECT_TRUE(p.iv_present);
  EXPECT_EQ(p.record_status, 0);
  EXPECT_FALSE(p.rtp_info);
  // reset wipes the notes and the failure: data_port back to 0, key_present false, failure None.
  m.reset(4, "again");
  EXPECT_EQ(m.proof().data_port, 0);
  EXPECT_FALSE(m.proof().key_present);
  EXPECT_EQ(m.failure(), S2::Failure::None);
}

// Twelve accepted steps from Idle to RecordComplete, with ports, crypto and status noted at the
// points where the handshake learns them.
TEST(Setup2RecordMachine, HandshakeWalk) {
  using S = S2::State;
  S2 m;
  m.reset(8, "setup_record_current_session_begin");
  std::string log;
  EXPECT_TRUE(m.transition(S::Idle, S::Setup2RequestBuilt, "setup2_request_build_begin", log));
  EXPECT_TRUE(m.transition(S::Setup2RequestBuilt, S::Setup2EncryptedSent, "send_setup2", log));
  EXPECT_TRUE(m.transition(S::Setup2EncryptedSent, S::Setup2ResponseRead, "setup2_response_read", log));
  EXPECT_TRUE(m.transition(S::Setup2ResponseRead, S::Setup2Status200, "setup2_status_200", log));
  EXPECT_TRUE(m.transition(S::Setup2Status200, S::Setup2BplistParsed, "setup2_bplist_parsed", log));
  // Noted before the receiver_ports_extracted move, so that line and all later ones carry
  // 50000/50001.
  m.note_ports(50000, 50001, 50002);
  EXPECT_TRUE(m.transition(S::Setup2BplistParsed, S::ReceiverPortsExtracted, "receiver_ports_extracted", log));
  m.note_crypto(true, true);
  EXPECT_TRUE(m.transition(S::ReceiverPortsExtracted, S::AudioCryptoMaterialReady, "audio_crypto_material_ready", log));
  EXPECT_TRUE(m.transition(S::AudioCryptoMaterialReady, S::RecordRequestBuilt, "record_request_built", log));
  EXPECT_TRUE(m.transition(S::RecordRequestBuilt, S::RecordSent, "record_sent", log));
  // Status noted before record_status_200, so record_status=200 appears from that line on; the
  // move name itself does not check the status.
  m.note_record_status(200, true);
  EXPECT_TRUE(m.transition(S::RecordSent, S::RecordStatus200, "record_status_200", log));
  EXPECT_TRUE(m.transition(S::RecordStatus200, S::RecordRtpInfoAccepted, "record_rtp_info_accepted", log));
  EXPECT_TRUE(m.transition(S::RecordRtpInfoAccepted, S::RecordComplete, "record_complete", log));
  const std::string p = "qoAP_ WIP016H4_SETUP2_RECORD_PROOF_TRANSITION: session_id=8 op=";
  // The four line tails, in the order the walk fills them in: nothing, then ports, then crypto,
  // then the RECORD status.
  const std::string none = " dataPort=0 controlPort=0 key=false iv=false record_status=0\n";
  const std::string ports = " dataPort=50000 controlPort=50001 key=false iv=false record_status=0\n";
  const std::string crypto = " dataPort=50000 controlPort=50001 key=true iv=true record_status=0\n";
  const std::string rec = " dataPort=50000 controlPort=50001 key=true iv=true record_status=200\n";
  EXPECT_EQ(log, p + "setup2_request_build_begin from=Idle to=Setup2RequestBuilt" + none + p +
                     "send_setup2 from=Setup2RequestBuilt to=Setup2EncryptedSent" + none + p +
                     "setup2_response_read from=Setup2EncryptedSent to=Setup2ResponseRead" + none + p +
                     "setup2_status_200 from=Setup2ResponseRead to=Setup2Status200" + none + p +
                     "setup2_bplist_parsed from=Setup2Status200 to=Setup2BplistParsed" + none + p +
                     "receiver_ports_extracted from=Setup2BplistParsed to=ReceiverPortsExtracted" + ports + p +
                     "audio_crypto_material_ready from=ReceiverPortsExtracted to=AudioCryptoMaterialReady" + crypto +
                     p + "record_request_built from=AudioCryptoMaterialReady to=RecordRequestBuilt" + crypto + p +
                     "record_sent from=RecordRequestBuilt to=RecordSent" + crypto + p +
                     "record_status_200 from=RecordSent to=RecordStatus200" + rec + p +
                     "record_rtp_info_accepted from=RecordStatus200 to=RecordRtpInfoAccepted" + rec + p +
                     "record_complete from=RecordRtpInfoAccepted to=RecordComplete" + rec);
  EXPECT_TRUE(m.proof_complete());
  // After the full walk every proof piece is present, so proof_complete=true and the timing port
  // 50002 shows in the summary.
  EXPECT_EQ(m.one_line("qoAP_ WIP016H7_SETUP2_RECORD_FSM_COMPLETE"),
            "qoAP_ WIP016H7_SETUP2_RECORD_FSM_COMPLETE: session_id=8 state=RecordComplete failure=None dataPort=50000 "
            "controlPort=50001 timingPort=50002 key=true iv=true record_status=200 rtp_info=true proof_complete=true "
            "last_transition=RecordRtpInfoAccepted->RecordComplete:record_complete");
}

// A 204 status still lets the moves to RecordComplete succeed, because transition() only compares
// states; proof_complete is what rejects it, and the caller then records MissingCrypto with a
// detail saying so.
TEST(Setup2RecordMachine, Record204WalksThroughThenFailsTheProof) {
  using S = S2::State;
  S2 m;
  m.reset(8, "setup_record_current_session_begin");
  // Seeded after the reset, then ports, crypto and status noted, so only the last three steps run.
  seed(m, S::RecordSent);
  m.note_ports(1, 2, 0);
  m.note_crypto(true, true);
  m.note_record_status(204, true);
  std::string log;
  EXPECT_TRUE(m.transition(S::RecordSent, S::RecordStatus200, "record_status_200", log));
  EXPECT_TRUE(m.transition(S::RecordStatus200, S::RecordRtpInfoAccepted, "record_rtp_info_accepted", log));
  EXPECT_TRUE(m.transition(S::RecordRtpInfoAccepted, S::RecordComplete, "record_complete", log));
  EXPECT_FALSE(m.proof_complete());
  // fail() returns false even though it records the failure; state becomes Failed, last_error
  // keeps the detail and last_transition is "fail:" plus the failure name.
  EXPECT_FALSE(m.fail(S2::Failure::MissingCrypto, "proof_complete=false after record", log));
  EXPECT_EQ(m.state(), S::Failed);
  EXPECT_EQ(m.last_error(), "proof_complete=false after record");
  EXPECT_EQ(m.last_transition(), "fail:MissingCrypto");
}

// ---------------------------------------------------------------- RTSP transaction

using Tx = QoZyproRtspTransactionMachine;

// RTSP transaction table: every line carries method and cseq from the machine, TRANSITION lines
// add status, and REJECT and FAIL lines leave status out.
TEST(RtspTransactionMachine, Table) {
  using S = Tx::State;
  using F = Tx::Failure;
  const std::vector<Row<Tx>> rows = {
      {"first step", S::Idle, false, S::Idle, S::BuildPlaintext, F::None, "build_rtsp_plaintext", true,
       S::BuildPlaintext,
       "qoAP_ WIP016H4_RTSP_TRANSACTION_TRANSITION: session_id=42 method=SETUP1 cseq=0 status=0 "
       "op=build_rtsp_plaintext from=Idle to=BuildPlaintext"},
      {"reject carries no status", S::WriteFrame, false, S::Idle, S::BuildPlaintext, F::None, "again", false,
       S::WriteFrame,
       "qoAP_ WIP016H4_RTSP_TRANSACTION_REJECT: session_id=42 method=SETUP1 cseq=0 op=again expected=Idle "
       "actual=WriteFrame"},
      {"read timeout", S::WriteFrame, true, S::Idle, S::Idle, F::ReadTimeout, "SETUP1 no encrypted response", false,
       S::Failed,
       "qoAP_ WIP016H4_RTSP_TRANSACTION_FAIL: session_id=42 method=SETUP1 cseq=0 failure=ReadTimeout "
       "detail=\"SETUP1 no encrypted response\""},
      {"bad status", S::ValidateProof, true, S::Idle, S::Idle, F::BadStatus, "SETUP1 non-200 status=404", false,
       S::Failed,
       "qoAP_ WIP016H4_RTSP_TRANSACTION_FAIL: session_id=42 method=SETUP1 cseq=0 failure=BadStatus "
       "detail=\"SETUP1 non-200 status=404\""},
      {"next beyond the table", S::Complete, false, S::Complete, static_cast<S>(13), F::None, "odd", true,
       static_cast<S>(13),
       "qoAP_ WIP016H4_RTSP_TRANSACTION_TRANSITION: session_id=42 method=SETUP1 cseq=0 status=0 op=odd from=Complete "
       "to=Unknown"},
      {"failure beyond the table", S::Idle, true, S::Idle, S::Idle, static_cast<F>(13), "d", false, S::Failed,
       "qoAP_ WIP016H4_RTSP_TRANSACTION_FAIL: session_id=42 method=SETUP1 cseq=0 failure=Unknown detail=\"d\""},
  };
  // reset here takes a method and URI instead of a reason; the method shows in every line, the URI
  // only in one_line.
  run_rows<Tx>(rows, [](Tx& m) { m.reset(42, "SETUP1", "rtsp://10.0.0.2/u"); });
}

// One exchange as the handshake records it; the CSeq is noted before the
// answer is judged, so a failed exchange still shows it.
struct Exchange {
  // RTSP method text used to build the failure details, e.g. "SETUP1 no encrypted response".
  const char* method;
  // Op names for the eleven moves from Idle to Complete, in order; only the first three are read
  // when the exchange goes unanswered.
  const char* ops[11];
  // False makes walk fail with ReadTimeout straight after the write, without reading further ops.
  bool answered;
  // Status noted after the parse_status move; 200..299 completes the exchange, any other value
  // fails it with BadStatus.
  int32_t status;
  const char* final_state;
};

// Replays one exchange through the transaction machine, appending every line to log; failed
// endings are checked to return false.
void walk(Tx& m, const Exchange& e, std::string& log) {
  using S = Tx::State;
  EXPECT_TRUE(m.transition(S::Idle, S::BuildPlaintext, e.ops[0], log));
  EXPECT_TRUE(m.transition(S::BuildPlaintext, S::EncryptFrame, e.ops[1], log));
  EXPECT_TRUE(m.transition(S::EncryptFrame, S::WriteFrame, e.ops[2], log));
  // CSeq 7 is noted after write, so the three build/encrypt/write lines show cseq=0 and every
  // later line, including a ReadTimeout failure, shows cseq=7.
  m.note_cseq(7);
  if (!e.answered) {
    EXPECT_FALSE(m.fail(Tx::Failure::ReadTimeout, std::string(e.method) + " no encrypted response", log));
    return;
  }
  // From WriteFrame to ValidateProof the states are walked by adding 1 to the enum value, which
  // only works because those states are consecutive in the enum; the expected log below confirms
  // the order.
  S s = S::WriteFrame;
  for (int i = 3; i <= 6; ++i) {
    EXPECT_TRUE(m.transition(s, static_cast<S>(static_cast<uint32_t>(s) + 1), e.ops[i], log));
    s = static_cast<S>(static_cast<uint32_t>(s) + 1);
  }
  // Noted between the two loops, so the parse_status line still shows status=0 and parse_headers
  // is the first line to show the real status.
  m.note_status(e.status);
  for (int i = 7; i <= 9; ++i) {
    EXPECT_TRUE(m.transition(s, static_cast<S>(static_cast<uint32_t>(s) + 1), e.ops[i], log));
    s = static_cast<S>(static_cast<uint32_t>(s) + 1);
  }
  // Inclusive 2xx range: 199 and 300 fail, 200 and 299 complete.
  if (e.status >= 200 && e.status <= 299) {
    EXPECT_TRUE(m.transition(S::ValidateProof, S::Complete, e.ops[10], log));
  } else {
    EXPECT_FALSE(m.fail(Tx::Failure::BadStatus, std::string(e.method) + " non-200 status=" + std::to_string(e.status),
                        log));
  }
}

// Runs a successful SETUP1 exchange, three RECORD exchanges at the edges of the 2xx range and an
// unanswered SETUP2 exchange.
TEST(RtspTransactionMachine, ExchangeWalks) {
  const char* setup1_ops[11] = {"build_rtsp_plaintext", "encrypt_setup1", "write_setup1", "read_len",
                                "read_ciphertext", "decrypt", "parse_status", "parse_headers", "parse_body",
                                "validate_setup1_proof", "setup1_complete"};
  Tx m;
  m.reset(2, "SETUP1", "rtsp://h/u");
  // qozypro_h9_tx_state_line renders the machine as "State/Failure".
  EXPECT_EQ(qozypro_h9_tx_state_line(m), "Idle/None");
  std::string log;
  // The ops array is value-initialized by {} and then filled from setup1_ops.
  Exchange ok{"SETUP1", {}, true, 200, "Complete/None"};
  std::copy(std::begin(setup1_ops), std::end(setup1_ops), ok.ops);
  walk(m, ok, log);
  const std::string p = "qoAP_ WIP016H4_RTSP_TRANSACTION_TRANSITION: session_id=2 method=SETUP1 ";
  EXPECT_EQ(log, p + "cseq=0 status=0 op=build_rtsp_plaintext from=Idle to=BuildPlaintext\n" + p +
                     "cseq=0 status=0 op=encrypt_setup1 from=BuildPlaintext to=EncryptFrame\n" + p +
                     "cseq=0 status=0 op=write_setup1 from=EncryptFrame to=WriteFrame\n" + p +
                     "cseq=7 status=0 op=read_len from=WriteFrame to=ReadEncryptedFrameHeader\n" + p +
                     "cseq=7 status=0 op=read_ciphertext from=ReadEncryptedFrameHeader to=ReadEncryptedFrameBody\n" +
                     p + "cseq=7 status=0 op=decrypt from=ReadEncryptedFrameBody to=DecryptFrame\n" + p +
                     "cseq=7 status=0 op=parse_status from=DecryptFrame to=ParseRtspStatus\n" + p +
                     "cseq=7 status=200 op=parse_headers from=ParseRtspStatus to=ParseHeaders\n" + p +
                     "cseq=7 status=200 op=parse_body from=ParseHeaders to=ParseBody\n" + p +
                     "cseq=7 status=200 op=validate_setup1_proof from=ParseBody to=ValidateProof\n" + p +
                     "cseq=7 status=200 op=setup1_complete from=ValidateProof to=Complete\n");
  EXPECT_TRUE(m.complete());
  EXPECT_EQ(qozypro_h9_tx_state_line(m), "Complete/None");
  // The final summary includes the URI, the noted cseq and status, complete=true and the last
  // "from->to:op".
  EXPECT_EQ(m.one_line("qoAP_ WIP016H7_RTSP_TX_SETUP1_FINAL"),
            "qoAP_ WIP016H7_RTSP_TX_SETUP1_FINAL: session_id=2 method=SETUP1 uri=rtsp://h/u cseq=7 status=200 "
            "state=Complete failure=None complete=true last_transition=ValidateProof->Complete:setup1_complete");

  // Status 199 and 300 walk to ValidateProof, then fail; 299 completes.
  for (int32_t status : {199, 300, 299}) {
    Tx r;
    r.reset(2, "RECORD", "rtsp://h/u");
    Exchange e{"RECORD",
               {"build_record_plaintext", "encrypt_record", "write_record", "read_len", "read_ciphertext", "decrypt",
                "parse_status", "parse_headers", "parse_body", "validate_record_proof", "record_complete"},
               true,
               status,
               ""};
    std::string rlog;
    walk(r, e, rlog);
    if (status == 299) {
      EXPECT_EQ(qozypro_h9_tx_state_line(r), "Complete/None");
    } else {
      EXPECT_EQ(qozypro_h9_tx_state_line(r), "Failed/BadStatus");
      // The failure line is the last one written, and its detail is built from the method and the
      // number, e.g. "RECORD non-200 status=300".
      EXPECT_TRUE(rlog.ends_with("qoAP_ WIP016H4_RTSP_TRANSACTION_FAIL: session_id=2 method=RECORD cseq=7 "
                                 "failure=BadStatus detail=\"RECORD non-200 status=" +
                                 std::to_string(status) + "\"\n"));
      // Proves the walk really reached ValidateProof before failing, so the failure comes from the
      // status check and not from a refused move.
      EXPECT_NE(rlog.find("op=validate_record_proof from=ParseBody to=ValidateProof\n"), std::string::npos);
    }
  }

  Tx t;
  // The method text is stored and printed as given, however long it is.
  t.reset(2, "SETUP2:D_PRODUCTION_FALLBACK_ALAC_S16_44100_2_TYPE96_PT96", "rtsp://h/u");
  // Only three ops are listed; the remaining array slots are null, and walk never reaches them
  // because answered is false.
  Exchange silent{"SETUP2",
                  {"build_setup2_plaintext", "encrypt_setup2", "write_setup2"},
                  false,
                  0,
                  ""};
  std::string tlog;
  walk(t, silent, tlog);
  EXPECT_EQ(qozypro_h9_tx_state_line(t), "Failed/ReadTimeout");
  // A read timeout leaves status=0 but keeps cseq=7, and its detail becomes last_error.
  EXPECT_EQ(t.one_line("qoAP_ WIP007_RTSP_TX_SETUP2_FINAL"),
            "qoAP_ WIP007_RTSP_TX_SETUP2_FINAL: session_id=2 "
            "method=SETUP2:D_PRODUCTION_FALLBACK_ALAC_S16_44100_2_TYPE96_PT96 "
            "uri=rtsp://h/u cseq=7 status=0 state=Failed failure=ReadTimeout complete=false "
            "last_transition=fail:ReadTimeout last_error=SETUP2 no encrypted response");
}

// A fresh machine has an empty method and URI; reset clears cseq, status and failure and sets
// last_transition to a bare "reset", with no reason suffix.
TEST(RtspTransactionMachine, FreshAndResetSummaries) {
  Tx m;
  EXPECT_EQ(m.one_line("t"),
            "t: session_id=0 method= uri= cseq=0 status=0 state=Idle failure=None complete=false "
            "last_transition=initial");
  // Values set before the reset, so the summary below proves reset wipes each of them.
  m.note_cseq(3);
  m.note_status(500);
  std::string out;
  m.fail(Tx::Failure::BadStatus, "x", out);
  m.reset(11, "RECORD", "rtsp://h/u");
  EXPECT_EQ(m.one_line("t"),
            "t: session_id=11 method=RECORD uri=rtsp://h/u cseq=0 status=0 state=Idle failure=None complete=false "
            "last_transition=reset");
  // Name lookups for states and failures, with "Unknown" past the named states.
  EXPECT_STREQ(Tx::name(Tx::State::ReadEncryptedFrameHeader), "ReadEncryptedFrameHeader");
  EXPECT_STREQ(Tx::failure_name(Tx::Failure::ProofMissing), "ProofMissing");
  EXPECT_STREQ(Tx::name(static_cast<Tx::State>(13)), "Unknown");
}

// ---------------------------------------------------------------- event channel

using Ev = QoZyproEventChannelMachine;

// Event channel table: lines carry the required flag and the current readiness, and moves may skip
// states whenever the expected state matches.
TEST(EventChannelMachine, Table) {
  using S = Ev::State;
  using F = Ev::Failure;
  // reset with required=true starts the machine in Connecting, so readiness is computed with the
  // requirement on.
  const std::vector<Row<Ev>> rows = {
      {"connected", S::Connecting, false, S::Connecting, S::Connected, F::None, "event_tcp_connected", true,
       S::Connected,
       "qoAP_ WIP016H4_EVENT_CHANNEL_TRANSITION: session_id=42 op=event_tcp_connected from=Connecting to=Connected "
       "required=true ready_for_setup2=true"},
      {"alive passes over EncryptedReady", S::Connected, false, S::Connected, S::Alive, F::None,
       "event_channel_alive_encrypted_worker", true, S::Alive,
       "qoAP_ WIP016H4_EVENT_CHANNEL_TRANSITION: session_id=42 op=event_channel_alive_encrypted_worker from=Connected "
       "to=Alive required=true ready_for_setup2=true"},
      {"to Weak is not ready", S::Alive, false, S::Alive, S::Weak, F::None, "w", true, S::Weak,
       "qoAP_ WIP016H4_EVENT_CHANNEL_TRANSITION: session_id=42 op=w from=Alive to=Weak required=true "
       "ready_for_setup2=false"},
      {"wrong expected", S::Connecting, false, S::Connected, S::Alive, F::None, "early", false, S::Connecting,
       "qoAP_ WIP016H4_EVENT_CHANNEL_REJECT: session_id=42 op=early expected=Connected actual=Connecting"},
      {"tcp connect failed", S::Connecting, true, S::Connecting, S::Connecting, F::ConnectFail,
       "eventPort=7002", false, S::Dead,
       "qoAP_ WIP016H4_EVENT_CHANNEL_FAIL: session_id=42 failure=ConnectFail detail=\"eventPort=7002\" "
       "ready_for_setup2=false"},
      {"worker did not start", S::Connected, true, S::Connected, S::Connected, F::ConnectFail,
       "encrypted_event_worker_start_failed", false, S::Dead,
       "qoAP_ WIP016H4_EVENT_CHANNEL_FAIL: session_id=42 failure=ConnectFail "
       "detail=\"encrypted_event_worker_start_failed\" ready_for_setup2=false"},
      {"failure beyond the table", S::Dead, true, S::Dead, S::Dead, static_cast<F>(6), "d", false, S::Dead,
       "qoAP_ WIP016H4_EVENT_CHANNEL_FAIL: session_id=42 failure=Unknown detail=\"d\" ready_for_setup2=false"},
  };
  // Every row resets with required=true, so ready_for_setup2 follows the state in each line.
  run_rows<Ev>(rows, [](Ev& m) { m.reset(42, true, "setup1_returned_event_port"); });
}

// Builds the whole readiness table: with the channel required it follows the state, and without it
// readiness is always true.
TEST(EventChannelMachine, ReadinessByStateAndRequirement) {
  // NotRequired, Connecting, Connected, EncryptedReady, Alive, Weak, Dead, Unknown.
  const bool ready_when_required[8] = {false, false, true, true, true, false, false, false};
  for (uint32_t v = 0; v < 8; ++v) {
    for (bool required : {true, false}) {
      Ev m;
      m.reset(1, required, "r");
      // seed forces each value, including index 7, which lies past the named states, straight into
      // the machine after reset.
      seed(m, static_cast<Ev::State>(v));
      EXPECT_EQ(m.ready_for_setup2(), required ? ready_when_required[v] : true) << v << " " << required;
    }
  }
}

// Shows that a channel that is not required reports ready_for_setup2=true even after a failure has
// moved it to Dead.
TEST(EventChannelMachine, NotRequiredStaysReadyEvenDead) {
  Ev m;
  // A default-constructed machine starts in NotRequired with required=false, which is why it is
  // already ready.
  EXPECT_EQ(m.one_line("event_channel"),
            "event_channel: session_id=0 state=NotRequired failure=None required=false ready_for_setup2=true "
            "last_transition=initial");
  m.reset(6, false, "no_event_channel");
  EXPECT_EQ(m.state(), Ev::State::NotRequired);
  std::string out;
  // fail() still returns false and moves to Dead; only readiness ignores it, because the
  // requirement is off.
  EXPECT_FALSE(m.fail(Ev::Failure::Timeout, "t", out));
  EXPECT_EQ(out,
            "qoAP_ WIP016H4_EVENT_CHANNEL_FAIL: session_id=6 failure=Timeout detail=\"t\" ready_for_setup2=true\n");
  EXPECT_TRUE(m.ready_for_setup2());
  EXPECT_EQ(m.one_line("qoAP_ WIP016H7_EVENT_CHANNEL_FSM_FINAL"),
            "qoAP_ WIP016H7_EVENT_CHANNEL_FSM_FINAL: session_id=6 state=Dead failure=Timeout required=false "
            "ready_for_setup2=true last_transition=fail:Timeout last_error=t");
}

// The required channel's real walk: Connecting is not ready, and the two moves reach Alive, which
// is ready.
TEST(EventChannelMachine, HandshakeWalk) {
  using S = Ev::State;
  Ev m;
  std::string log;
  m.reset(12, true, "setup1_returned_event_port");
  EXPECT_EQ(m.state(), S::Connecting);
  EXPECT_FALSE(m.ready_for_setup2());
  EXPECT_TRUE(m.transition(S::Connecting, S::Connected, "event_tcp_connected", log));
  EXPECT_TRUE(m.transition(S::Connected, S::Alive, "event_channel_alive_encrypted_worker", log));
  EXPECT_EQ(log,
            "qoAP_ WIP016H4_EVENT_CHANNEL_TRANSITION: session_id=12 op=event_tcp_connected from=Connecting "
            "to=Connected required=true ready_for_setup2=true\n"
            "qoAP_ WIP016H4_EVENT_CHANNEL_TRANSITION: session_id=12 op=event_channel_alive_encrypted_worker "
            "from=Connected to=Alive required=true ready_for_setup2=true\n");
  EXPECT_EQ(m.one_line("qoAP_ WIP016H7_EVENT_CHANNEL_FSM_READY"),
            "qoAP_ WIP016H7_EVENT_CHANNEL_FSM_READY: session_id=12 state=Alive failure=None required=true "
            "ready_for_setup2=true last_transition=Connected->Alive:event_channel_alive_encrypted_worker");
  // Value 7 maps to "Unknown", matching the last slot of the readiness table above.
  EXPECT_STREQ(Ev::name(static_cast<S>(7)), "Unknown");
  EXPECT_STREQ(Ev::failure_name(Ev::Failure::ClosedByPeer), "ClosedByPeer");
}

// The two gates together, as the error text of a blocked SETUP phase 2 shows them.
TEST(HandshakeGates, BlockedSetup2NamesBothMachines) {
  // The SETUP1 gate machine and the event channel machine are checked separately; SETUP2 needs
  // both, and here only the gate is open.
  S1 gate;
  Ev channel;
  gate.reset(4, "setup_record_current_session_begin");
  channel.reset(4, true, "setup1_returned_event_port");
  // Seeding straight to Setup2Allowed opens the gate while the channel still sits in Connecting
  // from its reset.
  seed(gate, S1::State::Setup2Allowed);
  EXPECT_TRUE(gate.setup2_allowed());
  EXPECT_FALSE(channel.ready_for_setup2());
  // The blocked message joins both one_line summaries with a space, so the reader sees the open
  // gate and the channel that is not ready side by side.
  EXPECT_EQ("SETUP2 blocked by state machine: " + gate.one_line("setup1_event") + " " +
                channel.one_line("event_channel"),
            "SETUP2 blocked by state machine: setup1_event: session_id=4 state=Setup2Allowed failure=None "
            "event_port=0 setup2_allowed=true last_transition=Idle->Setup2Allowed:seed event_channel: session_id=4 "
            "state=Connecting failure=None required=true ready_for_setup2=false "
            "last_transition=reset:setup1_returned_event_port");
}

// A receiver's words (a reason phrase, a host name) reach the lines through
// details and URIs; control bytes are escaped so no receiver can split or
// forge a log line, while quotes and spaces stay as they are.
TEST(HandshakeMachines, PeerTextCannotBreakALine) {
  // A detail holding CR, LF and a control byte; shown is the same text with those three escaped
  // and the quotes and spaces left as they are.
  const std::string forged = "403 reason=No\r\nqoAP_ FORGED: x=\"1\"\x01";
  const std::string shown = "403 reason=No\\r\\nqoAP_ FORGED: x=\"1\"\\x01";
  std::string out;
  S1 s1;
  // Default-constructed machines fail from their initial state, so session_id is 0 for the first
  // three lines.
  s1.fail(S1::Failure::Non200, forged, out);
  S2 s2;
  s2.fail(S2::Failure::Setup2Non200, forged, out);
  Ev ev;
  // The default event channel is NotRequired, hence ready_for_setup2=true in its failure line.
  ev.fail(Ev::Failure::ConnectFail, forged, out);
  Tx tx;
  // The method and URI are escaped too: method shows "SETUP2:\ncandidate" as a backslash and n,
  // not a line break.
  tx.reset(1, "SETUP2:\ncandidate", "rtsp://evil\r\nhost/u");
  tx.fail(Tx::Failure::ReadTimeout, forged, out);
  // Four calls to fail() must give exactly four newlines, one per line, so no embedded break got
  // through.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4);
  EXPECT_EQ(out,
            "qoAP_ WIP016H4_SETUP1_EVENT_SETUP2_FAIL: session_id=0 failure=Non200 detail=\"" + shown +
                "\" setup2_allowed=false\n"
                "qoAP_ WIP016H4_SETUP2_RECORD_PROOF_FAIL: session_id=0 failure=Setup2Non200 detail=\"" +
                shown +
                "\" rtp_allowed=false\n"
                "qoAP_ WIP016H4_EVENT_CHANNEL_FAIL: session_id=0 failure=ConnectFail detail=\"" +
                shown +
                "\" ready_for_setup2=true\n"
                "qoAP_ WIP016H4_RTSP_TRANSACTION_FAIL: session_id=1 method=SETUP2:\\ncandidate cseq=0 "
                "failure=ReadTimeout detail=\"" +
                shown + "\"\n");
  // one_line applies the same escaping to the method, URI and last_error.
  EXPECT_EQ(tx.one_line("t"),
            "t: session_id=1 method=SETUP2:\\ncandidate uri=rtsp://evil\\r\\nhost/u cseq=0 status=0 state=Failed "
            "failure=ReadTimeout complete=false last_transition=fail:ReadTimeout last_error=" +
                shown);
  // The summaries of the other machines carry no raw CR or LF either.
  EXPECT_EQ(s1.one_line("t").find('\n'), std::string::npos);
  EXPECT_EQ(s2.one_line("t").find('\r'), std::string::npos);
  EXPECT_EQ(ev.one_line("t").find('\n'), std::string::npos);
  // What was handed in is kept as it came.
  EXPECT_EQ(s1.last_error(), forged);
}

// Pins the two fixed texts exactly; the banner's length of 269 is checked too, so any edit to its
// wording fails here.
TEST(HandshakeTexts, FixedTexts) {
  EXPECT_STREQ(qozypro_wip016b_statemachine_translation_unit(),
               "qoAP_RC1 statemachine linked; hardened control-plane and graph-generation guards active; dormant "
               "Experiment FSM compile-time disabled in product sessions");
  const std::string banner = qozypro_wip016h8_control_plane_fsm_banner();
  EXPECT_EQ(banner.size(), 269u);
  EXPECT_EQ(banner,
            "qoAP_RC1_STATE_MACHINE_HARDENING: type96_only=true rtp_packet_frames=352 "
            "profiles=Monitoring_60ms,MusicStreaming_2000ms graph_guard=true record_before_play_gate=true "
            "pt84_source_aware=true pt85_pressure_pt84_resync=true no_flush_no_rebuild_for_pt85=true strict_m11=true");
}

}  // namespace
}  // namespace qov
