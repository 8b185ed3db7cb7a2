#pragma once
// How far the cold start of one receiver session has come: endpoint, TCP,
// GET /info, the four pair-setup messages, the control cipher, SETUP/RECORD,
// and the moment RTP may start. The session thread is its only caller; it
// reports each stage after it happened, keeps the retry count here, and asks
// `stream_ready` before it lets RTP start. The machine decides no retry.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "policy/graph_authority.hpp"
#include "policy/machine_frame.hpp"
#include "policy/strict_rtsp_session.hpp"

namespace qov {

class QoZyproColdStartBootstrapMachine {
 public:
  enum class State : uint32_t {
    Idle = 0,
    EndpointSelected,
    TcpConnecting,
    TcpConnected,
    InfoRequested,
    InfoReady,
    HkpPairM1Sent,
    HkpPairM2Received,
    HkpPairM3Sent,
    HkpPairM4Verified,
    ControlCipherReady,
    ColdStartSettle,
    Setup1Flow,
    Setup2RecordFlow,
    StreamReady,
    Retrying,
    Exhausted,
    Failed
  };
  static constexpr std::size_t kStateCount = 18;

  enum class Failure : uint32_t {
    None = 0,
    EndpointMissing,
    TcpConnectFail,
    GetInfoFail,
    PairSetupFail,
    ControlCipherFail,
    Setup1Timeout,
    Setup1BadResponse,
    EventConnectFail,
    Setup2Timeout,
    Setup2BadPorts,
    RecordFail,
    RetryExhausted
  };
  static constexpr std::size_t kFailureCount = 13;

  QoZyproColdStartBootstrapMachine() = default;
  QoZyproColdStartBootstrapMachine(const QoZyproColdStartBootstrapMachine&) = delete;
  QoZyproColdStartBootstrapMachine& operator=(const QoZyproColdStartBootstrapMachine&) = delete;

  void reset(uint64_t session_id, const std::string& reason);
  // Stored as given; an attempt above its limit is the caller's business.
  void note_attempt(uint32_t attempt, uint32_t max_attempts);
  bool transition(State expected, State next, const std::string& op, std::string& log);
  // Moves from wherever the machine stands; always true.
  bool force(State next, const std::string& op, std::string& log);
  // Failed for every kind but RetryExhausted (Exhausted); the control session
  // of the failed attempt must not be reused.
  void fail(Failure failure, const std::string& detail, std::string& log);

  State state() const;
  Failure failure() const;
  bool stream_ready() const;
  bool should_destroy_control_session() const;
  uint64_t session_id() const;
  uint32_t attempt() const;
  uint32_t max_attempts() const;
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
  uint32_t attempt_ = 0;
  uint32_t max_attempts_ = 0;
  bool destroy_control_session_ = false;
  std::string last_transition_ = "initial";
  std::string last_error_;
};

// The stages that one successful connect-and-pair call has passed, forced in
// this order after it returns.
struct ColdStartStep {
  QoZyproColdStartBootstrapMachine::State next;
  const char* op;
};
extern const std::array<ColdStartStep, 8> kColdStartConnectPairSteps;

// The last gate before RTP starts. A complete SETUP/RECORD proof is needed in
// every case; with it, StreamReady lets RTP start. A cold start that did not
// reach StreamReady is reconciled (forced on to StreamReady, its lines
// appended) only when the strict RTSP machine has reached Ready, Playing or
// Paused and the graph authority runs (Running or SoftReanchor) without a stop
// request; anything else refuses, and the session must not start RTP.
enum class ColdStartRtpGate : uint32_t { StreamReady = 0, Reconciled, Refused };
inline constexpr std::size_t kColdStartRtpGateCount = 3;
const char* cold_start_rtp_gate_name(ColdStartRtpGate verdict);

ColdStartRtpGate cold_start_rtp_gate(QoZyproColdStartBootstrapMachine& cold_start, bool proof_complete,
                                     BrenkMirrorRtspSessionMachine::State rtsp_state,
                                     QoZyproWip016GraphAuthority::Phase graph_phase, bool graph_stop_requested,
                                     std::string& log);

// The session's cold-start limits, read where they are used.
uint32_t cold_start_connect_attempts();       // 1 .. 8, default 3
uint32_t cold_start_retry_delay_ms();         // 0 .. 5000, default 650; 0 = no pause
uint32_t cold_start_setup_record_attempts();  // 1 .. 8, default 3

}  // namespace qov
