#pragma once
// Pair generation recovery: when a running stereo pair fails (a worker ended,
// or the transport-health poll raised a cause), both workers and the shared
// capture are retired and the whole pair is launched again as a new
// generation from the saved launch configuration. At most four generations
// per manual launch; the first relaunch comes at once, a relaunch after a
// failed one waits 250 ms, then 750 ms.
//
// Requests coalesce: one recovery thread at a time (the in-flight flag is
// taken by compare-and-swap). The thread lives in a joinable slot with its
// own stop flag; it never outlives the process (the exit joins it). A Stop or
// a fresh launch raises the control epoch, and a recovery planned under an
// older epoch never stops or starts a pair.
#include <atomic>
#include <cstdint>
#include <string>

namespace qov {

extern std::atomic<bool> g_alpha15_recovery_inflight;

// Starts a recovery thread when recovery is armed and none is in flight.
// Callable from any thread (the meter thread in practice).
void qoalpha15_request_pair_generation_recovery(const std::string& cause, const std::string& role, int exit_code,
                                                int term_signal);

// True when no recovery thread is in flight (waits up to timeout_ms).
bool dualmono_pair_recovery_wait_idle(int timeout_ms);
// Raises the recovery thread's stop flag for good (a cooldown ends at once,
// no launch follows, later requests start nothing) and joins it. Process exit.
void dualmono_pair_recovery_shutdown();

// Tests stretch the cooldowns (each is multiplied; 1 = real times). A Stop
// still ends a stretched cooldown at once.
void set_pair_recovery_cooldown_scale_for_test(uint32_t scale);

}  // namespace qov
