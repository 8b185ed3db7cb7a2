/*
 * Builds the main GTK window as a fixed stack of rows above a two-sided paned area, storing every
 * widget it creates in the global g_ui record and the buttons in a file-local record, and handles
 * the window's life cycle. build_main_window runs the row builders in order; each creates its
 * widgets, connects their handlers and fills its slots. It then starts three periodic timers whose
 * ids are kept so that on_main_window_destroy can remove them, empty both records (keeping only
 * the tray icon) and leave the main loop. Closing the window hides or iconifies it instead of
 * destroying it. After gtk_main returns, finish_gui_after_main_loop requests the stops and joins
 * the scan and playback threads under their mutexes.
 */
#include "ui/main_window.hpp"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include "core/build_identity.hpp"
#include "core/contained.hpp"
#include "core/crash_context.hpp"
#include "core/env.hpp"
#include "core/log_sink.hpp"
#include "diagnostics/tone_test_report.hpp"
#include "discovery/scan_thread.hpp"
#include "playback/alac_lane_selection.hpp"
#include "playback/session_globals.hpp"
#include "playback/session_start.hpp"
#include "playback/stop_requests.hpp"
#include "state/sink_publish.hpp"
#include "ui/callback_guard.hpp"
#include "ui/capture_controls.hpp"
#include "ui/console_view.hpp"
#include "ui/gain_sliders.hpp"
#include "ui/level_meter_view.hpp"
#include "ui/quit_signals.hpp"
#include "ui/receiver_selection.hpp"
#include "ui/receiver_tree.hpp"
#include "ui/startup_lines.hpp"
#include "ui/tone_result_window.hpp"
#include "ui/tray_icon.hpp"
#include "ui/ui_widgets.hpp"
#include "ui/window_actions.hpp"
#include "ui/window_helpers.hpp"

namespace qov {

// Widget pointers shared with the handlers in other files. on_main_window_destroy resets it to an
// empty record except for tray_icon, so code that runs late checks a slot for null before using
// it.
UiWidgets g_ui;
// Cleared by build_main_window just before qovask_tray_create. The delete handler hides the window
// only while this is true and the tray icon is embedded; in every other case it iconifies the
// window.
bool g_qovask_tray_runtime_available = false;

namespace {

// Exposed read-only through main_window_buttons() and reset to an empty record when the window is
// destroyed.
MainWindowButtons g_buttons;
// The window's periodic timers, removed when the window goes away so that no
// timer reads a destroyed widget.
std::vector<guint> g_timer_sources;

// Applied to the whole screen. The id selectors match the names given with gtk_widget_set_name
// below ("qov-stereo-level-meter", "qov-log-view", "qov-receiver-tree"), and the class selectors
// match the classes added to the caption labels and the gain scales. The same text is returned by
// gui_style_sheet_text.
const char kStyleSheet[] =
    "#qov-stereo-level-meter { background-color: #111820; border: 1px solid #2e3d49; }\n"
    "textview#qov-log-view, textview#qov-log-view:focus, textview#qov-log-view text,\n"
    "treeview#qov-receiver-tree, treeview#qov-receiver-tree:focus { background-color: #ffffff; }\n"
    ".qov-control-label { font-weight: 600; }\n"
    ".qov-test-tone-active { background: #32cd32; color: #000000; font-weight: 700; }\n"
    "scale.qov-volume-scale { min-height: 30px; padding-top: 6px; padding-bottom: 6px; }\n"
    "scale.qov-volume-scale trough { min-height: 8px; border-radius: 4px; background-color: #3f4750;"
    " border: 1px solid #242a30; }\n"
    "scale.qov-volume-scale highlight { min-height: 8px; border-radius: 4px; background-color: #3d8ed0; }\n"
    "scale.qov-volume-scale slider { min-width: 18px; min-height: 18px; border-radius: 10px;"
    " background-color: #f2f2f2; border: 1px solid #4b535b; }\n";

// The provider is added at application priority, so these rules override the theme's rules for the
// same selectors.
void install_style_sheet() {
  GtkCssProvider* provider = gtk_css_provider_new();
  // Errors in the style text are ignored: the window is built all the same.
  gtk_css_provider_load_from_data(provider, kStyleSheet, -1, nullptr);
  // Without a default screen the provider is never attached, and the window is built with the
  // theme's look alone.
  GdkScreen* screen = gdk_screen_get_default();
  if (screen != nullptr) {
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  // Drops this function's own reference. A screen that took the provider holds its own reference;
  // otherwise the provider is freed here.
  g_object_unref(provider);
}

// Appends the items in the given order and selects the zero-based index active, so for example
// active 1 with two items selects the second one.
GtkWidget* text_combo(std::initializer_list<const char*> items, int active) {
  GtkWidget* combo = gtk_combo_box_text_new();
  for (const char* item : items) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), item);
  gtk_combo_box_set_active(GTK_COMBO_BOX(combo), active);
  return combo;
}

GtkWidget* plain_label(const char* text) {
  GtkWidget* label = gtk_label_new(text);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  return label;
}

// A width_chars of 0 or less keeps GTK's default width; the manual L/R entries pass 0.
GtkWidget* entry_with_placeholder(const char* placeholder, int width_chars) {
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry), placeholder);
  if (width_chars > 0) gtk_entry_set_width_chars(GTK_ENTRY(entry), width_chars);
  return entry;
}

