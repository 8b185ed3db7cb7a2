#include "ui/entry_number.hpp"

namespace qov {

unsigned entry_uint_clamped_from_text(const char* text) {
  if (text == nullptr) return 0;
  unsigned long long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    const char c = *p;
    if (c == ' ' || c == '\t') continue;
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Stops before the value can grow without bound on a long digit run.
    if (value > kEntryUintMax) return kEntryUintMax;
  }
  return static_cast<unsigned>(value);
}

}  // namespace qov
