/*
 * Pure string rules for the console refresh. One decides how the view follows the log text. The
 * other builds the receiver text, and a change in that text triggers a tree rebuild.
 */
#include "ui/console_text.hpp"

namespace qov {

ConsoleUpdate console_update_kind(const std::string& old_text, const std::string& new_text) {
  if (old_text == new_text) return ConsoleUpdate::None;
  // Append needs a strictly longer text that starts with the whole old text: "ab" to "abc" appends
  // "c", while "ab" to "xb" or to "a" is a Replace, and from an empty old text any longer text
  // appends.
  if (new_text.size() > old_text.size() && new_text.compare(0, old_text.size(), old_text) == 0) {
    return ConsoleUpdate::Append;
  }
  return ConsoleUpdate::Replace;
}

std::string console_receiver_text(const std::vector<AirRxDevice>& devices, const std::vector<StereoPairGroup>& groups) {
  std::string rx = "-- Output receiver selector --\n";
  rx += "Selectable tree mode: single receiver fallback or validated stereo pair group.\n";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    rx += "[" + std::to_string(i) + "] " + devices[i].summary() + "\n";
  }
  if (!groups.empty()) {
    rx += "-- Stereo topology candidates (qoVASK; pair row authoritative, WASAPI loopback sender topology) --\n";
    for (std::size_t j = 0; j < groups.size(); ++j) {
      rx += "[P" + std::to_string(j) + "] " + groups[j].summary() + "\n";
    }
  }
  return rx;
}

}  // namespace qov
