#include "ui/gtk_main.hpp"

#include <gtk/gtk.h>

#include <cstdio>

#include "playback/session_globals.hpp"
#include "ui/callback_guard.hpp"
#include "ui/main_window.hpp"
#include "ui/quit_signals.hpp"

namespace qov {

int gtk_main_entry(int argc, char** argv) noexcept {
  // The last catch of the GUI: whatever escapes the start, the loop or the
  // exit is logged and the process ends as a start that failed.
  return gtk_handler_contained("gtk_main_entry", 1, "gui_exit_status_1", [&argc, &argv] {
    install_playback_crash_probes();
    gui_apply_theme_guard();
    if (!gtk_init_check(&argc, &argv)) {
      std::fprintf(stderr, "qoVASK: cannot open a display; set DISPLAY or WAYLAND_DISPLAY\n");
      return 1;
    }
    install_gui_quit_signals();
    build_main_window();
    gtk_main();
    return finish_gui_after_main_loop();
  });
}

}  // namespace qov
