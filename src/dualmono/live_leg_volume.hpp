#pragma once
// Volume changes of the window while a stereo pair plays. A leg slider
// carries its leg's gain to the leg's stream (a pair inside this process),
// the gain latch and the saved launch configuration (used by a relaunch) and
// the control file of the leg's worker; the master slider's value goes to the
// saved configuration and to both workers' control files. Installed as the
// gain sliders' hooks; GTK main thread.
namespace qov {

// One leg's new linear gain; reason goes into the control file and the lines.
// A gain that is not a finite number is refused with one line and changes
// nothing.
void qozygtk_dualmono7_set_live_leg_volume(bool is_left, float gain, const char* reason);

// The master slider's snapped value for the pair.
void dualmono7_fan_out_master_volume(double snapped_db);

}  // namespace qov
