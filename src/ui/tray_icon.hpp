#pragma once
// The tray icon: a GtkStatusIcon made once at start where the desktop can
// show it, tested once for a tray host 2000 ms later, with a five-item menu
// whose Quit is the only way the window ends by itself. GTK main thread only.
#include <gtk/gtk.h>

namespace qov {

inline constexpr unsigned kTrayEmbeddingCheckMs = 2000;

// Called once at start-up: creates the icon or logs why there is none (one TRAY line).
void qovask_tray_create();

// True when an icon exists and a tray host embeds it at this moment.
bool tray_icon_is_embedded_now();

gboolean qovask_tray_embedding_check_cb(gpointer data);
void qovask_tray_activate_cb(GtkStatusIcon* icon, gpointer data);
void qovask_tray_popup_cb(GtkStatusIcon* icon, guint button, guint activate_time, gpointer data);
void qovask_tray_menu_selection_done_cb(GtkMenuShell* menu, gpointer data);

// The menu a popup request opens, built anew each time.
GtkWidget* qovask_tray_menu_new();

void qovask_tray_show_cb(GtkMenuItem* item, gpointer data);
void qovask_tray_start_cb(GtkMenuItem* item, gpointer data);
void qovask_tray_stop_cb(GtkMenuItem* item, gpointer data);
void qovask_tray_scan_cb(GtkMenuItem* item, gpointer data);
void qovask_tray_quit_cb(GtkMenuItem* item, gpointer data);

// Quit's end once the stop has been requested: the icon removed, the window
// destroyed and the main loop left. The quit signals end the GUI through it
// too.
void qovask_end_gui_after_stop();

}  // namespace qov
