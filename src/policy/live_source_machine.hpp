#pragma once
// The state of a session's live capture source, from the choice of the sink
// through the start of the capture to frames, silence, no frames or failure,
// with the frames seen. It describes the source for the log; the session acts
// on nothing it says.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "policy/machine_frame.hpp"

namespace qov {

class QoZyproWasapiSourceMachine {
 public:
  enum class State : uint32_t {
    SourceIdle = 0,
    EndpointSelected,
    AudioClientOpening,
    FormatResolved,
    LoopbackStarted,
    FramesArriving,
    SilentButAlive,
    NoFramesTimeout,
    SourceFailed
  };
  static constexpr std::size_t kStateCount = 9;
  // Block levels (RMS as a fraction of full scale): silence at or below,
  // weak input below.
  static constexpr double kSilenceLevel = 1e-9;
  static constexpr double kWeakLevel = 1e-4;

  QoZyproWasapiSourceMachine() = default;
  QoZyproWasapiSourceMachine(const QoZyproWasapiSourceMachine&) = delete;
  QoZyproWasapiSourceMachine& operator=(const QoZyproWasapiSourceMachine&) = delete;

  void reset(const std::string& reason);
  bool transition(State expected, State next, const std::string& op, std::string& log);
  // From any state; the detail is printed unescaped between double quotes.
  void fail(const std::string& detail, std::string& log);
  // The automatic moves of one captured block (frames may be 0).
  void note_frames(uint64_t frames, double level, std::string& log);

  State state() const;
  uint64_t frames_seen() const;
  uint32_t silent_streak() const;
  std::string last_transition() const;
  std::string last_error() const;
  std::string one_line(const std::string& tag) const;

  static const char* name(State state);

 private:
  mutable std::mutex mu_;
  State state_ = State::SourceIdle;
  uint64_t frames_seen_ = 0;
  uint32_t silent_streak_ = 0;
  std::string last_transition_ = "initial";
  std::string last_error_;
};

}  // namespace qov
