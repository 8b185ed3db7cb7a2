/*
 * Shows a test-tone report in a window of its own. tone_result_window_schedule copies the report
 * to the heap and queues an idle callback. That callback takes ownership of the copy and builds
 * the window on the main loop. The window holds a read-only, word-wrapped, monospace text view
 * inside a scroller, plus a Close button that destroys that window only.
 */
#include "ui/tone_result_window.hpp"

#include <memory>

#include "ui/callback_guard.hpp"
#include "ui/ui_widgets.hpp"

namespace qov {

namespace {
void close_clicked(GtkButton*, gpointer window) {
  // The window arrives as user data from the connect in tone_result_window_open. Destroying it
  // also destroys its button and text view.
  gtk_handler_contained("tone_result_close", "window_kept", [window] { gtk_widget_destroy(GTK_WIDGET(window)); });
}
}  // namespace

GtkWidget* tone_result_window_open(const std::string& report) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kToneResultWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), 760, 520);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  // Keeps the report above the main window; this step is skipped while g_ui.window is null.
  if (g_ui.window != nullptr) gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(g_ui.window));

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_set_border_width(GTK_CONTAINER(box), 8);
  GtkWidget* heading = gtk_label_new(kToneResultWindowHeading);
  gtk_label_set_xalign(GTK_LABEL(heading), 0.0f);
  gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 0);

  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_hexpand(scroller, TRUE);
  gtk_widget_set_vexpand(scroller, TRUE);
  GtkWidget* view = gtk_text_view_new();
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_monospace(GTK_TEXT_VIEW(view), TRUE);
  gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  // GtkTextBuffer accepts only valid UTF-8, so invalid bytes are replaced here and a report with
  // stray bytes still shows.
  gchar* valid = g_utf8_make_valid(report.data(), static_cast<gssize>(report.size()));
  gtk_text_buffer_set_text(buffer, valid, -1);
  // The text buffer keeps its own copy, so the validated string can be freed at once.
  g_free(valid);
  gtk_container_add(GTK_CONTAINER(scroller), view);
  gtk_box_pack_start(GTK_BOX(box), scroller, TRUE, TRUE, 0);

  GtkWidget* close = gtk_button_new_with_label("Close");
  // Each window gets its own button, and its handler receives this window.
  g_signal_connect(close, "clicked", G_CALLBACK(close_clicked), window);
  gtk_box_pack_start(GTK_BOX(box), close, FALSE, FALSE, 0);

  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(window);
  return window;
}

gboolean qozypro_h11_tone_report_popup_idle(gpointer data) {
  // Taken first, so the report is freed whether or not its window opens.
  const std::unique_ptr<std::string> report(static_cast<std::string*>(data));
  // G_SOURCE_REMOVE is also the fallback result, so the idle source runs once even when opening
  // the window fails.
  return gtk_handler_contained("tone_result_popup_idle", G_SOURCE_REMOVE, "window_not_opened", [&report] {
    if (report != nullptr) tone_result_window_open(*report);
    return G_SOURCE_REMOVE;
  });
}

void tone_result_window_schedule(const std::string& report) {
  // g_idle_add may be called from any thread. The heap copy outlives the caller's string, and the
  // idle callback frees it.
  g_idle_add(qozypro_h11_tone_report_popup_idle, new std::string(report));
}

}  // namespace qov
