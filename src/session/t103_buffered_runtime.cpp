#include "session/t103_buffered_runtime.hpp"

#include "session/airplay_runtime.hpp"

namespace qov {

void QoT103BufferedRuntime::begin_new_buffered_session_owned(std::string& log) {
  if (runtime == nullptr) {
    log += "qoT103 ERROR: no reusable QoOwnedAirplayRuntime bound.\n";
    return;
  }
  runtime->begin_new_control_session_owned(log);
  log += "qoT103 SESSION_BEGIN: runtime=forked_buffered_wrapper reuses_hkp_setup1_record=true stream_type_target=103\n";
}

bool QoT103BufferedRuntime::connect_with_pin_buffered_owned(const AirRxDevice& device, const std::string& pin,
                                                            std::string& log, bool prefer_ipv6) {
  if (runtime == nullptr) {
    log += "qoT103 CONNECT_BLOCKED: no reusable runtime bound.\n";
    return false;
  }
  log += "qoT103 CONNECT_BEGIN: HKP/pairing/control channel reused from qoZEQruntime; SETUP2 will be type103.\n";
  return runtime->connect_with_pin(device, pin, log, prefer_ipv6);
}

bool QoT103BufferedRuntime::send_feedback_owned(std::string& log) {
  if (runtime == nullptr) {
    log += "qoT103 FEEDBACK_BLOCKED: no reusable runtime bound.\n";
    return false;
  }
  return runtime->send_feedback_owned(log);
}

bool QoT103BufferedRuntime::disconnect_owned(std::string& log) {
  if (runtime == nullptr) {
    log += "qoT103 DISCONNECT_BLOCKED: no reusable runtime bound.\n";
    return false;
  }
  return runtime->disconnect_owned(log);
}

}  // namespace qov
