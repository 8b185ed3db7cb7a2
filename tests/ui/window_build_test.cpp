// The window as built: every control with its text, range, items, default
// and wiring state; the rows and their packing; no handler run while
// building; the style sheet; a screenshot of the window drawn by X.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "state/shared_state.hpp"
#include "ui/receiver_tree.hpp"
#include "ui/window_test_fixture.hpp"

namespace qov {
namespace {

using test::children_of;
using test::combo_texts;
using test::find_button;
using test::find_label;
using test::logged_lines;
using test::logged_lines_starting;
using test::WindowTest;

// Reads a GtkLabel's text into a std::string for direct comparison.
std::string label_text(GtkWidget* w) { return gtk_label_get_text(GTK_LABEL(w)); }
// Returns "" when the entry has no placeholder, because a std::string cannot be built from a null
// pointer.
std::string placeholder(GtkWidget* e) {
  const char* p = gtk_entry_get_placeholder_text(GTK_ENTRY(e));
  return p != nullptr ? p : "";
}
// GLib booleans are compared with FALSE so that any non-zero value maps to true.
bool active(GtkWidget* t) { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(t)) != FALSE; }
int active_index(GtkWidget* c) { return gtk_combo_box_get_active(GTK_COMBO_BOX(c)); }
bool has_class(GtkWidget* w, const char* cls) {
  return gtk_style_context_has_class(gtk_widget_get_style_context(w), cls) != FALSE;
}
// Writes the widget's requested size into width and height, with -1 where no size was set.
void size_request(GtkWidget* w, int& width, int& height) { gtk_widget_get_size_request(w, &width, &height); }

// Walks the main box from top to bottom: the seven rows with their packing, then each row's
// children by position against the g_ui widgets.
TEST_F(WindowTest, WindowRowsAndPacking) {
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(g_ui.window)), "qoVASK");
  int w = 0;
  int h = 0;
  gtk_window_get_default_size(GTK_WINDOW(g_ui.window), &w, &h);
  EXPECT_EQ(w, 1320);
  EXPECT_EQ(h, 850);
  EXPECT_TRUE(gtk_window_get_resizable(GTK_WINDOW(g_ui.window)));
  // The window's single child is the outer scroller.
  EXPECT_EQ(gtk_bin_get_child(GTK_BIN(g_ui.window)), g_ui.outer_scroller);

  EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(g_ui.main_box)), 6);
  EXPECT_EQ(gtk_container_get_border_width(GTK_CONTAINER(g_ui.main_box)), 8u);
  const std::vector<GtkWidget*> rows = children_of(g_ui.main_box);
  ASSERT_EQ(rows.size(), 7u);
  struct Packing {
    bool expand;
    bool fill;
    unsigned padding;
  };
  // The expected (expand, fill, padding) for each row in packing order; only the last row, the
  // paned, expands.
  const Packing packing[7] = {{false, true, 4}, {false, false, 4}, {false, true, 2}, {false, true, 2},
                              {false, false, 4}, {false, false, 4}, {true, true, 4}};
  for (int i = 0; i < 7; ++i) {
    gboolean expand = FALSE;
    gboolean fill = FALSE;
    guint padding = 0;
    gtk_box_query_child_packing(GTK_BOX(g_ui.main_box), rows[i], &expand, &fill, &padding, nullptr);
    // Messages use row i+1 to match the 1-based row names in the comments.
    EXPECT_EQ(expand != FALSE, packing[i].expand) << "row " << i + 1;
    EXPECT_EQ(fill != FALSE, packing[i].fill) << "row " << i + 1;
    EXPECT_EQ(padding, packing[i].padding) << "row " << i + 1;
  }
  // Row 1: Play, then the meter.
  const std::vector<GtkWidget*> row1 = children_of(rows[0]);
  ASSERT_EQ(row1.size(), 2u);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(row1[0])), "Start PipeWire Streaming");
  // w and h are reused from the window size check; size_request overwrites both.
  size_request(row1[0], w, h);
  EXPECT_EQ(w, 96);
  EXPECT_EQ(h, 96);
  EXPECT_EQ(row1[1], g_ui.meter_area);
  EXPECT_STREQ(gtk_widget_get_name(g_ui.meter_area), "qov-stereo-level-meter");
  size_request(g_ui.meter_area, w, h);
  EXPECT_EQ(w, 420);
  EXPECT_EQ(h, 96);
  // Row 2: eleven parts, spacers of three blanks between them.
  const std::vector<GtkWidget*> row2 = children_of(rows[1]);
  ASSERT_EQ(row2.size(), 11u);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(row2[0])), "Bonjour Scan");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(row2[2])), "Combined Scan");
  // Odd indices hold the three-blank spacers, so the buttons and caption boxes sit at even
  // indices.
  for (int i : {1, 3, 5, 7, 9}) {
    EXPECT_EQ(label_text(row2[i]), "   ");
    EXPECT_EQ(gtk_label_get_width_chars(GTK_LABEL(row2[i])), 3);
  }
  const char* inline_captions[] = {"IP field", "nickname keyword", "Duration seconds (0=continuous)",
                                   "AirPlay timeout"};
  GtkWidget* inline_entries[] = {g_ui.ip_entry, g_ui.nickname_entry, g_ui.duration_entry, g_ui.airplay_timeout_entry};
  for (int i = 0; i < 4; ++i) {
    // The four caption boxes are at indices 4, 6, 8 and 10, each holding a label followed by its
    // entry.
    const std::vector<GtkWidget*> parts = children_of(row2[4 + 2 * i]);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(label_text(parts[0]), inline_captions[i]);
    EXPECT_TRUE(has_class(parts[0], "qov-control-label"));
    EXPECT_EQ(parts[1], inline_entries[i]);
  }
  // Row 3: caption, master scale, master label.
  const std::vector<GtkWidget*> row3 = children_of(rows[2]);
  ASSERT_EQ(row3.size(), 3u);
  EXPECT_EQ(label_text(row3[0]), "Master volume / software gain (dBFS)");
  EXPECT_EQ(row3[1], g_ui.master_scale);
  EXPECT_EQ(row3[2], g_ui.master_label);
  // The size request is read from the row box itself, not from the scale.
  size_request(rows[2], w, h);
  EXPECT_EQ(w, 420);
  EXPECT_EQ(h, 110);
  // Row 4: the stereo sender check above the 2 x 6 leg grid.
  const std::vector<GtkWidget*> row4 = children_of(rows[3]);
  ASSERT_EQ(row4.size(), 2u);
  EXPECT_EQ(row4[0], g_ui.stereo_sender_check);
  // Grid cells are read by (column, row). Column 1 holds a caption label with no g_ui member, so
  // it is checked by its text and left nullptr in expected_grid.
  GtkGrid* grid = GTK_GRID(row4[1]);
  GtkWidget* expected_grid[2][6] = {
      {g_ui.left_destination_combo, nullptr, g_ui.left_channel_combo, g_ui.left_leg_scale, g_ui.left_leg_label,
       g_ui.left_meter_label},
      {g_ui.right_destination_combo, nullptr, g_ui.right_channel_combo, g_ui.right_leg_scale, g_ui.right_leg_label,
       g_ui.right_meter_label}};
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 6; ++c) {
      GtkWidget* cell = gtk_grid_get_child_at(grid, c, r);
      ASSERT_NE(cell, nullptr) << r << "," << c;
      if (c == 1) {
        EXPECT_EQ(label_text(cell), r == 0 ? "L HomePod channel" : "R HomePod channel");
      } else {
        EXPECT_EQ(cell, expected_grid[r][c]) << r << "," << c;
      }
    }
  }
  // Rows 5 and 6 are flow boxes.
  for (int i : {4, 5}) {
    // The ASSERT stops the test before the flow box casts if the row is not a flow box.
    ASSERT_TRUE(GTK_IS_FLOW_BOX(rows[i]));
    EXPECT_EQ(gtk_flow_box_get_selection_mode(GTK_FLOW_BOX(rows[i])), GTK_SELECTION_NONE);
    EXPECT_EQ(gtk_flow_box_get_min_children_per_line(GTK_FLOW_BOX(rows[i])), 1u);
    EXPECT_EQ(gtk_flow_box_get_max_children_per_line(GTK_FLOW_BOX(rows[i])), 64u);
    EXPECT_EQ(gtk_flow_box_get_row_spacing(GTK_FLOW_BOX(rows[i])), 6u);
    EXPECT_EQ(gtk_flow_box_get_column_spacing(GTK_FLOW_BOX(rows[i])), 6u);
  }
  const std::vector<GtkWidget*> row5 = children_of(rows[4]);
  ASSERT_EQ(row5.size(), 3u);
  // Flow box children come wrapped in a GtkFlowBoxChild, so gtk_bin_get_child is needed to reach
  // the button.
  EXPECT_EQ(gtk_bin_get_child(GTK_BIN(row5[0])), g_ui.test_tone_toggle);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(gtk_bin_get_child(GTK_BIN(row5[1])))), "Refresh PipeWire Endpoints");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(gtk_bin_get_child(GTK_BIN(row5[2])))),
               "Stop Streaming / Release HomePod");
  const std::vector<GtkWidget*> row6 = children_of(rows[5]);
  ASSERT_EQ(row6.size(), 5u);
  const char* captions[] = {"local buffer policy", "test tone channel", "PipeWire output monitor/channel",
                            "ALAC backend mode", "IP family"};
  GtkWidget* controls[] = {g_ui.profile_combo, g_ui.tone_channel_combo, g_ui.capture_endpoint_combo,
                           g_ui.alac_backend_combo, g_ui.prefer_ipv6_check};
  for (int i = 0; i < 5; ++i) {
    // Each flow child holds a box with a caption label and a control.
    const std::vector<GtkWidget*> parts = children_of(gtk_bin_get_child(GTK_BIN(row6[i])));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(label_text(parts[0]), captions[i]);
    // Captions are capped at 24 characters wide.
    EXPECT_EQ(gtk_label_get_max_width_chars(GTK_LABEL(parts[0])), 24);
    EXPECT_EQ(parts[1], controls[i]);
  }
  // Row 7: the paned, receiver panel left, console right.
  EXPECT_EQ(rows[6], g_ui.content_paned);
  EXPECT_STREQ(gtk_widget_get_name(g_ui.content_paned), "qov-main-content-paned");
  // The paned divider starts 468 pixels from the left.
  EXPECT_EQ(gtk_paned_get_position(GTK_PANED(g_ui.content_paned)), 468);
  EXPECT_TRUE(gtk_paned_get_wide_handle(GTK_PANED(g_ui.content_paned)));
  GtkWidget* panel = gtk_paned_get_child1(GTK_PANED(g_ui.content_paned));
  EXPECT_STREQ(gtk_widget_get_name(panel), "qov-receiver-tree-panel");
  EXPECT_EQ(gtk_paned_get_child2(GTK_PANED(g_ui.content_paned)), g_ui.log_scroller);
  const std::vector<GtkWidget*> panel_parts = children_of(panel);
  ASSERT_EQ(panel_parts.size(), 7u);
  EXPECT_EQ(label_text(panel_parts[0]), "AirPlay receivers");
  EXPECT_EQ(panel_parts[1], g_ui.selection_label);
  // The third panel part is a container whose first child is the swap button.
  EXPECT_EQ(children_of(panel_parts[2]).at(0), g_ui.swap_lr_button);
  EXPECT_EQ(panel_parts[3], g_ui.stereo_mode_check);
  EXPECT_EQ(panel_parts[4], g_ui.manual_override_check);
  const char* manual_captions[] = {"L IP", "L name", "R IP", "R name"};
  GtkWidget* manual_entries[] = {g_ui.manual_left_ip_entry, g_ui.manual_left_name_entry, g_ui.manual_right_ip_entry,
                                 g_ui.manual_right_name_entry};
  for (int i = 0; i < 4; ++i) {
    // The manual override grid has captions in column 0 and entries in column 1, one row per
    // caption.
    EXPECT_EQ(label_text(gtk_grid_get_child_at(GTK_GRID(panel_parts[5]), 0, i)), manual_captions[i]);
    EXPECT_EQ(gtk_grid_get_child_at(GTK_GRID(panel_parts[5]), 1, i), manual_entries[i]);
  }
  // The seventh part wraps the tree view as its single child.
  EXPECT_EQ(gtk_bin_get_child(GTK_BIN(panel_parts[6])), g_ui.receiver_tree_view);
}

