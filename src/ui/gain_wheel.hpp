#pragma once
// The fine mouse wheel of the gain sliders: 0.5 dB per detent, smooth-scroll
// deltas summed in a per-slider accumulator until they make whole detents.
// Pure rules here; the "scroll-event" handler applies them to a slider.
#include <string>

namespace qov {

inline constexpr double kGainWheelStepDb = 0.5;
// More detents than the whole grid holds (220) change nothing more; the bound
// keeps a wild delta from overflowing the detent count.
inline constexpr int kGainWheelMaxDetents = 2200;

// A smooth-scroll delta turned into whole detents (scrolling up, a negative
// delta, raises the gain). `accumulator` keeps the remainder. A delta that is
// not finite is refused: no step, the accumulator stays as it was (a NaN
// there would block the wheel for the life of the slider).
struct SmoothScrollStep {
  bool step = false;
  int detents = 0;
};
SmoothScrollStep smooth_scroll_detents(double& accumulator, double delta_y);

// snap(snap(before) + 0.5 * detents), clamped to the grid.
double gain_wheel_target_db(double before_db, int detents);

// "qoVASKgtk ALPHA17A_GAIN_FINE_WHEEL: role=master detents=1 step_db=0.500000 before_db=... after_db=...
// gtk_default_scroll_consumed=true".
std::string gain_fine_wheel_line(const char* role, int detents, double before_db, double after_db);

}  // namespace qov
