/*
 * Decides from a setup-and-record proof, plus key, iv and PT84 flags, whether RTP may start, and
 * formats the lines that report the decision. Both rules live in qozypro_h9_reject_reason, which
 * returns the first failing condition's text. The two _ready predicates only compare that text
 * with "none", so every line's reason and its allow flag come from the same check.
 * qozypro_h9_handshake_verdict_fields fills the struct that qozypro_h9_fsm_verdict_line prints,
 * and QoZyproH9VerdictScope runs a callable when it leaves scope.
 */
#include "session/rtp_start_gates.hpp"

#include "policy/machine_frame.hpp"
#include "session/event_channel_machine.hpp"
#include "session/setup1_event_machine.hpp"
#include "session/setup2_record_machine.hpp"

namespace qov {

namespace {

// Stream type 103 counts as buffered even when the buffered flag is clear; either one alone blocks
// the runtime rule.
bool buffered_stream(const SetupRecordProof& p) { return p.stream_type == 103 || p.buffered; }

// The stream shape and the proof's numbers, shared by the verdict and the
// runtime's refusal line.
std::string contract_and_ports(const SetupRecordProof& p) {
  // The contract texts follow only the stream type, while type103_legacy_udp_blocked follows
  // buffered_stream. A type-96 proof with buffered set therefore prints the type-96 contracts with
  // blocked=true.
  const bool t103 = p.stream_type == 103;
  return std::string(" stream_class=") + SetupRecordProof::stream_class(p.stream_type) + " media_transport_contract=" +
         (t103 ? "ap2_buffered_tcp_expected_not_legacy_udp" : "type96_realtime_udp_rtp") +
         " media_crypto_contract=" +
         (t103 ? "ap2_buffered_chacha20_poly1305_aad_expected" : "legacy_type96_audio_cipher_path") +
         " type103_legacy_udp_blocked=" + policy_bool_text(buffered_stream(p)) +
         " record_status=" + std::to_string(p.record_status) + " eventPort=" + std::to_string(p.event_port) +
         " dataPort=" + std::to_string(p.setup2.data_port) + " controlPort=" + std::to_string(p.setup2.control_port) +
         " timingPort=" + std::to_string(p.setup2.timing_port);
}

}  // namespace

bool qozypro_h9_type96_stream_ready(const SetupRecordProof& proof, bool key_present, bool iv_present) {
  // The type-96 rule: runtime_start is false, so the PT84 flag plays no part and is passed as
  // false.
  return qozypro_h9_reject_reason(proof, key_present, iv_present, false, false) == "none";
}

bool qozypro_h9_runtime_rtp_start_ready(const SetupRecordProof& proof, bool crypto_marker, bool iv_marker,
                                        bool pt84_sent) {
  // The crypto marker goes into the key slot, so under this rule it stands in the same check the
  // type-96 rule applies to the key.
  return qozypro_h9_reject_reason(proof, crypto_marker, iv_marker, true, pt84_sent) == "none";
}

std::string qozypro_h9_reject_reason(const SetupRecordProof& p, bool key_or_crypto_marker, bool iv,
                                     bool runtime_start, bool pt84_sent) {
  // The runtime rule checks the stream shape first, so a type-103 proof is refused for its type
  // even when its status and ports are also bad. This rule checks neither the event nor the
  // control port.
  if (runtime_start) {
    if (buffered_stream(p))
      return "runtime_start_gate:type103_buffered_requires_separate_tcp_aad_media_transport_not_legacy_udp_rtp";
    if (p.record_status != 200) return "runtime_start_gate:record_status_not_200";
    if (p.setup2.data_port == 0) return "runtime_start_gate:dataPort_missing_or_zero";
    if (!key_or_crypto_marker) return "runtime_start_gate:audio_crypto_marker_missing";
    if (!iv) return "runtime_start_gate:audio_iv_marker_missing";
    // Checked last. For example, a proof with RECORD 200, dataPort 5000 and both markers, but
    // pt84_sent false, yields "runtime_start_gate:first_PT84_not_sent".
    if (!pt84_sent) return "runtime_start_gate:first_PT84_not_sent";
    return "none";
  }
  // The type-96 rule ignores the stream type and the timing port, so timingPort 0 passes. Status
  // is checked before the ports, so a failed RECORD with zero ports reports only the status.
  if (p.record_status != 200) return "setup2_record_state:record_status_not_200";
  if (p.event_port == 0) return "setup1_event_state:eventPort_missing_or_zero";
  if (p.setup2.data_port == 0) return "setup2_record_state:dataPort_missing_or_zero";
  if (p.setup2.control_port == 0) return "setup2_record_state:controlPort_missing_or_zero";
  if (!key_or_crypto_marker) return "setup2_record_state:audio_key_missing";
  if (!iv) return "setup2_record_state:audio_iv_missing";
  return "none";
}

std::string qozypro_h9_fsm_verdict_line(const QoZyproH9FsmVerdictFields& f) {
  // allow and reject_reason come from separate calls with the same inputs, so allow_rtp=true
  // appears exactly when reject_reason=none.
  const bool allow = f.runtime_start ? qozypro_h9_runtime_rtp_start_ready(f.proof, f.key_present, f.iv_present,
                                                                           f.pt84_sent)
                                     : qozypro_h9_type96_stream_ready(f.proof, f.key_present, f.iv_present);
  return "WIP016H9_FSM_VERDICT: session_id=" + std::to_string(f.session_id) + " attempt=" +
         std::to_string(f.attempt) + " bonjour_state=" + f.bonjour_state + " cold_start_state=" +
         f.cold_start_state + " setup1_event_state=" + f.setup1_event_state +
         " event_channel_state=" + f.event_channel_state + " setup2_record_state=" + f.setup2_record_state +
         " rtsp_tx_setup1=" + f.rtsp_tx_setup1 + " rtsp_tx_setup2=" + f.rtsp_tx_setup2 +
         " rtsp_tx_record=" + f.rtsp_tx_record + " control_health_state=" + f.control_health_state +
         " source_policy_state=" + f.source_policy_state + " policy_lifecycle_state=" + f.policy_lifecycle_state +
         " buffer_governor_state=" + f.buffer_governor_state + contract_and_ports(f.proof) +
         " key_present=" + policy_bool_text(f.key_present) + " iv_present=" + policy_bool_text(f.iv_present) +
         " brenk_rtsp_state=" + f.brenk_rtsp_state + " graph_phase=" + f.graph_phase +
         " allow_rtp=" + policy_bool_text(allow) + " reject_reason=" +
         qozypro_h9_reject_reason(f.proof, f.key_present, f.iv_present, f.runtime_start, f.pt84_sent) +
         " type96_stream_ready_rule=record200_eventPort_dataPort_controlPort_key_iv timingPort_zero_allowed=true"
         " require_pt84_for_runtime_start=" +
         policy_bool_text(f.runtime_start) + " pt84_sent=" + policy_bool_text(f.pt84_sent) +
         " no_behavior_change=" + policy_bool_text(f.no_behavior_change);
}

std::string qozypro_h9_rtp_refusal_line(const SetupRecordProof& proof, bool key_present, bool iv_present,
                                        bool pt84_sent, const std::string& gate_owner) {
  // The fsm= field is always judged by the runtime rule, while allow_rtp=false is fixed text
  // whatever that rule says.
  return "WIP016H9_RTP_START_REFUSED: gate_owner=" + gate_owner +
         " fsm=" + qozypro_h9_reject_reason(proof, key_present, iv_present, true, pt84_sent) +
         contract_and_ports(proof) + " key_present=" + policy_bool_text(key_present) +
         " iv_present=" + policy_bool_text(iv_present) + " pt84_sent=" + policy_bool_text(pt84_sent) +
         " timingPort_zero_allowed=true allow_rtp=false no_transport_change=true";
}

std::string qozypro_h9_main_refusal_context_line(uint64_t session_id, const SetupRecordProof& proof,
                                                 const std::string& cold_start_state,
                                                 const std::string& brenk_rtsp_state, const std::string& graph_phase,
                                                 const std::string& source_policy_state,
                                                 const std::string& policy_lifecycle_state,
                                                 const std::string& buffer_governor_state) {
  // The fsm= field uses the type-96 rule with key and iv forced true, so it can report only the
  // record status and the event, data and control ports.
  return "WIP016H9_MAIN_RTP_REFUSAL_CONTEXT: session_id=" + std::to_string(session_id) +
         " gate_owner=gtk_playback_worker_final_pre_start_guard record_status=" +
         std::to_string(proof.record_status) + " eventPort=" + std::to_string(proof.event_port) +
         " dataPort=" + std::to_string(proof.setup2.data_port) +
         " controlPort=" + std::to_string(proof.setup2.control_port) +
         " timingPort=" + std::to_string(proof.setup2.timing_port) +
         " fsm=" + qozypro_h9_reject_reason(proof, true, true, false, false) +
         " cold_start_state=" + cold_start_state + " brenk_rtsp_state=" + brenk_rtsp_state +
         " graph_phase=" + graph_phase + " source_policy_state=" + source_policy_state +
         " policy_lifecycle_state=" + policy_lifecycle_state + " buffer_governor_state=" + buffer_governor_state +
         " timingPort_zero_allowed=true no_behavior_change=true";
}

QoZyproH9FsmVerdictFields qozypro_h9_handshake_verdict_fields(
    uint64_t session_id, uint64_t attempt, const std::string& bonjour_state,
    const QoZyproSetup1EventSetup2Machine& setup1_event, const QoZyproEventChannelMachine& event_channel,
    const QoZyproSetup2RecordProofMachine& setup2_record, const std::string& rtsp_tx_setup1,
    const std::string& rtsp_tx_setup2, const std::string& rtsp_tx_record, const std::string& control_health_state,
    const SetupRecordProof& proof, bool pt84_sent) {
  QoZyproH9FsmVerdictFields f;
  f.session_id = session_id;
  f.attempt = attempt;
  f.bonjour_state = bonjour_state;
  // The cold-start and playback-worker fields are fixed texts here, not states read from anywhere.
  f.cold_start_state = "RuntimeSetupRecordAttempt";
  f.setup1_event_state = QoZyproSetup1EventSetup2Machine::name(setup1_event.state());
  f.event_channel_state = QoZyproEventChannelMachine::name(event_channel.state());
  f.setup2_record_state = QoZyproSetup2RecordProofMachine::name(setup2_record.state());
  f.rtsp_tx_setup1 = rtsp_tx_setup1;
  f.rtsp_tx_setup2 = rtsp_tx_setup2;
  f.rtsp_tx_record = rtsp_tx_record;
  f.control_health_state = control_health_state;
  f.source_policy_state = "UI_H8_source_policy_logged_by_playback_worker";
  f.policy_lifecycle_state = "UI_H8_policy_lifecycle_logged_by_playback_worker";
  f.buffer_governor_state = "UI_H8_buffer_governor_observe_only";
  f.brenk_rtsp_state = "UI_C14_brenk_mirror_logged_by_playback_worker";
  f.graph_phase = "UI_WIP016_graph_authority_logged_by_playback_worker";
  f.proof = proof;
  // The key and iv flags come from the proof machine's noted proof, not from the proof argument,
  // which supplies the stream type, status and ports.
  const QoZyproSetup2RecordProofMachine::Proof noted = setup2_record.proof();
  f.key_present = noted.key_present;
  f.iv_present = noted.iv_present;
  // The verdict is judged by the type-96 rule, so pt84_sent is only printed and never decides
  // allow_rtp.
  f.runtime_start = false;
  f.pt84_sent = pt84_sent;
  f.no_behavior_change = true;
  return f;
}

QoZyproH9VerdictScope::~QoZyproH9VerdictScope() {
  // An empty callable is skipped, because calling an empty std::function throws.
  if (!on_exit_) return;
  try {
    // Everything thrown is swallowed; an exception escaping the implicitly noexcept destructor
    // would call std::terminate.
    on_exit_();
  } catch (...) {
  }
}

}  // namespace qov
