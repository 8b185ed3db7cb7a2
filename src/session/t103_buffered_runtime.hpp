#pragma once
// The buffered (stream type 103) path reuses the one runtime's pairing and
// control channel: this thin wrapper forwards the session operations to a
// bound runtime and refuses them, with a line, when none is bound.
#include <string>

#include "discovery/records.hpp"

namespace qov {

class QoOwnedAirplayRuntime;

struct QoT103BufferedRuntime {
  QoOwnedAirplayRuntime* runtime = nullptr;  // not owned

  void begin_new_buffered_session_owned(std::string& log);
  bool connect_with_pin_buffered_owned(const AirRxDevice& device, const std::string& pin, std::string& log,
                                       bool prefer_ipv6);
  bool send_feedback_owned(std::string& log);
  bool disconnect_owned(std::string& log);
};

}  // namespace qov
