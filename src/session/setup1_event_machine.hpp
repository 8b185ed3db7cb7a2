#pragma once
// The first half of a receiver handshake: SETUP phase 1 and its answer, the
// event port it names, the event TCP connection and its encrypted worker, up
// to the point where SETUP phase 2 may go out. `setup2_allowed` is one of the
// two hard gates in front of SETUP phase 2 (the other is the event channel
// machine's `ready_for_setup2`).
//
// The machine only records: it performs no I/O and never logs. Every step
// appends one line (ending in "\n") to the text its caller passes last. It
// keeps no table of allowed moves: `transition` accepts any next state when
// the current one is the expected one, because the order of the steps is the
// handshake's; a refused move only leaves its line and `last_error`.
#include <cstdint>
#include <mutex>
#include <string>

#include "policy/machine_frame.hpp"

namespace qov {

class QoZyproSetup1EventSetup2Machine {
 public:
  enum class State : uint32_t {
    Idle = 0,
    Setup1RequestBuilt,
    Setup1EncryptedSent,
    Setup1ResponseRead,
    Setup1Status200,
    Setup1BplistParsed,
    Setup1EventPortExtracted,
    EventTcpConnecting,
    EventTcpConnected,
    EventReady,
    Setup2Allowed,
    Complete,
    Failed
  };
  static constexpr std::size_t kStateCount = 13;

  enum class Failure : uint32_t {
    None = 0,
    BuildFail,
    SendFail,
    Timeout,
    Non200,
    BadBplist,
    MissingEventPort,
    EventConnectFail
  };
  static constexpr std::size_t kFailureCount = 8;

  QoZyproSetup1EventSetup2Machine() = default;
  QoZyproSetup1EventSetup2Machine(const QoZyproSetup1EventSetup2Machine&) = delete;
  QoZyproSetup1EventSetup2Machine& operator=(const QoZyproSetup1EventSetup2Machine&) = delete;

  void reset(uint64_t session_id, const std::string& reason);
  // Stored as given, 0 included: refusing a zero port is the handshake's call.
  void note_event_port(uint16_t port);

  bool transition(State expected, State next, const std::string& op, std::string& out);
  // Acts in every state, a terminal one too; always false.
  bool fail(Failure failure, const std::string& detail, std::string& out);

  State state() const;
  Failure failure() const;
  uint64_t session_id() const;
  uint16_t event_port() const;
  bool setup2_allowed() const;
  std::string last_transition() const;
  std::string last_error() const;

  std::string one_line(const std::string& tag) const;

  static const char* name(State state);
  static const char* failure_name(Failure failure);

 private:
  bool setup2_allowed_locked() const;

  mutable std::mutex mu_;
  State state_ = State::Idle;
  Failure failure_ = Failure::None;
  uint64_t session_id_ = 0;
  uint16_t event_port_ = 0;
  std::string last_transition_ = "initial";
  std::string last_error_;
};

}  // namespace qov
