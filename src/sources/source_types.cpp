/*
 * Maps each source mode to its display label.
 */
#include "sources/source_types.hpp"

#include <array>

namespace qov {

const char* as_label(AudioSourceMode mode) {
  static constexpr std::array<const char*, 3> kLabels = {"Audio File", "PipeWire Output Monitor", "Test Tone"};
  const auto v = static_cast<uint32_t>(mode);
  // Any value from 3 up returns "Unknown".
  return v < kLabels.size() ? kLabels[v] : "Unknown";
}

}  // namespace qov
