// GtkStatusIcon is deprecated in GTK 3, and it is still the one tray icon
// GTK 3 offers on X11 desktops.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include "ui/tray_icon.hpp"

#include <memory>
#include <string>

#include "core/crash_context.hpp"
#include "core/env.hpp"
#include "core/log_sink.hpp"
#include "playback/stop_requests.hpp"
#include "ui/callback_guard.hpp"
#include "ui/play_action.hpp"
#include "ui/scan_action.hpp"
#include "ui/tray_rules.hpp"
#include "ui/ui_widgets.hpp"
#include "ui/window_actions.hpp"

namespace qov {

namespace {

// Hides, releases and forgets the icon. Once g_ui.tray_icon is null, a second call, the embedding
// check and tray_icon_is_embedded_now all see no icon.
void drop_tray_icon() {
  if (g_ui.tray_icon == nullptr) return;
  gtk_status_icon_set_visible(g_ui.tray_icon, FALSE);
  g_object_unref(g_ui.tray_icon);
  g_ui.tray_icon = nullptr;
}

// show_all comes before present, so a window hidden by the close rule returns with its children
// visible and is raised.
void show_main_window() {
  if (g_ui.window == nullptr) return;
  gtk_widget_show_all(g_ui.window);
  gtk_window_present(GTK_WINDOW(g_ui.window));
  tx_log("qoVASK TRAY_SHOW: main_window_presented=true");
}

GtkStatusIcon* status_icon_from_name(const char* name) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  // An icon name the theme does not know still makes an icon, drawn as a
  // broken image; asking the theme first lets the fallback name be tried.
  if (theme != nullptr && !gtk_icon_theme_has_icon(theme, name)) return nullptr;
  return gtk_status_icon_new_from_icon_name(name);
}

}  // namespace

// Decides once whether the desktop gets an icon: the environment override forces one, otherwise
// the display's GObject type name must contain x11.
void qovask_tray_create() {
  GdkDisplay* display = gdk_display_get_default();
  // Without a default display the name is empty, so only the override can allow an icon.
  const std::string type_name = display != nullptr ? G_OBJECT_TYPE_NAME(display) : "";
  if (!tray_icon_should_be_created(env_get("QOV_ENABLE_LEGACY_GTK_STATUS_ICON"), type_name)) {
    tx_log("qoVASK TRAY_SKIPPED: backend=wayland_or_unknown deprecated_gtk_status_icon=false "
           "action=close_minimizes_instead_of_hiding override=QOV_ENABLE_LEGACY_GTK_STATUS_ICON=1");
    return;
  }
  // Two themed names are tried in order. If the theme knows neither, g_ui.tray_icon stays null and
  // no timer is started.
  GtkStatusIcon* icon = status_icon_from_name("audio-card");
  if (icon == nullptr) icon = status_icon_from_name("multimedia-volume-control");
  if (icon == nullptr) {
    tx_log("qoVASK TRAY_UNAVAILABLE: gtk_status_icon_create_failed=true action=close_minimizes_instead_of_hiding");
    return;
  }
  // Stored before the signals and timer are set up, because the embedding check reads
  // g_ui.tray_icon.
  g_ui.tray_icon = icon;
  gtk_status_icon_set_title(icon, "qoVASK");
  gtk_status_icon_set_tooltip_text(icon, "qoVASK - PipeWire output audio to AirPlay/HomePod");
  g_signal_connect(icon, "activate", G_CALLBACK(qovask_tray_activate_cb), nullptr);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(qovask_tray_popup_cb), nullptr);
  gtk_status_icon_set_visible(icon, TRUE);
  // A tray host needs time to take the icon, so the embedded-or-not verdict waits
  // kTrayEmbeddingCheckMs for a single timer callback.
  g_timeout_add(kTrayEmbeddingCheckMs, qovask_tray_embedding_check_cb, nullptr);
  tx_log("qoVASK TRAY_PROBE: gtk_status_icon=true backend=x11 awaiting_embed=true");
}

bool tray_icon_is_embedded_now() {
  return g_ui.tray_icon != nullptr && gtk_status_icon_is_embedded(g_ui.tray_icon) != FALSE;
}