// The same text serves as the starting content and as the placeholder, so a field the user clears
// still shows its default. The digits purpose is only a hint to input methods and does not filter
// typed characters.
GtkWidget* digits_entry(const char* text, int width_chars, int width, int height) {
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), text);
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry), text);
  gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_DIGITS);
  gtk_entry_set_width_chars(GTK_ENTRY(entry), width_chars);
  gtk_widget_set_size_request(entry, width, height);
  return entry;
}

// A gain scale on the dB grid, at the safe start, before any handler.
GtkWidget* gain_scale(int width, bool draw_value, const char* tooltip) {
  // A grid of 0.1 dB from -110.0 to 0.0 dBFS, which gives 1101 possible values.
  GtkWidget* scale = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, -110.0, 0.0, 0.1);
  gtk_style_context_add_class(gtk_widget_get_style_context(scale), "qov-volume-scale");
  gtk_widget_set_tooltip_text(scale, tooltip);
  gtk_widget_set_size_request(scale, width, -1);
  // Arrow keys move by 0.1 dB and Page Up/Down by 10 dB.
  gtk_range_set_increments(GTK_RANGE(scale), 0.1, 10.0);
  gtk_scale_set_digits(GTK_SCALE(scale), 1);
  gtk_scale_set_draw_value(GTK_SCALE(scale), draw_value ? TRUE : FALSE);
  if (draw_value) gtk_scale_set_value_pos(GTK_SCALE(scale), GTK_POS_RIGHT);
  // After the draw-value switch, which resets the rounding of a scale that
  // shows no value.
  gtk_range_set_round_digits(GTK_RANGE(scale), 1);
  // Without these masks the "scroll-event" handler that callers connect would receive no wheel
  // events.
  gtk_widget_add_events(scale, GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
  gtk_range_set_value(GTK_RANGE(scale), -33.0);
  return scale;
}

// An empty mark text is passed as nullptr, which gives a tick without a caption.
void add_master_marks(GtkWidget* scale) {
  for (const ScaleMark& m : master_scale_marks()) {
    // Each ScaleMark is copied onto the scale, so the vector returned by master_scale_marks may go
    // away after the loop.
    gtk_scale_add_mark(GTK_SCALE(scale), m.value, m.position, m.text.empty() ? nullptr : m.text.c_str());
  }
}

// Children wrap onto new lines as the window narrows, from 1 up to 64 per line. Selection is off
// so that clicking a button never marks its flow child as selected.
GtkWidget* flow_row() {
  GtkWidget* flow = gtk_flow_box_new();
  gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(flow), GTK_SELECTION_NONE);
  gtk_flow_box_set_min_children_per_line(GTK_FLOW_BOX(flow), 1);
  gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(flow), 64);
  gtk_flow_box_set_row_spacing(GTK_FLOW_BOX(flow), 6);
  gtk_flow_box_set_column_spacing(GTK_FLOW_BOX(flow), 6);
  gtk_flow_box_set_homogeneous(GTK_FLOW_BOX(flow), FALSE);
  gtk_widget_set_valign(flow, GTK_ALIGN_START);
  gtk_widget_set_hexpand(flow, TRUE);
  return flow;
}

// The Play button is fixed at 96×96 on the left and does not expand, so the meter area takes all
// the remaining width.
GtkWidget* build_row_play_and_meter() {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  gtk_widget_set_hexpand(row, TRUE);
  GtkWidget* play = gtk_button_new_with_label("Start PipeWire Streaming");
  gtk_widget_set_size_request(play, 96, 96);
  gtk_widget_set_valign(play, GTK_ALIGN_FILL);
  g_signal_connect(play, "clicked", G_CALLBACK(on_play), nullptr);
  g_buttons.play = play;
  gtk_box_pack_start(GTK_BOX(row), play, FALSE, FALSE, 0);

  // Kept in g_ui so that level_meter_refresh_25hz can queue a redraw; its repaint comes from
  // draw_stereo_level_meter on each queued draw.
  g_ui.meter_area = gtk_drawing_area_new();
  gtk_widget_set_name(g_ui.meter_area, "qov-stereo-level-meter");
  gtk_widget_set_size_request(g_ui.meter_area, 420, 96);
  gtk_widget_set_hexpand(g_ui.meter_area, TRUE);
  g_signal_connect(g_ui.meter_area, "draw", G_CALLBACK(draw_stereo_level_meter), nullptr);
  gtk_box_pack_start(GTK_BOX(row), g_ui.meter_area, TRUE, TRUE, 0);
  return row;
}

// The four entries are stored in g_ui so that the scan and play handlers can read their text; the
// duration starts at "0" and the AirPlay timeout at "8".
GtkWidget* build_row_scan() {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  gtk_widget_set_hexpand(row, TRUE);
  g_buttons.bonjour_scan = gtk_button_new_with_label("Bonjour Scan");
  g_signal_connect(g_buttons.bonjour_scan, "clicked", G_CALLBACK(on_scan), nullptr);
  g_buttons.combined_scan = gtk_button_new_with_label("Combined Scan");
  g_signal_connect(g_buttons.combined_scan, "clicked", G_CALLBACK(on_combined), nullptr);
  g_ui.ip_entry = entry_with_placeholder("Receiver IP/host, IPv4 or scoped IPv6", 14);
  g_ui.nickname_entry = entry_with_placeholder("Nickname keyword", 14);
  g_ui.duration_entry = digits_entry("0", 6, 92, 28);
  g_ui.airplay_timeout_entry = digits_entry("8", 3, 70, 28);
  // Parts are packed left to right in this order, with a three-character spacer between each pair,
  // and none of them expands.
  GtkWidget* parts[] = {
      g_buttons.bonjour_scan,
      fixed_space_chars(3),
      g_buttons.combined_scan,
      fixed_space_chars(3),
      inline_labeled(g_ui.ip_entry, "IP field"),
      fixed_space_chars(3),
      inline_labeled(g_ui.nickname_entry, "nickname keyword"),
      fixed_space_chars(3),
      inline_labeled(g_ui.duration_entry, "Duration seconds (0=continuous)"),
      fixed_space_chars(3),
      inline_labeled(g_ui.airplay_timeout_entry, "AirPlay timeout"),
  };
  for (GtkWidget* w : parts) gtk_box_pack_start(GTK_BOX(row), w, FALSE, FALSE, 0);
  return row;
}

