#pragma once
// Where the source decides whether the buffer profile chosen in the window
// may stand: at every Play press, only for the log (what the policy would
// choose and that profile's values), and at the start of every playback
// session, where the session's own pair of machines decides once and the
// effective profile is applied when the verdict allows it. A file is never
// left on a short profile unless the lab override says so.
#include <cstdint>
#include <mutex>
#include <string>

#include "pipeline/buffer_profile.hpp"
#include "policy/policy_lifecycle.hpp"
#include "policy/source_policy_selection.hpp"
#include "sources/source_types.hpp"

namespace qov {

// The Play press: runs the policy on machines of its own (session id 0) and
// hands its lines to the log in one entry. Changes no shared state. The
// path and the label are not used: the source prints with the mode's label.
void qozypro_h8_resolve_source_policy(AudioSourceMode mode, AirRxBufferProfile requested,
                                      const std::string& audio_path, uint64_t file_size_bytes,
                                      const char* source_label);
// The text the Play press logs: the decision, capture, commit and commit
// lines of the two machines, the REJECT line when the verdict was refused,
// and the EFFECTIVE_BUFFER_PROFILE line.
std::string qozypro_h8_source_policy_resolution_text(AudioSourceMode mode, AirRxBufferProfile requested,
                                                     uint64_t file_size_bytes);

// The session settings the policy reads, as the session thread copied them
// from the shared state under its mutex.
struct SessionSourcePolicyInput {
  uint64_t session_id = 0;
  AudioSourceMode source_mode = AudioSourceMode::PipeWireOutputMonitor;
  AirRxBufferProfile buffer_profile = kProfileMonitoring60;
  // qozypro_h8_file_size_best_effort of the audio file path when the source
  // is Audio File, 0 for every other source.
  uint64_t file_size_bytes = 0;
  bool loop_audio_file = false;
  bool experiment30_lab = false;
};

struct SessionSourcePolicy {
  // The verdict allows graph priming: `profile` goes to the playback control
  // and the shared state. Otherwise the session keeps what it copied.
  bool apply = false;
  AirRxBufferProfile profile = kProfileMonitoring60;
  // The machines' lines and the SESSION_POLICY_COMMITTED line.
  std::string log;
};

// The session's one decision: decide, capture, commit, commit and
// lock_running on the session's machines (reset by the caller with the
// session id), and the committed line. Applies nothing.
SessionSourcePolicy qozypro_h8_decide_session_source_policy(QoZyproSourcePolicySelectionMachine& selection,
                                                            QoZyproPolicyLifecycleMachine& lifecycle,
                                                            const SessionSourcePolicyInput& input);

// The decision above, applied: when allowed, the profile's push and prebuffer
// frames go to `control` and the profile to `state_profile` under
// `state_mu` (the shared state's mutex and field); then the text is logged
// in one entry, with no lock held. Returns the session's profile.
AirRxBufferProfile qozypro_h8_apply_session_source_policy(QoZyproSourcePolicySelectionMachine& selection,
                                                          QoZyproPolicyLifecycleMachine& lifecycle,
                                                          const SessionSourcePolicyInput& input,
                                                          PlaybackControl& control, std::mutex& state_mu,
                                                          AirRxBufferProfile& state_profile);

}  // namespace qov
