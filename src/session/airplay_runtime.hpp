#pragma once
// The one control-plane runtime of the process: every RTSP request of a
// receiver session passes through it. It owns the pairing client of the
// current connection, the session's identity and ports, its three sockets,
// the setup markers, the side threads (timing responder, event-connection
// worker, control/retransmit listener) and the session serializer.
//
// Locks, always taken in this order: the shared state's runtime mutex (held
// by every caller of an `_owned` operation), then rtsp_control_mutex (held for
// the whole of one encrypted request), then serializer_mutex (phase, flags,
// markers, counters, trace). The receiver-feedback PLL mutex and the live
// retransmit cache mutex are taken alone or after serializer_mutex, never
// while holding one another.
//
// Threads: each side thread has one run flag, is started and stopped by the
// thread that runs the session's handshake and teardown, and is joined before
// the socket it reads is closed. Join order on teardown: listener, timing
// responder, event worker.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/frame_codec.hpp"
#include "control/rtsp_client.hpp"
#include "diagnostics/marker_proofs.hpp"
#include "discovery/records.hpp"
#include "netendpoint/net_endpoint.hpp"
#include "session/stream_config.hpp"

namespace qov {

class StreamHandle;

enum class RtspControlSessionPhase : uint32_t {
  Idle = 0,
  Pairing = 1,
  SetupRecord = 2,
  Streaming = 3,
  Degraded = 4,
  Recovering = 5,
  Faulted = 6,
  Stopping = 7,
  TeardownSent = 8,
  Closed = 9,
  Parked = 10,
};
// "Idle" .. "Parked"; "Unknown" beyond the table.
const char* rtsp_control_session_phase_name(RtspControlSessionPhase phase);

enum class EventWorkerEndReason : uint32_t {
  not_observed = 0,
  intentional_stop = 1,
  peer_tcp_eof = 2,
  recv_error = 3,
  invalid_frame_length = 4,
  aead_decrypt_or_frame = 5,
  response_send = 6,
  cipher_install_or_seal = 7,
  dirty_worker_start = 8,
  // A message of the receiver whose Content-Length is malformed or
  // contradicts itself, whose head or body is beyond the plain RTSP caps, or
  // that is still not whole when the I/O time-out from its first frame has
  // passed: where it ends, and so where the next message starts, is unknown.
  invalid_message_length = 9,
};
// The enumerator's own name; "unknown" beyond the table.
const char* event_worker_end_reason_name(EventWorkerEndReason reason);

// The event worker's answer to one request text of the receiver:
// "RTSP/1.0 200 OK", the request's CSeq echoed (left out when it has none or
// when it holds a control byte), "Content-Length: 0" and the blank line.
std::string event_reply_text(const std::string& request_text);

// Identity and ports of the current session; the handshake's per-session
// reset renews it as a unit.
struct RuntimeSessionRecord {
  std::string get_info_device_id;
  // The receiver's RTSP Session value, "1" when it named none; printed as
  // the session id of the control-port audit lines.
  std::string rtsp_session_id;
  std::string session_uuid;  // upper-case UUID, part of every session URI
  uint16_t event_port = 0;
  bool event_connected = false;
  uint16_t data_port = 0;
  uint16_t control_port = 0;
  uint16_t timing_port = 0;
  uint64_t stream_id = 0;
  uint32_t effective_stream_connection_id = 0;
  uint16_t record_status = 0;
  uint16_t initial_seq = 0;
  uint32_t initial_rtptime = 0;
  uint32_t ssrc = 0;
  uint32_t frames_per_packet = 352;
};

// Trace values of the current stream, written by the handshake and the
// listener start under serializer_mutex.
struct StreamTraceState {
  std::string label;
  std::string rtsp_session_id;
  std::string session_uuid;
  uint64_t stream_id = 0;
  uint32_t stream_connection_id = 0;
  uint16_t data_port = 0;
  uint16_t control_port = 0;
  uint16_t timing_port = 0;
  uint16_t local_control_port = 0;
  uint16_t local_timing_port = 0;
  uint16_t initial_seq = 0;
  uint32_t initial_rtptime = 0;
  uint32_t ssrc = 0;
  std::string receiver_address;  // for IPv6 with "%" and the scope id when not 0
  std::string note;
  std::string address_family = "ipv4";
  uint32_t scope_id = 0;
  bool record_accepted = false;
  bool control_listener_started = false;
  uint32_t frames_per_packet = 352;
  // "<receiver endpoint>:dataPort=<port>", set once RECORD is accepted.
  std::string destination;
  bool destination_set = false;
  uint64_t pt84_packets = 0;  // sync packets that left in full
};

// Counters of the timing responder and the control/retransmit listener,
// changed only under serializer_mutex.
struct TimingControlCounters {
  uint64_t timing_responder_starts = 0;
  uint16_t timing_start_port = 0;
  uint16_t timing_last_peer_port = 0;
  uint64_t timing_rx_packets = 0;
  uint64_t timing_tx_replies = 0;
  uint64_t timing_sync_replies = 0;
  uint64_t timing_ntp_replies = 0;
  uint64_t timing_dropped_short = 0;
  uint64_t timing_dropped_unanswered = 0;
  // Datagrams from any address but the session's receiver: never answered,
  // never fed into the receiver PLL.
  uint64_t timing_dropped_foreign = 0;
  uint64_t listener_starts = 0;
  uint16_t listener_local_port = 0;
  uint16_t listener_remote_port = 0;
  // The listener body's own counters.
  uint64_t control_rx_packets = 0;
  uint64_t control_rx_bytes = 0;
  uint64_t control_pt84_packets = 0;
  uint64_t control_pt85_requests = 0;
  uint64_t control_rx_refused = 0;
  // Retransmit replies held back because the session's reply budget was
  // spent (see control_rtx_listener.cpp).
  uint64_t control_pt86_rate_limited = 0;
};

// The two random sources of the session's identity and key material, the
// crypto library's generator (RAND_bytes) and the kernel's (getrandom).
// Test seam: a stand-in set here is called in place of the real source, so a
// test can make either fail or script what it yields. Unset (nullptr) in
// production; reset() unsets both.
struct RuntimeRandomSeam {
  // RAND_bytes' contract: 1 when all n bytes were written.
  using CryptoBytes = int (*)(unsigned char* out, int n);
  // getrandom's contract: bytes written (maybe fewer than asked), or -1 with errno.
  using PlatformBytes = ssize_t (*)(void* out, std::size_t n, unsigned int flags);
  std::atomic<CryptoBytes> crypto_bytes{nullptr};
  std::atomic<PlatformBytes> platform_bytes{nullptr};

