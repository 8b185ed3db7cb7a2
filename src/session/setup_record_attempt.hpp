#pragma once
// One SETUP/RECORD attempt of the runtime, shared by its four stages
// (setup_record_handshake.cpp: entry, per-session reset and SETUP phase 1;
// setup_record_event.cpp: the event connection and the SETUP2 gate;
// setup_record_setup2.cpp: the SETUP phase 2 candidate ladder;
// setup_record_record.cpp: RECORD, volume, first PT84 and the listener).
// Internal to the session library.
//
// Every stage appends its lines to `log` (each ending in "\n") and returns
// false after it has taken the common failure exit (fail_setup_record), so
// the caller only stops. Locks: each runtime lock is taken around one step
// only, never two at once (rtsp_control_mutex around one exchange,
// serializer_mutex around marker, trace, counter and phase writes,
// g_live_rtx_mu inside the cache calls).
#include <cstdint>
#include <string>

#include "discovery/records.hpp"
#include "netendpoint/net_endpoint.hpp"
#include "session/airplay_runtime.hpp"
#include "session/event_channel_machine.hpp"
#include "session/setup1_event_machine.hpp"
#include "session/setup2_record_machine.hpp"
#include "session/stream_config.hpp"

namespace qov {

struct SetupRecordAttempt {
  SetupRecordAttempt(QoOwnedAirplayRuntime& runtime, const AirRxDevice& caller_device, const StreamConfig& cfg,
                     std::string& log_text, SetupRecordProof& result)
      : rt(runtime), caller(caller_device), config(cfg), log(log_text), proof(result), device(caller_device) {}

  QoOwnedAirplayRuntime& rt;
  const AirRxDevice& caller;  // never changed
  const StreamConfig& config;
  std::string& log;
  SetupRecordProof& proof;

  uint64_t session_id = 0;  // the serializer generation at entry
  uint64_t attempt = 0;     // process-wide count of calls

  QoZyproSetup1EventSetup2Machine setup1;
  QoZyproSetup2RecordProofMachine setup2;
  QoZyproEventChannelMachine event;
  std::string endpoint_state = "EndpointUnknown";
  std::string tx_setup1 = "NotStarted";
  std::string tx_setup2 = "NotStarted";
  std::string tx_record = "NotStarted";

  AirRxDevice device;  // private copy: identity completion works on it
  QoNetEndpoint selected;
  std::string family;            // "ipv4" / "ipv6" of the selected endpoint
  std::string receiver_address;  // ip text, "%<scope>" for a scoped IPv6 address
  std::string uri_host;
  std::string uri;  // "rtsp://<uri_host>/<session_uuid>"
  bool pt84_sent = false;
};

// The common failure exit: marker M3 false with the text as its detail and
// the "M3 RECORD_SETUP_KEY_IV_PRESENT: false <text>" line. Always false.
bool fail_setup_record(SetupRecordAttempt& a, const std::string& text);

// "true" / "false".
inline const char* setup_record_tf(bool v) { return v ? "true" : "false"; }

// The stages after SETUP phase 1, in order; each false after a failure exit.
bool setup_record_event_stage(SetupRecordAttempt& a);
bool setup_record_setup2_stage(SetupRecordAttempt& a);
bool setup_record_record_stage(SetupRecordAttempt& a);

// The mode text of a proof: the config's own, else the lane name of 1..16,
// else "auto_native_apple_ONLY".
std::string setup_record_mode_text(const StreamConfig& config);

}  // namespace qov
