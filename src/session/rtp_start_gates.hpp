#pragma once
// Whether a handshake result may carry audio, before any RTP is sent. Two
// rules: the type-96 stream rule (is the handshake complete: RECORD 200, the
// event, data and control ports, key and iv) and the runtime RTP-start rule
// (may the runtime open the RTP stream now: a realtime stream, RECORD 200, a
// data port, the crypto markers and the first PT84 sent). The rules only
// judge; the lines below are pure formatters and the callers log them.
#include <cstdint>
#include <functional>
#include <string>

#include "session/stream_config.hpp"

namespace qov {

class QoZyproSetup1EventSetup2Machine;
class QoZyproEventChannelMachine;
class QoZyproSetup2RecordProofMachine;

struct QoZyproH9FsmVerdictFields {
  uint64_t session_id = 0;
  uint64_t attempt = 0;
  std::string bonjour_state;
  std::string cold_start_state;
  std::string setup1_event_state;
  std::string event_channel_state;
  std::string setup2_record_state;
  std::string rtsp_tx_setup1;
  std::string rtsp_tx_setup2;
  std::string rtsp_tx_record;
  std::string control_health_state;
  std::string source_policy_state;
  std::string policy_lifecycle_state;
  std::string buffer_governor_state;
  std::string brenk_rtsp_state;
  std::string graph_phase;
  SetupRecordProof proof;
  bool key_present = false;
  bool iv_present = false;
  bool runtime_start = false;  // judge by the runtime rule instead of the type-96 rule
  bool pt84_sent = false;
  bool no_behavior_change = false;
};

bool qozypro_h9_type96_stream_ready(const SetupRecordProof& proof, bool key_present, bool iv_present);
bool qozypro_h9_runtime_rtp_start_ready(const SetupRecordProof& proof, bool crypto_marker, bool iv_marker,
                                        bool pt84_sent);
// The first failing condition of the selected rule, "none" exactly when that
// rule's readiness holds.
std::string qozypro_h9_reject_reason(const SetupRecordProof& proof, bool key_or_crypto_marker, bool iv,
                                     bool runtime_start, bool pt84_sent);

std::string qozypro_h9_fsm_verdict_line(const QoZyproH9FsmVerdictFields& fields);
std::string qozypro_h9_rtp_refusal_line(const SetupRecordProof& proof, bool key_present, bool iv_present,
                                        bool pt84_sent, const std::string& gate_owner);
std::string qozypro_h9_main_refusal_context_line(uint64_t session_id, const SetupRecordProof& proof,
                                                 const std::string& cold_start_state,
                                                 const std::string& brenk_rtsp_state, const std::string& graph_phase,
                                                 const std::string& source_policy_state,
                                                 const std::string& policy_lifecycle_state,
                                                 const std::string& buffer_governor_state);

// The fields of the verdict a handshake attempt writes when it ends, judged
// by the type-96 rule: the three machines' states and the proof machine's
// key and iv flags (each machine locked on its own, one after the other),
// the handshake's own texts, and the fixed texts of what the playback worker
// logs elsewhere.
QoZyproH9FsmVerdictFields qozypro_h9_handshake_verdict_fields(
    uint64_t session_id, uint64_t attempt, const std::string& bonjour_state,
    const QoZyproSetup1EventSetup2Machine& setup1_event, const QoZyproEventChannelMachine& event_channel,
    const QoZyproSetup2RecordProofMachine& setup2_record, const std::string& rtsp_tx_setup1,
    const std::string& rtsp_tx_setup2, const std::string& rtsp_tx_record, const std::string& control_health_state,
    const SetupRecordProof& proof, bool pt84_sent);

// Runs its callable once when it goes out of scope, however the handshake
// returns; an exception from the callable is dropped, because a verdict line
// must never turn a handshake result into a crash.
class QoZyproH9VerdictScope {
 public:
  explicit QoZyproH9VerdictScope(std::function<void()> on_exit) : on_exit_(std::move(on_exit)) {}
  ~QoZyproH9VerdictScope();
  QoZyproH9VerdictScope(const QoZyproH9VerdictScope&) = delete;
  QoZyproH9VerdictScope& operator=(const QoZyproH9VerdictScope&) = delete;

 private:
  std::function<void()> on_exit_;
};

}  // namespace qov