// Checks each control's initial texts, ranges and defaults as built, before any test changes them.
TEST_F(WindowTest, ControlsTextsRangesAndDefaults) {
  // Entries.
  EXPECT_EQ(placeholder(g_ui.ip_entry), "Receiver IP/host, IPv4 or scoped IPv6");
  EXPECT_EQ(placeholder(g_ui.nickname_entry), "Nickname keyword");
  EXPECT_EQ(gtk_entry_get_width_chars(GTK_ENTRY(g_ui.ip_entry)), 14);
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(g_ui.duration_entry)), "0");
  EXPECT_EQ(placeholder(g_ui.duration_entry), "0");
  EXPECT_EQ(gtk_entry_get_input_purpose(GTK_ENTRY(g_ui.duration_entry)), GTK_INPUT_PURPOSE_DIGITS);
  EXPECT_EQ(gtk_entry_get_width_chars(GTK_ENTRY(g_ui.duration_entry)), 6);
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(g_ui.airplay_timeout_entry)), "8");
  EXPECT_EQ(gtk_entry_get_width_chars(GTK_ENTRY(g_ui.airplay_timeout_entry)), 3);
  EXPECT_EQ(placeholder(g_ui.manual_left_name_entry), "Physical Left HomePod");
  EXPECT_EQ(placeholder(g_ui.manual_right_name_entry), "Physical Right HomePod");

  // The three gain scales: the dB grid at the safe start.
  struct Scale {
    GtkWidget* w;
    int width;
    bool draws_value;
  };
  // The master scale is 280 wide and draws its value; the two leg scales are 240 wide and do not.
  for (const Scale& s : {Scale{g_ui.master_scale, 280, true}, Scale{g_ui.left_leg_scale, 240, false},
                         Scale{g_ui.right_leg_scale, 240, false}}) {
    GtkAdjustment* adj = gtk_range_get_adjustment(GTK_RANGE(s.w));
    EXPECT_DOUBLE_EQ(gtk_adjustment_get_lower(adj), -110.0);
    EXPECT_DOUBLE_EQ(gtk_adjustment_get_upper(adj), 0.0);
    // A step of 0.1 over [-110, 0] gives the 1100 steps that the master label reports.
    EXPECT_DOUBLE_EQ(gtk_adjustment_get_step_increment(adj), 0.1);
    EXPECT_DOUBLE_EQ(gtk_adjustment_get_page_increment(adj), 10.0);
    EXPECT_DOUBLE_EQ(gtk_range_get_value(GTK_RANGE(s.w)), -33.0);
    EXPECT_EQ(gtk_scale_get_digits(GTK_SCALE(s.w)), 1);
    EXPECT_EQ(gtk_range_get_round_digits(GTK_RANGE(s.w)), 1);
    EXPECT_EQ(gtk_scale_get_draw_value(GTK_SCALE(s.w)) != FALSE, s.draws_value);
    EXPECT_TRUE(has_class(s.w, "qov-volume-scale"));
    // The smooth-scroll bit must be set in the widget's event mask.
    EXPECT_TRUE(gtk_widget_get_events(s.w) & GDK_SMOOTH_SCROLL_MASK);
    int w = 0;
    int h = 0;
    size_request(s.w, w, h);
    EXPECT_EQ(w, s.width);
  }
  EXPECT_EQ(gtk_scale_get_value_pos(GTK_SCALE(g_ui.master_scale)), GTK_POS_RIGHT);
  // Marks: fine ones above at every 5 dB off the 20 dB grid, coarse ones
  // below with "%+d", then "safe -33".
  const std::vector<ScaleMark> marks = master_scale_marks();
  std::vector<double> fine;
  std::vector<std::string> coarse;
  for (const ScaleMark& m : marks) {
    if (m.position == GTK_POS_TOP) {
      EXPECT_EQ(m.text, "");
      fine.push_back(m.value);
    } else {
      // Each bottom mark is encoded as text@value with the value truncated to int, for example
      // "safe -33@-33".
      coarse.push_back(m.text + "@" + std::to_string(static_cast<int>(m.value)));
    }
  }
  EXPECT_EQ(fine, (std::vector<double>{-110, -105, -95, -90, -85, -75, -70, -65, -55, -50, -45, -35, -30, -25, -15, -10,
                                       -5}));
  EXPECT_EQ(coarse, (std::vector<std::string>{"-100@-100", "-80@-80", "-60@-60", "-40@-40", "-20@-20", "+0@0",
                                              "safe -33@-33"}));
  // Labels next to the scales.
  EXPECT_EQ(label_text(g_ui.master_label), "-33.0 dBFS  gain=0.022387  steps=1100  safe-default=-33.0 dBFS");
  EXPECT_EQ(label_text(g_ui.left_leg_label), "L leg -33.0 dBFS gain=0.022387");
  EXPECT_EQ(label_text(g_ui.right_leg_label), "R leg -33.0 dBFS gain=0.022387");
  // The meter labels' built text, with both readings at the -110 floor.
  EXPECT_EQ(built_left_meter_text_, "L -110 / -110");
  EXPECT_EQ(built_right_meter_text_, "R -110 / -110");
  EXPECT_EQ(gtk_label_get_width_chars(GTK_LABEL(g_ui.left_meter_label)), 14);
  // Building ran no gain handler: the shared gain is untouched.
  EXPECT_EQ(g_state.playback.volume_micro(), 1000000u);

  // Combos: items and active entries.
  struct Combo {
    GtkWidget* w;
    std::vector<std::string> items;
    int active;
  };
  // Both leg channel combos share these items; the left one starts on index 1 and the right one on
  // index 2.
  const std::vector<std::string> channels = {"Role default", "1/2 only -> [1/2,1/2]", "2/2 only -> [2/2,2/2]",
                                             "1/2+2/2 mono mix", "Silence"};
  // The destination combos' first entry ("Scan receivers first") is replaced
  // at once by the build's tree rebuild with no receiver.
  const Combo combos[] = {
      {g_ui.left_destination_combo, {"No HomePod / AirRx receiver discovered"}, 0},
      {g_ui.right_destination_combo, {"No HomePod / AirRx receiver discovered"}, 0},
      {g_ui.left_channel_combo, channels, 1},
      {g_ui.right_channel_combo, channels, 2},
      {g_ui.profile_combo, {"Monitoring_60ms"}, 0},
      {g_ui.tone_channel_combo, {"Mono duplicated to stereo", "Stereo"}, 1},
      {g_ui.capture_endpoint_combo,
       {"Default PipeWire Output Monitor (Stereo L/R unchanged)",
        "Default PipeWire Output Monitor - 1/2 only -> [1/2,1/2]",
        "Default PipeWire Output Monitor - 2/2 only -> [2/2,2/2]", "Default PipeWire Output Monitor - 1/2+2/2 mono mix"},
       0},
      {g_ui.alac_backend_combo,
       {"Native Apple ONLY", "Native Apple: Reference Decode Gate", "qoOWN: Safe Escape Production",
        "qoOWN AG0: Hybrid Send + Native Fallback", "qoALACenc_OracleKVBGold"},
       2},
      {g_ui.setup2_schema_combo, {"Auto: production D Type96/PT96"}, 0},
  };
  // The first item tags any failure of the active-index check.
  for (const Combo& c : combos) {
    EXPECT_EQ(combo_texts(c.w), c.items);
    EXPECT_EQ(active_index(c.w), c.active) << c.items.front();
  }
  {
    std::lock_guard lock(g_state.mu);
    // The shared lane matches the combo's start index 2, which building applies once, as the
    // gtk_init test below checks.
    EXPECT_EQ(g_state.alac_lane, 2);
    EXPECT_TRUE(g_state.alac_own_lane);
  }

  // Toggles and their defaults.
  struct Toggle {
    GtkWidget* w;
    const char* label;
    bool on;
  };
  for (const Toggle& t : {Toggle{g_ui.stereo_sender_check, "qoVASK / stereo PipeWire sender", true},
                          Toggle{g_ui.stereo_mode_check, "Stereo sender mode", true},
                          Toggle{g_ui.manual_override_check, "Manual L/R receiver override", false},
                          Toggle{g_ui.prefer_ipv6_check, "Prefer IPv6 endpoint", false},
                          Toggle{g_ui.test_tone_toggle, "Test Tone 1 kHz / 100s", false},
                          Toggle{g_ui.t103_probe_check, "Hidden lab: Type103 contract probe", false}}) {
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(t.w)), t.label);
    EXPECT_EQ(active(t.w), t.on) << t.label;
  }
  // The IPv6 control is a check button, while the tone control is a toggle that is not a check
  // button.
  EXPECT_TRUE(GTK_IS_CHECK_BUTTON(g_ui.prefer_ipv6_check));
  EXPECT_FALSE(GTK_IS_CHECK_BUTTON(g_ui.test_tone_toggle));
  EXPECT_FALSE(has_class(g_ui.test_tone_toggle, "qov-test-tone-active"));
  // Built but never placed, never shown.
  EXPECT_EQ(gtk_widget_get_parent(g_ui.setup2_schema_combo), nullptr);
  EXPECT_EQ(gtk_widget_get_parent(g_ui.t103_probe_check), nullptr);
  EXPECT_FALSE(gtk_widget_get_visible(g_ui.t103_probe_check));
  EXPECT_TRUE(gtk_widget_get_no_show_all(g_ui.t103_probe_check));
  // These members stay nullptr after building.
  EXPECT_EQ(g_ui.source_combo, nullptr);
  EXPECT_EQ(g_ui.receiver_text_buffer, nullptr);
  EXPECT_EQ(g_ui.vertical_separator, nullptr);

  // Receiver panel, tree and console.
  EXPECT_EQ(label_text(g_ui.selection_label),
            "Selected output: none. Select a single receiver or stereo pair from the tree.");
  EXPECT_EQ(gtk_label_get_max_width_chars(GTK_LABEL(g_ui.selection_label)), 48);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(g_ui.swap_lr_button)), "Swap L/R receivers");
  EXPECT_STREQ(gtk_widget_get_name(g_ui.receiver_tree_view), "qov-receiver-tree");
  GtkTreeModel* model = GTK_TREE_MODEL(g_ui.receiver_tree_store);
  // Column types in order are string, three ints and string; TreeStartsWithTheEmptyRows reads the
  // label, kind and tag through their constants.
  ASSERT_EQ(gtk_tree_model_get_n_columns(model), 5);
  const GType types[5] = {G_TYPE_STRING, G_TYPE_INT, G_TYPE_INT, G_TYPE_INT, G_TYPE_STRING};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(gtk_tree_model_get_column_type(model, i), types[i]);
  GtkTreeViewColumn* column = gtk_tree_view_get_column(GTK_TREE_VIEW(g_ui.receiver_tree_view), 0);
  EXPECT_STREQ(gtk_tree_view_column_get_title(column), "Receiver topology");
  EXPECT_TRUE(gtk_tree_view_get_headers_visible(GTK_TREE_VIEW(g_ui.receiver_tree_view)));
  EXPECT_EQ(gtk_tree_selection_get_mode(gtk_tree_view_get_selection(GTK_TREE_VIEW(g_ui.receiver_tree_view))),
            GTK_SELECTION_SINGLE);
  EXPECT_STREQ(gtk_widget_get_name(g_ui.log_view), "qov-log-view");
  GtkTextView* view = GTK_TEXT_VIEW(g_ui.log_view);
  EXPECT_EQ(gtk_text_view_get_wrap_mode(view), GTK_WRAP_WORD_CHAR);
  EXPECT_TRUE(gtk_text_view_get_monospace(view));
  EXPECT_FALSE(gtk_text_view_get_editable(view));
  EXPECT_FALSE(gtk_text_view_get_cursor_visible(view));
  EXPECT_FALSE(gtk_text_view_get_accepts_tab(view));
  EXPECT_EQ(gtk_text_view_get_left_margin(view), 4);
  EXPECT_EQ(gtk_text_view_get_right_margin(view), 4);
  // The console buffer stored in g_ui is the same object the view shows.
  EXPECT_EQ(g_ui.log_buffer, gtk_text_view_get_buffer(view));
  GtkPolicyType hpolicy;
  GtkPolicyType vpolicy;
  gtk_scrolled_window_get_policy(GTK_SCROLLED_WINDOW(g_ui.log_scroller), &hpolicy, &vpolicy);
  // There is no horizontal scrollbar; the vertical one appears only when needed.
  EXPECT_EQ(hpolicy, GTK_POLICY_NEVER);
  EXPECT_EQ(vpolicy, GTK_POLICY_AUTOMATIC);
}

