// Second stage of the SETUP/RECORD handshake: the TCP connection to the
// receiver's event port (bounded connect), the encrypted event worker on it,
// and the gate in front of SETUP phase 2: both the SETUP1 machine and the
// event machine must agree that the event channel is up.
#include <unistd.h>

#include "control/rtsp_client.hpp"
#include "core/text.hpp"
#include "session/setup_record_attempt.hpp"

namespace qov {
namespace {

using S1 = QoZyproSetup1EventSetup2Machine;
using Ev = QoZyproEventChannelMachine;

}  // namespace

bool setup_record_event_stage(SetupRecordAttempt& a) {
  QoOwnedAirplayRuntime& rt = a.rt;
  const uint16_t event_port = a.proof.event_port;
  const std::string port_detail = "eventPort=" + std::to_string(event_port);

  a.event.reset(a.session_id, true, "setup1_returned_event_port");
  a.setup1.transition(S1::State::Setup1EventPortExtracted, S1::State::EventTcpConnecting, "event_tcp_connect_begin",
                      a.log);

  // The per-session reset has already stopped the worker and closed the
  // event socket, so the connect may write into it. The connect is bounded:
  // the caller holds the shared state's runtime mutex, and a receiver that
  // swallows the SYN must not hold it for the kernel's minutes.
  std::string detail;
  if (!tcp_connect_keepalive_kix(a.receiver_address, event_port, rt.event_socket, &detail)) {
    a.log += "qoVASKgtk EVENT_TCP_CONNECT: ok=false dst=" + escape_peer_text(a.receiver_address) + ":" +
             std::to_string(event_port) + " detail=" + detail + "\n";
    a.event.fail(Ev::Failure::ConnectFail, port_detail, a.log);
    a.setup1.fail(S1::Failure::EventConnectFail, port_detail, a.log);
    fail_setup_record(a, "SETUP1 eventPort returned but event channel connect failed");
    a.log += a.event.one_line("qoAP_ WIP016H7_EVENT_CHANNEL_FSM_FINAL") + "\n";
    return false;
  }
  {
    std::lock_guard ser(rt.serializer_mutex);
    rt.session.event_connected = true;
  }
  a.event.transition(Ev::State::Connecting, Ev::State::Connected, "event_tcp_connected", a.log);

  const bool refused = QoOwnedAirplayRuntime::handshake_fault_hook_for_test &&
                       QoOwnedAirplayRuntime::handshake_fault_hook_for_test("event_worker");
  if (refused || !rt.start_event_channel_worker(a.log)) {
    {
      std::lock_guard ser(rt.serializer_mutex);
      rt.session.event_connected = false;
    }
    a.event.fail(Ev::Failure::ConnectFail, "encrypted_event_worker_start_failed", a.log);
    a.setup1.fail(S1::Failure::EventConnectFail, "encrypted_event_worker_start_failed", a.log);
    rt.stop_event_channel_worker();
    if (rt.event_socket >= 0) {
      ::close(rt.event_socket);
      rt.event_socket = -1;
    }
    return fail_setup_record(a, "SETUP1 event TCP connected but encrypted event service failed to start");
  }

  a.event.transition(Ev::State::Connected, Ev::State::Alive, "event_channel_alive_encrypted_worker", a.log);
  a.setup1.transition(S1::State::EventTcpConnecting, S1::State::EventTcpConnected, "event_tcp_connected", a.log);
  a.setup1.transition(S1::State::EventTcpConnected, S1::State::EventReady, "event_ready_encrypted_worker", a.log);
  a.setup1.transition(S1::State::EventReady, S1::State::Setup2Allowed, "setup2_allowed_after_encrypted_event_worker",
                      a.log);
  a.log += "SETUP1 EVENT_CHANNEL_CONNECTED: dst=" + escape_peer_text(a.receiver_address) + ":" +
           std::to_string(event_port) + " encrypted=true worker_alive=true f17_parity=true\n";

  // The gate reads the machines' states, not the transition results: a
  // refused transition has left its REJECT line and shows here.
  const S1::State s1 = a.setup1.state();
  const bool setup1_open = s1 == S1::State::Setup2Allowed || s1 == S1::State::Complete;
  if (!setup1_open || !a.event.ready_for_setup2()) {
    return fail_setup_record(a, "SETUP2 blocked by state machine: " + a.setup1.one_line("setup1_event") + " " +
                                    a.event.one_line("event_channel"));
  }
  a.log += a.setup1.one_line("qoAP_ WIP016H7_SETUP1_EVENT_FSM_READY") + " " +
           a.event.one_line("qoAP_ WIP016H7_EVENT_CHANNEL_FSM_READY") + "\n";
  return true;
}

}  // namespace qov
