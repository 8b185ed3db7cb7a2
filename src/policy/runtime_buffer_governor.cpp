/*
 * Classifies one buffer observation per call into a state, an action and a set of frame
 * thresholds, keyed on the source kind, and keeps the last observation and decision for reporting.
 * decide fills in missing inputs (rate, packet size, backlog, queue ceiling), computes the band
 * limits from the packet size, then walks a first-match chain of conditions. observe is the same
 * call with the decision dropped. The previous state matters in only one place, choosing
 * TargetCushionReady after Priming. One mutex guards everything, and reset sets Priming and clears
 * the stored observation and decision for a new session id.
 */
#include "policy/runtime_buffer_governor.hpp"

#include <algorithm>
#include <array>

namespace qov {

using Machine = QoZyproRuntimeBufferGovernorMachine;
using State = Machine::State;
using Action = Machine::Action;

namespace {
constexpr std::array<const char*, Machine::kStateCount> kStateNames = {
    "Priming",          "TargetCushionReady",   "RunningHealthy",        "LowWater",
    "RefillUrgent",     "DecoderStallSuspected", "ReservoirRisk",        "NetworkRisk",
    "ClockUnderfilled", "ClockStarved",         "ClockDamaged",          "WasapiLatencySoftHigh",
    "WasapiLatencyHardHigh", "WasapiLatencyEmergency", "GracefulDrain",  "Failed"};
constexpr std::array<const char*, Machine::kActionCount> kActionNames = {
    "ObserveOnly",
    "WasapiSoftTrimOnePacket",
    "WasapiHardTrimToTarget",
    "WasapiEmergencyRebaseToTarget",
    "WasapiDdrSpscReprimeOnClockStarved",
    "SuspendTrimGraphNotRunning",
    "SuspendTrimControlDegraded",
    "NoTrimForAudioFile",
    "NoTrimForTestTone"};

// Rounds up. The divisor must be nonzero; callers pass either 1000 or the packet size after its
// 352 default has been applied.
uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
std::string u(uint64_t v) { return std::to_string(v); }
}  // namespace

const char* Machine::name(State state) { return policy_enum_name(kStateNames, state); }
const char* Machine::action_name(Action action) { return policy_enum_name(kActionNames, action); }

void Machine::reset(uint64_t session_id, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::Priming;
  last_observation_ = Observation{};
  last_decision_ = Decision{};
  session_id_ = session_id;
  last_transition_ = "reset:" + reason;
  last_error_.clear();
}

Machine::Decision Machine::decide(const Observation& o, std::string& log) {
  std::lock_guard<std::mutex> lock(mu_);
  last_observation_ = o;
  Decision d;
  const State old = state_;
  State next = old;
  // Zero inputs fall back to 44100 Hz and 352-frame packets, so no later division is by zero.
  const uint64_t rate = o.sample_rate != 0 ? o.sample_rate : 44100;
  const uint64_t pf = o.packet_frames != 0 ? o.packet_frames : 352;

  // With the default packet size the band is target 2816, soft 4224 and hard 5632 frames.
  d.target_frames = 8 * pf;
  d.soft_high_frames = 12 * pf;
  d.hard_high_frames = 16 * pf;
  // Emergency is the larger of 250 ms of audio and 32 packets, rounded up to whole packets. At
  // 44100 Hz, 11025 against 11264 gives 11264; at 48000 Hz, 12000 rounds up to 35 packets, which
  // is 12320 frames.
  d.emergency_high_frames = ceil_div(std::max(ceil_div(rate * 250, 1000), 32 * pf), pf) * pf;
  // This is only reported; no branch below reads the PLL fields.
  d.pll_advisory_used = o.receiver_pll_enabled;

  // The derived backlog rounds ddr_ms up to whole frames: 33 ms at 44100 Hz is 1455.3 frames,
  // giving 1456.
  const uint64_t backlog =
      o.estimated_live_backlog_frames != 0 ? o.estimated_live_backlog_frames : (rate * o.ddr_ms + 999) / 1000;
  const uint64_t ceiling = o.packet_spsc_active_ceiling_frames != 0 ? o.packet_spsc_active_ceiling_frames
                                                                    : d.target_frames;
  const uint64_t spsc = o.packet_spsc_frames;
  // This is the shortfall below the ceiling, reported in the decision line. With the default
  // ceiling of 2816 and 1000 frames queued, it is 1816 frames, which rounds up to 6 packets.
  const uint64_t starved_frames =
      o.queue_starved_frames != 0 ? o.queue_starved_frames : (spsc < ceiling ? ceiling - spsc : 0);
  const uint64_t starved_packets =
      o.queue_starved_packets != 0 ? o.queue_starved_packets : ceil_div(starved_frames, pf);
  const bool below_one_packet = spsc < pf;
  // Low water is the ceiling in packets, capped at 4. With the default ceiling that is 4 packets
  // or 1408 frames; a 700-frame ceiling gives 2 packets or 704 frames.
  const uint64_t low_water_packets = std::min<uint64_t>(ceil_div(ceiling, pf), 4);
  const uint64_t low_water_frames = low_water_packets * pf;
  // An empty queue counts as starved on its own. A queue under one packet counts as starved only
  // when late RTP events arrived in the same interval.
  const bool starved = spsc == 0 || (o.rtp_late_events_delta != 0 && below_one_packet);
  // Preempty needs a nonempty queue that is at or under low water and below the ceiling; an empty
  // queue counts as starved instead.
  const bool preempty = spsc != 0 && low_water_frames >= spsc && spsc < ceiling;
  // Damaged means more than 7 late events, more than 1 reset, or any reset while the queue is
  // under one packet.
  const bool damaged = o.rtp_late_events_delta > 7 || o.rtp_reset_events_delta > 1 ||
                       (below_one_packet && o.rtp_reset_events_delta != 0);

  // Live capture is the only source that can get a trim or reprime action. Audio files and the
  // test tone get fixed no-trim actions, and every other kind only picks an observing state.
  switch (o.source) {
    case SourceKind::AudioFile:
      next = State::RunningHealthy;
      d.action = Action::NoTrimForAudioFile;
      d.reason = "audio_file_no_live_trim";
      break;
    case SourceKind::TestTone:
      next = State::RunningHealthy;
      d.action = Action::NoTrimForTestTone;
      d.reason = "test_tone_no_live_trim";
      break;
    case SourceKind::WasapiLoopback:
      // Conditions are checked top to bottom and the first match wins, so a stopped graph or
      // degraded control hides both starvation and high backlog.
      if (!o.graph_running_like) {
        next = State::Priming;
        d.action = Action::SuspendTrimGraphNotRunning;
        d.reason = "graph_not_running_like";
      } else if (o.control_degraded || o.feedback_fail_streak > 1) {
        next = State::NetworkRisk;
        d.action = Action::SuspendTrimControlDegraded;
        d.reason = "control_or_feedback_degraded";
      } else if ((damaged || starved) && o.true_source_starved) {
        next = damaged ? State::ClockDamaged : State::ClockStarved;
        d.action = Action::WasapiDdrSpscReprimeOnClockStarved;
        d.graph_authorized = true;
        d.reprime_requested = true;
        d.reason = damaged ? "wasapi_ddr_spsc_reprime_on_true_source_starved_clock_damaged"
                           : "wasapi_ddr_spsc_reprime_on_true_source_starved_clock_starved";
      } else if (damaged || starved) {
        next = damaged ? State::ClockDamaged : State::ClockStarved;
        d.reason = damaged ? "wasapi_source_alive_clock_damaged_observe_no_sender_pause"
                           : "wasapi_source_alive_clock_starved_observe_no_sender_pause";
      } else if (preempty) {
        next = State::ClockUnderfilled;
        d.reason = "wasapi_source_alive_preempty_low_water_observe_no_sender_pause";
      } else if (backlog > d.emergency_high_frames) {
        next = State::WasapiLatencyEmergency;
        d.action = Action::WasapiEmergencyRebaseToTarget;
        d.trim_frames = backlog - d.target_frames;
        d.graph_authorized = true;
        d.reason = "wasapi_live_backlog_above_emergency_high";
      } else if (backlog > d.hard_high_frames) {
        next = State::WasapiLatencyHardHigh;
        d.action = Action::WasapiHardTrimToTarget;
        // Example: a backlog of 6000 with default packets trims 6000-2816=3184 frames.
        d.trim_frames = backlog - d.target_frames;
        d.graph_authorized = true;
        d.reason = "wasapi_live_backlog_above_hard_high";
      } else if (backlog > d.soft_high_frames) {
        // Example: a backlog of 5000 gives min(2184, 352) = 352 frames.
        next = State::WasapiLatencySoftHigh;
        d.action = Action::WasapiSoftTrimOnePacket;
        // One packet of the wire format, whatever the observed packet size.
        d.trim_frames = std::min<uint64_t>(backlog - d.target_frames, 352);
        d.graph_authorized = true;
        d.reason = "wasapi_live_backlog_above_soft_high";
      } else {
        // The first in-band result after Priming reports TargetCushionReady; the next one reports
        // RunningHealthy.
        next = old == State::Priming ? State::TargetCushionReady : State::RunningHealthy;
        d.reason = "wasapi_live_backlog_within_band";
      }
      break;
    // Covers SourceKind::None and any other value. Starvation of the true source is checked before
    // clock damage, and a decoder stall over 50 ms is checked last.
    default:
      if (o.true_source_starved) {
        next = State::ReservoirRisk;
        d.reason = "reservoir_underflow_observe";
      } else if (damaged) {
        next = State::ClockDamaged;
        d.reason = "frame_quantum_clock_damaged_observe_no_audio_mutation";
      } else if (starved) {
        next = State::ClockStarved;
        d.reason = "frame_quantum_clock_starved_observe_no_audio_mutation";
      } else if (o.rtp_late_events_delta != 0 || o.rtp_reset_events_delta != 0 || o.feedback_fail_streak > 1) {
        next = State::NetworkRisk;
        d.reason = "network_risk_observe";
      } else if (o.decoder_stall_ms <= 50) {
        next = State::RunningHealthy;
        d.reason = "generic_observe";
      } else {
        next = State::DecoderStallSuspected;
        d.reason = "decoder_stall_observe";
      }
      break;
  }

  state_ = next;
  last_decision_ = d;
  // A repeated observing state logs nothing. Audio files and the test tone carry a non-ObserveOnly
  // action, so they log on every call. last_transition_ changes only when a line is written.
  if (next != old || d.action != Action::ObserveOnly) {
    last_transition_ = std::string(name(old)) + "->" + name(next) + ":decide";
    policy_append_line(
        log, "qoAP_ WIP016H11K_RUNTIME_BUFFER_GOVERNOR_DECISION: session_id=" + u(session_id_) + " from=" +
                 name(old) + " to=" + name(next) + " source=" + source_kind_name(o.source) +
                 " graph_running_like=" + policy_bool_text(o.graph_running_like) +
                 " control_degraded=" + policy_bool_text(o.control_degraded) + " ddr_ms=" + u(o.ddr_ms) +
                 " estimated_live_backlog_frames=" + u(backlog) + " sample_rate=" + u(rate) +
                 " packet_frames=" + u(pf) + " packet_spsc_frames=" + u(spsc) +
                 " packet_spsc_active_ceiling_frames=" + u(ceiling) +
                 " preempty_low_water_packets=" + u(low_water_packets) +
                 " preempty_low_water_frames=" + u(low_water_frames) +
                 " preempty_reprime_triggered=" + policy_bool_text(preempty) +
                 " queue_starved_frames=" + u(starved_frames) + " queue_starved_packets=" + u(starved_packets) +
                 " queue_starved_below_one_packet=" + policy_bool_text(below_one_packet) +
                 " rtp_late_events_delta=" + u(o.rtp_late_events_delta) +
                 " rtp_reset_events_delta=" + u(o.rtp_reset_events_delta) +
                 " feedback_fail_streak=" + u(o.feedback_fail_streak) +
                 " receiver_pll_enabled=" + policy_bool_text(o.receiver_pll_enabled) +
                 " receiver_pll_locked=" + policy_bool_text(o.receiver_pll_locked) +
                 " receiver_pll_last_sample_age_ms=" + u(o.receiver_pll_last_sample_age_ms) +
                 " action=" + action_name(d.action) + " trim_frames=" + u(d.trim_frames) +
                 " target_frames=" + u(d.target_frames) + " soft_high_frames=" + u(d.soft_high_frames) +
                 " hard_high_frames=" + u(d.hard_high_frames) +
                 " emergency_high_frames=" + u(d.emergency_high_frames) +
                 " graph_authorized=" + policy_bool_text(d.graph_authorized) +
                 " reprime_requested=" + policy_bool_text(d.reprime_requested) +
                 " pll_advisory_used=" + policy_bool_text(d.pll_advisory_used) + " reason=" + d.reason);
  }
  return d;
}

// Updates the state and the stored decision exactly as decide does.
void Machine::observe(const Observation& observation, std::string& log) { (void)decide(observation, log); }

State Machine::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

Machine::Decision Machine::last_decision() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_decision_;
}

