/*
 * Turns wheel input into gain-slider targets. Smooth deltas become whole detents, detents become a
 * snapped target in dB, and a log line records each step.
 */
#include "ui/gain_wheel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ui/volume_grid.hpp"

namespace qov {

SmoothScrollStep smooth_scroll_detents(double& accumulator, double delta_y) {
  SmoothScrollStep out;
  if (!std::isfinite(delta_y)) return out;
  if (!std::isfinite(accumulator)) accumulator = 0.0;
  // Clamping before the cast keeps the detent count within int. For example, accumulator 0.3 and
  // delta -1.4 give u 1.7, which is one detent up with 0.7 kept.
  const double u = std::clamp(accumulator - delta_y, -static_cast<double>(kGainWheelMaxDetents),
                              static_cast<double>(kGainWheelMaxDetents));
  if (u >= 1.0) {
    out.detents = static_cast<int>(std::floor(u));
  } else if (u <= -1.0) {
    // ceil rounds toward zero here, so -1.7 gives -1 with -0.7 kept.
    out.detents = static_cast<int>(std::ceil(u));
  } else {
    accumulator = u;
    return out;
  }
  out.step = true;
  accumulator = u - out.detents;
  return out;
}

double gain_wheel_target_db(double before_db, int detents) {
  const double before = qozygtk_volume_db_snap(before_db);
  const double candidate = std::clamp(before + kGainWheelStepDb * detents, kVolumeDbMin, kVolumeDbMax);
  return qozygtk_volume_db_snap(candidate);
}

std::string gain_fine_wheel_line(const char* role, int detents, double before_db, double after_db) {
  char buf[256];
  std::snprintf(buf, sizeof(buf),
                "qoVASKgtk ALPHA17A_GAIN_FINE_WHEEL: role=%s detents=%d step_db=%.6f before_db=%.6f after_db=%.6f "
                "gtk_default_scroll_consumed=true",
                role != nullptr ? role : "unknown", detents, kGainWheelStepDb, before_db, after_db);
  return buf;
}

}  // namespace qov
