#include "dualmono/worker_signal_stop.hpp"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "core/log_sink.hpp"

namespace qov {

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

const char* signal_word(int signo) { return signo == SIGINT ? "SIGINT" : signo == SIGTERM ? "SIGTERM" : "other"; }

}  // namespace

const char* worker_signal_stop_detail(int signo) {
  return signo == SIGINT ? "dualmono7_worker_sigint_stop" : "dualmono7_worker_sigterm_stop";
}

bool WorkerSignalStop::start(const std::string& role, std::string& reason) {
  if (thread_.joinable()) return true;
  const sigset_t set = stop_signals();
  const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) {
    reason = std::string("pthread_sigmask: ") + std::strerror(rc);
    return false;
  }
  quit_.store(false);
  try {
    thread_ = std::thread([this, role] {
      const sigset_t wanted = stop_signals();
      // Short waits, so that stop() is noticed without a signal of its own.
      const timespec slice{0, 50 * 1000 * 1000};
      while (!quit_.load()) {
        siginfo_t info{};
        const int signo = ::sigtimedwait(&wanted, &info, &slice);
        if (signo < 0) continue;  // EAGAIN (time-out) or EINTR
        int none = 0;
        const bool first = signo_.compare_exchange_strong(none, signo);
        // Logged before the flag is raised, so it precedes the stop request
        // that the flag sets off.
        tx_log(std::string("qoVASKgtk DUALMONO7_WORKER_SIGNAL_STOP: role=") + role + " signal=" + signal_word(signo) +
               " sender_pid=" + std::to_string(info.si_pid) + " first=" + (first ? "true" : "false") +
               " action=ordered_session_teardown");
        requested_.store(true);
      }
    });
  } catch (const std::exception& e) {
    reason = std::string("watcher thread: ") + e.what();
    return false;
  }
  return true;
}

void WorkerSignalStop::stop() {
  quit_.store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace qov
