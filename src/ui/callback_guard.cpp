#include "ui/callback_guard.hpp"

#include <string>

#include "core/crash_context.hpp"
#include "core/log_sink.hpp"
#include "core/text.hpp"

namespace qov {

void fix40_callback_enter(const char* label) noexcept {
  try {
    patch5_enter_gtk_callback(label);
  } catch (...) {
  }
}

void fix40_callback_leave(const char* label) noexcept {
  try {
    patch5_leave_gtk_callback(label);
  } catch (...) {
  }
}

void fix40_report_callback_exception(const char* label, const char* what) noexcept {
  try {
    // An exception text may come from a library and hold anything: escaped,
    // so it cannot split the line.
    const std::string text = escape_peer_text(what != nullptr ? what : "");
    patch5_set_crash_context("gtk_callback_exception", label, text.c_str());
    const std::string snapshot = patch5_crash_context_snapshot();
    tx_log("qoVASKgtk GTK_CALLBACK_EXCEPTION: " + std::string(label != nullptr ? label : "none") + " what=" + text +
           " " + snapshot);
  } catch (...) {
  }
}

void fix40_report_callback_unknown_exception(const char* label) noexcept {
  try {
    patch5_set_crash_context("gtk_callback_exception", label, "unknown_kix_or_seh");
    const std::string snapshot = patch5_crash_context_snapshot();
    tx_log("qoVASKgtk GTK_CALLBACK_EXCEPTION: " + std::string(label != nullptr ? label : "none") +
           " unknown Vorn/SEH exception " + snapshot);
  } catch (...) {
  }
}

}  // namespace qov
