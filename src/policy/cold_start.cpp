/*
 * Records how far one receiver session's cold start has come and decides whether RTP may start.
 * Every mutator takes mu_, so other threads always read a consistent state, session id and attempt
 * pair. transition checks an expected state before it moves. force skips that check; the
 * connect-pair step table and the RTP gate use it to bring the machine up to date after the work
 * is done. A failure latches the control-session teardown flag until the next reset, and the
 * limits read from the environment feed the caller's own retry loop.
 */
#include "policy/cold_start.hpp"

#include "core/env.hpp"

namespace qov {

namespace {
using Machine = QoZyproColdStartBootstrapMachine;
// Sized by kStateCount and listed in the enum's declaration order. policy_enum_name resolves names
// from this array, so a new State needs its name added at the matching position.
constexpr std::array<const char*, Machine::kStateCount> kStateNames = {
    "Idle",          "EndpointSelected",  "TcpConnecting",   "TcpConnected",     "InfoRequested",
    "InfoReady",     "HkpPairM1Sent",     "HkpPairM2Received", "HkpPairM3Sent",  "HkpPairM4Verified",
    "ControlCipherReady", "ColdStartSettle", "Setup1Flow",   "Setup2RecordFlow", "StreamReady",
    "Retrying",      "Exhausted",         "Failed"};
constexpr std::array<const char*, Machine::kFailureCount> kFailureNames = {
    "None",           "EndpointMissing", "TcpConnectFail",  "GetInfoFail",   "PairSetupFail",
    "ControlCipherFail", "Setup1Timeout", "Setup1BadResponse", "EventConnectFail", "Setup2Timeout",
    "Setup2BadPorts", "RecordFail",      "RetryExhausted"};
}  // namespace

using State = Machine::State;
using Failure = Machine::Failure;

// The eight stages a successful connect-and-pair call has passed, from TcpConnected through the
// four pair-setup messages to ControlCipherReady. The caller forces them in array order, so the
// FORCE lines follow the order in which the work happened.
const std::array<ColdStartStep, 8> kColdStartConnectPairSteps = {{
    {State::TcpConnected, "tcp_connected"},
    {State::InfoRequested, "get_info_requested_inside_connect_with_pin"},
    {State::InfoReady, "get_info_ready_or_best_effort_inside_connect_with_pin"},
    {State::HkpPairM1Sent, "hkp_m1_sent_inside_connect_with_pin"},
    {State::HkpPairM2Received, "hkp_m2_received_inside_connect_with_pin"},
    {State::HkpPairM3Sent, "hkp_m3_sent_inside_connect_with_pin"},
    {State::HkpPairM4Verified, "hkp_m4_verified_inside_connect_with_pin"},
    {State::ControlCipherReady, "control_cipher_ready"},
}};

const char* Machine::name(State state) { return policy_enum_name(kStateNames, state); }
const char* Machine::failure_name(Failure failure) { return policy_enum_name(kFailureNames, failure); }

// Returns to Idle and clears the failure, the attempt pair and the teardown flag. max_attempts_
// becomes 0, so one_line shows attempt=0/0 until note_attempt is called.
void Machine::reset(uint64_t session_id, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::Idle;
  failure_ = Failure::None;
  session_id_ = session_id;
  attempt_ = 0;
  max_attempts_ = 0;
  destroy_control_session_ = false;
  last_transition_ = "reset:" + reason;
  last_error_.clear();
}

void Machine::note_attempt(uint32_t attempt, uint32_t max_attempts) {
  std::lock_guard<std::mutex> lock(mu_);
  attempt_ = attempt;
  max_attempts_ = max_attempts;
}

// Builds the session/op text once, then passes the state fields and two message builders to
// policy_guarded_transition_locked while mu_ stays held. The first builder writes the accepted
// line with the attempt pair; the second writes the reject line from the state actually found.
bool Machine::transition(State expected, State next, const std::string& op, std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string ids = "session_id=" + std::to_string(session_id_) + " op=" + op;
  return policy_guarded_transition_locked(
      state_, last_transition_, last_error_, expected, next, op, &name, log,
      [&] {
        return "qoAP_ WIP016H4_COLD_BOOTSTRAP_TRANSITION: " + ids + " from=" + name(expected) + " to=" + name(next) +
               " attempt=" + std::to_string(attempt_) + "/" + std::to_string(max_attempts_);
      },
      [&](State actual) {
        return "qoAP_ WIP016H4_COLD_BOOTSTRAP_REJECT: " + ids + " expected=" + name(expected) +
               " actual=" + name(actual);
      });
}

// No expected state is checked, so the move always happens. It is recorded with a force marker in
// last_transition_ and written as a FORCE line.
bool Machine::force(State next, const std::string& op, std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  const State from = state_;
  state_ = next;
  last_transition_ = std::string(name(from)) + "->" + name(next) + ":force:" + op;
  policy_append_line(log, "qoAP_ WIP016H4_COLD_BOOTSTRAP_FORCE: session_id=" + std::to_string(session_id_) +
                              " op=" + op + " from=" + name(from) + " to=" + name(next));
  return true;
}

// The teardown flag is set before the state moves and stays set until reset. RetryExhausted lands
// in Exhausted and every other failure in Failed, and the FAIL line is written on every call.
void Machine::fail(Failure failure, const std::string& detail, std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  destroy_control_session_ = true;
  policy_fail_locked(state_, failure == Failure::RetryExhausted ? State::Exhausted : State::Failed, failure_, failure,
                     detail, &failure_name, last_transition_, last_error_);
  policy_append_line(log, "qoAP_ WIP016H4_COLD_BOOTSTRAP_FAIL: session_id=" + std::to_string(session_id_) +
                              " failure=" + failure_name(failure) + " detail=\"" + detail +
                              "\" destroy_control_session=true next=fresh_session_retry");
}

State Machine::state() const { return policy_locked_read(mu_, state_); }
Failure Machine::failure() const { return policy_locked_read(mu_, failure_); }
bool Machine::stream_ready() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_ == State::StreamReady;
}
bool Machine::should_destroy_control_session() const { return policy_locked_read(mu_, destroy_control_session_); }
uint64_t Machine::session_id() const { return policy_locked_read(mu_, session_id_); }
uint32_t Machine::attempt() const { return policy_locked_read(mu_, attempt_); }
uint32_t Machine::max_attempts() const { return policy_locked_read(mu_, max_attempts_); }
std::string Machine::last_transition() const { return policy_locked_read(mu_, last_transition_); }
std::string Machine::last_error() const { return policy_locked_read(mu_, last_error_); }

