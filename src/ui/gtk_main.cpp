#include "ui/gtk_main.hpp"

#include <gtk/gtk.h>

#include <cstdio>

#include "core/build_identity.hpp"
#include "core/crash_context.hpp"
#include "core/log_sink.hpp"
#include "state/shared_state.hpp"
#include "discovery/scan_thread.hpp"
#include "core/startup_order.hpp"
#include "diagnostics/stop_audit.hpp"
#include "playback/session_globals.hpp"
#include "playback/stop_requests.hpp"

namespace qov {

QOV_STARTUP_OBJECT(kStartupRowWasapiEndpointRows) std::vector<QoGtkDualmono5WasapiEndpointRow> g_dualmono7_wasapi_endpoint_rows;
QOV_STARTUP_OBJECT(kStartupRowDestinationRows) std::vector<QoGtkDualmono6DestinationRow> g_dualmono7_destination_rows;

namespace {

void on_window_destroy(GtkWidget*, gpointer) { gtk_main_quit(); }

}  // namespace

int gtk_main_entry(int argc, char** argv) {
  install_playback_crash_probes();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "qoVASK: cannot open a display; set DISPLAY or WAYLAND_DISPLAY\n");
    return 1;
  }
  tx_log(qozeqx_build_banner());
  patch5_log_crash_context("gtk_main_entry", "start", "window");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), qozeqx_gui_title_literal());
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 640);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), nullptr);
  gtk_widget_show_all(window);

  gtk_main();

  request_playback_stop_only(StopSource::GtkMainExit, "gtk_main_returned_window_destroy");
  join_scan_thread();
  join_playback_thread();
  patch5_log_crash_context("gtk_main_entry", "exit", "main_loop_returned");
  return 0;
}

}  // namespace qov
