#pragma once
// The decoded form of a binary property list, for the files of this library
// that read one: a guarded decode and the number reader every reader shares.
#include <plist/plist.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qov::airplay_bplist {

struct PlistFree {
  void operator()(void* node) const;
};
using PlistRoot = std::unique_ptr<void, PlistFree>;

// Decodes the whole body after checking its object graph (nesting depth and
// expanded size are bounded, references must point inside). Empty on
// failure, with "libplist failed to parse binary plist; body_len=<n>" or a
// refusal naming the bound in `error`.
PlistRoot from_bin(const std::vector<uint8_t>& body, std::string& error);

// A number given either as an integer node or as decimal text. Text follows
// the usual unsigned conversion: leading white space skipped, anything after
// the digits ignored, a leading minus wraps; no digits or overflow is false.
bool get_uint(plist_t node, uint64_t& out);

}  // namespace qov::airplay_bplist
