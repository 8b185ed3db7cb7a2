#pragma once
// Texts that came from receivers (names, models, TXT values) as the window
// shows them: always plain text (never Pango markup), with control bytes and
// the backslash escaped as in the log, and any byte that is not well-formed
// UTF-8 replaced by U+FFFD, since GTK and Pango take UTF-8 only.
#include <string>
#include <string_view>

namespace qov {

std::string receiver_display_text(std::string_view text);

// Well-formed UTF-8 only (invalid bytes become U+FFFD), nothing escaped: for
// entries whose text is read back as typed, such as the nickname entry.
std::string valid_utf8_text(std::string_view text);

}  // namespace qov
