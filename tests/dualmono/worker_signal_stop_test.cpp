// The stop-signal watcher of a worker, each case in a child process of its
// own: it changes the signal mask of its thread and takes signals sent to the
// whole process.
#include "dualmono/worker_signal_stop.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "core/env.hpp"
#include "core/log_sink.hpp"
#include "core/thread_start.hpp"
#include "support/child_process.hpp"
#include "support/failing_allocation.hpp"
#include "support/wait_until.hpp"

namespace qov {
namespace {

using namespace std::chrono_literals;

// In the child: a failed check is printed and ends it with status 1.
void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "CHECK FAILED: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

sigset_t mask_of(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  return set;
}

sigset_t current_mask() {
  sigset_t set;
  sigemptyset(&set);
  pthread_sigmask(SIG_BLOCK, nullptr, &set);
  return set;
}

// A watcher the system refuses to start, or one that memory running out
// keeps from starting (no memory for its reason either), leaves the calling
// thread's mask as it found it (what was blocked stays blocked, nothing else
// is), and an unblocked SIGTERM then ends the process at once, as the
// worker's start line says.
TEST(WorkerSignalStop, ARefusedWatcherLeavesTheSignalMaskAsItWas) {
  struct Row {
    const char* name;
    std::vector<int> blocked_before;
    bool no_memory = false;
  };
  const std::vector<Row> rows = {
      {"nothing blocked", {}},
      {"SIGTERM blocked already", {SIGTERM}},
      {"SIGINT and SIGUSR1 blocked already", {SIGINT, SIGUSR1}},
      {"no memory, nothing blocked", {}, true},
      {"no memory, SIGTERM blocked already", {SIGTERM}, true},
  };
  const std::string refusal = "worker stop signal watcher thread could not start: thread start refused for test: " +
                              std::make_error_code(std::errc::resource_unavailable_try_again).message();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const sigset_t before = mask_of(row.blocked_before);
    const bool term_blocked = sigismember(&before, SIGTERM) == 1;
    const test::ChildResult r = test::run_in_child([&] {
      check(pthread_sigmask(SIG_SETMASK, &before, nullptr) == 0, "set the mask");
      if (!row.no_memory) set_refused_thread_starts_for_test({"worker stop signal watcher"});
      WorkerSignalStop stop;
      std::string reason;
      if (row.no_memory) test::fail_allocations_on_this_thread(true);
      const bool started = stop.start("left", reason);
      test::fail_allocations_on_this_thread(false);
      check(!started, "the start was refused");
      check(row.no_memory || reason == refusal, "reason: " + reason);
      const sigset_t after = current_mask();
      for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGHUP}) {
        check(sigismember(&after, s) == sigismember(&before, s), "mask of signal " + std::to_string(s));
      }
      if (sigismember(&before, SIGTERM) == 1) return;  // a blocked SIGTERM would stay pending
      ::kill(::getpid(), SIGTERM);
      check(false, "SIGTERM did not end the process");
    });
    if (term_blocked) {
      EXPECT_TRUE(r.exited && r.exit_status == 0) << r.output;
    } else {
      EXPECT_TRUE(r.signaled && r.signal_number == SIGTERM) << r.output;
    }
  }
}

std::mutex g_lines_mu;
std::vector<std::string> g_lines;  // guarded by g_lines_mu
bool g_throw_on_signal_line = false;  // guarded by g_lines_mu

// Keeps the lines; with g_throw_on_signal_line the watcher's signal line
// throws, as a sink out of memory does.
void keep_lines(const std::string* lines, std::size_t count) {
  std::lock_guard<std::mutex> lock(g_lines_mu);
  bool fail = false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string line = lines[i].substr(0, lines[i].find(" log_utc="));
    g_lines.push_back(line);
    if (g_throw_on_signal_line && line.rfind("qoVASKgtk DUALMONO7_WORKER_SIGNAL_STOP: ", 0) == 0) fail = true;
  }
  if (fail) {
    g_throw_on_signal_line = false;
    throw std::bad_alloc();
  }
}

bool logged(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(g_lines_mu);
  for (const std::string& l : g_lines) {
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// A signal to the process is taken by the watcher and asks for the ordered
// stop; when the watcher's line about it fails, the stop is asked for all the
// same and the failure has a line of its own; the exception never leaves the
// watcher's thread (where it would end the process).
TEST(WorkerSignalStop, ASignalAsksForTheOrderedStopEvenWhenItsLineFails) {
  struct Row {
    const char* name;
    int signal;
    bool line_throws;
    const char* line;
  };
  const std::vector<Row> rows = {
      {"SIGTERM", SIGTERM, false, "qoVASKgtk DUALMONO7_WORKER_SIGNAL_STOP: role=left signal=SIGTERM sender_pid="},
      {"SIGINT whose line fails", SIGINT, true,
       "qoVASKgtk DUALMONO7_WORKER_SIGNAL_STOP_THREAD_EXCEPTION: role=left what=\"std::bad_alloc\" signal=SIGINT "
       "action=ordered_session_teardown"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const test::ChildResult r = test::run_in_child([&] {
      std::string why;
      check(env_set("QOZYGTK_GUI_VERBOSE_LOG", "1", why), "verbose log: " + why);
      {
        std::lock_guard<std::mutex> lock(g_lines_mu);
        g_throw_on_signal_line = row.line_throws;
      }
      set_log_console_push(&keep_lines);
      WorkerSignalStop stop;
      std::string reason;
      check(stop.start("left", reason), "the watcher started: " + reason);
      const sigset_t blocked = current_mask();
      check(sigismember(&blocked, SIGTERM) == 1 && sigismember(&blocked, SIGINT) == 1, "both signals blocked");
      check(::kill(::getpid(), row.signal) == 0, "kill");
      check(test::wait_until([&] { return stop.requested().load(); }, 20000ms), "the stop was asked for");
      check(stop.signal_number() == row.signal, "signal number " + std::to_string(stop.signal_number()));
      check(test::wait_until([&] { return logged(row.line); }, 20000ms), std::string("line: ") + row.line);
      stop.stop();
      set_log_console_push(nullptr);
    });
    EXPECT_TRUE(r.exited && r.exit_status == 0)
        << "signaled=" << r.signaled << " signal=" << r.signal_number << " status=" << r.exit_status << "\n"
        << r.output;
  }
}

}  // namespace
}  // namespace qov
