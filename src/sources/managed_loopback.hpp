#pragma once
// The managed pw-loopback child of a capture in the loopback mode: it
// captures a sink's monitor and plays it into a new "Audio/Source" node of a
// unique name, which the capture stream then reads. The object starts the
// child, waits until the node is listed, tells whether the child still runs,
// and stops it; it lives on the capturing thread and never outlives its
// capture (destroying it stops the child).
#include <chrono>
#include <string>

#include "core/process_spawn.hpp"
#include "sources/source_types.hpp"

namespace qov {

// Some PATH entry holds an executable file of that name.
bool executable_in_path(const std::string& name);

// The value of a pw-loopback property string ("key=value key=value"): the
// text as one double-quoted string with '"', '\' and control characters
// escaped, so a sink name with blanks, quotes or '=' stays one value.
std::string pw_property_value(const std::string& text);
std::string managed_loopback_capture_props(const std::string& sink);
std::string managed_loopback_playback_props(const std::string& node_name);

struct ManagedLoopbackTiming {
  ManagedLoopbackTiming();
  int readiness_attempts = 100;
  std::chrono::milliseconds readiness_step{25};
  std::chrono::milliseconds no_pactl_wait{250};
  uint32_t pactl_timeout_ms;  // external_query_timeouts().source_list_ms
  std::chrono::milliseconds stop_grace{500};
  std::chrono::milliseconds stop_step{25};
};

class ManagedPipeWireLoopback {
 public:
  ManagedPipeWireLoopback() = default;
  explicit ManagedPipeWireLoopback(ManagedLoopbackTiming timing) : timing_(timing) {}
  ~ManagedPipeWireLoopback() { stop(); }
  ManagedPipeWireLoopback(const ManagedPipeWireLoopback&) = delete;
  ManagedPipeWireLoopback& operator=(const ManagedPipeWireLoopback&) = delete;

  // True when a child runs whose node may be captured (listed, or still
  // running unlisted after the readiness wait); false when the capture must
  // fall back to the sink's own monitor. Logs through `logger` when set.
  bool start(const std::string& sink, const CaptureLogger& logger);
  // True while the child runs; a child that ended is reaped.
  bool alive();
  // Ends the child (SIGTERM, then SIGKILL after the grace), if one runs.
  void stop();

  int pid() const { return child_.started() ? static_cast<int>(child_.pid()) : -1; }
  const std::string& node_name() const { return node_name_; }
  const std::string& sink() const { return sink_; }

 private:
  ManagedLoopbackTiming timing_;
  SpawnedProcess child_;
  std::string node_name_;
  std::string sink_;
};

}  // namespace qov
