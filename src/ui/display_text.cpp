#include "ui/display_text.hpp"

#include <glib.h>

#include <memory>

#include "core/text.hpp"

namespace qov {

std::string valid_utf8_text(std::string_view text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
  // Held so that the copy below, which may run out of memory, frees it too.
  const std::unique_ptr<gchar, decltype(&g_free)> valid(
      g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())), &g_free);
  return valid != nullptr ? std::string(valid.get()) : std::string();
}

std::string receiver_display_text(std::string_view text) { return valid_utf8_text(escape_peer_text(text)); }

}  // namespace qov
