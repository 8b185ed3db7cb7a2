#pragma once
// The main window and the life of the GUI process, split so that a test can
// build the window, drive it and pump the main context without running the
// loop: gtk_main_entry = theme guard, GTK init, the quit signals,
// build_main_window, gtk_main, finish_gui_after_main_loop. GTK main thread
// only.
#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace qov {

// Before GTK starts: removes a GTK_THEME that asks for the Windows theme.
void gui_apply_theme_guard();

// After GTK starts: style sheet, the window with every control wired,
// the receiver tree, the console, the start-up lines, the sink list, the
// timers, the window shown and the tray. Once per process.
void build_main_window();

// After the main loop returns: the quit signals held for the end (SIGTERM and
// SIGHUP absorbed, SIGINT back to its default action), stop request, scan and
// session joins. Returns the exit status (0).
int finish_gui_after_main_loop();

// The marks of the master gain scale, in the order they are added: a fine
// mark without text above at every 5 dB that is not a multiple of 20, a
// coarse mark with its "%+d" value below at every 20 dB, and "safe -33".
struct ScaleMark {
  double value = 0.0;
  GtkPositionType position = GTK_POS_BOTTOM;
  std::string text;  // "" for none
};
std::vector<ScaleMark> master_scale_marks();

// The style sheet installed for the default screen.
const char* gui_style_sheet_text();

void on_main_window_size_allocate(GtkWidget* widget, GdkRectangle* allocation, gpointer data);
gboolean restore_wip008_layout_later(gpointer data);
gboolean qovask_on_main_window_delete_event(GtkWidget* widget, GdkEvent* event, gpointer data);
void on_main_window_destroy(GtkWidget* widget, gpointer data);

// The Play and the three buttons of the window that are no record slots,
// for the tests that click them.
struct MainWindowButtons {
  GtkWidget* play = nullptr;
  GtkWidget* bonjour_scan = nullptr;
  GtkWidget* combined_scan = nullptr;
  GtkWidget* refresh = nullptr;
  GtkWidget* stop = nullptr;
};
const MainWindowButtons& main_window_buttons();

}  // namespace qov
