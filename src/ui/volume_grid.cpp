/*
 * Implements the grid's snapping and dB-to-gain conversion.
 */
#include "ui/volume_grid.hpp"

#include <algorithm>
#include <cmath>

namespace qov {

double qozygtk_volume_db_snap(double db) {
  if (std::isnan(db)) return kVolumeDbMin;
  const double clamped = std::clamp(db, kVolumeDbMin, kVolumeDbMax);
  // Steps are counted from -110. For -33.04: 76.96/0.1 rounds to 770, and 770*0.1-110 gives -33.0.
  // The final clamp absorbs rounding past 0.
  const double snapped = std::round((clamped - kVolumeDbMin) / kVolumeDbStep) * kVolumeDbStep + kVolumeDbMin;
  return std::clamp(snapped, kVolumeDbMin, kVolumeDbMax);
}

float qozygtk_volume_gain_from_db(double db) {
  return static_cast<float>(std::pow(10.0, qozygtk_volume_db_snap(db) / 20.0));
}

}  // namespace qov
