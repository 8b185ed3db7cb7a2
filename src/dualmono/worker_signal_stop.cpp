#include "dualmono/worker_signal_stop.hpp"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "core/contained.hpp"
#include "core/log_sink.hpp"
#include "core/text.hpp"
#include "core/thread_start.hpp"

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
  sigset_t previous;
  sigemptyset(&previous);
  const int rc = ::pthread_sigmask(SIG_BLOCK, &set, &previous);
  if (rc != 0) {
    reason = std::string("pthread_sigmask: ") + std::strerror(rc);
    return false;
  }
  quit_.store(false);
  bool started = false;
  // Building the body (a copy of the role) may run out of memory, and so may
  // the reason; the mask below is restored in every case.
  run_contained(
      [&] { started = start_named_thread(thread_, "worker stop signal watcher", [this, role] { watch(role); }, reason); },
      [&reason](const char* what) noexcept {
        try {
          reason = std::string("worker stop signal watcher thread could not start: ") + what;
        } catch (...) {
        }
      });
  if (!started) {
    // Left blocked, the signals would be inherited blocked by every later
    // thread with nobody taking them: the supervisor's SIGTERM would do
    // nothing. They get back the action they have without the watcher.
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return false;
  }
  return true;
}

void WorkerSignalStop::watch(const std::string& role) {
  run_contained([this, &role] { watch_signals(role); },
                [this, &role](const char* what) noexcept {
                  // Only the line after a taken signal does work that can
                  // fail: that signal still ends the session in order. Later
                  // ones stay pending (blocked in every thread) until the
                  // supervisor's SIGKILL.
                  const int signo = signo_.load();
                  if (signo != 0) requested_.store(true);
                  tx_log_contained([&role, what, signo] {
                    return std::string("qoVASKgtk DUALMONO7_WORKER_SIGNAL_STOP_THREAD_EXCEPTION: role=") + role +
                           " what=\"" + escape_peer_text(what) + "\" signal=" +
                           (signo != 0 ? signal_word(signo) : "none") + " action=" +
                           (signo != 0 ? "ordered_session_teardown" : "later_signals_stay_pending");
                  });
                });
}

void WorkerSignalStop::watch_signals(const std::string& role) {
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
}

void WorkerSignalStop::stop() {
  quit_.store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace qov