// The row is at least 420×110 and holds, from top to bottom, the caption, the master scale and its
// gain label.
GtkWidget* build_row_master_gain() {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_widget_set_size_request(row, 420, 110);
  gtk_widget_set_hexpand(row, TRUE);
  GtkWidget* caption = plain_label("Master volume / software gain (dBFS)");
  gtk_style_context_add_class(gtk_widget_get_style_context(caption), "qov-control-label");
  gtk_widget_set_halign(caption, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(row), caption, FALSE, FALSE, 0);

  // Built with the value shown to the right of the scale, unlike the leg scales.
  g_ui.master_scale = gain_scale(
      280, true,
      "Master software gain applied to PCM before ALAC encoding. Range -110.0 to 0.0 dBFS; mouse wheel is "
      "safety-limited to exactly 0.5 dB per detent; drag/keyboard grid remains 0.1 dB.");
  gtk_widget_set_hexpand(g_ui.master_scale, TRUE);
  // The marks are added before any handler is connected, so adding them runs no handler.
  add_master_marks(g_ui.master_scale);
  tx_log(gui_volume_policy_line());
  tx_log(gui_fine_wheel_policy_line());
  // "master" is passed as user data so that the one scroll handler shared with the leg scales can
  // tell which scale turned. The const_cast only fits the literal to gpointer; the literal must
  // never be written through it.
  g_signal_connect(g_ui.master_scale, "scroll-event", G_CALLBACK(qozygtk_gain_slider_scroll_fine),
                   const_cast<char*>("master"));
  g_signal_connect(g_ui.master_scale, "value-changed", G_CALLBACK(on_volume_changed), nullptr);
  gtk_box_pack_start(GTK_BOX(row), g_ui.master_scale, FALSE, FALSE, 0);

  // -33 dB as a linear gain is 10^(-33/20) ≈ 0.022387, so the label agrees with the scale's
  // starting value before any value-changed has run.
  g_ui.master_label = plain_label(qozygtk_format_volume_db_gain(-33.0, 0.022387212f).c_str());
  gtk_widget_set_halign(g_ui.master_label, GTK_ALIGN_START);
  gtk_widget_set_hexpand(g_ui.master_label, TRUE);
  gtk_box_pack_start(GTK_BOX(row), g_ui.master_label, FALSE, FALSE, 0);
  return row;
}

// Builds the stereo sender check box and a two-row grid, one row per leg (left, then right).
GtkWidget* build_row_dualmono() {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_widget_set_hexpand(row, TRUE);
  // The check box starts active.
  g_ui.stereo_sender_check = gtk_check_button_new_with_label("qoVASK / stereo PipeWire sender");
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(g_ui.stereo_sender_check), TRUE);
  gtk_widget_set_tooltip_text(g_ui.stereo_sender_check,
                              "DualMoon supervisor mode: one GUI controls two isolated worker processes. Workers are "
                              "scheduled together; meter/volume IPC is decoupled from audio timing.");
  gtk_box_pack_start(GTK_BOX(row), g_ui.stereo_sender_check, FALSE, FALSE, 0);

  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 3);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 6);
  const char* leg_tooltip =
      "Per-HomePod software gain delivered to the isolated worker through atomic volume IPC. Mouse wheel: exactly "
      "0.5 dB per detent; drag/keyboard grid: 0.1 dB.";
  // Holds pointers to the g_ui slots of one leg, so that one loop can fill both legs' widgets and
  // handlers.
  struct Leg {
    GtkWidget** destination;
    GtkWidget** channel;
    GtkWidget** scale;
    GtkWidget** label;
    GtkWidget** meter;
    const char* channel_caption;
    // Index into the five channel choices below: 1 selects "1/2 only" for the left leg and 2
    // selects "2/2 only" for the right.
    int channel_default;
    const char* label_text;
    const char* meter_text;
    const char* role;
    GCallback changed;
  };
  // The label texts match the scale's starting value of -33 dB; see the master label above for the
  // gain.
  const Leg legs[] = {
      {&g_ui.left_destination_combo, &g_ui.left_channel_combo, &g_ui.left_leg_scale, &g_ui.left_leg_label,
       &g_ui.left_meter_label, "L HomePod channel", 1, "L leg -33.0 dBFS gain=0.022387", "L -110 / -110", "left",
       G_CALLBACK(on_dualmono7_left_volume_changed)},
      {&g_ui.right_destination_combo, &g_ui.right_channel_combo, &g_ui.right_leg_scale, &g_ui.right_leg_label,
       &g_ui.right_meter_label, "R HomePod channel", 2, "R leg -33.0 dBFS gain=0.022387", "R -110 / -110", "right",
       G_CALLBACK(on_dualmono7_right_volume_changed)},
  };
  // Row i of the grid holds six columns: destination, channel caption, channel combo, gain scale,
  // gain label and meter label.
  for (int i = 0; i < 2; ++i) {
    const Leg& leg = legs[i];
    *leg.destination = text_combo({"Scan receivers first"}, 0);
    *leg.channel = text_combo({"Role default", "1/2 only -> [1/2,1/2]", "2/2 only -> [2/2,2/2]", "1/2+2/2 mono mix",
                               "Silence"},
                              leg.channel_default);
    *leg.scale = gain_scale(240, false, leg_tooltip);
    // The role "left" or "right" tells the shared scroll handler which leg's scale turned.
    g_signal_connect(*leg.scale, "scroll-event", G_CALLBACK(qozygtk_gain_slider_scroll_fine),
                     const_cast<char*>(leg.role));
    // Connected after gain_scale has set the starting value, so the leg handlers run only on later
    // changes.
    g_signal_connect(*leg.scale, "value-changed", leg.changed, nullptr);
    *leg.label = plain_label(leg.label_text);
    *leg.meter = plain_label(leg.meter_text);
    // Sets a minimum width of 14 characters, one more than the 13 of the starting text "L -110 /
    // -110".
    gtk_label_set_width_chars(GTK_LABEL(*leg.meter), 14);
    gtk_grid_attach(GTK_GRID(grid), *leg.destination, 0, i, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), gtk_label_new(leg.channel_caption), 1, i, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), *leg.channel, 2, i, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), *leg.scale, 3, i, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), *leg.label, 4, i, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), *leg.meter, 5, i, 1, 1);
  }
  gtk_box_pack_start(GTK_BOX(row), grid, FALSE, FALSE, 0);
  return row;
}