std::string Machine::one_line(const std::string& tag) const {
  std::lock_guard<std::mutex> lock(mu_);
  return tag + ": session_id=" + std::to_string(session_id_) + " state=" + name(state_) +
         " failure=" + failure_name(failure_) + " attempt=" + std::to_string(attempt_) + "/" +
         std::to_string(max_attempts_) + " destroy_control_session=" +
         policy_bool_text(destroy_control_session_) + " last_transition=" + last_transition_ +
         policy_last_error_tail(last_error_);
}

namespace {
constexpr std::array<const char*, kColdStartRtpGateCount> kRtpGateNames = {"StreamReady", "Reconciled", "Refused"};
}  // namespace

const char* cold_start_rtp_gate_name(ColdStartRtpGate verdict) { return policy_enum_name(kRtpGateNames, verdict); }

ColdStartRtpGate cold_start_rtp_gate(Machine& cold_start, bool proof_complete,
                                     BrenkMirrorRtspSessionMachine::State rtsp_state,
                                     QoZyproWip016GraphAuthority::Phase graph_phase, bool graph_stop_requested,
                                     std::string& log) {
  // Without the receiver's accepted ports and RECORD there is nothing to send to.
  if (!proof_complete) return ColdStartRtpGate::Refused;
  // Checked after the proof, so a cold start that reached StreamReady by itself passes without
  // looking at the RTSP state or the graph phase.
  if (cold_start.stream_ready()) return ColdStartRtpGate::StreamReady;
  using Rtsp = BrenkMirrorRtspSessionMachine::State;
  using Graph = QoZyproWip016GraphAuthority::Phase;
  const bool rtsp_ready = rtsp_state == Rtsp::Ready || rtsp_state == Rtsp::Playing || rtsp_state == Rtsp::Paused;
  // SoftReanchor counts as running, but a pending stop request refuses even while the phase still
  // reads Running.
  const bool graph_running = (graph_phase == Graph::Running || graph_phase == Graph::SoftReanchor) &&
                             !graph_stop_requested;
  if (!rtsp_ready || !graph_running) return ColdStartRtpGate::Refused;
  // Two forced moves, each writing its own FORCE line: Setup2RecordFlow first, then StreamReady.
  // The log then shows the SETUP/RECORD stage before readiness, and a later stream_ready call
  // returns true.
  cold_start.force(State::Setup2RecordFlow, "h7_reconcile_valid_type96_proof_after_brenk_ready", log);
  cold_start.force(State::StreamReady, "h7_reconcile_stream_ready_before_rtp", log);
  return ColdStartRtpGate::Reconciled;
}

uint32_t cold_start_connect_attempts() {
  // Bounds 1..8 and default 3 come from the arguments; the value is narrowed to uint32_t after the
  // clamp.
  return static_cast<uint32_t>(env_u64_clamped("QOZYPRO_WIP016H3_COLD_START_CONNECT_ATTEMPTS", 3, 1, 8));
}

uint32_t cold_start_retry_delay_ms() {
  // Bounds 0..5000 ms, default 650; 0 means the caller does not pause between attempts.
  return static_cast<uint32_t>(env_u64_clamped("QOZYPRO_WIP016H3_COLD_START_RETRY_DELAY_MS", 650, 0, 5000));
}

uint32_t cold_start_setup_record_attempts() {
  // Counted apart from the connect attempts, with bounds 1..8 and default 3, for the SETUP/RECORD
  // stage's own retries.
  return static_cast<uint32_t>(
      env_u64_clamped("QOZYPRO_WIP016H3_COLD_START_SETUP_RECORD_ATTEMPTS", 3, 1, 8));
}

}  // namespace qov