// Walks the top level of the tree and one level of children. Each top row is flattened as
// label#kind and each child as an indented label#tag.
TEST_F(WindowTest, TreeStartsWithTheEmptyRows) {
  GtkTreeModel* model = GTK_TREE_MODEL(g_ui.receiver_tree_store);
  std::vector<std::string> rows;
  GtkTreeIter top;
  for (gboolean ok = gtk_tree_model_get_iter_first(model, &top); ok; ok = gtk_tree_model_iter_next(model, &top)) {
    gchar* label = nullptr;
    gint kind = -1;
    gtk_tree_model_get(model, &top, kTreeColLabel, &label, kTreeColKind, &kind, -1);
    rows.push_back(std::string(label) + "#" + std::to_string(kind));
    // gtk_tree_model_get returns newly allocated strings, which are freed here after being copied.
    g_free(label);
    GtkTreeIter child;
    for (gboolean c = gtk_tree_model_iter_children(model, &child, &top); c; c = gtk_tree_model_iter_next(model, &child)) {
      gchar* cl = nullptr;
      gchar* tag = nullptr;
      gtk_tree_model_get(model, &child, kTreeColLabel, &cl, kTreeColTag, &tag, -1);
      rows.push_back("  " + std::string(cl) + "#" + tag);
      g_free(cl);
      g_free(tag);
    }
  }
  // Two groups, each with one placeholder child tagged empty.
  EXPECT_EQ(rows, (std::vector<std::string>{"Stereo Pair Candidates#0", "  No validated two-leg stereo pair yet#empty",
                                            "Single Receiver Fallback#0", "  No receivers discovered#empty"}));
}

