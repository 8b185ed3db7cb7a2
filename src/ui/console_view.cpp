/*
 * Keeps the console view and the receiver tree in step with shared state. A timer runs
 * set_log_text, which copies the log text and receiver lists under g_state.mu. Outside the lock it
 * appends or replaces the view's text and queues an idle scroll to the end. A frozen console skips
 * only the log part. The right-click menu is built for each press and destroyed once a selection
 * is done, and its items change the frozen flag, the stored log and the clipboard.
 */
#include "ui/console_view.hpp"

#include <memory>
#include <string>
#include <vector>

#include "core/crash_context.hpp"
#include "core/log_sink.hpp"
#include "state/shared_state.hpp"
#include "ui/callback_guard.hpp"
#include "ui/console_text.hpp"
#include "ui/receiver_tree.hpp"
#include "ui/ui_widgets.hpp"

namespace qov {

namespace {

// A text view takes only valid UTF-8; a receiver's name may not be. The
// stored text stays as logged.
void insert_valid_utf8(GtkTextBuffer* buffer, GtkTextIter* at, const std::string& text) {
  // Valid text goes in with its byte length; the repaired copy from g_utf8_make_valid is
  // NUL-terminated, so it is inserted with -1 and freed afterwards.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    gtk_text_buffer_insert(buffer, at, text.data(), static_cast<gint>(text.size()));
    return;
  }
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  gtk_text_buffer_insert(buffer, at, valid, -1);
  g_free(valid);
}

}  // namespace

gboolean poll_ui(gpointer) {
  // A refresh that fails (it copies every line and receiver) costs one tick:
  // the view's last state is kept, so the next tick catches up.
  return gtk_handler_contained("console_refresh_timer", G_SOURCE_CONTINUE, "timer_continues", [] {
    set_log_text();
    return G_SOURCE_CONTINUE;
  });
}

void set_log_text() {
  // The log text last put in the view and the receiver text last shown; they live across ticks so
  // each refresh compares rather than redraws.
  static std::string last_log;
  static std::string last_receiver;
  const bool frozen = g_state.console_frozen;
  std::string text;
  std::vector<AirRxDevice> devices;
  std::vector<StereoPairGroup> groups;
  {
    std::lock_guard lock(g_state.mu);
    // While frozen the log text is not copied; it is used only under the same !frozen test below.
    if (!frozen) text = g_state.console_log.text();
    devices = g_state.devices;
    groups = g_state.stereo_pair_groups;
  }
  const std::string rx = console_receiver_text(devices, groups);
  // Until the widgets exist nothing is drawn and last_log is kept, so the first tick with widgets
  // inserts any text as an Append from empty.
  if (g_ui.log_buffer == nullptr) return;
  if (g_ui.receiver_text_buffer == nullptr && g_ui.receiver_tree_store == nullptr) return;

  if (!frozen) {
    const ConsoleUpdate kind = console_update_kind(last_log, text);
    if (kind == ConsoleUpdate::Append) {
      GtkTextIter end;
      gtk_text_buffer_get_end_iter(g_ui.log_buffer, &end);
      // Only the bytes past the previous length go in: a last_log of 10 bytes and a text of 14
      // inserts bytes 10 to 13.
      insert_valid_utf8(g_ui.log_buffer, &end, text.substr(last_log.size()));
    } else if (kind == ConsoleUpdate::Replace) {
      gtk_text_buffer_set_text(g_ui.log_buffer, "", 0);
      GtkTextIter start;
      gtk_text_buffer_get_start_iter(g_ui.log_buffer, &start);
      insert_valid_utf8(g_ui.log_buffer, &start, text);
    }
    if (kind != ConsoleUpdate::None) {
      // last_log keeps the text as logged, not the repaired one, so the next prefix test compares
      // like with like.
      last_log = std::move(text);
      // Runs once after this handler returns; each change that reaches the view queues its own
      // scroll.
      g_idle_add(scroll_log_to_bottom_later, nullptr);
    }
  }

  // Compared as text, so the tree is rebuilt only when a receiver or pair summary line changed.
  if (rx != last_receiver) {
    if (g_ui.receiver_tree_store != nullptr) qozygtk_rebuild_receiver_tree(devices, groups);
    if (g_ui.receiver_text_buffer != nullptr) gtk_text_buffer_set_text(g_ui.receiver_text_buffer, rx.c_str(), -1);
    last_receiver = rx;
  }
}

namespace {

void scroll_log_to_bottom() {
  if (g_ui.log_view != nullptr && g_ui.log_buffer != nullptr) {
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(g_ui.log_buffer, &end);
    if (g_ui.log_end_mark != nullptr) {
      gtk_text_buffer_move_mark(g_ui.log_buffer, g_ui.log_end_mark, &end);
    } else {
      // Creating a mark under an existing name moves that mark (after a
      // Clear forgot the pointer).
      g_ui.log_end_mark = gtk_text_buffer_create_mark(g_ui.log_buffer, "qov-log-end", &end, FALSE);
    }
    gtk_text_view_scroll_to_mark(GTK_TEXT_VIEW(g_ui.log_view), g_ui.log_end_mark, 0.0, TRUE, 0.0, 1.0);
    gtk_text_view_scroll_mark_onscreen(GTK_TEXT_VIEW(g_ui.log_view), g_ui.log_end_mark);
  }
  if (g_ui.log_scroller != nullptr) {
    GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(g_ui.log_scroller));
    if (adj != nullptr) {
      // Upper minus page size is the last scroll position: upper 500 and page 200 give 300, and a
      // page taller than the content gives 0.
      const double value = gtk_adjustment_get_upper(adj) - gtk_adjustment_get_page_size(adj);
      gtk_adjustment_set_value(adj, value > 0 ? value : 0.0);
    }
  }
}

}  // namespace

