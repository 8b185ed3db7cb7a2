#pragma once
// Watches the live loopback capture from its own side: every captured packet
// is classified by its frame count, its buffer flags and its RMS level, and
// the machine counts packets, silent packets, discontinuities and timestamp
// errors and keeps the current silent streak. After a long silence an empty
// packet asks for a capture restart. The flag bits follow the WASAPI
// capture-buffer flags (1 data discontinuity, 2 silent, 4 timestamp error);
// the live source of this system is the PipeWire monitor.
#include <cstdint>
#include <mutex>
#include <string>

#include "policy/machine_frame.hpp"

namespace qov {

class QoZyproWasapiLoopbackContinuityMachine {
 public:
  enum class State : uint32_t {
    FramesArriving = 0,
    SilentButAlive,
    DiscontinuityObserved,
    TimestampErrorObserved,
    EndpointMaybeChanged,
    CaptureRestartNeeded,
    Recovered
  };
  static constexpr std::size_t kStateCount = 7;

  static constexpr uint32_t kFlagDataDiscontinuity = 1;
  static constexpr uint32_t kFlagSilent = 2;
  static constexpr uint32_t kFlagTimestampError = 4;
  // More silent packets in a row than this, then an empty one: restart.
  static constexpr uint32_t kRestartSilentStreak = 200;

  QoZyproWasapiLoopbackContinuityMachine() = default;
  QoZyproWasapiLoopbackContinuityMachine(const QoZyproWasapiLoopbackContinuityMachine&) = delete;
  QoZyproWasapiLoopbackContinuityMachine& operator=(const QoZyproWasapiLoopbackContinuityMachine&) = delete;

  void reset(const std::string& reason);
  // Writes a line when the class changed, for every silent packet, and for
  // every packet flagged as a discontinuity, a timestamp error or a possible
  // endpoint change.
  void note_packet(uint32_t frames, uint32_t flags, double rms, bool endpoint_maybe_changed, bool recovered,
                   std::string& line);
  // Accepted and written in every state.
  void request_restart(const std::string& reason, std::string& line);

  State state() const;
  std::string one_line(const std::string& tag) const;

  static const char* name(State state);

 private:
  mutable std::mutex mu_;
  State state_ = State::FramesArriving;
  uint64_t packets_ = 0;
  uint64_t silent_packets_ = 0;
  uint64_t discontinuities_ = 0;
  uint64_t timestamp_errors_ = 0;
  uint32_t silent_streak_ = 0;
  std::string last_transition_ = "initial";
  std::string last_error_;
};

}  // namespace qov
