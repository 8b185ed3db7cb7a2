#pragma once
// The one way a streaming session begins. play_audio_to_airrx never waits on
// the network: it claims the busy flag, takes the next session id, resets the
// per-session records and starts the session thread, which does all network
// and audio work. At most one session runs in a process.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace qov {

// The session thread's input, copied once into the thread.
struct SessionRequest {
  std::string target_ip;     // manual receiver address; empty = choose from the scan
  std::string name_keyword;  // receiver name keyword; may be empty
  float gain = 1.0f;         // exactly as passed
  int endpoint_ordinal = -1;
  std::string endpoint_id;   // capture sink id
  uint32_t seconds = 0;      // the run's duration setting (0 = continuous)
  uint64_t session_id = 0;
  bool prefer_ipv6 = false;
};

// Guards g_playback_thread (session_globals.hpp).
extern std::mutex g_playback_thread_mu;
// Each start takes the value before the increment; the first session is 1.
extern std::atomic<uint64_t> g_next_session_id;

// GUI thread or a worker's main thread. Returns once the session thread has
// been started, or at once with "Playback already busy." while one runs.
// Throws nothing: a start that fails before its thread runs (no thread, no
// memory) releases the busy flag again and logs why.
void play_audio_to_airrx(const std::string& target_ip, const std::string& name_keyword, float gain,
                         int endpoint_ordinal, const std::string& endpoint_id, unsigned seconds) noexcept;

// The session thread's body. Throws nothing: whatever it meets ends the
// session in order (stop recorded, threads joined, receiver disconnected,
// busy flag released).
void run_playback_session(SessionRequest request) noexcept;

}  // namespace qov
