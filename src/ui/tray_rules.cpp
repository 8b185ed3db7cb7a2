/*
 * Creates the tray icon when the override is 1, true, yes or on in any letter case; otherwise only
 * when the display type name contains x11.
 */
#include "ui/tray_rules.hpp"

#include "core/text.hpp"

namespace qov {

bool tray_icon_should_be_created(const std::optional<std::string>& forced_value, const std::string& display_type_name) {
  if (forced_value) {
    const std::string v = qozypro_dualmoon_workers1_ascii_lower(*forced_value);
    if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  }
  return qozypro_dualmoon_workers1_ascii_lower(display_type_name).find("x11") != std::string::npos;
}

}  // namespace qov
