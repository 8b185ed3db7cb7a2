#pragma once
// The buffered (stream type 103) path reuses the one runtime's pairing and
// control channel: this thin wrapper forwards the session operations to a
// bound runtime and refuses them, with a line, when none is bound.
#include <string>

#include "discovery/records.hpp"
#include "session/stream_config.hpp"
#include "session/t103_plan.hpp"

namespace qov {

class QoOwnedAirplayRuntime;
class StreamHandle;

struct QoT103BufferedRuntime {
  QoOwnedAirplayRuntime* runtime = nullptr;  // not owned

  void begin_new_buffered_session_owned(std::string& log);
  bool connect_with_pin_buffered_owned(const AirRxDevice& device, const std::string& pin, std::string& log,
                                       bool prefer_ipv6);
  bool send_feedback_owned(std::string& log);
  bool disconnect_owned(std::string& log);

  // The buffered handshake: the reference encoder's cookie is proven first
  // (nothing is sent without it), the configuration is rewritten from the
  // plan, the handshake runs (the fresh-session probe when the configuration
  // asks for it), and the proof comes back marked buffered, type 103, with
  // the plan's preroll and burst rate, whatever the handshake's outcome.
  // Without a bound runtime, or without the cookie, a fresh proof (record
  // status 0) comes back.
  SetupRecordProof setup_record_buffered_owned(const AirRxDevice& device, const StreamConfig& config,
                                               const QoT103BufferedPlan& plan, std::string& log);
  // Always an empty handle: the live start refuses every buffered proof,
  // because no buffered media sender exists. Include
  // pipeline/stream_handle.hpp to call it.
  StreamHandle start_streaming_buffered_owned(const SetupRecordProof& proof, std::string& log);
};

}  // namespace qov
