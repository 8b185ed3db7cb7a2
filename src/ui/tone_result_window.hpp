#pragma once
// The window that shows the report of a finished 100 s test-tone run. The
// session thread publishes the report; the window is built on the GTK main
// thread from an idle callback. Each report opens its own window.
#include <gtk/gtk.h>

#include <string>

namespace qov {

inline constexpr const char* kToneResultWindowTitle = "WIP016H11 1000 Hz / 100 s Test Result";
inline constexpr const char* kToneResultWindowHeading =
    "1000 Hz pure-tone test: exact 100-second payload math and result";

// Idle callback: `data` is a heap std::string with the report, owned and
// freed here. Returns FALSE (runs once).
gboolean qozypro_h11_tone_report_popup_idle(gpointer data);

// Builds and shows one result window for `report`; returns it.
GtkWidget* tone_result_window_open(const std::string& report);

// Any thread: queues the result window on the GTK main loop with a heap copy
// of the report. Installed as the playback session's tone-report hook.
void tone_result_window_schedule(const std::string& report);

}  // namespace qov
