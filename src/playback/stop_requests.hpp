#pragma once
// Every stop of a playback session goes through request_playback_stop_only:
// it raises the shared stop flag, records the session's first request in the
// stop audit and logs one line. It joins nothing and tears nothing down; the
// session thread alone tears its session down.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "diagnostics/stop_audit.hpp"

namespace qov {

// Any thread, any time (also with no session). Returns at once and throws
// nothing: the flag is raised and the stop recorded even when no memory can
// be had for its line.
void request_playback_stop_only(StopSource source, std::string_view detail) noexcept;

// A stopped session keeps its RTP sender and audio workers alive this long
// before it closes the stream and sends TEARDOWN (1200 ms by default). A
// dual-mono worker ended by the supervisor's signal shortens it, because the
// supervisor kills a worker that outlives its 1.5 s grace, which would cut
// the TEARDOWN; `reason` names who shortened it in the delay's lines.
void set_stop_close_delay(uint32_t ms, const std::string& reason);
struct StopCloseDelay {
  uint32_t ms = 1200;
  std::string reason;  // empty while the default holds
};
StopCloseDelay stop_close_delay();

// The Stop/Release action of the desktop (Stop button, tray Quit, test tone
// switched off): the dual-mono workers first (through the hook below), then
// the stop request and its fixed line. It does not wait for the session.
void stop_release_homepod();
// The same release for an end that no button asked for (a quit signal to
// the desktop), recorded with the caller's source and detail.
void stop_release_homepod_for(StopSource source, const std::string& detail);

// Stops the dual-mono worker processes with pair recovery disabled and
// returns once they are gone. The supervisor installs it; without one (no
// worker can run) the action logs that there was nothing to stop.
using DualmonoWorkerStopHook = void (*)(bool disable_recovery);
void set_dualmono_worker_stop_hook(DualmonoWorkerStopHook hook);

// Withdraws the published stream handles, unless a newer session published
// them (then one skip line and no change).
void clear_active_stream_handle_if_session(uint64_t session_id, const char* reason) noexcept;

// The stop watcher: turns the shared stop flag into the cycle's capture_stop
// within one 20 ms poll; ends when capture_stop is already up or the
// teardown sets watcher_release. Logs nothing.
void run_playback_stop_watcher(std::atomic<bool>& capture_stop, std::atomic<uint64_t>& watcher_release);

// Lets the pipeline's stream threads (the pair-clock sender) reach the stop
// request. Idempotent; the session start installs it.
void install_stream_stop_request_hook();

}  // namespace qov