gboolean qovask_tray_embedding_check_cb(gpointer) {
  // The check runs once either way; only its line can fail, after the
  // verdict is already in place.
  return gtk_handler_contained("tray_embedding_check", G_SOURCE_REMOVE, "check_ends", [] {
    // An icon already dropped (for example by Quit before the timer fired) leaves nothing to
    // check.
    if (g_ui.tray_icon == nullptr) return G_SOURCE_REMOVE;
    // When embedded, setting g_qovask_tray_runtime_available makes the close rule hide the window
    // from then on. When not, the icon is dropped and the flag stays false, so closing keeps
    // minimizing.
    if (gtk_status_icon_is_embedded(g_ui.tray_icon)) {
      g_qovask_tray_runtime_available = true;
      tx_log("qoVASK TRAY_EMBEDDED: gtk_status_icon=true close_hides_window=true");
    } else {
      drop_tray_icon();
      g_qovask_tray_runtime_available = false;
      tx_log("qoVASK TRAY_UNAVAILABLE: legacy_xembed_host=false action=close_minimizes_instead_of_hiding");
    }
    return G_SOURCE_REMOVE;
  });
}

void qovask_tray_activate_cb(GtkStatusIcon*, gpointer) {
  gtk_handler_contained("tray_icon_activate", "show_abandoned", [] { show_main_window(); });
}

// A fresh menu is built for each popup and destroyed on selection-done. Every item handler
// receives null user data.
GtkWidget* qovask_tray_menu_new() {
  GtkWidget* menu = gtk_menu_new();
  struct Item {
    const char* text;
    GCallback handler;
  };
  const Item items[] = {
      {"Show qoVASK", G_CALLBACK(qovask_tray_show_cb)},     {"Start Streaming", G_CALLBACK(qovask_tray_start_cb)},
      {"Stop Streaming", G_CALLBACK(qovask_tray_stop_cb)},  {"Bonjour Scan", G_CALLBACK(qovask_tray_scan_cb)},
      {"Quit qoVASK", G_CALLBACK(qovask_tray_quit_cb)},
  };
  for (const Item& it : items) {
    GtkWidget* mi = gtk_menu_item_new_with_label(it.text);
    g_signal_connect(mi, "activate", it.handler, nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  // This connection is what removes the menu; without it each popup would leave its menu behind.
  g_signal_connect(menu, "selection-done", G_CALLBACK(qovask_tray_menu_selection_done_cb), nullptr);
  return menu;
}

void qovask_tray_popup_cb(GtkStatusIcon*, guint, guint, gpointer) {
  gtk_handler_contained("tray_icon_popup", "menu_not_shown", [] {
    GtkWidget* menu = qovask_tray_menu_new();
    gtk_widget_show_all(menu);
    // The event that opened the popup positions the menu at the pointer. GTK
    // hands out a copy (null outside an event), which holds a reference on
    // the event's window until it is freed; the menu does not keep it.
    std::unique_ptr<GdkEvent, decltype(&gdk_event_free)> trigger(gtk_get_current_event(), &gdk_event_free);
    gtk_menu_popup_at_pointer(GTK_MENU(menu), trigger.get());
  });
}

void qovask_tray_menu_selection_done_cb(GtkMenuShell* menu, gpointer) {
  gtk_handler_contained("tray_menu_selection_done", "menu_not_destroyed", [menu] {
    // The menu passed here is the one qovask_tray_menu_new built for this popup.
    if (GTK_IS_WIDGET(menu)) gtk_widget_destroy(GTK_WIDGET(menu));
  });
}

void qovask_tray_show_cb(GtkMenuItem*, gpointer) {
  fix40_gtk_callback_guard("qoVASK tray show", [] { show_main_window(); });
}

// Start, Stop and Scan run the same bodies as the window's buttons, so tray and window behave
// alike. Only the scan label differs, for the log.
void qovask_tray_start_cb(GtkMenuItem*, gpointer) {
  fix40_gtk_callback_guard("qoVASK tray start", [] { on_play_impl(); });
}

void qovask_tray_stop_cb(GtkMenuItem*, gpointer) {
  fix40_gtk_callback_guard("qoVASK tray stop", [] { window_stop_body(); });
}

void qovask_tray_scan_cb(GtkMenuItem*, gpointer) {
  fix40_gtk_callback_guard("qoVASK tray scan", [] { on_scan_impl_async("Tray Bonjour Scan"); });
}

// The order is crash context first, then the stop request, then the GUI teardown. This way
// stop_release_homepod runs while the window and icon still exist.
void qovask_tray_quit_cb(GtkMenuItem*, gpointer) {
  fix40_gtk_callback_guard("qoVASK tray quit", [] {
    patch5_log_crash_context("tray_quit", "qoVASK", "stop_then_quit");
    stop_release_homepod();
    qovask_end_gui_after_stop();
  });
}

// Clearing g_qovask_tray_runtime_available stops the close rule from hiding. gtk_main_quit is
// called only inside a running main loop, since GTK rejects it outside one.
void qovask_end_gui_after_stop() {
  drop_tray_icon();
  g_qovask_tray_runtime_available = false;
  if (g_ui.window != nullptr) gtk_widget_destroy(g_ui.window);
  if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace qov
