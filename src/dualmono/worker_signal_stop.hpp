#pragma once
// A worker asked to end by SIGTERM (the supervisor's stop) or SIGINT (Ctrl-C
// on a worker run by hand) ends through its session's ordered teardown, so
// the receiver gets its TEARDOWN and the files their last words, instead of
// the process dying mid-stream and leaving the receiver holding a session.
//
// Both signals are blocked in the calling thread before the worker starts any
// other thread, so every thread inherits the block (children get a clean mask
// at spawn); one watcher thread takes them with sigtimedwait. No handler runs
// on an arbitrary thread and no blocking call elsewhere sees EINTR.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace qov {

class WorkerSignalStop {
 public:
  WorkerSignalStop() = default;
  WorkerSignalStop(const WorkerSignalStop&) = delete;
  WorkerSignalStop& operator=(const WorkerSignalStop&) = delete;
  ~WorkerSignalStop() { stop(); }

  // Blocks SIGTERM and SIGINT in the calling thread and starts the watcher.
  // Call before any other thread of the process exists. When the watcher
  // cannot start, the calling thread's signal mask is put back as it was,
  // so the signals keep the action they have without the watcher.
  bool start(const std::string& role, std::string& reason);
  // Ends and joins the watcher; the signals stay blocked (a late one stays
  // pending and dies with the process).
  void stop();

  // Set once either signal arrived.
  const std::atomic<bool>& requested() const { return requested_; }
  // The first signal taken, 0 before.
  int signal_number() const { return signo_.load(); }

 private:
  // The watcher thread's body. An exception of its work (a line that runs
  // out of memory) is logged and ends the watcher; a signal it had taken
  // still raises requested().
  void watch(const std::string& role);
  void watch_signals(const std::string& role);

  std::atomic<bool> requested_{false};
  std::atomic<int> signo_{0};
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// How long the session of a signalled worker keeps RTP alive before its
// TEARDOWN (the desktop's stop keeps it 1200 ms).
inline constexpr uint32_t kWorkerSignalStopCloseDelayMs = 100;

// The stop request's detail for a worker ended by `signo`.
const char* worker_signal_stop_detail(int signo);

}  // namespace qov
