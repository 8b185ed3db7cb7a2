#pragma once
// The window's guarded handlers (buttons, toggles, option combos) and the
// bodies they share with the tray menu. GTK main thread only.
#include <gtk/gtk.h>

namespace qov {

// Bodies shared by a button and its tray item.
void window_stop_body();

void on_play(GtkButton* button, gpointer data);
void on_stop(GtkButton* button, gpointer data);
void on_scan(GtkButton* button, gpointer data);
void on_combined(GtkButton* button, gpointer data);
void on_refresh(GtkButton* button, gpointer data);
void on_test_tone_toggled(GtkToggleButton* toggle, gpointer data);
void on_profile_changed(GtkComboBox* combo, gpointer data);
void on_alac_backend_mode_changed(GtkComboBox* combo, gpointer data);
void on_setup2_candidate_schema_changed(GtkComboBox* combo, gpointer data);
void on_prefer_ipv6_toggled(GtkToggleButton* toggle, gpointer data);
void on_enable_t103_contract_probe_toggled(GtkToggleButton* toggle, gpointer data);

}  // namespace qov
