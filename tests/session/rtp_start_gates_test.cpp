/*
 * Runs one table of setup/record proofs through both RTP start rules: the type-96 stream rule,
 * chosen when runtime_start is false, and the runtime start rule, chosen when it is true. For each
 * row it checks each rule's reject reason and that each ready predicate agrees with a "none"
 * reason. It then checks the text lines built from a proof: the full FSM verdict line, the refusal
 * line with its stream class texts, and the playback worker's context line. Last, it checks that
 * QoZyproH9VerdictScope writes exactly one verdict for a handshake that never reached SETUP phase
 * 1, and that it drops an exception thrown by its callable.
 */
#include "session/rtp_start_gates.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "session/event_channel_machine.hpp"
#include "session/setup1_event_machine.hpp"
#include "session/setup2_record_machine.hpp"

namespace qov {
namespace {

// The proof that passes both rules: nonzero event, data and control ports, RECORD status 200,
// stream type 96, not buffered. The timing port stays 0, and the first table row shows that a zero
// timing port blocks neither rule.
SetupRecordProof complete_proof() {
  SetupRecordProof p;
  p.event_port = 7002;
  p.setup2.data_port = 6000;
  p.setup2.control_port = 6001;
  p.setup2.timing_port = 0;
  p.record_status = 200;
  p.stream_type = 96;
  p.buffered = false;
  return p;
}

// One row. change edits a copy of complete_proof(); key, iv and pt84 are passed to the gates as
// flags; type96_reason and runtime_reason are the expected reasons with runtime_start false and
// true, where "none" means RTP is allowed.
struct Case {
  const char* name;
  void (*change)(SetupRecordProof&);
  bool key, iv, pt84;
  const char* type96_reason;
  const char* runtime_reason;
};

// Leaves the proof as it is, for rows that vary only the key, iv and PT84 flags.
void nothing(SetupRecordProof&) {}

// Each row breaks one or more conditions; the reasons name the first failing
// condition of each rule in its own order.
const Case kCases[] = {
    {"complete, timing port 0", nothing, true, true, true, "none", "none"},
    {"record 404 and event port 0: status first",
     [](SetupRecordProof& p) {
       // Both status and event port are broken, and each rule names the status, so the status is
       // checked first. On its own, event port 0 fails only the type-96 rule, as the next row
       // shows.
       p.record_status = 404;
       p.event_port = 0;
     },
     true, true, true, "setup2_record_state:record_status_not_200", "runtime_start_gate:record_status_not_200"},
    {"event port 0", [](SetupRecordProof& p) { p.event_port = 0; }, true, true, true,
     "setup1_event_state:eventPort_missing_or_zero", "none"},
    {"data port 0", [](SetupRecordProof& p) { p.setup2.data_port = 0; }, true, true, true,
     "setup2_record_state:dataPort_missing_or_zero", "runtime_start_gate:dataPort_missing_or_zero"},
    {"control port 0", [](SetupRecordProof& p) { p.setup2.control_port = 0; }, true, true, true,
     "setup2_record_state:controlPort_missing_or_zero", "none"},
    {"no key", nothing, false, true, true, "setup2_record_state:audio_key_missing",
     "runtime_start_gate:audio_crypto_marker_missing"},
    {"key, no iv", nothing, true, false, true, "setup2_record_state:audio_iv_missing",
     "runtime_start_gate:audio_iv_marker_missing"},
    {"first PT84 not sent", nothing, true, true, false, "none", "runtime_start_gate:first_PT84_not_sent"},
    {"type 103", [](SetupRecordProof& p) { p.stream_type = 103; }, true, true, true, "none",
     "runtime_start_gate:type103_buffered_requires_separate_tcp_aad_media_transport_not_legacy_udp_rtp"},
    {"type 96 marked buffered", [](SetupRecordProof& p) { p.buffered = true; }, true, true, true, "none",
     "runtime_start_gate:type103_buffered_requires_separate_tcp_aad_media_transport_not_legacy_udp_rtp"},
    {"type 103 and record 0: type first",
     [](SetupRecordProof& p) {
       // The type-96 rule never looks at the stream type and reports the status. The runtime rule
       // reports the type even though the status, key, iv and PT84 flags all fail too, so it
       // checks the type before all of them.
       p.stream_type = 103;
       p.record_status = 0;
     },
     false, false, false, "setup2_record_state:record_status_not_200",
     "runtime_start_gate:type103_buffered_requires_separate_tcp_aad_media_transport_not_legacy_udp_rtp"},
    {"record 201", [](SetupRecordProof& p) { p.record_status = 201; }, true, true, true,
     "setup2_record_state:record_status_not_200", "runtime_start_gate:record_status_not_200"},
};

// Each row is judged twice on the same proof, once with runtime_start false and once with it true.
// The type-96 ready predicate takes no PT84 flag, which is why the "first PT84 not sent" row is
// ready under it and refused at runtime start.
TEST(RtpStartGates, ReadinessAndRejectReasons) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetupRecordProof p = complete_proof();
    c.change(p);
    EXPECT_EQ(qozypro_h9_reject_reason(p, c.key, c.iv, false, c.pt84), c.type96_reason);
    EXPECT_EQ(qozypro_h9_reject_reason(p, c.key, c.iv, true, c.pt84), c.runtime_reason);
    EXPECT_EQ(qozypro_h9_type96_stream_ready(p, c.key, c.iv), std::string(c.type96_reason) == "none");
    EXPECT_EQ(qozypro_h9_runtime_rtp_start_ready(p, c.key, c.iv, c.pt84), std::string(c.runtime_reason) == "none");
  }
}

