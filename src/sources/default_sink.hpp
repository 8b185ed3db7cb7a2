#pragma once
// The default PipeWire output sink: asked of the session manager's own
// programs (pactl, then wpctl) through a shell with a time-out, and watched
// by a thread that ends a capture following the default sink when it changes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace qov {

// Commands of run_text_command killed at their time-out since the process
// started.
extern std::atomic<uint64_t> g_text_command_timeouts;

// What `sh -c command` printed on its standard output, or an empty text when
// it could not start or ran into its time-out (then its whole process group
// is killed and g_text_command_timeouts counts it). Standard error is
// inherited. Reentrant.
std::string run_text_command(const std::string& command, uint32_t timeout_ms);

// The node name in wpctl's inspect output: the first line whose "node.name"
// has a non-empty value after "=" (trimmed, one pair of enclosing double
// quotes removed). Empty when no line gives one.
std::string wpctl_node_name_from_inspect(const std::string& output);

// The time-outs of the queries this program puts to pactl and wpctl: 350 ms
// for each default-sink query, 500 ms for the loopback's source listing.
// A seam for tests on machines too loaded for these to hold; the program
// never changes them.
struct ExternalQueryTimeouts {
  uint32_t default_sink_ms = 350;
  uint32_t source_list_ms = 500;
};
ExternalQueryTimeouts external_query_timeouts();
void set_external_query_timeouts(const ExternalQueryTimeouts& timeouts);

// The default sink's node name from pactl, else wpctl; empty when neither tells it.
std::string pipewire_default_sink_name_resolved();
// The same, or "@DEFAULT_AUDIO_SINK@" when it is empty; never empty.
std::string pipewire_default_sink_name();

inline constexpr const char* kDefaultAudioSinkAlias = "@DEFAULT_AUDIO_SINK@";

// What a capture shares with its default-sink watcher thread.
struct DefaultSinkWatch {
  std::atomic<bool> stop{false};  // the watcher's own stop flag, raised by the capture
  std::string bound_sink;         // the sink the capture started with; read only
  std::mutex mutex;               // guards new_name and error
  std::string new_name;
  std::atomic<bool> changed{false};
  // The watcher ended on an exception: a change of the default sink would go
  // unnoticed from here on, so the capture ends with `error` as its reason.
  std::string error;
  std::atomic<bool> failed{false};
};

// The watcher thread's body: every round resolves the default sink and, when
// it names another sink than the bound one, stores the new name, raises
// `changed` and ends. Between rounds it sleeps `rounds_sleep_steps` steps of
// `step`, leaving at once when either stop flag rises. An empty resolution
// never counts as a change. `resolve` is the resolution (a seam for tests).
// An exception of its work (most likely for want of memory) is logged, left
// in `error` and raises `failed`; it never leaves the body.
void run_default_sink_watcher(const std::atomic<bool>& capture_stop, DefaultSinkWatch& watch,
                              const std::function<std::string()>& resolve = pipewire_default_sink_name_resolved,
                              std::chrono::milliseconds step = std::chrono::milliseconds(100),
                              int rounds_sleep_steps = 20);

}  // namespace qov
