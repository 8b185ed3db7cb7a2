/*
 * Runs the per-exchange RTSP machine: a state, a failure and identifying fields, all behind one
 * mutex, with name tables that give each enum value its text. reset begins an exchange, and the
 * note calls record the CSeq and status. transition moves only from the expected state and appends
 * a TRANSITION or REJECT line to the caller's text. fail moves to Failed and appends a FAIL line.
 * Every accessor and one_line take the same lock.
 */
#include "session/rtsp_transaction_machine.hpp"

#include <array>

#include "session/handshake_machine_frame.hpp"

namespace qov {

namespace {
using Machine = QoZyproRtspTransactionMachine;
// The texts are listed in enumerator order from Idle = 0, one per value, so each position matches
// its enum value; a new enumerator needs its text at the same position.
constexpr std::array<const char*, Machine::kStateCount> kStateNames = {
    "Idle",         "BuildPlaintext",  "EncryptFrame", "WriteFrame",    "ReadEncryptedFrameHeader",
    "ReadEncryptedFrameBody", "DecryptFrame", "ParseRtspStatus", "ParseHeaders", "ParseBody",
    "ValidateProof", "Complete",       "Failed"};
// The same positional rule holds here, starting with None = 0.
constexpr std::array<const char*, Machine::kFailureCount> kFailureNames = {
    "None",      "BuildFail",   "EncryptFail", "WriteTimeout", "WriteFail",      "ReadTimeout", "BadLength",
    "DecryptFail", "BadStatus", "BadHeaders",  "BadContentType", "BadBplist",    "ProofMissing"};
constexpr const char* kPrefix = "qoAP_ WIP016H4_RTSP_TRANSACTION_";
}  // namespace

using State = Machine::State;
using Failure = Machine::Failure;

const char* Machine::name(State state) { return policy_enum_name(kStateNames, state); }
const char* Machine::failure_name(Failure failure) { return policy_enum_name(kFailureNames, failure); }

// Every field is reset under one lock, so a reader never sees a half-reset exchange.
// last_transition becomes "reset", which tells it apart from a machine never reset ("initial").
void Machine::reset(uint64_t session_id, const std::string& method, const std::string& uri) {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::Idle;
  failure_ = Failure::None;
  session_id_ = session_id;
  cseq_ = 0;
  status_ = 0;
  method_ = method;
  uri_ = uri;
  last_transition_ = "reset";
  last_error_.clear();
}

void Machine::note_cseq(uint32_t cseq) {
  std::lock_guard<std::mutex> lock(mu_);
  cseq_ = cseq;
}

void Machine::note_status(int32_t status) {
  std::lock_guard<std::mutex> lock(mu_);
  status_ = status;
}

bool Machine::transition(State expected, State next, const std::string& op, std::string& out) {
  std::lock_guard<std::mutex> lock(mu_);
  // The ids are built under the lock from the current fields, so the line shows the CSeq noted
  // before this step.
  const std::string ids = "session_id=" + std::to_string(session_id_) + " method=" + handshake_printable(method_) +
                          " cseq=" + std::to_string(cseq_);
  // The state is captured before policy_move_locked, so a REJECT line names the state actually
  // found.
  const State actual = state_;
  if (!policy_move_locked(state_, expected, next, op, &Machine::name, last_transition_, last_error_)) {
    policy_append_line(out, std::string(kPrefix) + "REJECT: " + ids + " op=" + op + " expected=" + name(expected) +
                                " actual=" + name(actual));
    return false;
  }
  // Only the TRANSITION line carries the status, which note_status may have set since the last
  // step.
  policy_append_line(out, std::string(kPrefix) + "TRANSITION: " + ids + " status=" + std::to_string(status_) +
                              " op=" + op + " from=" + name(expected) + " to=" + name(next));
  return true;
}

bool Machine::fail(Failure failure, const std::string& detail, std::string& out) {
  std::lock_guard<std::mutex> lock(mu_);
  policy_fail_locked(state_, State::Failed, failure_, failure, detail, &Machine::failure_name, last_transition_,
                        last_error_);
  // The detail is passed through handshake_printable and quoted, so it stays on one field of the
  // line.
  policy_append_line(out, std::string(kPrefix) + "FAIL: session_id=" + std::to_string(session_id_) +
                              " method=" + handshake_printable(method_) + " cseq=" + std::to_string(cseq_) +
                              " failure=" + failure_name(failure) + " detail=\"" + handshake_printable(detail) +
                              "\"");
  return false;
}

State Machine::state() const { return policy_locked_read(mu_, state_); }
Failure Machine::failure() const { return policy_locked_read(mu_, failure_); }
bool Machine::complete() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_ == State::Complete;
}
uint64_t Machine::session_id() const { return policy_locked_read(mu_, session_id_); }
uint32_t Machine::cseq() const { return policy_locked_read(mu_, cseq_); }
int32_t Machine::status() const { return policy_locked_read(mu_, status_); }
std::string Machine::last_transition() const { return policy_locked_read(mu_, last_transition_); }
std::string Machine::last_error() const { return policy_locked_read(mu_, last_error_); }

// The whole line is read under one lock, so its state, failure and complete= fields agree with
// each other.
std::string Machine::one_line(const std::string& tag) const {
  std::lock_guard<std::mutex> lock(mu_);
  return tag + ": session_id=" + std::to_string(session_id_) + " method=" + handshake_printable(method_) +
         " uri=" + handshake_printable(uri_) + " cseq=" + std::to_string(cseq_) + " status=" + std::to_string(status_) +
         " state=" + name(state_) +
         " failure=" + failure_name(failure_) + " complete=" + policy_bool_text(state_ == State::Complete) +
         " last_transition=" + last_transition_ + handshake_last_error_tail(last_error_);
}

std::string qozypro_h9_tx_state_line(const QoZyproRtspTransactionMachine& machine) {
  const Failure failure = machine.failure();
  const State state = machine.state();
  return std::string(Machine::name(state)) + "/" + Machine::failure_name(failure);
}

}  // namespace qov