// The test tone toggle and the Refresh and Stop buttons, in a flow row that wraps when the window
// is narrow.
GtkWidget* build_row_tone_and_buttons() {
  GtkWidget* flow = flow_row();
  g_ui.test_tone_toggle = gtk_toggle_button_new_with_label("Test Tone 1 kHz / 100s");
  g_signal_connect(g_ui.test_tone_toggle, "toggled", G_CALLBACK(on_test_tone_toggled), nullptr);
  g_buttons.refresh = gtk_button_new_with_label("Refresh PipeWire Endpoints");
  g_signal_connect(g_buttons.refresh, "clicked", G_CALLBACK(on_refresh), nullptr);
  g_buttons.stop = gtk_button_new_with_label("Stop Streaming / Release HomePod");
  g_signal_connect(g_buttons.stop, "clicked", G_CALLBACK(on_stop), nullptr);
  gtk_container_add(GTK_CONTAINER(flow), g_ui.test_tone_toggle);
  gtk_container_add(GTK_CONTAINER(flow), g_buttons.refresh);
  gtk_container_add(GTK_CONTAINER(flow), g_buttons.stop);
  return flow;
}

// Only five option controls are placed in the flow row; the SETUP2 combo and the Type103 check are
// built and connected but belong to no container.
GtkWidget* build_row_options() {
  GtkWidget* flow = flow_row();
  // Holds one profile, selected at start.
  g_ui.profile_combo = text_combo({"Monitoring_60ms"}, 0);
  g_signal_connect(g_ui.profile_combo, "changed", G_CALLBACK(on_profile_changed), nullptr);
  // Index 1 selects "Stereo".
  g_ui.tone_channel_combo = text_combo({"Mono duplicated to stereo", "Stereo"}, 1);
  g_ui.capture_endpoint_combo = text_combo({"Default PipeWire Output Monitor (Stereo L/R unchanged)"}, 0);
  // Index 2 is "qoOWN: Safe Escape Production", the same lane that the call below applies.
  g_ui.alac_backend_combo = text_combo({"Native Apple ONLY", "Native Apple: Reference Decode Gate",
                                        "qoOWN: Safe Escape Production", "qoOWN AG0: Hybrid Send + Native Fallback",
                                        "qoALACenc_OracleKVBGold"},
                                       2);
  // The start-up lane is applied before the handler is connected, so that
  // only a user's choice runs it.
  apply_alac_backend_mode_env_and_state(2, "gtk_init");
  g_signal_connect(g_ui.alac_backend_combo, "changed", G_CALLBACK(on_alac_backend_mode_changed), nullptr);

  // Built but never placed: the lab SETUP2 schemas and the Type103 probe
  // stay reachable for the Play capture only. The window keeps the one
  // reference of each.
  g_ui.setup2_schema_combo = text_combo({"Auto: production D Type96/PT96"}, 0);
  gtk_widget_set_tooltip_text(g_ui.setup2_schema_combo,
                              "Lab SETUP2 candidate schemas are disabled in this build; Auto resolves to the "
                              "production Type96/PT96 stream.");
  // Nothing sinks the floating reference of a widget outside any container, so it is taken here as
  // a normal reference that keeps the combo alive.
  g_object_ref_sink(g_ui.setup2_schema_combo);
  g_signal_connect(g_ui.setup2_schema_combo, "changed", G_CALLBACK(on_setup2_candidate_schema_changed), nullptr);

  g_ui.prefer_ipv6_check = gtk_check_button_new_with_label("Prefer IPv6 endpoint");
  g_signal_connect(g_ui.prefer_ipv6_check, "toggled", G_CALLBACK(on_prefer_ipv6_toggled), nullptr);

  g_ui.t103_probe_check = gtk_check_button_new_with_label("Hidden lab: Type103 contract probe");
  gtk_widget_set_tooltip_text(g_ui.t103_probe_check, "Hidden lab Type103 probe; production remains Type96/PT96.");
  // With no-show-all set, a show-all that reaches this check leaves it hidden.
  gtk_widget_set_no_show_all(g_ui.t103_probe_check, TRUE);
  gtk_widget_hide(g_ui.t103_probe_check);
  // Takes the floating reference as a held one for the same reason as the SETUP2 combo.
  g_object_ref_sink(g_ui.t103_probe_check);
  g_signal_connect(g_ui.t103_probe_check, "toggled", G_CALLBACK(on_enable_t103_contract_probe_toggled), nullptr);

  // labeled pairs each control with its caption; the captions are shown in this order.
  gtk_container_add(GTK_CONTAINER(flow), labeled(g_ui.profile_combo, "local buffer policy"));
  gtk_container_add(GTK_CONTAINER(flow), labeled(g_ui.tone_channel_combo, "test tone channel"));
  gtk_container_add(GTK_CONTAINER(flow), labeled(g_ui.capture_endpoint_combo, "PipeWire output monitor/channel"));
  gtk_container_add(GTK_CONTAINER(flow), labeled(g_ui.alac_backend_combo, "ALAC backend mode"));
  gtk_container_add(GTK_CONTAINER(flow), labeled(g_ui.prefer_ipv6_check, "IP family"));
  return flow;
}

