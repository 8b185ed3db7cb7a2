/*
 * Keeps one session's lifecycle record, its state, id, receiver text and marker proofs, behind one
 * mutex, and renders it as a health line. arm replaces the whole record, and the state setters
 * move the state with no check of the current one, so any order is accepted (Faulted then Running
 * included). fault also stores a reason that is kept apart from the record, so a later arm does
 * not clear it. Readers receive copies taken under the lock.
 */
#include "session/stream_session_engine.hpp"

#include <array>

#include "core/build_identity.hpp"
#include "core/text.hpp"
#include "policy/machine_frame.hpp"

namespace qov {

namespace {
// The names are indexed by SessionState, so their order must match the enum's, and the count must
// equal kSessionStateCount or the array does not compile.
constexpr std::array<const char*, kSessionStateCount> kSessionStateNames = {
    "Parked", "Arming", "Priming", "AcceleratedPreroll", "Running", "Draining", "GracefulPark", "Faulted"};
}  // namespace

const char* session_state_name(SessionState state) { return policy_enum_name(kSessionStateNames, state); }

SessionHealth SessionLifecycleProof::health() const {
  SessionHealth h;
  // The marker fields map one-to-one onto health flags, except m3, which sets both setup_record_ok
  // and crypto_material_ok.
  h.discovery_ok = markers.m7;
  h.endpoint_ok = markers.m8;
  h.setup_record_ok = markers.m3;
  h.crypto_material_ok = markers.m3;
  h.rtp_worker_started = markers.m1;
  h.first_rtp_packet_sent = markers.m2;
  h.pt84_sent = markers.m4;
  h.pt85_rtx_fulfilled = markers.m5;
  h.feedback_ok = markers.m6;
  h.buffer_progress_ok = markers.m10;
  h.strict_homepod_audio_ok = markers.strict_homepod_audio_ok();
  return h;
}

std::string SessionLifecycleProof::one_line(const std::string& label) const {
  return label + ": build_package=" + qozeqx_build_package() + " fix_id=" + qozeqx_fix_id() +
         " strict_path_guard=qoAP_ session_id=" + std::to_string(session_id) + " state=" + session_state_name(state) +
         " receiver=" + receiver + " " + health().summary();
}

void StreamSessionEngine::arm(uint64_t session_id, const AirRxDevice& device) {
  // The summary is built before the lock: it only reads the caller's record.
  std::string receiver = device.summary();
  std::lock_guard<std::mutex> lock(mu_);
  // This discards the previous session's markers and state; fault_reason_ survives.
  proof_ = SessionLifecycleProof{};
  proof_.state = SessionState::Arming;
  proof_.session_id = session_id;
  proof_.receiver = std::move(receiver);
}

void StreamSessionEngine::prime() {
  std::lock_guard<std::mutex> lock(mu_);
  proof_.state = SessionState::Priming;
}

void StreamSessionEngine::accelerated_preroll() {
  std::lock_guard<std::mutex> lock(mu_);
  proof_.state = SessionState::AcceleratedPreroll;
}

void StreamSessionEngine::running() {
  std::lock_guard<std::mutex> lock(mu_);
  proof_.state = SessionState::Running;
}

void StreamSessionEngine::draining() {
  std::lock_guard<std::mutex> lock(mu_);
  proof_.state = SessionState::Draining;
}

void StreamSessionEngine::graceful_park() {
  std::lock_guard<std::mutex> lock(mu_);
  proof_.state = SessionState::GracefulPark;
}

void StreamSessionEngine::fault(std::string_view reason) noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  proof_.state = SessionState::Faulted;
  // The reason is stored through assign_within_room, apart from proof_, so snapshot() does not
  // carry it; fault_reason() reads it.
  assign_within_room(fault_reason_, reason);
}

void StreamSessionEngine::update_markers(const MMarkerProofs& proofs) {
  std::lock_guard<std::mutex> lock(mu_);
  // The whole marker set is replaced; a caller passing partial proofs clears the markers it omits.
  proof_.markers = proofs;
}

SessionState StreamSessionEngine::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return proof_.state;
}

uint64_t StreamSessionEngine::session_id() const {
  std::lock_guard<std::mutex> lock(mu_);
  return proof_.session_id;
}

std::string StreamSessionEngine::fault_reason() const { return policy_locked_read(mu_, fault_reason_); }

// This returns a copy taken under mu_, so callers can read it while the engine keeps changing.
SessionLifecycleProof StreamSessionEngine::snapshot() const { return policy_locked_read(mu_, proof_); }

}  // namespace qov