// The line copies the named state fields in a fixed order, then adds the stream class and the
// ports derived from the proof. With runtime_start left false, the type-96 rule decides:
// reject_reason=none and allow_rtp=true.
TEST(RtpStartGates, VerdictLine) {
  QoZyproH9FsmVerdictFields f;
  f.session_id = 17;
  f.attempt = 2;
  f.bonjour_state = "EndpointUnknown";
  f.cold_start_state = "cs";
  f.setup1_event_state = "Setup2Allowed";
  f.event_channel_state = "Alive";
  f.setup2_record_state = "RecordComplete";
  f.rtsp_tx_setup1 = "Complete/None";
  f.rtsp_tx_setup2 = "Complete/None";
  f.rtsp_tx_record = "Complete/None";
  f.control_health_state = "SetupRecord";
  f.source_policy_state = "sp";
  f.policy_lifecycle_state = "pl";
  f.buffer_governor_state = "bg";
  f.brenk_rtsp_state = "br";
  f.graph_phase = "gp";
  f.proof = complete_proof();
  f.key_present = true;
  f.iv_present = true;
  f.pt84_sent = false;
  f.no_behavior_change = true;
  // This prefix does not depend on runtime_start, so both expected lines share it and differ only
  // in the tail.
  const std::string head =
      "WIP016H9_FSM_VERDICT: session_id=17 attempt=2 bonjour_state=EndpointUnknown cold_start_state=cs "
      "setup1_event_state=Setup2Allowed event_channel_state=Alive setup2_record_state=RecordComplete "
      "rtsp_tx_setup1=Complete/None rtsp_tx_setup2=Complete/None rtsp_tx_record=Complete/None "
      "control_health_state=SetupRecord source_policy_state=sp policy_lifecycle_state=pl buffer_governor_state=bg "
      "stream_class=type96_realtime media_transport_contract=type96_realtime_udp_rtp "
      "media_crypto_contract=legacy_type96_audio_cipher_path type103_legacy_udp_blocked=false record_status=200 "
      "eventPort=7002 dataPort=6000 controlPort=6001 timingPort=0 key_present=true iv_present=true "
      "brenk_rtsp_state=br graph_phase=gp ";
  EXPECT_EQ(qozypro_h9_fsm_verdict_line(f),
            head +
                "allow_rtp=true reject_reason=none "
                "type96_stream_ready_rule=record200_eventPort_dataPort_controlPort_key_iv timingPort_zero_allowed=true "
                "require_pt84_for_runtime_start=false pt84_sent=false no_behavior_change=true");
  // Switching to the runtime rule with pt84_sent false gives first_PT84_not_sent, turns allow_rtp
  // false and prints require_pt84_for_runtime_start=true.
  f.runtime_start = true;
  EXPECT_EQ(qozypro_h9_fsm_verdict_line(f),
            head +
                "allow_rtp=false reject_reason=runtime_start_gate:first_PT84_not_sent "
                "type96_stream_ready_rule=record200_eventPort_dataPort_controlPort_key_iv timingPort_zero_allowed=true "
                "require_pt84_for_runtime_start=true pt84_sent=false no_behavior_change=true");
}

