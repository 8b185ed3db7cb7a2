/*
 * Owns one PipeWire thread loop, context and core, plus the bookkeeping for sync round trips and
 * connection loss. Callers run start_loop and then connect, which creates the context and core
 * under the loop lock and registers the done and error handlers. sync_and_wait_locked sends a core
 * sync and sleeps on the loop's condition until on_core_done matches the sequence, on_core_error
 * flags an error, or the deadline passes. The handlers wake it with pw_thread_loop_signal. The
 * destructor stops the loop before tearing the objects down in reverse order of creation.
 */
#include "sources/pw_connection.hpp"

#include <pipewire/pipewire.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace qov {
namespace {

// Shared by every connection in the process, so pw_init runs once however many threads race on the
// first call.
std::once_flag g_pipewire_init_once;

}  // namespace

void ensure_pipewire_initialized() {
  std::call_once(g_pipewire_init_once, [] { pw_init(nullptr, nullptr); });
}

PipeWireConnection::PipeWireConnection(std::string loop_name) : loop_name_(std::move(loop_name)) {}

PipeWireConnection::~PipeWireConnection() {
  // The loop thread is stopped first, so no handler runs while the core and context are being
  // freed.
  stop_loop();
  if (core_listener_ != nullptr) {
    // The hook can only have been added if the core exists.
    if (core_ != nullptr) spa_hook_remove(core_listener_);
    delete core_listener_;
    core_listener_ = nullptr;
  }
  if (core_ != nullptr) {
    pw_core_disconnect(core_);
    core_ = nullptr;
  }
  if (context_ != nullptr) {
    pw_context_destroy(context_);
    context_ = nullptr;
  }
  if (loop_ != nullptr) {
    pw_thread_loop_destroy(loop_);
    loop_ = nullptr;
  }
}

bool PipeWireConnection::start_loop(std::string& reason) {
  ensure_pipewire_initialized();
  loop_ = pw_thread_loop_new(loop_name_.c_str(), nullptr);
  if (loop_ == nullptr) {
    reason = "pw_thread_loop_new failed";
    return false;
  }
  // A loop that fails to start is destroyed here, which leaves loop_ null so that connect reports
  // no loop.
  if (pw_thread_loop_start(loop_) < 0) {
    pw_thread_loop_destroy(loop_);
    loop_ = nullptr;
    reason = "pw_thread_loop_start failed";
    return false;
  }
  loop_running_ = true;
  return true;
}

bool PipeWireConnection::connect(std::string& reason) {
  // Static and shared by every instance, because the registered listener keeps pointing at it for
  // as long as it is attached.
  static const pw_core_events kCoreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = &PipeWireConnection::on_core_done;
    e.error = &PipeWireConnection::on_core_error;
    return e;
  }();
  if (loop_ == nullptr) {
    reason = "PipeWire loop not started";
    return false;
  }
  // On failure, context_ and core_ are left as set; the destructor frees whatever exists.
  PipeWireLoopLock guard(*this);
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  if (context_ == nullptr) {
    reason = std::string("pw_context_new failed: ") + std::strerror(errno);
    return false;
  }
  core_ = pw_context_connect(context_, nullptr, 0);
  if (core_ == nullptr) {
    reason = std::string("pw_context_connect failed: ") + std::strerror(errno);
    return false;
  }
  core_listener_ = new spa_hook{};
  pw_core_add_listener(core_, core_listener_, &kCoreEvents, this);
  return true;
}

void PipeWireConnection::lock() {
  if (loop_ != nullptr) pw_thread_loop_lock(loop_);
}

void PipeWireConnection::unlock() {
  if (loop_ != nullptr) pw_thread_loop_unlock(loop_);
}

void PipeWireConnection::stop_loop() {
  if (loop_ != nullptr && loop_running_) {
    pw_thread_loop_stop(loop_);
    loop_running_ = false;
  }
}

std::string PipeWireConnection::connection_error() const {
  std::lock_guard<std::mutex> lock(error_mu_);
  // A lost connection with no kept text gives the fixed message; otherwise the stored text is
  // returned, which stays empty while the connection is intact.
  if (connection_lost() && !error_text_kept_) return kPipeWireLostWithoutText;
  return error_text_;
}

bool PipeWireConnection::sync_and_wait_locked(std::chrono::milliseconds timeout, std::string& reason) {
  if (core_ == nullptr) {
    reason = "not connected";
    return false;
  }
  // The flags are reset before sending, so an earlier round trip's answer or error cannot end this
  // one; pending_seq_ lets on_core_done ignore answers to other syncs.
  sync_done_ = false;
  sync_error_ = false;
  pending_seq_ = pw_core_sync(core_, PW_ID_CORE, 0);
  timespec deadline{};
  // The deadline is absolute on the loop's clock, so wakeups that do not end the wait never extend
  // it; a 500 ms timeout means now plus 500,000,000 ns.
  pw_thread_loop_get_time(loop_, &deadline, static_cast<int64_t>(timeout.count()) * SPA_NSEC_PER_MSEC);
  while (!sync_done_ && !sync_error_ && !connection_lost()) {
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) < 0) {
      // A timed-out wait may have raced with the answer; the flags decide.
      if (!sync_done_ && !sync_error_ && !connection_lost()) {
        reason = "PipeWire did not answer within " + std::to_string(timeout.count()) + " ms";
        return false;
      }
      break;
    }
  }
  if (sync_done_) return true;
  // A lost connection takes precedence in the text over a plain core error.
  reason = connection_lost() ? "PipeWire connection lost: " + connection_error() : "PipeWire reported an error";
  return false;
}

void PipeWireConnection::on_core_done(void* data, uint32_t id, int seq) {
  auto* self = static_cast<PipeWireConnection*>(data);
  if (self == nullptr) return;
  // Only the answer to the most recently sent sync ends the wait.
  if (id == PW_ID_CORE && seq == self->pending_seq_) {
    self->sync_done_ = true;
    // false: the loop thread goes on without waiting for the woken thread to accept.
    pw_thread_loop_signal(self->loop_, false);
  }
}

void PipeWireConnection::on_core_error(void* data, uint32_t id, int /*seq*/, int res, const char* message) noexcept {
  auto* self = static_cast<PipeWireConnection*>(data);
  if (self == nullptr) return;
  // Any error ends a pending round trip: the answer it waits for may never come.
  self->sync_error_ = true;
  // Only EPIPE on the core object itself marks the connection lost; any other error only ends the
  // pending wait.
  if (id == PW_ID_CORE && res == -EPIPE) {
    // This runs on PipeWire's loop thread inside its C code, which nothing
    // may unwind through. A text that cannot be kept (no memory for it)
    // leaves the fixed one; the connection reads as lost all the same.
    const char* text = message != nullptr && message[0] != '\0' ? message : std::strerror(-res);
    try {
      std::lock_guard<std::mutex> lock(self->error_mu_);
      self->error_text_ = text;
      self->error_text_kept_ = true;
    } catch (...) {
      // A failed assignment leaves the string as it was, and the flag with it.
    }
    // Stored after the text, so whenever connection_lost reads true, any kept text is already in
    // place.
    self->connection_lost_.store(true, std::memory_order_release);
  }
  // Signalled on every error, so a waiting sync_and_wait_locked rechecks its flags.
  pw_thread_loop_signal(self->loop_, false);
}

}  // namespace qov
