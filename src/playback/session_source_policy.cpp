// The session's buffer-profile decision, made once at its preparation.
#include "core/log_sink.hpp"
#include "playback/playback_session.hpp"
#include "state/shared_state.hpp"

namespace qov {

namespace {
AirRxBufferProfile normalized(AirRxBufferProfile p) {
  if (p == kProfileExperiment30) return kProfileExperiment30;
  if (p == kProfileMonitoring60) return kProfileMonitoring60;
  return kProfileMusicStreaming2000;
}
}  // namespace

// The requested profile is the effective one: every Play stores
// Monitoring_60ms and no source of this system changes it. The source-policy
// selection and lifecycle machines, once in the tree, decide here (their
// decide/capture/commit/lock_running lines go into `record` before the
// committed line) and may promote a file source to MusicStreaming_2000ms.
void session_apply_source_policy(PlaybackSession& ps) {
  SessionSettings& s = ps.s;
  s.buffer_profile = normalized(s.buffer_profile);
  const LatencyProfileSpec spec = latency_profile_spec(s.buffer_profile);
  g_state.playback.set_buffer_profile(spec.push_frames, spec.prebuffer_frames);
  {
    std::lock_guard lock(g_state.mu);
    g_state.buffer_profile = s.buffer_profile;
  }
  const bool file = s.source_mode == AudioSourceMode::AudioFile;
  std::string record = "qoAP_ WIP016H10_SESSION_POLICY_COMMITTED: session_id=" + std::to_string(ps.req.session_id) +
                       " source=" + as_label(s.source_mode) +
                       " loop_audio_file=" + session_tf(file && s.loop_audio_file) +
                       " loop_scope=AudioFile_only experiment30_audio_file_lab_checkbox=" +
                       session_tf(s.experiment30_file_checkbox) + " effective_profile=\"" + spec.label +
                       "\" push_frames=" + std::to_string(spec.push_frames) +
                       " file_prebuffer_frames=" + std::to_string(spec.prebuffer_frames) +
                       " wasapi_prebuffer_frames=" + std::to_string(spec.wasapi_prebuffer_frames) +
                       " no_midstream_mutation=true";
  tx_log(record);
}

}  // namespace qov
