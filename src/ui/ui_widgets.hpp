#pragma once
// The window's widget record. Filled once while the main window is built and
// read by the handlers and timers; touched by the GTK main thread only. Every
// slot is null before construction; only the tray icon (cleared by the tray)
// and the console's end mark (created and forgotten by the console) change
// afterwards.
#include <gtk/gtk.h>

namespace qov {

struct UiWidgets {
  GtkWidget* window = nullptr;
  GtkWidget* ip_entry = nullptr;
  GtkWidget* nickname_entry = nullptr;
  GtkWidget* duration_entry = nullptr;
  GtkWidget* airplay_timeout_entry = nullptr;
  GtkWidget* master_scale = nullptr;
  GtkWidget* master_label = nullptr;
  GtkWidget* left_leg_scale = nullptr;
  GtkWidget* right_leg_scale = nullptr;
  GtkWidget* left_leg_label = nullptr;
  GtkWidget* right_leg_label = nullptr;
  GtkWidget* left_destination_combo = nullptr;
  GtkWidget* right_destination_combo = nullptr;
  GtkWidget* left_channel_combo = nullptr;
  GtkWidget* right_channel_combo = nullptr;
  GtkWidget* left_meter_label = nullptr;
  GtkWidget* right_meter_label = nullptr;
  GtkWidget* stereo_sender_check = nullptr;
  GtkWidget* source_combo = nullptr;  // stays null: the window has no source selector
  GtkWidget* profile_combo = nullptr;
  GtkWidget* capture_endpoint_combo = nullptr;
  GtkWidget* alac_backend_combo = nullptr;
  GtkWidget* setup2_schema_combo = nullptr;  // built, never placed in the window
  GtkWidget* prefer_ipv6_check = nullptr;
  GtkWidget* t103_probe_check = nullptr;  // built, never placed or shown
  GtkWidget* test_tone_toggle = nullptr;
  GtkWidget* tone_channel_combo = nullptr;
  GtkTextBuffer* receiver_text_buffer = nullptr;  // stays null: no receiver text view
  GtkWidget* receiver_tree_view = nullptr;
  GtkTreeStore* receiver_tree_store = nullptr;
  GtkWidget* swap_lr_button = nullptr;
  GtkWidget* stereo_mode_check = nullptr;
  GtkWidget* manual_override_check = nullptr;
  GtkWidget* manual_left_ip_entry = nullptr;
  GtkWidget* manual_left_name_entry = nullptr;
  GtkWidget* manual_right_ip_entry = nullptr;
  GtkWidget* manual_right_name_entry = nullptr;
  GtkWidget* selection_label = nullptr;
  GtkTextBuffer* log_buffer = nullptr;
  GtkTextMark* log_end_mark = nullptr;
  GtkWidget* log_view = nullptr;
  GtkWidget* log_scroller = nullptr;
  GtkWidget* content_paned = nullptr;
  GtkWidget* vertical_separator = nullptr;  // stays null
  GtkWidget* meter_area = nullptr;
  GtkStatusIcon* tray_icon = nullptr;
  GtkWidget* outer_scroller = nullptr;
  GtkWidget* main_box = nullptr;
};

extern UiWidgets g_ui;

// True once the tray check saw the icon embedded by a tray host; cleared by a
// failed check and by Quit. The close rule hides the window only while true.
extern bool g_qovask_tray_runtime_available;

}  // namespace qov
