#pragma once
// What the console refresh decides, as plain rules: how the view follows the
// line buffer's text, and the receiver text whose change rebuilds the tree.
#include <string>
#include <vector>

#include "discovery/records.hpp"

namespace qov {

enum class ConsoleUpdate {
  None,     // same text: the view is left alone, no scroll
  Append,   // the old text is a prefix: only the new tail is inserted
  Replace,  // old lines were dropped, the buffer was cleared or shrank
};

ConsoleUpdate console_update_kind(const std::string& old_text, const std::string& new_text);

// The receiver text of the refresh: a header, one line per receiver and,
// when there are candidates, one line per stereo-pair candidate.
std::string console_receiver_text(const std::vector<AirRxDevice>& devices, const std::vector<StereoPairGroup>& groups);

}  // namespace qov
