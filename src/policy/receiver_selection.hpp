#pragma once
// What the receiver record chosen for a session offers: its AirPlay, RAOP and
// companion-link services, whether they make one merged physical device, and
// whether the chosen endpoint must be treated as stale. It documents the
// choice for the log; no decision of the session depends on it.
#include <cstdint>
#include <mutex>
#include <string>

#include "policy/machine_frame.hpp"

namespace qov {

class QoZyproBonjourReceiverSelectionMachine {
 public:
  enum class State : uint32_t {
    DiscoveryIdle = 0,
    Browsing,
    AirPlayFound,
    RaopFound,
    CompanionFound,
    MergedPhysicalDevice,
    EndpointRanked,
    EndpointSelected,
    EndpointFresh,
    EndpointStale,
    RefreshRequired,
    Failed
  };
  static constexpr std::size_t kStateCount = 12;

  QoZyproBonjourReceiverSelectionMachine() = default;
  QoZyproBonjourReceiverSelectionMachine(const QoZyproBonjourReceiverSelectionMachine&) = delete;
  QoZyproBonjourReceiverSelectionMachine& operator=(const QoZyproBonjourReceiverSelectionMachine&) = delete;

  void reset(const std::string& reason);
  bool transition(State expected, State next, const std::string& op, std::string& log);
  // From any state; the why is printed unescaped between double quotes.
  void mark_stale(const std::string& why, std::string& log);

  State state() const;
  bool endpoint_fresh() const;
  std::string last_transition() const;
  std::string last_error() const;

  std::string one_line(const std::string& tag) const;

  static const char* name(State state);

 private:
  mutable std::mutex mu_;
  State state_ = State::DiscoveryIdle;
  std::string last_transition_ = "initial";
  std::string last_error_;
};

// The services a chosen receiver record announced (empty name: not announced).
struct ReceiverSelectionServices {
  std::string airplay_full_name;
  std::string raop_full_name;
  uint16_t raop_port = 0;
  std::string companion_full_name;
};

// The session's one pass over the machine once the receiver record is chosen:
// each move starts from the state the previous one left, so none is refused.
void receiver_selection_record_choice(QoZyproBonjourReceiverSelectionMachine& machine,
                                      const ReceiverSelectionServices& services, std::string& log);

}  // namespace qov
