// The session's buffer-profile decision, made once at its preparation.
#include "playback/playback_session.hpp"
#include "sources/audio_file_decode.hpp"
#include "sources/source_policy.hpp"
#include "state/shared_state.hpp"

namespace qov {

// The session's own pair of policy machines (reset with the session's other
// machines, before their initial summaries) decides once; when the verdict
// allows it, the effective profile goes to the playback control and the
// shared state. The session runs on what it returns.
void session_apply_source_policy(PlaybackSession& ps) {
  SessionSettings& s = ps.s;
  SessionSourcePolicyInput in;
  in.session_id = ps.req.session_id;
  in.source_mode = s.source_mode;
  in.buffer_profile = s.buffer_profile;
  in.file_size_bytes =
      s.source_mode == AudioSourceMode::AudioFile ? qozypro_h8_file_size_best_effort(s.audio_file_path) : 0;
  in.loop_audio_file = s.loop_audio_file;
  in.experiment30_lab = s.experiment30_file_checkbox;
  s.buffer_profile = qozypro_h8_apply_session_source_policy(ps.source_policy_machine,
                                                            ps.policy_lifecycle_machine, in, g_state.playback,
                                                            g_state.mu, g_state.buffer_profile);
}

}  // namespace qov
