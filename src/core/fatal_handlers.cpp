/*
 * Routes every fatal path to one immediate exit: std::terminate calls abort, and the raised
 * SIGABRT reaches the signal handler, so an uncaught exception ends with status 134.
 */
#include "core/fatal_handlers.hpp"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <initializer_list>

namespace qov {

void fix42_terminate_handler() { std::abort(); }

// For example, SIGSEGV, number 11, ends the process with status 139.
void fix42_signal_handler(int signal_number) { std::_Exit(128 + signal_number); }

void install_fatal_handlers() {
  std::set_terminate(fix42_terminate_handler);
  struct sigaction sa {};
  sa.sa_handler = fix42_signal_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  for (int sig : {SIGABRT, SIGSEGV, SIGILL, SIGFPE}) sigaction(sig, &sa, nullptr);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace qov
