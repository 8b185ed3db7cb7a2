/*
 * Holds one atomic function pointer so that the window can start a stereo pair through a
 * supervisor it cannot call directly. launch_dualmono_pair forwards every argument unchanged.
 */
#include "ui/pair_launch_hook.hpp"

#include <atomic>

#include "core/log_sink.hpp"

namespace qov {

namespace {
std::atomic<DualmonoPairLaunchHook> g_pair_launch_hook{nullptr};
}  // namespace

void set_dualmono_pair_launch_hook(DualmonoPairLaunchHook hook) { g_pair_launch_hook.store(hook); }

bool launch_dualmono_pair(const AirRxDevice& left, const AirRxDevice& right, AudioSourceMode source,
                          const std::string& audio_path, bool loop_audio_file, int tone_channels, int endpoint_ordinal,
                          const std::string& endpoint_id, double volume_db, uint32_t seconds, bool recovery_launch) {
  // The pointer is loaded once, so a hook removed or replaced meanwhile cannot pass the check as
  // set and then be called as null.
  const DualmonoPairLaunchHook hook = g_pair_launch_hook.load();
  if (hook == nullptr) {
    tx_log("qoVASKgtk DUALMONO7_SUPERVISOR_UNAVAILABLE: pair_launch=refused reason=no_supervisor_installed "
           "workers_started=false");
    return false;
  }
  return hook(left, right, source, audio_path, loop_audio_file, tone_channels, endpoint_ordinal, endpoint_id,
              volume_db, seconds, recovery_launch);
}

}  // namespace qov