// Type 103 gets the buffered class with its TCP and AAD contracts and
// type103_legacy_udp_blocked=true. Type 0 is unknown_or_lab but still prints the type-96 UDP and
// cipher contracts, and it is not blocked. Each fragment is searched with a space on both sides so
// that it must match whole fields.
TEST(RtpStartGates, StreamClassTexts) {
  SetupRecordProof p = complete_proof();
  p.stream_type = 103;
  const std::string l103 = qozypro_h9_rtp_refusal_line(p, true, true, true, "g");
  EXPECT_NE(l103.find(" stream_class=type103_buffered "
                      "media_transport_contract=ap2_buffered_tcp_expected_not_legacy_udp "
                      "media_crypto_contract=ap2_buffered_chacha20_poly1305_aad_expected "
                      "type103_legacy_udp_blocked=true "),
            std::string::npos)
      << l103;
  p.stream_type = 0;
  const std::string l0 = qozypro_h9_rtp_refusal_line(p, true, true, true, "g");
  EXPECT_NE(l0.find(" stream_class=unknown_or_lab media_transport_contract=type96_realtime_udp_rtp "
                    "media_crypto_contract=legacy_type96_audio_cipher_path type103_legacy_udp_blocked=false "),
            std::string::npos)
      << l0;
}

// The refusal line prints the given gate owner and the runtime rule's reason. With status 0, that
// reason is record_status_not_200. The nonzero timing port is printed as given.
TEST(RtpStartGates, RefusalLines) {
  SetupRecordProof p = complete_proof();
  p.setup2.timing_port = 6002;
  p.record_status = 0;
  EXPECT_EQ(qozypro_h9_rtp_refusal_line(p, false, false, false, "runtime_start_streaming_live_owned_existing_gate"),
            "WIP016H9_RTP_START_REFUSED: gate_owner=runtime_start_streaming_live_owned_existing_gate "
            "fsm=runtime_start_gate:record_status_not_200 stream_class=type96_realtime "
            "media_transport_contract=type96_realtime_udp_rtp media_crypto_contract=legacy_type96_audio_cipher_path "
            "type103_legacy_udp_blocked=false record_status=0 eventPort=7002 dataPort=6000 controlPort=6001 "
            "timingPort=6002 key_present=false iv_present=false pt84_sent=false timingPort_zero_allowed=true "
            "allow_rtp=false no_transport_change=true");
  // The playback session's context line judges ports and status only.
  p.record_status = 200;
  // The runtime rule ignores the control port, yet the context line reports the type-96 rule's
  // controlPort reason, so this line judges with the setup2_record_state rule.
  p.setup2.control_port = 0;
  EXPECT_EQ(qozypro_h9_main_refusal_context_line(5, p, "cs", "br", "gp", "sp", "pl", "bg"),
            "WIP016H9_MAIN_RTP_REFUSAL_CONTEXT: session_id=5 gate_owner=gtk_playback_worker_final_pre_start_guard "
            "record_status=200 eventPort=7002 dataPort=6000 controlPort=0 timingPort=6002 "
            "fsm=setup2_record_state:controlPort_missing_or_zero cold_start_state=cs brenk_rtsp_state=br "
            "graph_phase=gp source_policy_state=sp policy_lifecycle_state=pl buffer_governor_state=bg "
            "timingPort_zero_allowed=true no_behavior_change=true");
}

