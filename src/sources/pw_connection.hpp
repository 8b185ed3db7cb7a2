#pragma once
// One connection to the PipeWire daemon: a thread loop, a context and a core,
// with the loop's lock and a "sync and wait" round trip. The capture stream
// and the sink walk are both built on it; nothing else of this program owns
// PipeWire loop, context or core objects.
//
// Lock rule: every PipeWire call on the connection's objects (and on streams
// and proxies made from its core) is made with the loop locked, from any
// thread but the loop's own; the loop thread runs the event handlers with the
// lock already held.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct spa_hook;

namespace qov {

// pw_init once per process, safe against concurrent first calls.
void ensure_pipewire_initialized();

// The error text of a lost connection whose own text could not be kept.
inline constexpr const char* kPipeWireLostWithoutText =
    "the connection to PipeWire was lost (its error text could not be kept)";

class PipeWireConnection {
 public:
  explicit PipeWireConnection(std::string loop_name);
  ~PipeWireConnection();
  PipeWireConnection(const PipeWireConnection&) = delete;
  PipeWireConnection& operator=(const PipeWireConnection&) = delete;

  // Creates and starts the thread loop. False with the failing step's text.
  bool start_loop(std::string& reason);
  // Creates the context and connects the core (the loop must run). False
  // with a text naming the failure when the daemon cannot be reached.
  bool connect(std::string& reason);

  void lock();
  void unlock();
  // Sends a core sync and waits, with the loop locked, until the daemon has
  // answered it: every event the daemon sent before (registry globals, for
  // one) has then been dispatched. False on an error of the core, a lost
  // connection or the time-out.
  bool sync_and_wait_locked(std::chrono::milliseconds timeout, std::string& reason);

  // True once the core reported an error on the connection itself (the
  // daemon went away, for one); the text is PipeWire's, or
  // kPipeWireLostWithoutText when there was no memory to keep it.
  bool connection_lost() const { return connection_lost_.load(std::memory_order_acquire); }
  std::string connection_error() const;

  pw_thread_loop* thread_loop() const { return loop_; }
  pw_core* core() const { return core_; }

  // Stops the loop thread (the lock must not be held); the objects stay
  // until the destructor. Idempotent.
  void stop_loop();

 private:
  static void on_core_done(void* data, uint32_t id, int seq);
  static void on_core_error(void* data, uint32_t id, int seq, int res, const char* message) noexcept;

  std::string loop_name_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  spa_hook* core_listener_ = nullptr;
  bool loop_running_ = false;
  // Written on the loop thread under the loop lock, read under it.
  int pending_seq_ = -1;
  bool sync_done_ = false;
  bool sync_error_ = false;
  std::atomic<bool> connection_lost_{false};
  mutable std::mutex error_mu_;  // guards error_text_ and error_text_kept_
  std::string error_text_;
  bool error_text_kept_ = false;
};

// RAII lock of a connection's loop.
class PipeWireLoopLock {
 public:
  explicit PipeWireLoopLock(PipeWireConnection& c) : c_(c) { c_.lock(); }
  ~PipeWireLoopLock() { c_.unlock(); }
  PipeWireLoopLock(const PipeWireLoopLock&) = delete;
  PipeWireLoopLock& operator=(const PipeWireLoopLock&) = delete;

 private:
  PipeWireConnection& c_;
};

}  // namespace qov
