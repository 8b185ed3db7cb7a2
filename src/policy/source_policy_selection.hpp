#pragma once
// Which buffer profile a session actually plays with, decided once when it
// starts from the kind of source and the profile the window asked for. A
// live capture or the test tone keeps what was asked; an audio file is not
// allowed a short profile (Experiment_30ms or Monitoring_60ms) unless the lab
// override says so, and is promoted to MusicStreaming_2000ms instead, since a
// file decoder cannot keep a cushion of a few packets fed. The machine
// applies nothing: the caller reads the verdict and decides.
//
// The state lives inside the verdict record, so a copy of the verdict is a
// consistent picture of the whole machine. There is no guarded move: `decide`
// works in any state and replaces the previous verdict, `commit` moves on the
// verdict's flag alone.
#include <cstdint>
#include <mutex>
#include <string>

#include "policy/machine_frame.hpp"
#include "policy/source_kind.hpp"

namespace qov {

class QoZyproSourcePolicySelectionMachine {
 public:
  using SourceKind = qov::SourceKind;

  // The numbers of the buffer profiles; 3 stands for no profile.
  enum class ProfileKind : uint32_t { Experiment30 = 0, Monitoring60 = 1, MusicStreaming2000 = 2, None = 3 };
  static constexpr std::size_t kProfileNameCount = 3;

  enum class Reason : uint32_t {
    None = 0,
    WasapiMonitoringAllowed,
    TestToneLabAllowed,
    AudioFileMonitoringUnsafe,  // named only; no rule gives it
    MusicStreamingRequired,
    LabOverride,
    UnknownProfile
  };
  static constexpr std::size_t kReasonCount = 7;

  // SourceSelected, RequestedPolicyCaptured, CompatibilityChecked and
  // GraphMayPrime are never entered; they keep the numbers of the later
  // states as the log readers know them.
  enum class State : uint32_t {
    Idle = 0,
    SourceSelected,
    RequestedPolicyCaptured,
    CompatibilityChecked,
    EffectivePolicySelected,
    AutoPromoted,
    LabOverrideAccepted,
    PolicyRejected,
    PolicyCommitted,
    GraphMayPrime
  };
  static constexpr std::size_t kStateCount = 10;

  struct Decision {
    SourceKind source = SourceKind::None;
    ProfileKind requested = ProfileKind::None;
    ProfileKind effective = ProfileKind::None;
    State state = State::Idle;
    Reason reason = Reason::None;
    // The verdict was accepted and the caller may apply `effective`; false
    // only after a rejected decision and before any decision.
    bool allow_graph_prime = false;
    bool auto_promoted = false;
    bool lab_override = false;
    uint64_t file_size_bytes = 0;  // recorded for the log; no rule reads it
  };

  QoZyproSourcePolicySelectionMachine() = default;
  QoZyproSourcePolicySelectionMachine(const QoZyproSourcePolicySelectionMachine&) = delete;
  QoZyproSourcePolicySelectionMachine& operator=(const QoZyproSourcePolicySelectionMachine&) = delete;

  void reset(uint64_t session_id, const std::string& reason);
  // Replaces the verdict from these inputs, in any state; appends the
  // SOURCE_POLICY_FSM line and returns the new verdict. An out-of-range
  // source or profile is kept as given and prints "Unknown"; only the
  // requested value 3 (no profile) is rejected.
  Decision decide(SourceKind source, ProfileKind requested, uint64_t file_size_bytes, bool lab_override,
                  std::string& log);
  // PolicyCommitted when the verdict allows graph priming, PolicyRejected
  // otherwise (also before any decide); appends the SOURCE_POLICY_COMMIT line.
  void commit(std::string& log);

  Decision decision() const;
  State state() const;
  std::string last_transition() const;
  std::string last_error() const;
  std::string one_line(const std::string& tag) const;

  static const char* name(State state);
  static const char* source_name(SourceKind source);
  static const char* profile_name(ProfileKind profile);
  static const char* reason_name(Reason reason);

 private:
  mutable std::mutex mu_;
  uint64_t session_id_ = 0;
  Decision decision_;
  std::string last_transition_ = "initial";
  std::string last_error_;
};

}  // namespace qov
