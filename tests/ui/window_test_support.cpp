/*
 * Drives the GTK main context for the window tests and reads back what the window did. The pump
 * helpers run the default main context without blocking, in 2 ms steps, until a predicate holds or
 * a deadline passes. pump_until_drawn waits by counting draw signals through a temporary handler.
 * The log readers copy the console log under g_state.mu and split it into lines with the time
 * stamp cut off. The widget finders walk the tree depth-first through children_of, so the first
 * match in pre-order wins.
 */
#include "ui/window_test_support.hpp"

#include <sstream>

#include "state/shared_state.hpp"

namespace qov::test {

bool init_gtk_for_test() {
  int argc = 0;
  char** argv = nullptr;
  return gtk_init_check(&argc, &argv) != FALSE;
}

bool pump_until(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    // On timeout the predicate is checked once more, so a state reached during the last sleep
    // still counts as done.
    if (std::chrono::steady_clock::now() >= end) return done();
    // FALSE means return at once when nothing is ready; the 2 ms sleep below keeps the outer loop
    // from spinning hot.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(2000);
  }
  return true;
}

bool pump_pending(int ms) {
  return pump_until([] { return g_main_context_pending(nullptr) == FALSE; }, ms);
}

namespace {
gboolean count_draw(GtkWidget*, cairo_t*, gpointer counter) {
  ++*static_cast<int*>(counter);
  return FALSE;
}
}  // namespace

bool pump_until_drawn(GtkWidget* widget, int ms) {
  int draws = 0;
  // Connected after the widget's own handlers, so the count rises only once the real drawing ran;
  // &draws stays valid because the handler is disconnected before returning.
  const gulong handler = g_signal_connect_after(widget, "draw", G_CALLBACK(count_draw), &draws);
  gtk_widget_queue_draw(widget);
  const bool drawn = pump_until([&draws] { return draws > 0; }, ms);
  g_signal_handler_disconnect(widget, handler);
  return drawn;
}

std::vector<std::string> logged_lines() {
  std::string text;
  {
    // Only the copy is made under the lock; splitting happens outside it.
    std::lock_guard lock(g_state.mu);
    text = g_state.console_log.text();
  }
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto stamp = line.find(" log_utc=");
    // Everything from the stamp to the end of the line goes, e.g. "A x=1 log_utc=..." becomes "A
    // x=1".
    if (stamp != std::string::npos) line.erase(stamp);
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> logged_lines_starting(const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : logged_lines()) {
    // rfind from position 0 matches only at the start, so this is a prefix test.
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

void clear_logged_lines() {
  std::lock_guard lock(g_state.mu);
  g_state.console_log.clear();
}

std::vector<GtkWidget*> children_of(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  if (container == nullptr || !GTK_IS_CONTAINER(container)) return out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* l = list; l != nullptr; l = l->next) out.push_back(GTK_WIDGET(l->data));
  // Frees only the list links; the widgets are not released.
  g_list_free(list);
  return out;
}

namespace {
GtkWidget* find_widget(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
  if (root == nullptr) return nullptr;
  if (match(root)) return root;
  for (GtkWidget* child : children_of(root)) {
    if (GtkWidget* found = find_widget(child, match)) return found;
  }
  return nullptr;
}
}  // namespace

GtkWidget* find_button(GtkWidget* root, const std::string& label) {
  return find_widget(root, [&](GtkWidget* w) {
    if (!GTK_IS_BUTTON(w)) return false;
    const char* l = gtk_button_get_label(GTK_BUTTON(w));
    return l != nullptr && label == l;
  });
}

GtkWidget* find_label(GtkWidget* root, const std::string& text) {
  return find_widget(root, [&](GtkWidget* w) {
    if (!GTK_IS_LABEL(w)) return false;
    const char* l = gtk_label_get_text(GTK_LABEL(w));
    return l != nullptr && text == l;
  });
}

std::vector<MenuItemInfo> menu_items(GtkWidget* menu) {
  std::vector<MenuItemInfo> out;
  for (GtkWidget* child : children_of(menu)) {
    if (!GTK_IS_MENU_ITEM(child)) continue;
    const char* l = gtk_menu_item_get_label(GTK_MENU_ITEM(child));
    out.push_back({child, l != nullptr ? l : "", gtk_widget_get_sensitive(child) != FALSE});
  }
  return out;
}

std::vector<std::string> combo_texts(GtkWidget* combo) {
  std::vector<std::string> out;
  GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(combo));
  GtkTreeIter it;
  for (gboolean ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
    gchar* text = nullptr;
    // Reads column 0 as a string; the copy GTK returns is freed below, and a null value becomes an
    // empty entry.
    gtk_tree_model_get(model, &it, 0, &text, -1);
    out.emplace_back(text != nullptr ? text : "");
    g_free(text);
  }
  return out;
}

std::string buffer_text(GtkTextBuffer* buffer) {
  GtkTextIter start;
  GtkTextIter end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* raw = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  std::string out = raw != nullptr ? raw : "";
  g_free(raw);
  return out;
}

}  // namespace qov::test
