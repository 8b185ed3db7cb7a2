#pragma once
// Once a second, what a running session should do about the audio buffered
// between the live capture and the network: nothing, trim one packet, trim
// back to the target, rebase to the target in an emergency, reprime the packet
// queue after a starved or damaged clock, or hold off trimming while the graph
// is not running or the control channel is degraded. The health monitor builds
// the observation and hands the decision to the stream handle, which owns the
// buffers; the machine acts on nothing. Audio files and the test tone are
// never trimmed.
#include <cstdint>
#include <mutex>
#include <string>

#include "policy/machine_frame.hpp"
#include "policy/source_kind.hpp"

namespace qov {

class QoZyproRuntimeBufferGovernorMachine {
 public:
  enum class State : uint32_t {
    Priming = 0,
    TargetCushionReady,
    RunningHealthy,
    LowWater,
    RefillUrgent,
    DecoderStallSuspected,
    ReservoirRisk,
    NetworkRisk,
    ClockUnderfilled,
    ClockStarved,
    ClockDamaged,
    WasapiLatencySoftHigh,
    WasapiLatencyHardHigh,
    WasapiLatencyEmergency,
    GracefulDrain,
    Failed
  };
  static constexpr std::size_t kStateCount = 16;

  enum class Action : uint32_t {
    ObserveOnly = 0,
    WasapiSoftTrimOnePacket,
    WasapiHardTrimToTarget,
    WasapiEmergencyRebaseToTarget,
    WasapiDdrSpscReprimeOnClockStarved,
    SuspendTrimGraphNotRunning,
    SuspendTrimControlDegraded,
    NoTrimForAudioFile,
    NoTrimForTestTone
  };
  static constexpr std::size_t kActionCount = 9;

  // Frames are audio frames at the sample rate, times milliseconds. A zero in
  // the fields marked "0 = derive" asks `decide` to compute the value.
  struct Observation {
    uint64_t source_queue_ms = 0;
    uint64_t hanoi_ms = 0;
    uint64_t ddr_ms = 0;
    uint64_t decoder_stall_ms = 0;
    uint64_t sample_rate = 0;    // 0 = 44100
    uint64_t packet_frames = 0;  // 0 = 352
    uint64_t rtp_late_events_delta = 0;
    uint64_t rtp_reset_events_delta = 0;
    bool true_source_starved = false;
    uint32_t feedback_fail_streak = 0;
    SourceKind source = SourceKind::None;
    uint64_t estimated_live_backlog_frames = 0;  // 0 = derive from ddr_ms
    uint64_t packet_spsc_frames = 0;
    uint64_t packet_spsc_active_ceiling_frames = 0;  // 0 = the target band
    uint64_t packet_spsc_packets = 0;
    uint64_t queue_starved_frames = 0;   // 0 = derive
    uint64_t queue_starved_packets = 0;  // 0 = derive
    bool graph_running_like = false;
    bool control_degraded = false;
    bool receiver_pll_enabled = false;
    bool receiver_pll_locked = false;
    uint64_t receiver_pll_last_sample_age_ms = 0;
  };

  struct Decision {
    Action action = Action::ObserveOnly;
    uint64_t target_frames = 0;
    uint64_t soft_high_frames = 0;
    uint64_t hard_high_frames = 0;
    uint64_t emergency_high_frames = 0;
    uint64_t trim_frames = 0;
    bool graph_authorized = false;
    bool reprime_requested = false;
    bool pll_advisory_used = false;
    std::string reason = "observe";
  };

  QoZyproRuntimeBufferGovernorMachine() = default;
  QoZyproRuntimeBufferGovernorMachine(const QoZyproRuntimeBufferGovernorMachine&) = delete;
  QoZyproRuntimeBufferGovernorMachine& operator=(const QoZyproRuntimeBufferGovernorMachine&) = delete;

  void reset(uint64_t session_id, const std::string& reason);
  // Classifies one observation; appends the DECISION line when the state
  // changed or the action is not ObserveOnly.
  Decision decide(const Observation& observation, std::string& log);
  void observe(const Observation& observation, std::string& log);

  State state() const;
  Decision last_decision() const;
  std::string last_transition() const;
  std::string one_line(const std::string& tag) const;

  static const char* name(State state);
  static const char* action_name(Action action);

 private:
  mutable std::mutex mu_;
  uint64_t session_id_ = 0;
  State state_ = State::Priming;
  Observation last_observation_;
  Decision last_decision_;
  std::string last_transition_ = "initial";
  std::string last_error_;
};

}  // namespace qov
