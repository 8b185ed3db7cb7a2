#pragma once
// The second half of a receiver handshake: SETUP phase 2 and its answer, the
// receiver ports it names, the audio crypto material, RECORD and its answer.
// `proof_complete` decides whether the handshake may hand back a stream that
// can carry audio: a handshake that reaches the end of RECORD succeeds only
// when it holds.
//
// Like the other handshake machines it only records, never logs, and appends
// one line per step to the text its caller passes last.
#include <cstdint>
#include <mutex>
#include <string>

#include "policy/machine_frame.hpp"

namespace qov {

class QoZyproSetup2RecordProofMachine {
 public:
  enum class State : uint32_t {
    Idle = 0,
    Setup2RequestBuilt,
    Setup2EncryptedSent,
    Setup2ResponseRead,
    Setup2Status200,
    Setup2BplistParsed,
    ReceiverPortsExtracted,
    AudioCryptoMaterialReady,
    RecordRequestBuilt,
    RecordSent,
    RecordStatus200,
    RecordRtpInfoAccepted,
    RecordComplete,
    Failed
  };
  static constexpr std::size_t kStateCount = 14;

  enum class Failure : uint32_t {
    None = 0,
    Setup2BuildFail,
    Setup2SendFail,
    Setup2Timeout,
    Setup2Non200,
    Setup2BadBplist,
    MissingPorts,
    MissingCrypto,
    RecordSendFail,
    RecordTimeout,
    RecordNon200,
    BadRtpInfo
  };
  static constexpr std::size_t kFailureCount = 12;

  // The noted values, copied together under the mutex.
  struct Proof {
    uint16_t data_port = 0;
    uint16_t control_port = 0;
    uint16_t timing_port = 0;
    bool key_present = false;
    bool iv_present = false;
    int32_t record_status = 0;
    bool rtp_info = false;
  };

  QoZyproSetup2RecordProofMachine() = default;
  QoZyproSetup2RecordProofMachine(const QoZyproSetup2RecordProofMachine&) = delete;
  QoZyproSetup2RecordProofMachine& operator=(const QoZyproSetup2RecordProofMachine&) = delete;

  void reset(uint64_t session_id, const std::string& reason);
  // The notes change no state and write no line.
  void note_ports(uint16_t data_port, uint16_t control_port, uint16_t timing_port);
  void note_crypto(bool key_present, bool iv_present);
  void note_record_status(int32_t status, bool rtp_info);

  bool transition(State expected, State next, const std::string& op, std::string& out);
  // Acts in every state, a terminal one too; always false.
  bool fail(Failure failure, const std::string& detail, std::string& out);

  State state() const;
  Failure failure() const;
  uint64_t session_id() const;
  Proof proof() const;
  // RECORD complete with data and control ports, key, iv and exactly status
  // 200 (another 2xx does not count); the timing port may be 0.
  bool proof_complete() const;
  std::string last_transition() const;
  std::string last_error() const;

  std::string one_line(const std::string& tag) const;

  static const char* name(State state);
  static const char* failure_name(Failure failure);

 private:
  bool proof_complete_locked() const;

  mutable std::mutex mu_;
  State state_ = State::Idle;
  Failure failure_ = Failure::None;
  uint64_t session_id_ = 0;
  uint16_t data_port_ = 0;
  uint16_t control_port_ = 0;
  uint16_t timing_port_ = 0;
  bool key_present_ = false;
  bool iv_present_ = false;
  int32_t record_status_ = 0;
  bool rtp_info_ = false;
  std::string last_transition_ = "initial";
  std::string last_error_;
};

}  // namespace qov
