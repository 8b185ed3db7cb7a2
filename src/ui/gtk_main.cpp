#include "ui/gtk_main.hpp"

#include <gtk/gtk.h>

#include <cstdio>

#include "playback/session_globals.hpp"
#include "ui/main_window.hpp"
#include "ui/quit_signals.hpp"

namespace qov {

int gtk_main_entry(int argc, char** argv) {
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
}

}  // namespace qov
