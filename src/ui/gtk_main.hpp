#pragma once
// The desktop window process.
#include "ui/window_rows.hpp"

namespace qov {

// The whole life of the GUI process: builds the window, runs the GTK main
// loop (which the tray's Quit or a SIGTERM, SIGINT or SIGHUP ends) and, when
// it returns, requests the stop and joins the scan and session threads.
// The result (0) is the exit status; 1 when no display can be opened, and
// when anything thrown reached this frame (it is logged here).
int gtk_main_entry(int argc, char** argv) noexcept;

}  // namespace qov