std::string Machine::last_transition() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_transition_;
}

std::string Machine::one_line(const std::string& tag) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Observation& o = last_observation_;
  // Prints the observation's raw fields, so a backlog that decide derived shows here as 0, while
  // the rate and packet size show their defaults.
  return tag + ": session_id=" + u(session_id_) + " state=" + name(state_) +
         " source_queue_ms=" + u(o.source_queue_ms) + " hanoi_ms=" + u(o.hanoi_ms) + " ddr_ms=" + u(o.ddr_ms) +
         " sample_rate=" + u(o.sample_rate != 0 ? o.sample_rate : 44100) +
         " packet_frames=" + u(o.packet_frames != 0 ? o.packet_frames : 352) +
         " estimated_live_backlog_frames=" + u(o.estimated_live_backlog_frames) +
         " packet_spsc_frames=" + u(o.packet_spsc_frames) +
         " packet_spsc_active_ceiling_frames=" + u(o.packet_spsc_active_ceiling_frames) +
         " queue_starved_frames=" + u(o.queue_starved_frames) +
         " queue_starved_packets=" + u(o.queue_starved_packets) +
         " rtp_late_events_delta=" + u(o.rtp_late_events_delta) +
         " rtp_reset_events_delta=" + u(o.rtp_reset_events_delta) +
         " graph_running_like=" + policy_bool_text(o.graph_running_like) +
         " receiver_pll_enabled=" + policy_bool_text(o.receiver_pll_enabled) +
         " receiver_pll_locked=" + policy_bool_text(o.receiver_pll_locked) +
         " action=" + action_name(last_decision_.action) +
         " reprime_requested=" + policy_bool_text(last_decision_.reprime_requested) +
         " trim_frames=" + u(last_decision_.trim_frames) + " reason=" + last_decision_.reason +
         " last_transition=" + last_transition_ + policy_last_error_tail(last_error_);
}

}  // namespace qov