  void reset();
};
RuntimeRandomSeam& runtime_random_seam();

// n bytes from the crypto library's generator; when that fails, from the
// kernel's. False with the reason only when both fail, and then nothing of
// the draw is left in `out` (the caller fails its step).
bool runtime_random_bytes(uint8_t* out, std::size_t n, const char* what, std::string& reason);
// 16 bytes of runtime_random_bytes as an upper-case version-4 UUID
// (8-4-4-4-12); false with the reason when both sources fail.
bool random_uuid_upper_kix(std::string& uuid, std::string& reason);
// The streamConnectionID a session announces: 4 bytes of the crypto
// library's generator read big-endian; when that fails or draws 0, the wall
// clock (stream_connection_id_from_unix_ms). Never 0; it names the stream
// and protects nothing, so it has no failure path.
uint32_t draw_stream_connection_id();
// Milliseconds since the Unix epoch truncated to 32 bits; 1 when that is 0.
uint32_t stream_connection_id_from_unix_ms(uint64_t unix_ms);

class QoOwnedAirplayRuntime {
 public:
  QoOwnedAirplayRuntime();
  ~QoOwnedAirplayRuntime();
  QoOwnedAirplayRuntime(const QoOwnedAirplayRuntime&) = delete;
  QoOwnedAirplayRuntime& operator=(const QoOwnedAirplayRuntime&) = delete;

  // Stops and joins the side threads and closes the event socket, as the
  // destructor does. Idempotent; the process calls it before main returns so
  // that no runtime thread outlives the process-wide objects it reads.
  void shutdown_threads();

  // Serializer.
  void begin_new_control_session_owned(std::string& log);
  void mark_control_streaming_owned(std::string& log);
  void mark_control_recovering_owned(std::string& log);
  void mark_control_degraded_owned(std::string& log);
  void begin_control_shutdown_owned(std::string& log);
  bool shutdown_in_progress_owned() const { return shutdown_in_progress.load(); }
  uint64_t session_generation() const { return generation.load(); }
  RtspControlSessionPhase phase_snapshot() const;

  // Records, copied under serializer_mutex.
  void set_discovery_endpoint_proof(const MMarkerProofs& proof);
  MMarkerProofs setup_marker_snapshot() const;
  TimingControlCounters timing_control_counters_snapshot_owned() const;
  StreamTraceState stream_trace_snapshot_owned() const;
  std::string lifecycle_summary() const;

  // Connect and pair.
  bool connect_with_pin(const AirRxDevice& device, const std::string& pin, std::string& log, bool prefer_ipv6);

  // Requests of a running session.
  bool send_receiver_volume_parameter_owned(float volume_db, std::string& detail);
  bool send_flush_reanchor_owned(uint16_t seq, uint32_t rtptime, std::string& log);
  bool send_feedback_owned(std::string& log);
  bool is_event_channel_alive_locked(std::string& reason) const;
  bool is_control_channel_alive_locked(std::string& reason) const;
  bool is_control_channel_alive_owned(std::string& log);

  // Disconnect: at most one TEARDOWN per generation, then every side thread
  // stopped and every session socket closed. Always true.
  bool disconnect_owned(std::string& log);

