#pragma once
// The gain sliders reach the stereo-pair supervisor, which sits above the
// window, through two hooks it installs at start. Without them (no
// supervisor in the process) a slider change stays inside this process.
namespace qov {

// The master slider's value for the pair: the saved launch configuration's
// volumes and each running worker's control file (with its IPC line).
// Called on the GTK thread with no lock held.
using MasterVolumeFanoutHook = void (*)(double snapped_db);
// qozygtk_dualmono7_set_live_leg_volume: one leg's gain for its worker.
using LiveLegVolumeHook = void (*)(bool is_left, float gain, const char* reason);

void set_master_volume_fanout_hook(MasterVolumeFanoutHook hook);
void set_live_leg_volume_hook(LiveLegVolumeHook hook);

// Call the installed hook; nothing without one.
void fan_out_master_volume(double snapped_db);
void set_live_leg_volume(bool is_left, float gain, const char* reason);

}  // namespace qov