// A handshake that fails before SETUP phase 1 still leaves a verdict: the
// machines as constructed, "NotStarted" exchanges, the RECORD status missing.
TEST(RtpStartGates, ScopeWritesOneVerdictHoweverTheAttemptEnds) {
  // Filled only by the scope's callable. The inner block ends before the check so that the scope
  // has been destroyed by then.
  std::string log;
  {
    // These machines are only constructed and reset. Resetting setup1 and setup2 to session 9
    // leaves them Idle, and the untouched event machine prints NotRequired.
    QoZyproSetup1EventSetup2Machine setup1;
    QoZyproEventChannelMachine event;
    QoZyproSetup2RecordProofMachine setup2;
    setup1.reset(9, "setup_record_current_session_begin");
    setup2.reset(9, "setup_record_current_session_begin");
    // A default proof: zero ports and status 0, so the reason is record_status_not_200, and its
    // stream type prints unknown_or_lab.
    SetupRecordProof proof;
    QoZyproH9VerdictScope scope([&] {
      log += qozypro_h9_fsm_verdict_line(qozypro_h9_handshake_verdict_fields(
                 9, 1, "EndpointUnknown", setup1, event, setup2, "NotStarted", "NotStarted", "NotStarted", "Pairing",
                 proof, false)) +
             "\n";
    });
  }
  // Fields the caller never passes, such as source policy, buffer governor, brenk and graph phase,
  // are filled by qozypro_h9_handshake_verdict_fields with fixed texts naming the playback worker.
  EXPECT_EQ(log,
            "WIP016H9_FSM_VERDICT: session_id=9 attempt=1 bonjour_state=EndpointUnknown "
            "cold_start_state=RuntimeSetupRecordAttempt setup1_event_state=Idle event_channel_state=NotRequired "
            "setup2_record_state=Idle rtsp_tx_setup1=NotStarted rtsp_tx_setup2=NotStarted rtsp_tx_record=NotStarted "
            "control_health_state=Pairing source_policy_state=UI_H8_source_policy_logged_by_playback_worker "
            "policy_lifecycle_state=UI_H8_policy_lifecycle_logged_by_playback_worker "
            "buffer_governor_state=UI_H8_buffer_governor_observe_only stream_class=unknown_or_lab "
            "media_transport_contract=type96_realtime_udp_rtp media_crypto_contract=legacy_type96_audio_cipher_path "
            "type103_legacy_udp_blocked=false record_status=0 eventPort=0 dataPort=0 controlPort=0 timingPort=0 "
            "key_present=false iv_present=false brenk_rtsp_state=UI_C14_brenk_mirror_logged_by_playback_worker "
            "graph_phase=UI_WIP016_graph_authority_logged_by_playback_worker allow_rtp=false "
            "reject_reason=setup2_record_state:record_status_not_200 "
            "type96_stream_ready_rule=record200_eventPort_dataPort_controlPort_key_iv timingPort_zero_allowed=true "
            "require_pt84_for_runtime_start=false pt84_sent=false no_behavior_change=true\n");

  // The key and iv flags come from the proof machine; a state past the name
  // table prints Unknown.
  QoZyproSetup1EventSetup2Machine setup1;
  QoZyproEventChannelMachine event;
  QoZyproSetup2RecordProofMachine setup2;
  std::string scratch;
  // State 20 is past the name table of the setup2 machine, so the verdict prints Unknown for it.
  setup2.transition(QoZyproSetup2RecordProofMachine::State::Idle,
                    static_cast<QoZyproSetup2RecordProofMachine::State>(20), "odd", scratch);
  // The key is present and the iv is absent; the verdict fields take key_present and iv_present
  // from here and not from the proof.
  setup2.note_crypto(true, false);
  // The final true becomes pt84_sent, while runtime_start stays false.
  const QoZyproH9FsmVerdictFields f = qozypro_h9_handshake_verdict_fields(
      1, 1, "b", setup1, event, setup2, "a", "b", "c", "Streaming", complete_proof(), true);
  EXPECT_EQ(f.setup2_record_state, "Unknown");
  EXPECT_TRUE(f.key_present);
  EXPECT_FALSE(f.iv_present);
  EXPECT_FALSE(f.runtime_start);
  EXPECT_TRUE(f.pt84_sent);

  // An exception from the callable is dropped, and the callable ran once.
  int calls = 0;
  // The throw happens while the scope is being destroyed at the end of this block, and it must not
  // escape the block.
  EXPECT_NO_THROW({
    QoZyproH9VerdictScope scope([&] {
      ++calls;
      throw std::runtime_error("formatter failed");
    });
  });
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qov