gboolean scroll_log_to_bottom_later(gpointer) {
  // Runs once either way: the next appended line queues a new scroll.
  return gtk_handler_contained("console_scroll_idle", G_SOURCE_REMOVE, "idle_removed", [] {
    scroll_log_to_bottom();
    return G_SOURCE_REMOVE;
  });
}

namespace {

void destroy_menu(GtkMenuShell* menu, gpointer) {
  gtk_handler_contained("console_menu_selection_done", "menu_not_destroyed", [menu] {
    if (GTK_IS_WIDGET(menu)) gtk_widget_destroy(GTK_WIDGET(menu));
  });
}

GtkWidget* menu_item(GtkWidget* menu, const char* text, GCallback handler, bool sensitive) {
  GtkWidget* item = gtk_menu_item_new_with_label(text);
  gtk_widget_set_sensitive(item, sensitive ? TRUE : FALSE);
  g_signal_connect(item, "activate", handler, nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

}  // namespace

GtkWidget* console_context_menu_new() {
  // Stop is enabled only while running and Resume only while frozen; the menu is rebuilt for each
  // press, so these states are current.
  const bool frozen = g_state.console_frozen;
  GtkWidget* menu = gtk_menu_new();
  menu_item(menu, "Clear Log", G_CALLBACK(on_log_context_clear), true);
  menu_item(menu, "Stop Log", G_CALLBACK(on_log_context_stop), !frozen);
  menu_item(menu, "Resume Log", G_CALLBACK(on_log_context_resume), frozen);
  menu_item(menu, "Copy to clipboard", G_CALLBACK(on_log_context_copy), true);
  g_signal_connect(menu, "selection-done", G_CALLBACK(destroy_menu), nullptr);
  return menu;
}

gboolean on_log_view_button_press(GtkWidget*, GdkEventButton* event, gpointer) {
  // Only a right click does work here; when it fails it is still taken as
  // handled, so the text view's own menu does not open in its place.
  return gtk_handler_contained("console_right_click", TRUE, "press_consumed", [event]() -> gboolean {
    if (event == nullptr || event->type != GDK_BUTTON_PRESS || event->button != 3) return FALSE;
    GtkWidget* menu = console_context_menu_new();
    gtk_widget_show_all(menu);
    gtk_menu_popup_at_pointer(GTK_MENU(menu), reinterpret_cast<GdkEvent*>(event));
    return TRUE;
  });
}

void on_clear() {
  {
    std::lock_guard lock(g_state.mu);
    // The next refresh sees an empty text, takes it as a Replace and resets last_log to empty.
    g_state.console_log.clear();
  }
  if (g_ui.log_buffer != nullptr) gtk_text_buffer_set_text(g_ui.log_buffer, "", 0);
  // The pointer is dropped so the next scroll creates the mark again.
  g_ui.log_end_mark = nullptr;
}

void on_log_context_clear(GtkMenuItem*, gpointer) { fix40_gtk_callback_guard("Clear Log", [] { on_clear(); }); }

void on_log_context_stop(GtkMenuItem*, gpointer) {
  fix40_gtk_callback_guard("Console Stop Log", [] {
    tx_log("qoAP_ CONSOLE_LOG_PAUSE_REQUEST: gui_console_frozen=true internal_compactor_continues=true "
           "file_logs_unchanged=true");
    // The view is refreshed once before the flag is set, so lines logged up to the pause are shown
    // before the view stops following.
    set_log_text();
    g_state.console_frozen = true;
  });
}

void on_log_context_resume(GtkMenuItem*, gpointer) {
  fix40_gtk_callback_guard("Console Resume Log", [] {
    // Cleared first so the refresh below copies the log again and catches the view up on lines
    // logged while frozen.
    g_state.console_frozen = false;
    tx_log("qoAP_ CONSOLE_LOG_RESUME_REQUEST: gui_console_frozen=false replaying_compacted_tail=true "
           "file_logs_unchanged=true");
    set_log_text();
  });
}

void on_log_context_copy(GtkMenuItem*, gpointer) {
  fix40_gtk_callback_guard("Console Copy to clipboard", [] {
    patch5_log_crash_context("console_log_copy_begin", "visible_console", "clipboard");
    // The text goes to the clipboard as GTK handed it over, and is freed on
    // every way out.
    std::unique_ptr<gchar, decltype(&g_free)> text(nullptr, &g_free);
    if (g_ui.log_buffer != nullptr) {
      GtkTextIter start;
      GtkTextIter end;
      gtk_text_buffer_get_bounds(g_ui.log_buffer, &start, &end);
      // FALSE leaves out hidden characters; this is the view's text, which differs from the stored
      // log where bytes were repaired.
      text.reset(gtk_text_buffer_get_text(g_ui.log_buffer, &start, &end, FALSE));
    }
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text != nullptr ? text.get() : "", -1);
    tx_log("qoAP_ CONSOLE_LOG_COPY: source=visible_console destination=clipboard " + patch5_crash_context_snapshot());
    patch5_set_crash_context("console_log_copy_end", "visible_console", "clipboard");
  });
}

}  // namespace qov
