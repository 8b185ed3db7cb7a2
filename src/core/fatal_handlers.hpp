#pragma once
// The process's last words: every fatal path ends the process at once with
// exit status 128 + signal number, without output, flushing or destructors.

namespace qov {

[[noreturn]] void fix42_terminate_handler();
[[noreturn]] void fix42_signal_handler(int signal_number);

// Installs the terminate handler, the handlers for SIGABRT, SIGSEGV, SIGILL
// and SIGFPE, and ignores SIGPIPE so that a write to a socket or pipe whose
// reader has gone comes back as an error result (EPIPE) instead of ending the
// process.
void install_fatal_handlers();

}  // namespace qov
