#pragma once
// The console: a read-only view of the log line buffer, refreshed every
// 250 ms by appending only the new tail, with a right-click menu to freeze,
// resume, clear and copy. The same refresh rebuilds the receiver tree when
// the scan's lists changed. GTK main thread only.
#include <gtk/gtk.h>

namespace qov {

gboolean poll_ui(gpointer data);
void set_log_text();
gboolean scroll_log_to_bottom_later(gpointer data);
gboolean on_log_view_button_press(GtkWidget* view, GdkEventButton* event, gpointer data);

// The four-item menu a right click opens ("Clear Log", "Stop Log",
// "Resume Log", "Copy to clipboard"), built anew for each press.
GtkWidget* console_context_menu_new();

void on_clear();
void on_log_context_clear(GtkMenuItem* item, gpointer data);
void on_log_context_stop(GtkMenuItem* item, gpointer data);
void on_log_context_resume(GtkMenuItem* item, gpointer data);
void on_log_context_copy(GtkMenuItem* item, gpointer data);

}  // namespace qov
