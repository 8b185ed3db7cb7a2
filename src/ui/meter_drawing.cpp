/*
 * Draws the stereo level meter with cairo from four dB levels, using one level-to-x mapping for
 * the bars, the peak markers and the scale ticks. draw_stereo_meter paints the background, the
 * channel letters, the ticks and their labels, then both bars through qozygtk_draw_meter_bar, and
 * the caption last so that it sits on top.
 */
#include "ui/meter_drawing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qov {

double meter_clamp_db(double db) {
  // std::clamp hands a NaN back unchanged; it would size a bar as NaN.
  if (std::isnan(db)) return -110.0;
  return std::clamp(db, -110.0, 0.0);
}

double meter_scale_width(double allocated_width) {
  // For an allocation of 500 the scale is 500 - 48 - 12 = 440; any width below 320 is treated as
  // 320, which gives 260.
  return std::max(std::max(allocated_width, 320.0) - kMeterBarX - 12.0, 40.0);
}

// There is no clamp here: -110 maps to x = 48 and 0 maps to 48 + scale_width; with a width of 440,
// -55 lands at 268.
double meter_x_for_db(double db, double scale_width) { return (db + 110.0) / 110.0 * scale_width + kMeterBarX; }

std::string meter_caption_text(double rms_left_db, double rms_right_db) {
  char buf[160];
  // Only NaN is replaced; a finite level outside the range is printed as given.
  std::snprintf(buf, sizeof(buf), "Stereo level meter  RMS  L %.1f dBFS   R %.1f dBFS   range -110 to 0 dBFS",
                std::isnan(rms_left_db) ? -110.0 : rms_left_db, std::isnan(rms_right_db) ? -110.0 : rms_right_db);
  return buf;
}

void qozygtk_draw_meter_bar(cairo_t* cr, double y, double width, double rms_db, double peak_db, bool is_left) {
  cairo_set_source_rgb(cr, 0.06, 0.08, 0.10);
  cairo_rectangle(cr, kMeterBarX, y, width, kMeterBarHeight);
  cairo_fill(cr);

  // The fill width is measured from the bar's left edge; a level at or below -110 gives 0, and
  // then no fill is drawn.
  const double f = (meter_clamp_db(rms_db) + 110.0) / 110.0 * width;
  if (f > 0.0) {
    if (is_left) {
      cairo_set_source_rgb(cr, 0.12, 0.38, 0.95);
    } else {
      cairo_set_source_rgb(cr, 0.90, 0.10, 0.08);
    }
    cairo_rectangle(cr, kMeterBarX, y, f, kMeterBarHeight);
    cairo_fill(cr);
  }

  // The 2-unit peak marker is centred on the level's x, so it is drawn even at -110, where it
  // straddles the left edge.
  const double p = (meter_clamp_db(peak_db) + 110.0) / 110.0 * width + kMeterBarX - 1.0;
  cairo_set_source_rgb(cr, 1.0, 0.95, 0.78);
  cairo_rectangle(cr, p, y, 2.0, kMeterBarHeight);
  cairo_fill(cr);

  // The outline is stroked last so that it borders both the fill and the marker.
  cairo_set_source_rgb(cr, 0.40, 0.48, 0.55);
  cairo_rectangle(cr, kMeterBarX, y, width, kMeterBarHeight);
  cairo_stroke(cr);
}

void draw_stereo_meter(cairo_t* cr, double allocated_width, double allocated_height, const MeterLevels& levels) {
  const double W = std::max(allocated_width, 320.0);
  const double H = std::max(allocated_height, 92.0);
  cairo_set_source_rgb(cr, 0.07, 0.09, 0.11);
  cairo_rectangle(cr, 0, 0, W, H);
  cairo_fill(cr);

  const double w = meter_scale_width(allocated_width);

  cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 10);
  cairo_set_source_rgb(cr, 0.78, 0.84, 0.88);
  cairo_move_to(cr, 6, 31);
  cairo_show_text(cr, "L");
  cairo_move_to(cr, 6, 61);
  cairo_show_text(cr, "R");

  // There are 23 ticks from -110 to 0, one every 5 dB. Multiples of 10 are drawn brighter and
  // wider. Labels appear only at -100, -80 … 0, six in all, because -110 % 20 is -10.
  for (int level = -110; level <= 0; level += 5) {
    const double x = meter_x_for_db(level, w);
    if (level % 10 == 0) {
      cairo_set_line_width(cr, 1.0);
      cairo_set_source_rgb(cr, 0.36, 0.43, 0.50);
    } else {
      cairo_set_line_width(cr, 0.5);
      cairo_set_source_rgb(cr, 0.22, 0.27, 0.32);
    }
    cairo_move_to(cr, x, 14);
    cairo_line_to(cr, x, 70);
    cairo_stroke(cr);
    if (level % 20 == 0) {
      char text[16];
      std::snprintf(text, sizeof(text), "%+d", level);
      cairo_set_source_rgb(cr, 0.72, 0.78, 0.82);
      cairo_move_to(cr, x - 10, H - 8);
      cairo_show_text(cr, text);
    }
  }

  qozygtk_draw_meter_bar(cr, kMeterLeftBarY, w, levels.rms_left_db, levels.peak_left_db, true);
  qozygtk_draw_meter_bar(cr, kMeterRightBarY, w, levels.rms_right_db, levels.peak_right_db, false);

  cairo_set_font_size(cr, 11);
  cairo_set_source_rgb(cr, 0.86, 0.90, 0.94);
  cairo_move_to(cr, 6, 11);
  cairo_show_text(cr, meter_caption_text(levels.rms_left_db, levels.rms_right_db).c_str());
}

}  // namespace qov
