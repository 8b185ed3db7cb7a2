/*
 * Decides which buffering profile a session actually uses from its source, the requested profile
 * and a lab-override flag, then commits or rejects that choice. decide rebuilds the stored
 * decision from scratch on every call and logs it. commit reads only the allow_graph_prime flag of
 * that stored decision and moves it to PolicyCommitted or PolicyRejected. The machine has no state
 * of its own apart from the decision's state field, which state() returns. One mutex guards the
 * session id, the decision and the texts, and reset clears the decision for a new session.
 */
#include "policy/source_policy_selection.hpp"

#include <array>

namespace qov {

using Machine = QoZyproSourcePolicySelectionMachine;
using State = Machine::State;
using ProfileKind = Machine::ProfileKind;
using Reason = Machine::Reason;

namespace {
constexpr std::array<const char*, Machine::kStateCount> kStateNames = {
    "Idle",
    "SourceSelected",
    "RequestedPolicyCaptured",
    "CompatibilityChecked",
    "EffectivePolicySelected",
    "AutoPromoted",
    "LabOverrideAccepted",
    "PolicyRejected",
    "PolicyCommitted",
    "GraphMayPrime"};
// Indexed by profile value. The names contain spaces and parentheses, so quoted_profile wraps them
// in double quotes in the log lines.
constexpr std::array<const char*, Machine::kProfileNameCount> kProfileNames = {
    "Experiment_30ms (lab-only)", "Monitoring_60ms", "MusicStreaming_2000ms"};
constexpr std::array<const char*, Machine::kReasonCount> kReasonNames = {
    "None",           "WasapiMonitoringAllowed", "TestToneLabAllowed", "AudioFileMonitoringUnsafe",
    "MusicStreamingRequired", "LabOverride",     "UnknownProfile"};

// These two short profiles are the ones an audio file may not keep without the lab override.
bool short_profile(ProfileKind p) { return p == ProfileKind::Experiment30 || p == ProfileKind::Monitoring60; }

std::string quoted_profile(ProfileKind p) { return std::string("\"") + Machine::profile_name(p) + "\""; }
}  // namespace

const char* Machine::name(State state) { return policy_enum_name(kStateNames, state); }
const char* Machine::source_name(SourceKind source) { return source_kind_name(source); }
const char* Machine::profile_name(ProfileKind profile) { return policy_enum_name(kProfileNames, profile); }
const char* Machine::reason_name(Reason reason) { return policy_enum_name(kReasonNames, reason); }

void Machine::reset(uint64_t session_id, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  session_id_ = session_id;
  decision_ = Decision{};
  last_transition_ = "reset:" + reason;
  last_error_.clear();
}

Machine::Decision Machine::decide(SourceKind source, ProfileKind requested, uint64_t file_size_bytes,
                                  bool lab_override, std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  // Every field is rewritten here, so nothing from an earlier decide survives except last_error_,
  // which only reset clears.
  Decision& d = decision_;
  d.source = source;
  d.requested = requested;
  // Recorded and logged; none of the rows below read it.
  d.file_size_bytes = file_size_bytes;
  d.lab_override = lab_override;
  d.effective = requested;
  d.reason = Reason::None;
  d.allow_graph_prime = true;
  d.auto_promoted = false;
  d.state = State::EffectivePolicySelected;

  // First matching row wins; a requested value above 3 is a profile of its
  // own (kept, printed "Unknown"), only "no profile" is rejected.
  if (requested == ProfileKind::None) {
    d.state = State::PolicyRejected;
    d.reason = Reason::UnknownProfile;
    d.allow_graph_prime = false;
    last_error_ = "unknown requested profile";
  } else if (source == SourceKind::WasapiLoopback) {
    if (short_profile(requested)) d.reason = Reason::WasapiMonitoringAllowed;
  } else if (source == SourceKind::TestTone) {
    if (requested == ProfileKind::Experiment30) d.reason = Reason::TestToneLabAllowed;
  } else if (source == SourceKind::AudioFile && short_profile(requested)) {
    if (lab_override) {
      d.state = State::LabOverrideAccepted;
      d.reason = Reason::LabOverride;
    } else {
      d.state = State::AutoPromoted;
      d.effective = ProfileKind::MusicStreaming2000;
      d.reason = Reason::MusicStreamingRequired;
      d.auto_promoted = true;
    }
  }

  last_transition_ = std::string("decide:") + source_name(source) + ":" + profile_name(requested) + "->" +
                     profile_name(d.effective);
  policy_append_line(log, "qoAP_ WIP016H10_SOURCE_POLICY_FSM: session_id=" + std::to_string(session_id_) +
                              " source=" + source_name(source) + " requested_profile=" + quoted_profile(requested) +
                              " effective_profile=" + quoted_profile(d.effective) + " state=" + name(d.state) +
                              " reason=" + reason_name(d.reason) +
                              " file_size_bytes=" + std::to_string(file_size_bytes) +
                              " auto_promoted=" + policy_bool_text(d.auto_promoted) +
                              " lab_override=" + policy_bool_text(lab_override) +
                              " allow_graph_prime=" + policy_bool_text(d.allow_graph_prime));
  return d;
}

// Committing twice leaves PolicyCommitted and writes another line. A rejected decision can only be
// changed by another call to decide.
void Machine::commit(std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  const State previous = decision_.state;
  // The flag decides, not the state: a verdict is committed only when it was
  // accepted, whatever happened to the machine since.
  if (decision_.allow_graph_prime) {
    decision_.state = State::PolicyCommitted;
    last_transition_ = std::string(name(previous)) + "->PolicyCommitted:commit";
  } else {
    decision_.state = State::PolicyRejected;
    last_transition_ = std::string(name(previous)) + "->PolicyRejected:commit_rejected";
  }
  policy_append_line(log, "qoAP_ WIP016H10_SOURCE_POLICY_COMMIT: session_id=" + std::to_string(session_id_) +
                              " state=" + name(decision_.state) +
                              " allow_graph_prime=" + policy_bool_text(decision_.allow_graph_prime) +
                              " effective_profile=" + quoted_profile(decision_.effective));
}

// Returns a copy taken under the lock.
Machine::Decision Machine::decision() const { return policy_locked_read(mu_, decision_); }

State Machine::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return decision_.state;
}

std::string Machine::last_transition() const { return policy_locked_read(mu_, last_transition_); }
std::string Machine::last_error() const { return policy_locked_read(mu_, last_error_); }

std::string Machine::one_line(const std::string& tag) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Decision& d = decision_;
  return tag + ": session_id=" + std::to_string(session_id_) + " state=" + name(d.state) +
         " source=" + source_name(d.source) + " requested=" + quoted_profile(d.requested) +
         " effective=" + quoted_profile(d.effective) + " reason=" + reason_name(d.reason) +
         " allow_graph_prime=" + policy_bool_text(d.allow_graph_prime) +
         " auto_promoted=" + policy_bool_text(d.auto_promoted) +
         " lab_override=" + policy_bool_text(d.lab_override) + " last_transition=" + last_transition_ +
         policy_last_error_tail(last_error_);
}

}  // namespace qov
