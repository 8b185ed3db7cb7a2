// Least form of the level meter: the timers run and the area draws its
// background. The bars, the scale, the caption and the leg labels come with
// the meter.
#include "ui/level_meter_view.hpp"

#include "ui/ui_widgets.hpp"

namespace qov {

gboolean draw_stereo_level_meter(GtkWidget* widget, cairo_t* cr, gpointer) {
  const double w = gtk_widget_get_allocated_width(widget);
  const double h = gtk_widget_get_allocated_height(widget);
  cairo_set_source_rgb(cr, 0x11 / 255.0, 0x18 / 255.0, 0x20 / 255.0);
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_fill(cr);
  return FALSE;
}

gboolean level_meter_refresh_25hz(gpointer) {
  if (g_ui.meter_area != nullptr) gtk_widget_queue_draw(g_ui.meter_area);
  return TRUE;
}

gboolean dualmoon_meter_text_refresh_1hz(gpointer) { return TRUE; }

}  // namespace qov
