#pragma once
// The fixed lines the window logs while it is built, and the theme guard's
// rule. They describe the build and steer nothing.
#include <string>
#include <vector>

namespace qov {

// A GTK_THEME value that asks for the Windows theme ("win32" or "win32:...",
// any letter case) is removed before GTK starts; any other value stays.
bool gtk_theme_value_is_win32(const std::string& value);

// The window's start-up lines, in the order the window is built. Between
// them the window logs lines of its own (the volume lines when the sliders
// exist, the build banner before gui_build_ready_lines, the sink list before
// gui_ready_lines).
std::string gui_theme_fix_line();             // the first line, before GTK starts
std::string gui_volume_policy_line();
std::string gui_fine_wheel_policy_line();
std::string gui_safe_initial_gain_line();
std::string gui_receiver_volume_removed_line();
std::string gui_unified_shell_ready_line();
// The lines that follow the build banner; one of them reads two environment
// switches.
std::vector<std::string> gui_build_ready_lines();
// The lines once the window is up, the last one "Ready.".
std::vector<std::string> gui_ready_lines();
std::string gui_scale_factor_fix_line();      // after "Ready."

}  // namespace qov
