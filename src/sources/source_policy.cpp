/*
 * Runs the two policy machines, selection then lifecycle, and turns their verdict into a playable
 * buffer profile and log text. Both paths call decide, capture, the selection's commit and the
 * lifecycle's commit in that order. The Play-press path builds fresh machines each time and only
 * produces or logs text. The session path also locks the lifecycle as running and, when the
 * verdict allows it, pushes the profile's frame counts to the playback control and the shared
 * state. A refused verdict forces the long profile on the Play-press path but keeps the copied
 * profile on the session path.
 */
#include "sources/source_policy.hpp"

#include <algorithm>

#include "core/log_sink.hpp"

namespace qov {

namespace {

using Selection = QoZyproSourcePolicySelectionMachine;
using ProfileKind = Selection::ProfileKind;

// Both callers run a value above 2 (a promoted or unknown profile) as the
// long profile; only the two short ones are taken as they are.
AirRxBufferProfile playable_profile(ProfileKind effective) {
  if (effective == ProfileKind::Experiment30) return kProfileExperiment30;
  if (effective == ProfileKind::Monitoring60) return kProfileMonitoring60;
  return kProfileMusicStreaming2000;
}

// The machines see "no source" and "no profile" as 3; larger values are
// limited to that.
Selection::SourceKind limited_source(AudioSourceMode mode) {
  // The minimum is taken in uint32_t before the cast, so a mode of 7 becomes 3 while 1 stays 1.
  return static_cast<Selection::SourceKind>(std::min<uint32_t>(static_cast<uint32_t>(mode), 3));
}
ProfileKind limited_profile(AirRxBufferProfile profile) {
  return static_cast<ProfileKind>(std::min<uint32_t>(static_cast<uint32_t>(profile), 3));
}

// Each label is wrapped in double quotes to match the key="value" form of the log lines.
std::string quoted_label(AirRxBufferProfile profile) {
  return std::string("\"") + latency_profile_spec(profile).label + "\"";
}

}  // namespace

std::string qozypro_h8_source_policy_resolution_text(AudioSourceMode mode, AirRxBufferProfile requested,
                                                     uint64_t file_size_bytes) {
  // Fresh machines reset with session id 0 on each call, so a Play press never moves the state of
  // a session's machines.
  Selection selection;
  QoZyproPolicyLifecycleMachine lifecycle;
  std::string log;
  selection.reset(0, "play_button_capture");
  lifecycle.reset(0, "play_button_capture");
  // The mode's number is the machine's source kind; the Play action never
  // passes a value beyond the table, so nothing is limited here.
  const Selection::Decision verdict =
      selection.decide(static_cast<Selection::SourceKind>(mode), static_cast<ProfileKind>(requested),
                       file_size_bytes, false, log);
  // The lifecycle records the kinds the selection just decided; the two commits follow it so the
  // log reads decide, capture, commit, commit.
  lifecycle.capture(verdict.requested, verdict.effective, log);
  selection.commit(log);
  lifecycle.commit(log);

  AirRxBufferProfile effective = playable_profile(verdict.effective);
  // A refused verdict overrides whatever playable_profile gave, and the REJECT line names both the
  // requested and the fallback label.
  if (!verdict.allow_graph_prime) {
    effective = kProfileMusicStreaming2000;
    log += "qoAP_ WIP016H10_SOURCE_POLICY_REJECT: action=force_safe_profile requested_profile=" +
           quoted_label(requested) + " fallback_profile=" + quoted_label(kProfileMusicStreaming2000) + "\n";
  }
  // The printed frame counts come from the effective profile, while requested_profile shows the
  // label of what the window asked for.
  const LatencyProfileSpec spec = latency_profile_spec(effective);
  log += std::string("qoAP_ WIP016H10_EFFECTIVE_BUFFER_PROFILE: source=") + as_label(mode) +
         " requested_profile=" + quoted_label(requested) + " effective_profile=\"" + spec.label +
         "\" file_size_bytes=" + std::to_string(file_size_bytes) + " push_frames=" + std::to_string(spec.push_frames) +
         " file_prebuffer_frames=" + std::to_string(spec.prebuffer_frames) +
         " wasapi_prebuffer_frames=" + std::to_string(spec.wasapi_prebuffer_frames) +
         " setup_latency_min=" + std::to_string(spec.setup_latency_min_frames) +
         " setup_latency_max=" + std::to_string(spec.setup_latency_max_frames) +
         " realtime_file_lab_override=false experiment30_audio_file_checkbox=false"
         " policy=type96_product_source_aware_buffer_policy_fsm\n";
  return log;
}

void qozypro_h8_resolve_source_policy(AudioSourceMode mode, AirRxBufferProfile requested,
                                      const std::string& /*audio_path*/, uint64_t file_size_bytes,
                                      const char* /*source_label*/) {
  // The whole text goes to the log in one call, so its lines stay together in one entry.
  tx_log(qozypro_h8_source_policy_resolution_text(mode, requested, file_size_bytes));
}

SessionSourcePolicy qozypro_h8_decide_session_source_policy(Selection& selection,
                                                            QoZyproPolicyLifecycleMachine& lifecycle,
                                                            const SessionSourcePolicyInput& input) {
  SessionSourcePolicy out;
  // The lab override is only for the lab profile: a lab switch left on
  // never keeps a file on Monitoring_60ms.
  const bool lab_override = input.experiment30_lab && input.buffer_profile == kProfileExperiment30;
  // Unlike the Play-press path, both inputs are clamped to 3, since the copied session values are
  // not checked beforehand.
  const Selection::Decision verdict =
      selection.decide(limited_source(input.source_mode), limited_profile(input.buffer_profile),
                       input.file_size_bytes, lab_override, out.log);
  lifecycle.capture(verdict.requested, verdict.effective, out.log);
  selection.commit(out.log);
  lifecycle.commit(out.log);
  // Running is locked only after both commits, so the profile is fixed for the rest of the
  // session.
  lifecycle.lock_running(out.log);

  out.apply = verdict.allow_graph_prime;
  // A refused verdict leaves apply false and keeps the copied profile, so nothing is pushed and
  // the state is not rewritten.
  out.profile = out.apply ? playable_profile(verdict.effective) : input.buffer_profile;
  const LatencyProfileSpec spec = latency_profile_spec(out.profile);
  // loop_audio_file is printed as true only for the Audio File source, whatever the copied flag
  // says.
  const bool file = input.source_mode == AudioSourceMode::AudioFile;
  out.log += "qoAP_ WIP016H10_SESSION_POLICY_COMMITTED: session_id=" + std::to_string(input.session_id) +
             " source=" + as_label(input.source_mode) +
             " loop_audio_file=" + policy_bool_text(file && input.loop_audio_file) +
             " loop_scope=AudioFile_only experiment30_audio_file_lab_checkbox=" +
             policy_bool_text(input.experiment30_lab) + " effective_profile=\"" + spec.label +
             "\" push_frames=" + std::to_string(spec.push_frames) +
             " file_prebuffer_frames=" + std::to_string(spec.prebuffer_frames) +
             " wasapi_prebuffer_frames=" + std::to_string(spec.wasapi_prebuffer_frames) +
             " no_midstream_mutation=true\n";
  return out;
}

AirRxBufferProfile qozypro_h8_apply_session_source_policy(Selection& selection,
                                                          QoZyproPolicyLifecycleMachine& lifecycle,
                                                          const SessionSourcePolicyInput& input,
                                                          PlaybackControl& control, std::mutex& state_mu,
                                                          AirRxBufferProfile& state_profile) {
  const SessionSourcePolicy policy = qozypro_h8_decide_session_source_policy(selection, lifecycle, input);
  if (policy.apply) {
    const LatencyProfileSpec spec = latency_profile_spec(policy.profile);
    // The control is set before the mutex is taken; the lock guards only the shared field's write
    // and ends with this block.
    control.set_buffer_profile(spec.push_frames, spec.prebuffer_frames);
    std::lock_guard<std::mutex> lock(state_mu);
    state_profile = policy.profile;
  }
  // Logged after the mutex is released: the log sink takes the shared
  // state's mutex for its console.
  if (!policy.log.empty()) tx_log(policy.log);
  // The same profile is returned either way: the applied one, or the copied one after a refusal.
  return policy.profile;
}

}  // namespace qov