// The left side of the paned area: the caption, the selection text, the swap button, the two mode
// checks, the manual L/R entries and the receiver tree, from top to bottom.
GtkWidget* build_receiver_panel() {
  GtkWidget* panel = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_widget_set_name(panel, "qov-receiver-tree-panel");
  // The width of 468 matches the paned position that build_main_window sets.
  gtk_widget_set_size_request(panel, 468, 260);
  gtk_widget_set_hexpand(panel, FALSE);
  gtk_widget_set_vexpand(panel, TRUE);

  GtkWidget* caption = plain_label("AirPlay receivers");
  gtk_style_context_add_class(gtk_widget_get_style_context(caption), "qov-control-label");
  gtk_box_pack_start(GTK_BOX(panel), caption, FALSE, FALSE, 0);

  g_ui.selection_label =
      plain_label("Selected output: none. Select a single receiver or stereo pair from the tree.");
  // Word-char wrapping breaks a long receiver name inside a word when it has no spaces, so the
  // label never widens the panel past 48 characters.
  gtk_label_set_line_wrap(GTK_LABEL(g_ui.selection_label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(g_ui.selection_label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(g_ui.selection_label), 48);
  gtk_box_pack_start(GTK_BOX(panel), g_ui.selection_label, FALSE, FALSE, 0);

  GtkWidget* swap_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  g_ui.swap_lr_button = gtk_button_new_with_label("Swap L/R receivers");
  gtk_widget_set_tooltip_text(g_ui.swap_lr_button,
                              "Swaps the physical left/right assignment for discovered-pair based dual-mono. Manual IP "
                              "fields remain authoritative when manual override is enabled.");
  g_signal_connect(g_ui.swap_lr_button, "clicked", G_CALLBACK(on_receiver_swap_lr_clicked), nullptr);
  gtk_box_pack_start(GTK_BOX(swap_row), g_ui.swap_lr_button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(panel), swap_row, FALSE, FALSE, 0);

  g_ui.stereo_mode_check = gtk_check_button_new_with_label("Stereo sender mode");
  // Starts active, like the stereo sender check in the dual-mono row.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(g_ui.stereo_mode_check), TRUE);
  gtk_widget_set_tooltip_text(g_ui.stereo_mode_check,
                              "When ON, selected or manual L/R AirPlay receivers are driven as two independent "
                              "Type96/PT96 RAOP renderers from the selected PipeWire output monitor. Each leg uses an "
                              "isolated worker process, per-leg volume IPC, and decoupled meter IPC.");
  gtk_box_pack_start(GTK_BOX(panel), g_ui.stereo_mode_check, FALSE, FALSE, 0);

  g_ui.manual_override_check = gtk_check_button_new_with_label("Manual L/R receiver override");
  gtk_widget_set_tooltip_text(g_ui.manual_override_check,
                              "Use the typed L/R IP addresses instead of Apple pair/discovery role hints. This is the "
                              "user-authoritative topology control for independent dual-mono.");
  gtk_box_pack_start(GTK_BOX(panel), g_ui.manual_override_check, FALSE, FALSE, 0);

  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 3);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 4);
  // The placeholders show example values only; all four entries start empty.
  g_ui.manual_left_ip_entry = entry_with_placeholder("192.168.1.20", 0);
  g_ui.manual_left_name_entry = entry_with_placeholder("Physical Left HomePod", 0);
  g_ui.manual_right_ip_entry = entry_with_placeholder("192.168.1.21", 0);
  g_ui.manual_right_name_entry = entry_with_placeholder("Physical Right HomePod", 0);
  const char* captions[] = {"L IP", "L name", "R IP", "R name"};
  GtkWidget* entries[] = {g_ui.manual_left_ip_entry, g_ui.manual_left_name_entry, g_ui.manual_right_ip_entry,
                          g_ui.manual_right_name_entry};
  // Column 0 holds the captions and column 1 the entries, one pair per row in the order of the two
  // arrays.
  for (int i = 0; i < 4; ++i) {
    gtk_grid_attach(GTK_GRID(grid), plain_label(captions[i]), 0, i, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), entries[i], 1, i, 1, 1);
  }
  gtk_box_pack_start(GTK_BOX(panel), grid, FALSE, FALSE, 0);

  // Five columns: a string, three ints and a string. Only the column kTreeColLabel is rendered, as
  // the single "Receiver topology" column.
  g_ui.receiver_tree_store =
      gtk_tree_store_new(5, G_TYPE_STRING, G_TYPE_INT, G_TYPE_INT, G_TYPE_INT, G_TYPE_STRING);
  g_ui.receiver_tree_view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(g_ui.receiver_tree_store));
  gtk_widget_set_name(g_ui.receiver_tree_view, "qov-receiver-tree");
  GtkCellRenderer* renderer = gtk_cell_renderer_text_new();
  GtkTreeViewColumn* column =
      gtk_tree_view_column_new_with_attributes("Receiver topology", renderer, "text", kTreeColLabel, nullptr);
  gtk_tree_view_append_column(GTK_TREE_VIEW(g_ui.receiver_tree_view), column);
  gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(g_ui.receiver_tree_view), TRUE);
  gtk_tree_view_set_enable_tree_lines(GTK_TREE_VIEW(g_ui.receiver_tree_view), TRUE);
  GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(g_ui.receiver_tree_view));
  // Only one row can be selected at a time. The handler is connected to the selection object, not
  // to the view, so it runs for keyboard and mouse selection alike.
  gtk_tree_selection_set_mode(selection, GTK_SELECTION_SINGLE);
  g_signal_connect(selection, "changed", G_CALLBACK(on_receiver_tree_selection_changed), nullptr);

  GtkWidget* tree_scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(tree_scroller), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_hexpand(tree_scroller, TRUE);
  gtk_widget_set_vexpand(tree_scroller, TRUE);
  gtk_container_add(GTK_CONTAINER(tree_scroller), g_ui.receiver_tree_view);
  gtk_box_pack_start(GTK_BOX(panel), tree_scroller, TRUE, TRUE, 0);
  return panel;
}

