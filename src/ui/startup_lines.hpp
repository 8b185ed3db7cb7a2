#pragma once
// The fixed lines the window logs while it is built, and the theme guard's
// rule. They describe the build and steer nothing.
#include <string>
#include <vector>

namespace qov {

// A GTK_THEME value that asks for the Windows theme ("win32" or "win32:...",
// any letter case) is removed before GTK starts; any other value stays.
bool gtk_theme_value_is_win32(const std::string& value);

std::string gui_theme_fix_line();             // start-up line 1
std::string gui_volume_policy_line();         // 2
std::string gui_fine_wheel_policy_line();     // 3
std::string gui_safe_initial_gain_line();     // 4
std::string gui_receiver_volume_removed_line();  // 5
std::string gui_unified_shell_ready_line();   // 6
// Lines 9 to 18 (line 8 is the build banner, logged by the caller before
// them). Lines 17 reads two environment switches.
std::vector<std::string> gui_build_ready_lines();
// Lines 20 to 24, the last one "Ready.".
std::vector<std::string> gui_ready_lines();
std::string gui_scale_factor_fix_line();      // 26

}  // namespace qov
