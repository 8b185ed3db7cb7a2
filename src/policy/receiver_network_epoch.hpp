#pragma once
// The receiver's network identity through one session: whether a fresh
// discovery resolved the receiver before pairing, and how far the session got
// with the refreshed endpoint. Its purpose is to keep a session from pairing
// with an address that an earlier scan cached and that no longer belongs to
// the receiver: an unresolved refresh fails the machine and ends the session.
#include <cstdint>
#include <mutex>
#include <string>

#include "policy/machine_frame.hpp"

namespace qov {

class QoZyproReceiverNetworkEpochMachine {
 public:
  enum class State : uint32_t {
    Idle = 0,
    Refreshing,
    Fresh,
    EndpointBound,
    Pairing,
    SetupRecord,
    Streaming,
    Invalidated,
    Failed
  };
  static constexpr std::size_t kStateCount = 9;

  QoZyproReceiverNetworkEpochMachine() = default;
  QoZyproReceiverNetworkEpochMachine(const QoZyproReceiverNetworkEpochMachine&) = delete;
  QoZyproReceiverNetworkEpochMachine& operator=(const QoZyproReceiverNetworkEpochMachine&) = delete;

  void reset(uint64_t session_id, const std::string& reason);
  bool transition(State expected, State next, const std::string& op, std::string& log);
  // Both move from any state; the why is printed unescaped between quotes.
  void fail(const std::string& why, std::string& log);
  void invalidate(const std::string& why, std::string& log);

  State state() const;
  uint64_t session_id() const;
  std::string last_transition() const;
  std::string last_error() const;

  std::string one_line(const std::string& tag) const;

  static const char* name(State state);

 private:
  mutable std::mutex mu_;
  State state_ = State::Idle;
  uint64_t session_id_ = 0;
  std::string last_transition_ = "initial";
  std::string last_error_;
};

}  // namespace qov