// Needs g_ui.content_paned to exist already, since the console goes into the paned area's second
// side.
void build_console() {
  g_ui.log_view = gtk_text_view_new();
  gtk_widget_set_name(g_ui.log_view, "qov-log-view");
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(g_ui.log_view), GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_monospace(GTK_TEXT_VIEW(g_ui.log_view), TRUE);
  gtk_text_view_set_accepts_tab(GTK_TEXT_VIEW(g_ui.log_view), FALSE);
  gtk_text_view_set_overwrite(GTK_TEXT_VIEW(g_ui.log_view), FALSE);
  gtk_text_view_set_editable(GTK_TEXT_VIEW(g_ui.log_view), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(g_ui.log_view), FALSE);
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(g_ui.log_view), 4);
  gtk_text_view_set_right_margin(GTK_TEXT_VIEW(g_ui.log_view), 4);
  // The press mask is needed for the "button-press-event" handler to receive clicks.
  gtk_widget_add_events(g_ui.log_view, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(g_ui.log_view, "button-press-event", G_CALLBACK(on_log_view_button_press), nullptr);
  g_ui.log_buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(g_ui.log_view));
  g_ui.log_end_mark = nullptr;

  g_ui.log_scroller = gtk_scrolled_window_new(nullptr, nullptr);
  // Lines wrap, so there is no horizontal scrollbar; the vertical one appears only when the text
  // is taller than the view.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(g_ui.log_scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_size_request(g_ui.log_scroller, 360, 220);
  gtk_widget_set_hexpand(g_ui.log_scroller, TRUE);
  gtk_widget_set_vexpand(g_ui.log_scroller, TRUE);
  gtk_container_add(GTK_CONTAINER(g_ui.log_scroller), g_ui.log_view);
  // The console side grows as the window grows and cannot shrink below its 360×220 request.
  gtk_paned_pack2(GTK_PANED(g_ui.content_paned), g_ui.log_scroller, TRUE, FALSE);
}

}  // namespace

const char* gui_style_sheet_text() { return kStyleSheet; }

// Top marks have no caption and sit every 5 dB from -110 to 0 except at multiples of 20 (17
// marks). Bottom marks carry captions every 20 dB from -100 to 0 (6 marks), plus one caption at
// -33, for 24 marks in all.
std::vector<ScaleMark> master_scale_marks() {
  std::vector<ScaleMark> marks;
  for (int db = -110; db <= 0; db += 5) {
    // The C++ remainder keeps the sign: -110 % 20 is -10, so -110 gets a mark, while -100 % 20 is
    // 0, so -100 is left to the captioned loop.
    if (db % 20 != 0) marks.push_back({static_cast<double>(db), GTK_POS_TOP, ""});
  }
  for (int db = -100; db <= 0; db += 20) {
    char text[16];
    // "%+d" forces a sign, so 0 gives "+0" and -20 gives "-20"; the 16-byte buffer holds any of
    // these texts.
    std::snprintf(text, sizeof(text), "%+d", db);
    marks.push_back({static_cast<double>(db), GTK_POS_BOTTOM, text});
  }
  marks.push_back({-33.0, GTK_POS_BOTTOM, "safe -33"});
  return marks;
}

const MainWindowButtons& main_window_buttons() { return g_buttons; }

