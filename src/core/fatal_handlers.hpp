#pragma once
// The process's last words: every fatal path ends the process at once with
// exit status 128 + signal number, without output, flushing or destructors.

namespace qov {

[[noreturn]] void fix42_terminate_handler();
[[noreturn]] void fix42_signal_handler(int signal_number);

// Installs the terminate handler, the handlers for SIGABRT, SIGSEGV, SIGILL
// and SIGFPE, and ignores SIGPIPE for the whole process. A write to a socket
// or pipe whose reader has gone then comes back as an error result (EPIPE)
// instead of ending the process. Not every such write can carry
// MSG_NOSIGNAL: every log line is written to standard output, which may be a
// pipe or the journal's socket, and the pair pipes are plain pipes. With the
// default disposition a closed pipeline or a restarted journal would end the
// process at once, silently, in the middle of a session and without a
// TEARDOWN to the receivers. The pair broker also blocks the signal on its
// own threads; a worker started by the supervisor gets the default
// disposition back at its start and ignores it again here.
void install_fatal_handlers();

}  // namespace qov
