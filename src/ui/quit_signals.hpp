#pragma once
// A logout (SIGTERM, then SIGHUP), a kill (SIGTERM) or Ctrl-C (SIGINT) ends
// the GUI the way the tray's Quit does: the playback stop is requested, the
// tray icon and the window go and the main loop returns, so the exit joins
// the session thread and the receiver gets its TEARDOWN. The signals reach
// the GTK main thread through the main loop (never a handler body in signal
// context).
#include <csignal>

namespace qov {

// Takes SIGTERM, SIGINT and SIGHUP into the main loop. A signal this
// process was started with ignored (nohup, a background job) stays ignored.
// Call on the GTK main thread before the loop runs.
void install_gui_quit_signals();

// Once a quit is under way (the first quit signal does this itself, and so
// does the exit once the main loop has returned): SIGTERM and SIGHUP are
// absorbed, since a logout sends SIGHUP right after its SIGTERM and the
// teardown the first one started must run to its end (a session manager
// ends a hung one with SIGKILL after its own time-out); SIGINT gets its
// default action back, so Ctrl-C pressed again ends the process at once.
// A signal inherited as ignored stays ignored. GTK main thread only.
void hold_gui_quit_signals_for_the_end();

// Gives the three signals back their default action (a test's cleanup; the
// program keeps absorbing SIGTERM and SIGHUP until it exits).
void remove_gui_quit_signals();

}  // namespace qov
