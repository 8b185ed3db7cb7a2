#pragma once
// The encrypted event TCP channel of a receiver during one handshake
// attempt: whether the session needs it, whether its connection stands and
// whether its encrypted worker runs. `ready_for_setup2` is the second hard
// gate in front of SETUP phase 2, beside the SETUP1 machine's
// `setup2_allowed`. The channel's liveness while streaming is the runtime's
// concern, not this machine's.
//
// Like the other handshake machines it only records, never logs, and appends
// one line per step to the text its caller passes last.
#include <cstdint>
#include <mutex>
#include <string>

#include "policy/machine_frame.hpp"

namespace qov {

class QoZyproEventChannelMachine {
 public:
  enum class State : uint32_t { NotRequired = 0, Connecting, Connected, EncryptedReady, Alive, Weak, Dead };
  static constexpr std::size_t kStateCount = 7;

  enum class Failure : uint32_t { None = 0, ConnectFail, EncryptFail, KeepaliveFail, ClosedByPeer, Timeout };
  static constexpr std::size_t kFailureCount = 6;

  QoZyproEventChannelMachine() = default;
  QoZyproEventChannelMachine(const QoZyproEventChannelMachine&) = delete;
  QoZyproEventChannelMachine& operator=(const QoZyproEventChannelMachine&) = delete;

  // Starts in Connecting when the channel is required, else in NotRequired.
  void reset(uint64_t session_id, bool required, const std::string& reason);

  bool transition(State expected, State next, const std::string& op, std::string& out);
  // Acts in every state, a terminal one too; moves to Dead; always false.
  bool fail(Failure failure, const std::string& detail, std::string& out);

  State state() const;
  Failure failure() const;
  uint64_t session_id() const;
  bool required() const;
  // Always when not required; otherwise only once the connection stands
  // (Connected, EncryptedReady, Alive).
  bool ready_for_setup2() const;
  std::string last_transition() const;
  std::string last_error() const;

  std::string one_line(const std::string& tag) const;

  static const char* name(State state);
  static const char* failure_name(Failure failure);

 private:
  bool ready_for_setup2_locked() const;

  mutable std::mutex mu_;
  State state_ = State::NotRequired;
  Failure failure_ = Failure::None;
  uint64_t session_id_ = 0;
  bool required_ = false;
  std::string last_transition_ = "initial";
  std::string last_error_;
};

}  // namespace qov
