// The console view on the real text view: tail append, nothing touched when
// nothing changed, a whole replacement after eviction or Clear, freeze and
// resume, copy to the clipboard, the right-click menu, and the receiver
// tree rebuilt by the same refresh (also while frozen).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/shared_state.hpp"
#include "ui/console_view.hpp"
#include "ui/window_test_fixture.hpp"

namespace qov {
namespace {

using test::buffer_text;
using test::logged_lines_starting;
using test::menu_items;
using test::WindowTest;

// Counts what the log buffer's own signals report, so a test can tell a tail append (one insert,
// no delete) from a whole replacement (a delete plus an insert) without comparing texts alone.
struct BufferEdits {
  int inserts = 0;
  int deletes = 0;
  std::string last_insert;
};

// Keeps exactly len bytes of the inserted text, so last_insert holds only the latest chunk the
// view added, not the whole buffer.
void count_insert(GtkTextBuffer*, GtkTextIter*, gchar* text, gint len, gpointer data) {
  auto* e = static_cast<BufferEdits*>(data);
  e->inserts += 1;
  e->last_insert.assign(text, static_cast<std::size_t>(len));
}
// Each replacement of the view's text shows up here as one delete-range emission.
void count_delete(GtkTextBuffer*, GtkTextIter*, GtkTextIter*, gpointer data) { static_cast<BufferEdits*>(data)->deletes += 1; }

// The log's own text, read under g_state.mu; the view is expected to match it whenever it is not
// frozen.
std::string line_buffer_text() {
  std::lock_guard lock(g_state.mu);
  return g_state.console_log.text();
}

// All given lines are pushed under one hold of the lock.
void push_lines(std::initializer_list<std::string> lines) {
  std::lock_guard lock(g_state.mu);
  for (const std::string& l : lines) g_state.console_log.push_line(l);
}

class ConsoleTest : public WindowTest {
 protected:
  // Every test starts from an empty log and an empty view. The edit counters are connected only
  // after on_clear and the first set_log_text, so those setup edits are not counted.
  void SetUp() override {
    WindowTest::SetUp();
    if (HasFatalFailure()) return;
    // Only the lines the test pushes: nothing else reaches the buffer.
    std::string reason;
    env_unset("QOZYGTK_GUI_VERBOSE_LOG", reason);
    on_clear();
    set_log_text();
    g_signal_connect(g_ui.log_buffer, "insert-text", G_CALLBACK(count_insert), &edits_);
    g_signal_connect(g_ui.log_buffer, "delete-range", G_CALLBACK(count_delete), &edits_);
  }
  void TearDown() override {
    // Handlers are found by the address of edits_, which goes away with the fixture, so they must
    // be removed before the next test's buffer edits could reach them.
    if (g_ui.log_buffer != nullptr) g_signal_handlers_disconnect_by_data(g_ui.log_buffer, &edits_);
  }
  BufferEdits edits_;
};

// Returns the first item whose label matches exactly, or nullptr when none does.
GtkWidget* menu_item_labeled(GtkWidget* menu, const std::string& label) {
  for (const auto& i : menu_items(menu)) {
    if (i.label == label) return i.item;
  }
  return nullptr;
}

// A fresh menu is built on each call, so item sensitivity reflects the current frozen state.
// ref_sink takes the floating reference, so destroy followed by unref frees it. A failed ASSERT
// only returns from this helper.
void activate_console_item(const std::string& label) {
  GtkWidget* menu = console_context_menu_new();
  g_object_ref_sink(menu);
  GtkWidget* item = menu_item_labeled(menu, label);
  ASSERT_NE(item, nullptr) << label;
  gtk_menu_item_activate(GTK_MENU_ITEM(item));
  gtk_widget_destroy(menu);
  g_object_unref(menu);
}

TEST_F(ConsoleTest, AppendsOnlyTheNewTailAndScrollsToTheEnd) {
  push_lines({"first line", "second line"});
  set_log_text();
  EXPECT_EQ(buffer_text(g_ui.log_buffer), "first line\nsecond line\n");
  // Two pushed lines reach the view as one insert: the new tail is appended as a single chunk.
  EXPECT_EQ(edits_.inserts, 1);
  EXPECT_EQ(edits_.deletes, 0);

  // Nothing new: the view is not touched and no scroll is queued.
  set_log_text();
  EXPECT_EQ(edits_.inserts, 1);
  EXPECT_EQ(edits_.deletes, 0);

  push_lines({"third line"});
  set_log_text();
  EXPECT_EQ(edits_.inserts, 2);
  EXPECT_EQ(edits_.deletes, 0);
  // The insert carries only the new line, not the whole log text.
  EXPECT_EQ(edits_.last_insert, "third line\n");
  EXPECT_EQ(buffer_text(g_ui.log_buffer), line_buffer_text());

  // Enough lines to need scrolling; the idle scroll brings the view to its end.
  for (int i = 0; i < 200; ++i) push_lines({"scroll line " + std::to_string(i)});
  set_log_text();
  GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(g_ui.log_scroller));
  // The content must be taller than the page; otherwise a value of zero on a view that needs no
  // scrolling would also pass. Then the value must sit at upper minus page size, which is the
  // bottom.
  const auto at_the_end = [adj] {
    return gtk_adjustment_get_upper(adj) > gtk_adjustment_get_page_size(adj) &&
           gtk_adjustment_get_value(adj) == gtk_adjustment_get_upper(adj) - gtk_adjustment_get_page_size(adj);
  };
  EXPECT_TRUE(test::pump_until(at_the_end, 10000))
      << "value " << gtk_adjustment_get_value(adj) << " upper " << gtk_adjustment_get_upper(adj) << " page "
      << gtk_adjustment_get_page_size(adj);
  ASSERT_NE(g_ui.log_end_mark, nullptr);
  // The end mark is looked up under this name, which is how the idle scroll finds it again after a
  // Clear.
  EXPECT_STREQ(gtk_text_mark_get_name(g_ui.log_end_mark), "qov-log-end");
}

TEST_F(ConsoleTest, EvictionReplacesTheWholeView) {
  // Fill the 120000-character buffer until it drops its oldest lines.
  const std::string filler(99, 'x');
  // These lines total 10×101 + 90×102 + 900×103 + 250×104 = 128,890 characters, which is more than
  // 120000. The log has therefore already dropped its oldest lines. The view was empty, so this
  // first refresh is a pure insert with no delete.
  for (int i = 0; i < 1250; ++i) push_lines({std::to_string(i) + filler});
  set_log_text();
  EXPECT_EQ(edits_.deletes, 0);
  const std::string before = buffer_text(g_ui.log_buffer);
  EXPECT_EQ(before, line_buffer_text());
  push_lines({"newest " + filler});
  // rfind(prefix, 0) is 0 only when the text starts with prefix, so a result other than 0 means
  // the view's first line was evicted by the new push.
  EXPECT_NE(line_buffer_text().rfind(before.substr(0, 20), 0), 0u);  // the first line is gone
  set_log_text();
  // The view's old text is no longer a prefix of the log, so the refresh replaces everything with
  // one delete and one insert.
  EXPECT_EQ(edits_.deletes, 1);
  EXPECT_EQ(buffer_text(g_ui.log_buffer), line_buffer_text());
  EXPECT_LE(buffer_text(g_ui.log_buffer).size(), 120000u);
}

TEST_F(ConsoleTest, FreezeResumeClearAndCopy) {
  push_lines({"before freeze"});
  set_log_text();
  // Menu states follow the view: Stop only while live, Resume only while frozen.
  {
    GtkWidget* menu = console_context_menu_new();
    g_object_ref_sink(menu);
    std::vector<std::string> labels;
    // Each label is tagged "+" when sensitive and "-" when not, so one comparison checks both the
    // order and the states.
    for (const auto& i : menu_items(menu)) labels.push_back(i.label + (i.sensitive ? "+" : "-"));
    EXPECT_EQ(labels, (std::vector<std::string>{"Clear Log+", "Stop Log+", "Resume Log-", "Copy to clipboard+"}));
    gtk_widget_destroy(menu);
    g_object_unref(menu);
  }
  activate_console_item("Stop Log");
  EXPECT_TRUE(g_state.console_frozen);
  const std::string frozen_view = buffer_text(g_ui.log_buffer);
  push_lines({"while frozen 1", "while frozen 2"});
  set_log_text();
  // A direct call to poll_ui stands in for the timer tick, so the check does not depend on waiting
  // for it.
  poll_ui(nullptr);  // the console refresh, as its 250 ms timer runs it
  EXPECT_EQ(buffer_text(g_ui.log_buffer), frozen_view);
  {
    GtkWidget* menu = console_context_menu_new();
    g_object_ref_sink(menu);
    const auto items = menu_items(menu);
    // Item 1 is Stop Log and item 2 is Resume Log, as listed by the first menu check.
    EXPECT_FALSE(items.at(1).sensitive);
    EXPECT_TRUE(items.at(2).sensitive);
    gtk_widget_destroy(menu);
    g_object_unref(menu);
  }
  // Copy while frozen copies what the view shows.
  activate_console_item("Copy to clipboard");
  // wait_for_text runs the main loop until the clipboard answers. The returned string belongs to
  // the caller and is released with g_free.
  gchar* clip = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(std::string(clip), frozen_view);
  g_free(clip);

  const int inserts_before = edits_.inserts;
  activate_console_item("Resume Log");
  EXPECT_FALSE(g_state.console_frozen);
  EXPECT_EQ(buffer_text(g_ui.log_buffer), line_buffer_text());
  EXPECT_NE(buffer_text(g_ui.log_buffer).find("while frozen 1\nwhile frozen 2\n"), std::string::npos);
  // Resuming adds the lines missed while frozen as one insert, because the frozen view is still a
  // prefix of the log.
  EXPECT_EQ(edits_.inserts, inserts_before + 1);  // appended, not replaced

  activate_console_item("Clear Log");
  EXPECT_EQ(buffer_text(g_ui.log_buffer), "");
  EXPECT_EQ(line_buffer_text(), "");
  // Clear drops the stored end mark pointer. It comes back only when the idle scroll looks the
  // mark up by name.
  EXPECT_EQ(g_ui.log_end_mark, nullptr);
  push_lines({"after clear"});
  set_log_text();
  EXPECT_EQ(buffer_text(g_ui.log_buffer), "after clear\n");
  // Found again under its name by the idle scroll.
  EXPECT_TRUE(test::pump_until([] { return g_ui.log_end_mark != nullptr; }, 5000));

  // Copy of an empty view: an empty clipboard text, and the copy line.
  activate_console_item("Clear Log");
  std::string reason;
  // Verbose logging is on only around this copy, so exactly one copy line is expected. reason
  // receives any error text from env_set and env_unset.
  env_set("QOZYGTK_GUI_VERBOSE_LOG", "1", reason);
  activate_console_item("Copy to clipboard");
  env_unset("QOZYGTK_GUI_VERBOSE_LOG", reason);
  clip = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  // An empty clipboard may come back as null or as an empty string, so both are accepted.
  EXPECT_TRUE(clip == nullptr || std::string(clip).empty());
  g_free(clip);
  const auto copies = logged_lines_starting("qoAP_ CONSOLE_LOG_COPY: source=visible_console destination=clipboard ");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NE(copies[0].find("patch5_phase=console_log_copy_begin patch5_action=visible_console patch5_detail=clipboard"),
            std::string::npos);
}

TEST_F(ConsoleTest, TextThatIsNotUtf8DoesNotStopTheView) {
  push_lines({std::string("receiver \xff\xfe name"), "next line"});
  set_log_text();
  const std::string shown = buffer_text(g_ui.log_buffer);
  EXPECT_NE(shown.find("receiver "), std::string::npos);
  // The bytes between "receiver " and " name" may be shown differently, so only the text around
  // them is checked.
  EXPECT_NE(shown.find(" name\nnext line\n"), std::string::npos);
  push_lines({"later line"});
  set_log_text();
  // A later append still works, so the bad bytes did not stop the view.
  EXPECT_NE(buffer_text(g_ui.log_buffer).find("later line\n"), std::string::npos);
}

// Builds a synthetic button event at (10, 10) on the log view's GdkWindow, with the default
// pointer device. The window reference taken here is released by gdk_event_free.
GdkEvent* button_event(GdkEventType type, guint button) {
  GdkEvent* e = gdk_event_new(type);
  e->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(g_ui.log_view)));
  e->button.button = button;
  e->button.time = GDK_CURRENT_TIME;
  e->button.x = 10;
  e->button.y = 10;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  gdk_event_set_device(e, gdk_seat_get_pointer(seat));
  return e;
}

