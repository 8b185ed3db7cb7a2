// Least form of the gain sliders: the master slider sets the idle playback
// gain and its label, a leg slider its label. The fine wheel, the mirroring
// of the legs, the gain latch and the live stream and worker volumes come
// with the gain controls.
#include "ui/gain_sliders.hpp"

#include <cstdio>

#include "state/shared_state.hpp"
#include "ui/callback_guard.hpp"
#include "ui/ui_widgets.hpp"
#include "ui/volume_grid.hpp"

namespace qov {

std::string qozygtk_format_volume_db_gain(double db, float gain) {
  char buf[128];
  std::snprintf(buf, sizeof(buf), "%.1f dBFS  gain=%.6f  steps=1100  safe-default=-33.0 dBFS", db,
                static_cast<double>(gain));
  return buf;
}

gboolean qozygtk_gain_slider_scroll_fine(GtkWidget*, GdkEventScroll*, gpointer) { return FALSE; }

void on_volume_changed(GtkRange* range, gpointer) {
  fix40_gtk_callback_guard("volume value-changed", [range] {
    const double db = qozygtk_volume_db_snap(gtk_range_get_value(range));
    const float gain = qozygtk_volume_gain_from_db(db);
    g_state.playback.set_volume(gain);
    if (g_ui.master_label != nullptr) {
      gtk_label_set_text(GTK_LABEL(g_ui.master_label), qozygtk_format_volume_db_gain(db, gain).c_str());
    }
  });
}

namespace {
void leg_label(GtkWidget* label, const char* side, GtkRange* range) {
  if (label == nullptr) return;
  const double db = qozygtk_volume_db_snap(gtk_range_get_value(range));
  char buf[96];
  std::snprintf(buf, sizeof(buf), "%s leg %.1f dBFS gain=%.6f", side, db,
                static_cast<double>(qozygtk_volume_gain_from_db(db)));
  gtk_label_set_text(GTK_LABEL(label), buf);
}
}  // namespace

void on_dualmono7_left_volume_changed(GtkRange* range, gpointer) {
  fix40_gtk_callback_guard("dualmono7 left volume value-changed", [range] { leg_label(g_ui.left_leg_label, "L", range); });
}

void on_dualmono7_right_volume_changed(GtkRange* range, gpointer) {
  fix40_gtk_callback_guard("dualmono7 right volume value-changed",
                           [range] { leg_label(g_ui.right_leg_label, "R", range); });
}

}  // namespace qov
