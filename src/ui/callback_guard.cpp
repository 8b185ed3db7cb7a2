#include "ui/callback_guard.hpp"

#include <string>

#include "core/contained.hpp"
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

void report_gtk_handler_exception(const char* label, const char* what, const char* action) noexcept {
  tx_log_contained([&] {
    // Beside the escapes of a text from outside, a quote is written as \x22
    // (a backslash of the text is already doubled), so the value's closing
    // quote is the only one.
    std::string text;
    for (const char c : escape_peer_text(what != nullptr ? what : "non-standard exception")) {
      if (c == '"') {
        text += "\\x22";
      } else {
        text += c;
      }
    }
    return "qoVASKgtk GTK_HANDLER_EXCEPTION: handler=" + std::string(label != nullptr ? label : "none") +
           " what=\"" + text + "\" action=" + (action != nullptr ? action : "none");
  });
}

}  // namespace qov
