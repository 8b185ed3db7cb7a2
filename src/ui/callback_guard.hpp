#pragma once
// Every window handler that does real work runs its body inside this guard:
// the handler's label is the process's crash context while the body runs,
// and no exception ever unwinds into GTK (a C library that cannot carry one).
// A body that throws is abandoned at the throw, reported in one line with the
// crash-context snapshot, and the handler returns normally; the crash context
// then keeps the exception record (no "leave" is written).
//
// Every other function handed to GTK or GLib (close, destroy and size
// handlers, drawing, timers and idles, the wheel, the tree selection, the
// console's right click, the tray icon and the menus' ends, the quit signal
// sources) runs inside gtk_handler_contained: the same containment without
// the crash-context steps, cheap enough for the 40 ms timer and every frame
// drawn.
#include <exception>

namespace qov {

// The two reports of a caught exception. Each sets the crash context to the
// exception, takes the snapshot and logs one "qoVASKgtk GTK_CALLBACK_EXCEPTION:"
// line; anything thrown while doing so is dropped.
void fix40_report_callback_exception(const char* label, const char* what) noexcept;
void fix40_report_callback_unknown_exception(const char* label) noexcept;

// Crash-context steps of a normal run (entry and return).
void fix40_callback_enter(const char* label) noexcept;
void fix40_callback_leave(const char* label) noexcept;

template <typename Body>
void fix40_gtk_callback_guard(const char* label, Body&& body) noexcept {
  try {
    fix40_callback_enter(label);
    body();
  } catch (const std::exception& e) {
    fix40_report_callback_exception(label, e.what());
    return;
  } catch (...) {
    fix40_report_callback_unknown_exception(label);
    return;
  }
  fix40_callback_leave(label);
}

// The one line of an exception a contained handler caught:
// "qoVASKgtk GTK_HANDLER_EXCEPTION: handler=<label> what="<text>" action=<action>",
// the text escaped so that it can neither split the line nor end its quotes
// early; `what` null stands for an exception that is not a std::exception.
// When memory ran out the line may not be buildable: nothing is logged then.
void report_gtk_handler_exception(const char* label, const char* what, const char* action) noexcept;

// Runs body() and returns its result. When it throws, the body is abandoned
// at the throw, the line above is logged and `fallback` goes back to GTK: the
// caller chooses the answer a user expects after a failed call (a repeating
// timer keeps running, a close request keeps the window) and names it in
// `action`. `label` and `action` are fixed tokens without blanks.
template <typename Result, typename Body>
Result gtk_handler_contained(const char* label, Result fallback, const char* action, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    report_gtk_handler_exception(label, e.what(), action);
  } catch (...) {
    report_gtk_handler_exception(label, nullptr, action);
  }
  return fallback;
}

// The same for a handler that returns nothing to GTK.
template <typename Body>
void gtk_handler_contained(const char* label, const char* action, Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    report_gtk_handler_exception(label, e.what(), action);
  } catch (...) {
    report_gtk_handler_exception(label, nullptr, action);
  }
}

}  // namespace qov
