#include "ui/display_text.hpp"

#include <glib.h>

#include "core/text.hpp"

namespace qov {

std::string valid_utf8_text(std::string_view text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out = valid != nullptr ? valid : "";
  g_free(valid);
  return out;
}

std::string receiver_display_text(std::string_view text) { return valid_utf8_text(escape_peer_text(text)); }

}  // namespace qov
