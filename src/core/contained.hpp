#pragma once
// Where no exception may leave (a thread body, or work whose side threads
// must still be joined after it): the work runs, and the text of whatever it
// throws, most likely an allocation failure, goes to a handler that ends the
// work its own way. The text is handed over while the exception still lives;
// a pointer kept past the handler would dangle.
#include <exception>

#include "core/log_sink.hpp"

namespace qov {

// Runs work(); on an exception calls on_exception(what), with `unknown` (may
// be null) as the text of an exception that is not a std::exception.
// on_exception must not throw.
template <class Work, class OnException>
void run_contained(Work&& work, OnException&& on_exception, const char* unknown = "unknown exception") noexcept {
  try {
    work();
  } catch (const std::exception& e) {
    on_exception(e.what());
  } catch (...) {
    on_exception(unknown);
  }
}

// Logs the line build() returns. A line that cannot be built or logged (for
// want of memory) is passed over: the caller's own end does not depend on it.
template <class Build>
void tx_log_contained(Build&& build) noexcept {
  try {
    tx_log(build());
  } catch (...) {
  }
}

}  // namespace qov
