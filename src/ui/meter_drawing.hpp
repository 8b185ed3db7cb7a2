#pragma once
// The stereo level meter as cairo drawing, apart from any widget, so that it
// can be drawn (and checked pixel by pixel) on an image surface: background,
// channel letters, the dB scale from -110 to 0, one bar per channel with its
// peak marker, and the caption. The geometry and colours are fixed: bars
// start at x = 48 and are 18 high, the left bar at y = 18, the right at 48.
#include <cairo.h>

#include <string>

namespace qov {

inline constexpr double kMeterBarX = 48.0;
inline constexpr double kMeterBarHeight = 18.0;
inline constexpr double kMeterLeftBarY = 18.0;
inline constexpr double kMeterRightBarY = 48.0;

struct MeterLevels {
  double rms_left_db = -110.0;
  double rms_right_db = -110.0;
  double peak_left_db = -110.0;
  double peak_right_db = -110.0;
};

// The level clamped to [-110, 0]; a level that is not a number is -110.
double meter_clamp_db(double db);
// Scale width for an allocated width: max(max(w, 320) - 60, 40).
double meter_scale_width(double allocated_width);
// x of level L on a scale of width w.
double meter_x_for_db(double db, double scale_width);

// "Stereo level meter  RMS  L -20.0 dBFS   R -110.0 dBFS   range -110 to 0 dBFS".
std::string meter_caption_text(double rms_left_db, double rms_right_db);

// One bar: track, level fill (blue left, red right), peak marker, outline.
void qozygtk_draw_meter_bar(cairo_t* cr, double y, double width, double rms_db, double peak_db, bool is_left);
// The whole meter for an allocation of width x height.
void draw_stereo_meter(cairo_t* cr, double allocated_width, double allocated_height, const MeterLevels& levels);

}  // namespace qov
