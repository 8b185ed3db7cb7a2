/*
 * Keeps the two supervisor hooks in atomics so installing and calling need no lock. Each call
 * loads the pointer once and does nothing while it is null.
 */
#include "ui/volume_fanout_hook.hpp"

#include <atomic>

namespace qov {

namespace {
std::atomic<MasterVolumeFanoutHook> g_master_hook{nullptr};
std::atomic<LiveLegVolumeHook> g_leg_hook{nullptr};
}  // namespace

void set_master_volume_fanout_hook(MasterVolumeFanoutHook hook) { g_master_hook.store(hook); }
void set_live_leg_volume_hook(LiveLegVolumeHook hook) { g_leg_hook.store(hook); }

void fan_out_master_volume(double snapped_db) {
  if (MasterVolumeFanoutHook hook = g_master_hook.load()) hook(snapped_db);
}

void set_live_leg_volume(bool is_left, float gain, const char* reason) {
  if (LiveLegVolumeHook hook = g_leg_hook.load()) hook(is_left, gain, reason);
}

}  // namespace qov
