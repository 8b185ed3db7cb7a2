#pragma once
// The number a user typed into a duration-like entry: an unsigned decimal
// read from the first character, blanks and tabs skipped wherever they stand
// (so "1 2" reads 12), ended by any other character, clamped to one day.
namespace qov {

inline constexpr unsigned kEntryUintMax = 86400;

// 0 for a null or empty text or one without a digit before the first other
// character; otherwise the value, at most kEntryUintMax.
unsigned entry_uint_clamped_from_text(const char* text);

}  // namespace qov