  // Timing responder. The socket is opened for the receiver's address family
  // (the handshake calls open_timing_socket_for_receiver before SETUP1). It
  // answers receiver_ip and every address of receiver_addrs (the receiver's
  // discovery record) that ReceiverAddressFilter::for_receiver keeps.
  bool open_timing_socket_for_receiver(const std::string& receiver_ip, std::string& reason);
  void start_timing_responder(const std::string& receiver_ip, std::string& log,
                              const std::vector<std::string>& receiver_addrs = {});
  void stop_timing_responder();

  // Event-connection worker, on the socket the handshake connected with
  // tcp_connect_keepalive_kix.
  bool start_event_channel_worker(std::string& log);
  void stop_event_channel_worker();

  // SETUP/RECORD handshake (setup_record_*.cpp). Run by the playback session
  // thread while it holds the shared state's runtime mutex, after
  // connect_with_pin has paired the control connection. Success is a proof
  // whose record_status is 200; on failure the proof holds what the handshake
  // had reached, record_status stays 0 (or the refused RECORD status) and
  // marker M3 is false with the failure text. A failed call is never retried
  // on the same connection: disconnect_owned, connect_with_pin again, then
  // call again. Every line goes to `log` (each ending in "\n"); the caller
  // hands it to the log sink. The dispatcher picks the fresh-session contract
  // probe for a buffered request that asks for it (both probe flags set),
  // else the handshake on the current connection.
  SetupRecordProof setup_record_owned(const AirRxDevice& device, const StreamConfig& config, std::string& log);
  SetupRecordProof setup_record_owned_current_session_impl(const AirRxDevice& device, const StreamConfig& config,
                                                           std::string& log);
  SetupRecordProof setup_record_owned_fresh_session_contract_probe(const AirRxDevice& device,
                                                                   const StreamConfig& config, std::string& log);
  // The last gate before audio: from an accepted proof (RECORD 200, a data
  // port, markers M3 and M4) a StreamHandle aimed at the receiver, bound to
  // the RECORD epoch, the session's stream key and the runtime's control
  // socket (borrowed: the runtime keeps owning and closing it). An empty
  // (default-constructed) handle means "no stream": nothing may be sent and
  // the caller treats the attempt as failed. Starts no thread, sends nothing.
  // Include pipeline/stream_handle.hpp to call it.
  StreamHandle start_streaming_live_owned(const SetupRecordProof& proof, std::string& log);

  // Test seam of the handshake: when set, it is asked before each step that
  // the system could refuse ("timing_socket", "control_socket",
  // "event_worker", "pt84_send"); true makes that step fail as if the
  // system had refused it. Unset in production.
  static inline std::function<bool(const std::string& step)> handshake_fault_hook_for_test;

  // Control/retransmit listener. It serves receiver_ip and the addresses of
  // receiver_addrs as the timing responder answers them.
  void start_control_rtx_listener(const std::string& receiver_ip, uint16_t control_port, std::string& log,
                                  const std::vector<std::string>& receiver_addrs = {});
  void stop_control_rtx_listener();

  // True when a pairing client exists and its control cipher is installed.
  bool control_cipher_ready_locked() const;

  // ---- The runtime record. Members below are guarded as their comments say;
  // the handshake (same class, other files) writes them under those rules.
  RuntimeSessionRecord session;
  StreamTraceState trace;           // serializer_mutex
  TimingControlCounters counters;   // serializer_mutex
  bool connected = false;
  std::unique_ptr<AirPlayRtspPairingClient> pairing_client;
  std::optional<QoNetEndpoint> bound_endpoint;
  std::atomic<uint64_t> network_epoch_counter{0};
  uint64_t receiver_network_generation = 0;
  std::string receiver_identity;
  std::string receiver_hostname;
  std::array<uint8_t, 32> stream_key{};
  bool stream_key_valid = false;
  uint16_t control_local_port = 0;
  uint16_t timing_local_port = 0;
  uint32_t stream_connection_id = 0;
  int control_socket = -1;
  int timing_socket = -1;
  int event_socket = -1;
  MMarkerProofs markers;  // serializer_mutex
  mutable std::mutex serializer_mutex;
  std::mutex rtsp_control_mutex;
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> shutdown_in_progress{false};
  std::atomic<bool> teardown_sent{false};
  RtspControlSessionPhase phase = RtspControlSessionPhase::Idle;  // serializer_mutex
  std::atomic<bool> timing_running{false};
  std::thread timing_thread;
  std::atomic<bool> listener_running{false};
  std::thread listener_thread;
  RtspControlCipher event_cipher;
  std::atomic<bool> event_running{false};
  std::atomic<bool> event_alive{false};
  std::atomic<uint64_t> event_rx{0};
  std::atomic<uint64_t> event_tx{0};
  std::atomic<EventWorkerEndReason> event_end_reason{EventWorkerEndReason::not_observed};
  std::thread event_thread;

 private:
  void timing_loop(std::string receiver_ip, std::vector<std::string> receiver_addrs, int fd);
  void event_loop();
  void control_rtx_listener_loop(std::string receiver_ip, std::vector<std::string> receiver_addrs,
                                 uint16_t control_port, int fd, uint16_t initial_seq, bool stimulus);
};

}  // namespace qov