TEST_F(ConsoleTest, OnlyASingleRightClickOpensTheMenu) {
  // The view must be mapped to have a GdkWindow for the event.
  ASSERT_TRUE(test::pump_until([] { return gtk_widget_get_mapped(g_ui.log_view) != FALSE; }, 5000));
  struct Case {
    GdkEventType type;
    guint button;
    bool opens;
  };
  // Only a single press of button 3 opens the menu. Presses of buttons 1 and 2, and double or
  // triple presses of button 3, return FALSE so the view's default handling still runs.
  for (const Case& c : {Case{GDK_BUTTON_PRESS, 1, false}, Case{GDK_BUTTON_PRESS, 2, false},
                        Case{GDK_2BUTTON_PRESS, 3, false}, Case{GDK_3BUTTON_PRESS, 3, false},
                        Case{GDK_BUTTON_PRESS, 3, true}}) {
    GdkEvent* e = button_event(c.type, c.button);
    const gboolean consumed = on_log_view_button_press(g_ui.log_view, &e->button, nullptr);
    EXPECT_EQ(consumed != FALSE, c.opens) << c.type << "/" << c.button;
    gdk_event_free(e);
  }
  // The menu that opened is a visible four-item menu.
  GtkWidget* open_menu = nullptr;
  // A popup menu sits inside its own toplevel window, so each visible toplevel whose child is a
  // GtkMenu is taken. The list is freed with g_list_free only, not its widgets.
  const auto find_open_menu = [&open_menu] {
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l != nullptr; l = l->next) {
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
      if (child != nullptr && GTK_IS_MENU(child) && gtk_widget_get_visible(GTK_WIDGET(l->data))) open_menu = child;
    }
    g_list_free(tops);
    return open_menu != nullptr;
  };
  ASSERT_TRUE(test::pump_until(find_open_menu, 5000)) << "no menu opened";
  EXPECT_EQ(menu_items(open_menu).size(), 4u);
  EXPECT_EQ(menu_items(open_menu).at(0).label, "Clear Log");
}

