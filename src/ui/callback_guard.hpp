#pragma once
// Every window handler that does real work runs its body inside this guard:
// the handler's label is the process's crash context while the body runs,
// and no exception ever unwinds into GTK (a C library that cannot carry one).
// A body that throws is abandoned at the throw, reported in one line with the
// crash-context snapshot, and the handler returns normally; the crash context
// then keeps the exception record (no "leave" is written).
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

}  // namespace qov
