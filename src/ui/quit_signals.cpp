#include "ui/quit_signals.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <string>

#include "core/crash_context.hpp"
#include "core/log_sink.hpp"
#include "playback/stop_requests.hpp"
#include "ui/callback_guard.hpp"
#include "ui/tray_icon.hpp"

namespace qov {

namespace {

struct QuitSignal {
  int number;
  const char* name;
  const char* stop_detail;
  guint source_id;
};

// GTK main thread only.
QuitSignal g_quit_signals[] = {
    {SIGTERM, "SIGTERM", "gtk_quit_signal_sigterm", 0},
    {SIGINT, "SIGINT", "gtk_quit_signal_sigint", 0},
    {SIGHUP, "SIGHUP", "gtk_quit_signal_sighup", 0},
};
bool g_quit_under_way = false;  // GTK main thread only

bool inherited_as_ignored(int number) {
  struct sigaction current {};
  return sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// The tray Quit's path with a stop that no button asked for: it is recorded
// as the desktop's end.
void quit_on_signal(const QuitSignal& quit) {
  fix40_gtk_callback_guard("qoVASK quit signal", [&quit] {
    patch5_log_crash_context("quit_signal", quit.name, "stop_then_quit");
    tx_log(std::string("qoVASKgtk QUIT_SIGNAL: signal=") + quit.name +
           " action=stop_then_quit stop_source=GtkMainExit");
    stop_release_homepod_for(StopSource::GtkMainExit, quit.stop_detail);
    qovask_end_gui_after_stop();
  });
}

void absorb_quit_signal(const QuitSignal& quit) {
  fix40_gtk_callback_guard("qoVASK quit signal", [&quit] {
    tx_log(std::string("qoVASKgtk QUIT_SIGNAL_ABSORBED: signal=") + quit.name + " reason=quit_under_way");
  });
}

gboolean on_quit_signal_source(gpointer data) {
  // The work of both answers runs in the handler guard; should anything
  // around it fail, the source stays, so a later signal is still answered.
  QuitSignal* self = static_cast<QuitSignal*>(data);
  return gtk_handler_contained("quit_signal_source", G_SOURCE_CONTINUE, "signal_source_kept", [self]() -> gboolean {
    if (g_quit_under_way) {
      // A logout sends SIGTERM and then SIGHUP: the second must not cut short
      // the teardown the first started.
      absorb_quit_signal(*self);
      return G_SOURCE_CONTINUE;
    }
    // SIGINT's source goes with this return when it is the one dispatched;
    // the others stay and absorb what follows.
    const bool interrupt = self->number == SIGINT;
    if (interrupt) self->source_id = 0;
    hold_gui_quit_signals_for_the_end();
    quit_on_signal(*self);
    return interrupt ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  });
}

}  // namespace

void install_gui_quit_signals() {
  g_quit_under_way = false;
  for (QuitSignal& s : g_quit_signals) {
    if (s.source_id != 0 || inherited_as_ignored(s.number)) continue;
    s.source_id = g_unix_signal_add(s.number, on_quit_signal_source, &s);
  }
}

void hold_gui_quit_signals_for_the_end() {
  g_quit_under_way = true;
  for (QuitSignal& s : g_quit_signals) {
    if (s.number != SIGINT || s.source_id == 0) continue;
    g_source_remove(s.source_id);
    s.source_id = 0;
  }
}

void remove_gui_quit_signals() {
  g_quit_under_way = false;
  for (QuitSignal& s : g_quit_signals) {
    if (s.source_id == 0) continue;
    g_source_remove(s.source_id);
    s.source_id = 0;
  }
}

}  // namespace qov
