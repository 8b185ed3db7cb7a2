#pragma once
// When the window makes a tray icon: always when the user forces it, else
// only on an X11 display (GtkStatusIcon embeds the X11 way).
#include <optional>
#include <string>

namespace qov {

// `forced_value`: QOV_ENABLE_LEGACY_GTK_STATUS_ICON ("1", "true", "yes" or
// "on" in any letter case forces; any other value neither forces nor
// forbids). `display_type_name`: the GDK display's type name ("" without a
// display).
bool tray_icon_should_be_created(const std::optional<std::string>& forced_value, const std::string& display_type_name);

}  // namespace qov
