#pragma once
// The course of one encrypted RTSP exchange of the handshake (SETUP phase 1,
// each SETUP phase 2 candidate, RECORD; a fresh instance each): built,
// encrypted, written, read, decrypted, parsed, validated, and whether it
// ended Complete or Failed. Its "<state>/<failure>" text feeds the verdict
// line of the handshake.
//
// Like the other handshake machines it only records, never logs, and appends
// one line per step to the text its caller passes last.
#include <cstdint>
#include <mutex>
#include <string>

#include "policy/machine_frame.hpp"

namespace qov {

class QoZyproRtspTransactionMachine {
 public:
  enum class State : uint32_t {
    Idle = 0,
    BuildPlaintext,
    EncryptFrame,
    WriteFrame,
    ReadEncryptedFrameHeader,
    ReadEncryptedFrameBody,
    DecryptFrame,
    ParseRtspStatus,
    ParseHeaders,
    ParseBody,
    ValidateProof,
    Complete,
    Failed
  };
  static constexpr std::size_t kStateCount = 13;

  enum class Failure : uint32_t {
    None = 0,
    BuildFail,
    EncryptFail,
    WriteTimeout,
    WriteFail,
    ReadTimeout,
    BadLength,
    DecryptFail,
    BadStatus,
    BadHeaders,
    BadContentType,
    BadBplist,
    ProofMissing
  };
  static constexpr std::size_t kFailureCount = 13;

  QoZyproRtspTransactionMachine() = default;
  QoZyproRtspTransactionMachine(const QoZyproRtspTransactionMachine&) = delete;
  QoZyproRtspTransactionMachine& operator=(const QoZyproRtspTransactionMachine&) = delete;

  // `method` is the exchange's label ("SETUP1", "SETUP2:<candidate>",
  // "RECORD"); its reset text carries no reason.
  void reset(uint64_t session_id, const std::string& method, const std::string& uri);
  // The notes change no state and write no line.
  void note_cseq(uint32_t cseq);
  void note_status(int32_t status);

  bool transition(State expected, State next, const std::string& op, std::string& out);
  // Acts in every state, a terminal one too; always false.
  bool fail(Failure failure, const std::string& detail, std::string& out);

  State state() const;
  Failure failure() const;
  bool complete() const;
  uint64_t session_id() const;
  uint32_t cseq() const;
  int32_t status() const;
  std::string last_transition() const;
  std::string last_error() const;

  std::string one_line(const std::string& tag) const;

  static const char* name(State state);
  static const char* failure_name(Failure failure);

 private:
  mutable std::mutex mu_;
  State state_ = State::Idle;
  Failure failure_ = Failure::None;
  uint64_t session_id_ = 0;
  uint32_t cseq_ = 0;
  int32_t status_ = 0;
  std::string method_;
  std::string uri_;
  std::string last_transition_ = "initial";
  std::string last_error_;
};

// "<state>/<failure>", e.g. "Complete/None" or "Failed/ReadTimeout". Reads
// the two fields through their accessors, one lock each; the handshake thread
// is the machine's only writer, so nothing moves between the two reads.
std::string qozypro_h9_tx_state_line(const QoZyproRtspTransactionMachine& machine);

}  // namespace qov
