// Disconnect: shutdown of the serializer, at most one TEARDOWN per
// generation, the side threads stopped before their sockets close, the
// receiver's network epoch invalidated and the serializer parked.
#include <sys/socket.h>
#include <unistd.h>

#include "core/scope_exit.hpp"
#include "core/text.hpp"
#include "session/airplay_runtime.hpp"

namespace qov {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

bool QoOwnedAirplayRuntime::disconnect_owned(std::string& log) {
  // From here on no /feedback is sent: a beat waiting for the request mutex
  // finds the flag set once it gets it.
  begin_control_shutdown_owned(log);
  // The release below runs on every way out: when memory runs out while the
  // TEARDOWN or a line is built, the side threads are still stopped, their
  // sockets closed, the control connection dropped (the receiver sees it
  // close) and the serializer parked. Nothing in it allocates.
  bool threads_stopped = false;
  bool parked = false;
  const auto stop_threads_and_close_sockets = [this, &threads_stopped] {
    // Threads first, then the sockets they read.
    stop_control_rtx_listener();
    stop_timing_responder();
    close_fd(control_socket);
    close_fd(timing_socket);
    stop_event_channel_worker();
    close_fd(event_socket);
    connected = false;
    threads_stopped = true;
  };
  const auto drop_connection_and_park = [this, &parked] {
    // Its destructor closes the control TCP connection and wipes the session key.
    pairing_client.reset();
    std::lock_guard ser(serializer_mutex);
    phase = RtspControlSessionPhase::Parked;
    shutdown_in_progress.store(false);
    parked = true;
  };
  const ScopeExit release_on_every_way_out([&] {
    try {
      if (!threads_stopped) stop_threads_and_close_sockets();
      if (!parked) drop_connection_and_park();
    } catch (...) {
      // A join or a mutex the system refuses: nothing more can be done here.
    }
  });
  {
    std::lock_guard rtsp(rtsp_control_mutex);
    if (!control_cipher_ready_locked()) {
      log += teardown_sent.load()
                 ? "TEARDOWN skipped: already sent or deliberately skipped by qoVASKgtk session serializer.\n"
                 : "TEARDOWN skipped: encrypted RTSP control cipher not installed.\n";
    } else if (teardown_sent.exchange(true)) {
      log += "TEARDOWN skipped: already sent or deliberately skipped by qoVASKgtk session serializer.\n";
    } else {
      std::string precheck;
      if (!is_control_channel_alive_locked(precheck)) {
        {
          std::lock_guard ser(serializer_mutex);
          phase = RtspControlSessionPhase::Closed;
        }
        log += "TEARDOWN skipped: RTSP TCP control socket already dead; " + precheck +
               " qoVASKgtk shutdown_warning=false rtsp_control_serialized=true local_cleanup_only=true\n";
      } else {
        std::string err;
        const auto resp = pairing_client->send_encrypted_rtsp("TEARDOWN", "*", "", {}, {}, err);
        {
          std::lock_guard ser(serializer_mutex);
          phase = RtspControlSessionPhase::TeardownSent;
        }
        if (resp) {
          log += "TEARDOWN encrypted RTSP sent: status=" + std::to_string(resp->status) +
                 " qoVASKgtk rtsp_control_serialized=true liveness_precheck=" + precheck + "\n";
        } else {
          log += "TEARDOWN encrypted RTSP skipped/failed: " + escape_peer_text(err) +
                 " qoVASKgtk shutdown_warning=true rtsp_control_serialized=true liveness_precheck=" + precheck + "\n";
        }
      }
    }
  }

  stop_threads_and_close_sockets();

  log += "qoAP_ RC3A_RECEIVER_NETWORK_EPOCH_INVALIDATED: receiver_network_generation=" +
         std::to_string(receiver_network_generation) +
         " old_endpoint=" + (bound_endpoint ? bound_endpoint->display() : std::string("none")) +
         " reason=disconnect_or_retry encrypted_material_not_reusable=true\n";
  bound_endpoint.reset();
  receiver_network_generation = 0;
  receiver_identity.clear();
  receiver_hostname.clear();
  drop_connection_and_park();
  log += "qoVASKgtk SESSION_SERIALIZER_PARKED: generation=" + std::to_string(generation.load()) +
         " phase=Parked sockets_closed=true\n";
  return true;
}

}  // namespace qov