// Removes GTK_THEME from the environment only when it is set and gtk_theme_value_is_win32 accepts
// its value; the reason text from env_unset is not used.
void gui_apply_theme_guard() {
  const auto theme = env_get("GTK_THEME");
  if (theme && gtk_theme_value_is_win32(*theme)) {
    std::string reason;
    env_unset("GTK_THEME", reason);
  }
}

void on_main_window_size_allocate(GtkWidget*, GdkRectangle*, gpointer) {
  // Queues redraws of the master scale and its label each time the window is given a new size; a
  // slot that is null after teardown is skipped.
  gtk_handler_contained("main_window_size_allocate", "redraw_skipped", [] {
    if (g_ui.master_scale != nullptr) gtk_widget_queue_draw(g_ui.master_scale);
    if (g_ui.master_label != nullptr) gtk_widget_queue_draw(g_ui.master_label);
  });
}

// Runs once from idle after the window is built, shows the vertical separator at 12 pixels wide
// and lets the main box expand in both directions. G_SOURCE_REMOVE is also the value on failure,
// so it never runs twice.
gboolean restore_wip008_layout_later(gpointer) {
  return gtk_handler_contained("layout_restore_idle", G_SOURCE_REMOVE, "idle_removed", [] {
    // Every slot is checked because the window may be destroyed, and g_ui emptied, before the idle
    // runs.
    if (g_ui.vertical_separator != nullptr) {
      gtk_widget_set_visible(g_ui.vertical_separator, TRUE);
      gtk_widget_set_size_request(g_ui.vertical_separator, 12, -1);
      gtk_widget_set_no_show_all(g_ui.vertical_separator, FALSE);
    }
    if (g_ui.main_box != nullptr) {
      gtk_widget_set_hexpand(g_ui.main_box, TRUE);
      gtk_widget_set_vexpand(g_ui.main_box, TRUE);
    }
    return G_SOURCE_REMOVE;
  });
}

gboolean qovask_on_main_window_delete_event(GtkWidget* widget, GdkEvent*, gpointer) {
  // TRUE keeps the window whatever happens: closing it never ends the program
  // (only the tray's Quit does), and a destroyed window would.
  return gtk_handler_contained("main_window_delete", TRUE, "window_kept", [widget] {
    // Hides only when the tray runtime is available, a tray icon exists and it is embedded right
    // now; otherwise the window is minimized. Streaming is left running in both cases.
    if (g_qovask_tray_runtime_available && g_ui.tray_icon != nullptr && tray_icon_is_embedded_now()) {
      gtk_widget_hide(widget);
      tx_log("qoVASK TRAY_HIDE: main_window_hidden=true tray_embedded=true streaming_continues=true");
    } else {
      // Iconify is attempted only when the widget really is a GtkWindow.
      if (GTK_IS_WINDOW(widget)) gtk_window_iconify(GTK_WINDOW(widget));
      tx_log("qoVASK TRAY_FALLBACK_MINIMIZE: tray_embedded=false main_window_hidden=false streaming_continues=true");
    }
    return TRUE;
  });
}

void on_main_window_destroy(GtkWidget*, gpointer) {
  gtk_handler_contained("main_window_destroy", "teardown_continues", [] {
    patch5_log_crash_context("gtk_window_destroy", "main_window", "gtk_main_quit");
  });
  // Whether or not the line above could be written: the widgets are gone, so
  // no timer may run on them and no slot may point to them any more (the tray
  // icon is not a child of the window), and the loop must end. Nothing below
  // can throw (GLib calls, a vector cleared, a record of pointers reset).
  for (guint id : g_timer_sources) g_source_remove(id);
  g_timer_sources.clear();
  // The tray icon outlives the window, so its pointer is carried across the reset of g_ui.
  GtkStatusIcon* tray = g_ui.tray_icon;
  g_ui = UiWidgets{};
  g_ui.tray_icon = tray;
  g_buttons = MainWindowButtons{};
  // Quits only from inside a running main loop; with no loop there is nothing to end.
  if (gtk_main_level() > 0) gtk_main_quit();
}