TEST_F(ConsoleTest, ReceiverChangesRebuildTheTreeAlsoWhileFrozen) {
  // Counts second-level rows whose column 4 holds "single"; deeper rows are not visited.
  auto single_rows = [] {
    int n = 0;
    GtkTreeModel* model = GTK_TREE_MODEL(g_ui.receiver_tree_store);
    GtkTreeIter top;
    for (gboolean ok = gtk_tree_model_get_iter_first(model, &top); ok; ok = gtk_tree_model_iter_next(model, &top)) {
      GtkTreeIter child;
      for (gboolean c = gtk_tree_model_iter_children(model, &child, &top); c;
           c = gtk_tree_model_iter_next(model, &child)) {
        gchar* tag = nullptr;
        gtk_tree_model_get(model, &child, 4, &tag, -1);
        n += std::string(tag) == "single" ? 1 : 0;
        g_free(tag);
      }
    }
    return n;
  };
  auto add_receiver = [](const std::string& name, const std::string& ip) {
    AirRxDevice d;
    d.name = name;
    // The last digit comes from the name's length: "Kitchen" gives ...:07 and "Den" gives ...:03,
    // so the two device ids differ.
    d.device_id = "AA:BB:CC:00:00:0" + std::to_string(name.size());
    d.addrs = {ip};
    std::lock_guard lock(g_state.mu);
    g_state.devices.push_back(d);
  };
  add_receiver("Kitchen", "192.0.2.20");
  set_log_text();
  EXPECT_EQ(single_rows(), 1);
  // The console is frozen from here on, yet the next refresh must still rebuild the tree with the
  // added receiver.
  activate_console_item("Stop Log");
  add_receiver("Den", "192.0.2.21");
  set_log_text();
  EXPECT_EQ(single_rows(), 2);
  // An unchanged list does not rebuild (the tree keeps its selection).
  GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(g_ui.receiver_tree_view));
  // "1:0" is the first child of the second top-level row.
  GtkTreePath* path = gtk_tree_path_new_from_string("1:0");
  gtk_tree_selection_select_path(sel, path);
  gtk_tree_path_free(path);
  set_log_text();
  // A rebuild would have dropped this selection, so one selected row shows the unchanged list was
  // left alone.
  EXPECT_EQ(gtk_tree_selection_count_selected_rows(sel), 1);
}

}  // namespace
}  // namespace qov
