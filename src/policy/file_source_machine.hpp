#pragma once
// The state of a session's audio-file source: the opening of the decoder,
// the prebuffering of the pump's private queue, the paced feeding of the
// reservoir, the drain at the end of the file or after a stop, and failure,
// with the pump's three frame counts. It describes the source for the log;
// nothing the session does depends on it.
#include <cstdint>
#include <mutex>
#include <string>

#include "policy/machine_frame.hpp"

namespace qov {

class QoZyproFileSourceMachine {
 public:
  enum class State : uint32_t {
    FileIdle = 0,
    DecoderOpening,
    Prebuffering,
    QueueReady,
    MediaPacedFeeding,
    DecoderDraining,
    EofReached,
    QueueDrained,
    Done,
    SourceFailed
  };
  static constexpr std::size_t kStateCount = 10;

  QoZyproFileSourceMachine() = default;
  QoZyproFileSourceMachine(const QoZyproFileSourceMachine&) = delete;
  QoZyproFileSourceMachine& operator=(const QoZyproFileSourceMachine&) = delete;

  void reset(const std::string& reason);
  // Any pair of states may be moved between when `expected` matches.
  bool transition(State expected, State next, const std::string& op, std::string& log);
  // From any state; the detail is printed unescaped between double quotes.
  void fail(const std::string& detail, std::string& log);
  // Stores the three counts, then at most one automatic move:
  // Prebuffering -> QueueReady when queue > 0, QueueReady -> MediaPacedFeeding
  // when consumed > 0, EofReached -> QueueDrained when queue = 0.
  void note_queue(uint64_t queue_frames, uint64_t decoded_frames, uint64_t consumed_frames, std::string& log);

  State state() const;
  uint64_t queue_frames() const;
  uint64_t decoded_frames() const;
  uint64_t consumed_frames() const;
  std::string last_transition() const;
  std::string last_error() const;
  std::string one_line(const std::string& tag) const;

  static const char* name(State state);

 private:
  std::string counts_locked() const;

  mutable std::mutex mu_;
  State state_ = State::FileIdle;
  uint64_t queue_frames_ = 0;
  uint64_t decoded_frames_ = 0;
  uint64_t consumed_frames_ = 0;
  std::string last_transition_ = "initial";
  std::string last_error_;
};

// How the file feed ended, as the session hands it to the machine.
struct FileSourceFeedEnd {
  bool natural_eof = false;
  bool stop_requested = false;
  bool open_failed = false;
  bool decode_failed = false;  // the decoder failed after it had started
  uint64_t decoded_frames = 0;
  uint64_t consumed_frames = 0;
  uint64_t remaining_private_queue_frames = 0;
};

// Before the router runs: FileIdle -> DecoderOpening -> Prebuffering.
void file_source_machine_open(QoZyproFileSourceMachine& machine, std::string& log);
// After it returned: a failure fails the machine ("decoder_open_failed", or
// "decoder_failed" for a decoder that failed after it had started);
// otherwise the machine is moved on to feeding, the counts are noted, and a
// stop or a natural end carries it to Done. Every move starts from the state
// the previous step left, so none is refused.
void file_source_machine_finish(QoZyproFileSourceMachine& machine, const FileSourceFeedEnd& end, std::string& log);

}  // namespace qov
