/*
 * Implements the SETUP2/RECORD proof machine: its names, noted values, guarded moves and
 * summaries, all behind one mutex. A caller resets it per session, stores ports, crypto presence
 * and the RECORD status with the note calls, and advances it with transition. transition moves
 * only when the expected state matches the current one, while fail reaches Failed from anywhere.
 * Each transition, rejection and failure appends one prefixed line to the caller's text.
 * proof_complete combines the final state with the noted values.
 */
#include "session/setup2_record_machine.hpp"

#include <array>

#include "session/handshake_machine_frame.hpp"

namespace qov {

namespace {
using Machine = QoZyproSetup2RecordProofMachine;
// policy_enum_name looks these up by the enum's value, so the order must follow State exactly; the
// same holds for kFailureNames and Failure.
constexpr std::array<const char*, Machine::kStateCount> kStateNames = {
    "Idle",          "Setup2RequestBuilt", "Setup2EncryptedSent",    "Setup2ResponseRead",    "Setup2Status200",
    "Setup2BplistParsed", "ReceiverPortsExtracted", "AudioCryptoMaterialReady", "RecordRequestBuilt", "RecordSent",
    "RecordStatus200", "RecordRtpInfoAccepted", "RecordComplete", "Failed"};
constexpr std::array<const char*, Machine::kFailureCount> kFailureNames = {
    "None",         "Setup2BuildFail", "Setup2SendFail", "Setup2Timeout", "Setup2Non200", "Setup2BadBplist",
    "MissingPorts", "MissingCrypto",   "RecordSendFail", "RecordTimeout", "RecordNon200", "BadRtpInfo"};
constexpr const char* kPrefix = "qoAP_ WIP016H4_SETUP2_RECORD_PROOF_";
}  // namespace

using State = Machine::State;
using Failure = Machine::Failure;

const char* Machine::name(State state) { return policy_enum_name(kStateNames, state); }
const char* Machine::failure_name(Failure failure) { return policy_enum_name(kFailureNames, failure); }

// Runs with mu_ already held. proof_complete and one_line lock first and then call this, since
// locking the non-recursive mutex again would deadlock.
bool Machine::proof_complete_locked() const {
  return state_ == State::RecordComplete && data_port_ != 0 && control_port_ != 0 && key_present_ && iv_present_ &&
         record_status_ == 200;
}

// Every note is cleared along with the state and failure, so ports, keys or a 200 status from an
// earlier session cannot complete this session's proof.
void Machine::reset(uint64_t session_id, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::Idle;
  failure_ = Failure::None;
  session_id_ = session_id;
  data_port_ = control_port_ = timing_port_ = 0;
  key_present_ = iv_present_ = false;
  record_status_ = 0;
  rtp_info_ = false;
  last_transition_ = "reset:" + reason;
  last_error_.clear();
}

void Machine::note_ports(uint16_t data_port, uint16_t control_port, uint16_t timing_port) {
  std::lock_guard<std::mutex> lock(mu_);
  data_port_ = data_port;
  control_port_ = control_port;
  timing_port_ = timing_port;
}

void Machine::note_crypto(bool key_present, bool iv_present) {
  std::lock_guard<std::mutex> lock(mu_);
  key_present_ = key_present;
  iv_present_ = iv_present;
}

void Machine::note_record_status(int32_t status, bool rtp_info) {
  std::lock_guard<std::mutex> lock(mu_);
  record_status_ = status;
  rtp_info_ = rtp_info;
}

// The ids text and the state before the move are captured first, so a REJECT line names the state
// the move was tried from. A TRANSITION line shows the notes as they stand, so notes belong before
// the transition they should appear with.
bool Machine::transition(State expected, State next, const std::string& op, std::string& out) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string ids = "session_id=" + std::to_string(session_id_) + " op=" + op;
  const State actual = state_;
  if (!policy_move_locked(state_, expected, next, op, &Machine::name, last_transition_, last_error_)) {
    policy_append_line(out, std::string(kPrefix) + "REJECT: " + ids + " expected=" + name(expected) +
                                " actual=" + name(actual));
    return false;
  }
  policy_append_line(out, std::string(kPrefix) + "TRANSITION: " + ids + " from=" + name(expected) +
                              " to=" + name(next) + " dataPort=" + std::to_string(data_port_) +
                              " controlPort=" + std::to_string(control_port_) +
                              " key=" + policy_bool_text(key_present_) + " iv=" + policy_bool_text(iv_present_) +
                              " record_status=" + std::to_string(record_status_));
  return true;
}

// policy_fail_locked records into the state, the failure, the last transition and the last error.
// The appended line always states rtp_allowed=false.
bool Machine::fail(Failure failure, const std::string& detail, std::string& out) {
  std::lock_guard<std::mutex> lock(mu_);
  policy_fail_locked(state_, State::Failed, failure_, failure, detail, &Machine::failure_name, last_transition_,
                        last_error_);
  policy_append_line(out, std::string(kPrefix) + "FAIL: session_id=" + std::to_string(session_id_) +
                              " failure=" + failure_name(failure) + " detail=\"" + handshake_printable(detail) +
                              "\" rtp_allowed=false");
  return false;
}

State Machine::state() const { return policy_locked_read(mu_, state_); }
Failure Machine::failure() const { return policy_locked_read(mu_, failure_); }
uint64_t Machine::session_id() const { return policy_locked_read(mu_, session_id_); }
Machine::Proof Machine::proof() const {
  std::lock_guard<std::mutex> lock(mu_);
  Proof p;
  p.data_port = data_port_;
  p.control_port = control_port_;
  p.timing_port = timing_port_;
  p.key_present = key_present_;
  p.iv_present = iv_present_;
  p.record_status = record_status_;
  p.rtp_info = rtp_info_;
  return p;
}
bool Machine::proof_complete() const {
  std::lock_guard<std::mutex> lock(mu_);
  return proof_complete_locked();
}
std::string Machine::last_transition() const { return policy_locked_read(mu_, last_transition_); }
std::string Machine::last_error() const { return policy_locked_read(mu_, last_error_); }

// Builds the whole line under one lock and calls proof_complete_locked, not proof_complete,
// because locking mu_ again here would deadlock.
std::string Machine::one_line(const std::string& tag) const {
  std::lock_guard<std::mutex> lock(mu_);
  return tag + ": session_id=" + std::to_string(session_id_) + " state=" + name(state_) +
         " failure=" + failure_name(failure_) + " dataPort=" + std::to_string(data_port_) +
         " controlPort=" + std::to_string(control_port_) + " timingPort=" + std::to_string(timing_port_) +
         " key=" + policy_bool_text(key_present_) + " iv=" + policy_bool_text(iv_present_) +
         " record_status=" + std::to_string(record_status_) + " rtp_info=" + policy_bool_text(rtp_info_) +
         " proof_complete=" + policy_bool_text(proof_complete_locked()) + " last_transition=" + last_transition_ +
         handshake_last_error_tail(last_error_);
}

}  // namespace qov
