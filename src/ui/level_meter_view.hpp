#pragma once
// The stereo level meter area and the leg meter labels. GTK main thread only.
#include <gtk/gtk.h>

namespace qov {

gboolean draw_stereo_level_meter(GtkWidget* widget, cairo_t* cr, gpointer data);
gboolean level_meter_refresh_25hz(gpointer data);
gboolean dualmoon_meter_text_refresh_1hz(gpointer data);
// The leg labels, at most once a second, each only when its text changed.
void qozygtk_dualmono7_refresh_leg_meter_labels();

}  // namespace qov
