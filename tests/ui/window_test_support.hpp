#pragma once
// Helpers of the window tests: build the window once in this process (each
// test case runs in its own process under its own X server), pump the main
// context, read the log lines the window wrote, find widgets by label.
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qov::test {

// gtk_init on the X server of with_xvfb.sh; false when no display opens.
bool init_gtk_for_test();

// Runs main-context work until `done` holds or `ms` pass (a hang guard);
// the result of `done` at the end. A test waits for the state it expects,
// never for a fixed time.
bool pump_until(const std::function<bool()>& done, int ms);
// Runs what the main context has ready until nothing more is; false when
// work is still ready after `ms` (a hang guard).
bool pump_pending(int ms);
// Queues a redraw of `widget` and runs the main context until its drawing
// ran; false when it did not within `ms`. The drawing is then sent to the X
// server, ahead of any later request of this client (a screenshot).
bool pump_until_drawn(GtkWidget* widget, int ms);

// Every line the log sink kept for the console (the tests set
// QOZYGTK_GUI_VERBOSE_LOG so that every line is kept), without the sink's
// time stamp.
std::vector<std::string> logged_lines();
// Lines that begin with `prefix`.
std::vector<std::string> logged_lines_starting(const std::string& prefix);
// Forgets what was logged so far.
void clear_logged_lines();

// The first widget under `root` (itself included) that is a GtkButton with
// this label, or a GtkLabel with this text for `find_label`.
GtkWidget* find_button(GtkWidget* root, const std::string& label);
GtkWidget* find_label(GtkWidget* root, const std::string& text);
// The direct children of a container, in order.
std::vector<GtkWidget*> children_of(GtkWidget* container);

// Items of a menu with their labels and sensitivity.
struct MenuItemInfo {
  GtkWidget* item;
  std::string label;
  bool sensitive;
};
std::vector<MenuItemInfo> menu_items(GtkWidget* menu);

// The texts of a text combo, in order.
std::vector<std::string> combo_texts(GtkWidget* combo);

// The whole text of a text buffer.
std::string buffer_text(GtkTextBuffer* buffer);

}  // namespace qov::test