// Building must log the start lane once with source=gtk_init and none of the handler lines; a
// later user choice then logs a second lane line.
TEST_F(WindowTest, BuildingRunsNoHandlerAndAppliesTheStartLaneOnce) {
  const std::vector<std::string> lanes = logged_lines_starting("qoVASKgtk ALAC_LANE_GUI_SELECTED:");
  ASSERT_EQ(lanes.size(), 1u);
  EXPECT_NE(lanes[0].find(" mode_index=2 "), std::string::npos);
  EXPECT_NE(lanes[0].find(" source=gtk_init"), std::string::npos);
  // Each prefix belongs to a handler, and none of them may appear from building alone.
  for (const char* handler_line : {"qoVASKgtk LIVE_BUFFER_PROFILE_SET", "qoVASKgtk IP_FAMILY_GUI_SELECTED",
                                   "AP2_SETUP2_CANDIDATE_SCHEMA_GUI_SELECTED", "qoAP_T103_CONTRACT_PROBE_TOGGLE",
                                   "qoAP_ WIP09_TEST_TONE_BUTTON", "qoVASKgtk GTK_CALLBACK_EXCEPTION"}) {
    EXPECT_TRUE(logged_lines_starting(handler_line).empty()) << handler_line;
  }
  // A user's lane choice runs the handler: the same line with gtk_changed.
  gtk_combo_box_set_active(GTK_COMBO_BOX(g_ui.alac_backend_combo), 4);
  const std::vector<std::string> after = logged_lines_starting("qoVASKgtk ALAC_LANE_GUI_SELECTED:");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_NE(after[1].find(" mode_index=4 "), std::string::npos);
  EXPECT_NE(after[1].find(" source=gtk_changed"), std::string::npos);
}

