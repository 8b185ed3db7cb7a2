#pragma once
// The three gain sliders (master and the two dual-mono legs) and their
// labels. GTK main thread only.
#include <gtk/gtk.h>

#include <string>

namespace qov {

// "-33.0 dBFS  gain=0.022387  steps=1100  safe-default=-33.0 dBFS".
std::string qozygtk_format_volume_db_gain(double db, float gain);

// True only while the master handler moves the two leg sliders.
extern bool g_qov_volume_ui_sync_in_progress;

// Sets the left or right leg label; nothing when it does not exist.
void qozygtk_dualmono7_update_leg_volume_label(bool is_left, double db, float gain);

gboolean qozygtk_gain_slider_scroll_fine(GtkWidget* slider, GdkEventScroll* event, gpointer role);
void on_volume_changed(GtkRange* range, gpointer data);
void on_dualmono7_left_volume_changed(GtkRange* range, gpointer data);
void on_dualmono7_right_volume_changed(GtkRange* range, gpointer data);

}  // namespace qov
