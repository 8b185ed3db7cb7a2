#pragma once
// A logout (SIGHUP), a kill (SIGTERM) or Ctrl-C (SIGINT) ends the GUI the
// way the tray's Quit does: the playback stop is requested, the tray icon and
// the window go and the main loop returns, so the exit joins the session
// thread and the receiver gets its TEARDOWN. The signals reach the GTK main
// thread through the main loop (never a handler body in signal context).
#include <csignal>

namespace qov {

// Takes SIGTERM, SIGINT and SIGHUP into the main loop. A signal this
// process was started with ignored (nohup, a background job) stays ignored.
// Call on the GTK main thread before the loop runs.
void install_gui_quit_signals();

// Gives the three signals back their default action. The first quit signal
// does so itself, and so does the exit once the main loop has returned:
// with no loop left to run the ordered end, a signal ends the process at
// once instead of waiting unread while a teardown hangs.
void remove_gui_quit_signals();

}  // namespace qov