// Order matters: content_paned must exist before build_console packs into it, the tree store must
// exist before the empty tree is built, and the timers start only after every widget they touch
// exists.
void build_main_window() {
  install_style_sheet();
  tx_log(gui_theme_fix_line());

  g_ui.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(g_ui.window), qozeqx_gui_title_literal());
  gtk_window_set_default_size(GTK_WINDOW(g_ui.window), 1320, 850);
  gtk_window_set_resizable(GTK_WINDOW(g_ui.window), TRUE);
  g_signal_connect(g_ui.window, "delete-event", G_CALLBACK(qovask_on_main_window_delete_event), nullptr);
  g_signal_connect(g_ui.window, "destroy", G_CALLBACK(on_main_window_destroy), nullptr);
  g_signal_connect(g_ui.window, "size-allocate", G_CALLBACK(on_main_window_size_allocate), nullptr);

  g_ui.outer_scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(g_ui.outer_scroller), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(g_ui.outer_scroller), GTK_SHADOW_NONE);
  gtk_widget_set_hexpand(g_ui.outer_scroller, TRUE);
  gtk_widget_set_vexpand(g_ui.outer_scroller, TRUE);
  gtk_container_add(GTK_CONTAINER(g_ui.window), g_ui.outer_scroller);

  g_ui.main_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_set_border_width(GTK_CONTAINER(g_ui.main_box), 8);
  gtk_widget_set_hexpand(g_ui.main_box, TRUE);
  gtk_widget_set_vexpand(g_ui.main_box, TRUE);
  gtk_widget_set_size_request(g_ui.main_box, 420, 520);
  gtk_container_add(GTK_CONTAINER(g_ui.outer_scroller), g_ui.main_box);
  GtkBox* main_box = GTK_BOX(g_ui.main_box);

  // The rows are packed top to bottom in this order; only the paned area gets the extra height.
  gtk_box_pack_start(main_box, build_row_play_and_meter(), FALSE, TRUE, 4);
  gtk_box_pack_start(main_box, build_row_scan(), FALSE, FALSE, 4);
  gtk_box_pack_start(main_box, build_row_master_gain(), FALSE, TRUE, 2);
  tx_log(gui_safe_initial_gain_line());
  tx_log(gui_receiver_volume_removed_line());
  gtk_box_pack_start(main_box, build_row_dualmono(), FALSE, TRUE, 2);
  tx_log(gui_unified_shell_ready_line());
  gtk_box_pack_start(main_box, build_row_tone_and_buttons(), FALSE, FALSE, 4);
  gtk_box_pack_start(main_box, build_row_options(), FALSE, FALSE, 4);

  g_ui.content_paned = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_widget_set_name(g_ui.content_paned, "qov-main-content-paned");
  gtk_widget_set_hexpand(g_ui.content_paned, TRUE);
  gtk_widget_set_vexpand(g_ui.content_paned, TRUE);
  gtk_paned_set_wide_handle(GTK_PANED(g_ui.content_paned), TRUE);
  // 468 pixels is the receiver panel's requested width.
  gtk_paned_set_position(GTK_PANED(g_ui.content_paned), 468);
  gtk_paned_pack1(GTK_PANED(g_ui.content_paned), build_receiver_panel(), TRUE, FALSE);
  gtk_box_pack_start(main_box, g_ui.content_paned, TRUE, TRUE, 4);

  // Fills the tree with an empty receiver list until the first scan.
  qozygtk_rebuild_receiver_tree({}, {});
  build_console();
  // The idle runs on the first main loop pass, which is after show_all below.
  g_idle_add(restore_wip008_layout_later, nullptr);

  tx_log(qozeqx_build_banner());
  for (const std::string& line : gui_build_ready_lines()) tx_log(line);

  // Lists the endpoints, then fills the capture endpoint combo from them.
  refresh_wasapi_endpoints();
  populate_wasapi_endpoint_combo();

  // A finished test-tone run opens its result window through the main loop.
  set_tone_report_popup_hook(tone_result_window_schedule);
  // Room first: a source id that could not be kept would outlive the window.
  g_timer_sources.reserve(g_timer_sources.size() + 3);
  // poll_ui runs every 250 ms (4 per second), the meter redraw every 40 ms (25 per second) and the
  // leg label text every 1000 ms. Each id is kept so that destroy can remove its source.
  g_timer_sources.push_back(g_timeout_add(250, poll_ui, nullptr));
  g_timer_sources.push_back(g_timeout_add(40, level_meter_refresh_25hz, nullptr));
  g_timer_sources.push_back(g_timeout_add(1000, dualmoon_meter_text_refresh_1hz, nullptr));

  for (const std::string& line : gui_ready_lines()) tx_log(line);

  gtk_widget_show_all(g_ui.window);

  // Both are cleared before qovask_tray_create runs, so the delete handler sees a tray only if
  // that creation sets them.
  g_ui.tray_icon = nullptr;
  g_qovask_tray_runtime_available = false;
  qovask_tray_create();
  tx_log(gui_scale_factor_fix_line());
}

// Called after gtk_main returns. It always returns 0 once both worker threads are joined.
int finish_gui_after_main_loop() {
  // The joins below are the end of the quit: SIGTERM and SIGHUP (a logout
  // sends both) are absorbed until the process exits, while a second Ctrl-C
  // ends it at once.
  hold_gui_quit_signals_for_the_end();
  // The stop and the joins run even when memory ran out and a line cannot be
  // built: a thread object still joinable when the process exits would end
  // it through terminate.
  run_contained([] { patch5_log_crash_context("gtk_main_returned", "main_loop", "window_destroy_or_quit"); },
                [](const char*) noexcept {});
  // The request raises the stop flag and records it before anything that
  // needs memory, so the session thread ends in any case.
  request_playback_stop_only(StopSource::GtkMainExit, "gtk_main_returned_window_destroy");
  // A scan may browse for as long as the duration entry said (up to a day):
  // the exit's stop ends it within one receive slice.
  g_scan_stop_requested.store(true);
  {
    // The mutex is held across the whole join, so other holders of it wait until the scan thread
    // has ended.
    std::lock_guard lock(g_scan_thread_mu);
    if (g_scan_thread.joinable()) {
      tx_log_contained(
          [] { return std::string("qoVASKgtk SCAN_THREAD_JOIN_ON_EXIT: waiting_for_scan_worker_if_active=true"); });
      g_scan_thread.join();
      tx_log_contained([] { return std::string("qoVASKgtk SCAN_THREAD_JOINED_ON_EXIT: done=true"); });
    }
  }
  {
    std::lock_guard lock(g_playback_thread_mu);
    // Joins the session thread after the stop request above has raised its stop flag.
    if (g_playback_thread.joinable()) g_playback_thread.join();
  }
  return 0;
}

}  // namespace qov