TEST_F(WindowTest, StyleSheetParsesAndStylesTheWidgets) {
  GtkCssProvider* provider = gtk_css_provider_new();
  GError* error = nullptr;
  // Parses the sheet into a fresh provider only to check that it loads without error; the provider
  // is released without being attached.
  EXPECT_TRUE(gtk_css_provider_load_from_data(provider, gui_style_sheet_text(), -1, &error));
  EXPECT_EQ(error, nullptr) << (error != nullptr ? error->message : "");
  if (error != nullptr) g_error_free(error);
  g_object_unref(provider);
  // The meter's background comes from the sheet (#111820).
  GdkRGBA color;
  // The background-colour getter is deprecated in GTK 3, so its warning is suppressed.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_style_context_get_background_color(gtk_widget_get_style_context(g_ui.meter_area), GTK_STATE_FLAG_NORMAL,
                                         &color);
  G_GNUC_END_IGNORE_DEPRECATIONS
  EXPECT_NEAR(color.red, 0x11 / 255.0, 0.002);
  EXPECT_NEAR(color.green, 0x18 / 255.0, 0.002);
  EXPECT_NEAR(color.blue, 0x20 / 255.0, 0.002);
}

// Waits until the window is mapped and the meter is drawn, grabs the whole window from its
// GdkWindow, saves it as a PNG and probes one meter pixel.
TEST_F(WindowTest, ScreenshotOfTheDrawnWindow) {
  // Both waits fail the test when their limits, 5000 and then 10000, run out.
  ASSERT_TRUE(test::pump_until([] { return gtk_widget_get_mapped(g_ui.window) != FALSE; }, 5000));
  ASSERT_TRUE(test::pump_until_drawn(g_ui.meter_area, 10000)) << "the meter was not drawn";
  GdkWindow* gdk_window = gtk_widget_get_window(g_ui.window);
  ASSERT_NE(gdk_window, nullptr);
  const int w = gdk_window_get_width(gdk_window);
  const int h = gdk_window_get_height(gdk_window);
  EXPECT_GT(w, 400);
  EXPECT_GT(h, 400);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_window, 0, 0, w, h);
  ASSERT_NE(shot, nullptr);
  // QOV_UI_SCREENSHOT_DIR is a macro not defined in this file; the directory is created if it is
  // absent.
  std::filesystem::create_directories(QOV_UI_SCREENSHOT_DIR);
  const std::string path = std::string(QOV_UI_SCREENSHOT_DIR) + "/qovask_main_window.png";
  GError* error = nullptr;
  EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr));
  if (error != nullptr) g_error_free(error);
  // The meter area was really drawn: left of its scale, between the two
  // bars, it holds the meter's background colour (0.07, 0.09, 0.11).
  GtkAllocation a;
  gtk_widget_get_allocation(g_ui.meter_area, &a);
  int mx = 0;
  int my = 0;
  // The meter point (20, 42) is translated into window coordinates, the same space as the
  // screenshot.
  ASSERT_TRUE(gtk_widget_translate_coordinates(g_ui.meter_area, g_ui.window, 20, 42, &mx, &my));
  ASSERT_LT(mx, w);
  ASSERT_LT(my, h);
  // The pixel address is my rows of rowstride bytes plus mx pixels of n_channels bytes. For
  // example, with rowstride 5280 and 4 channels, (10, 3) is byte 3*5280 + 10*4 = 15880, and
  // px[0..2] are red, green and blue.
  const guchar* px = gdk_pixbuf_get_pixels(shot) + my * gdk_pixbuf_get_rowstride(shot) +
                     mx * gdk_pixbuf_get_n_channels(shot);
  EXPECT_NEAR(px[0], 0x12, 2);
  EXPECT_NEAR(px[1], 0x17, 2);
  EXPECT_NEAR(px[2], 0x1c, 2);
  g_object_unref(shot);
  // More than 1000 bytes shows that a real image was written, not an empty file.
  EXPECT_GT(std::filesystem::file_size(path), 1000u);
  std::printf("screenshot: %s\n", path.c_str());
}

}  // namespace
}  // namespace qov
