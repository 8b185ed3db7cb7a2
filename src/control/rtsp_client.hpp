#pragma once
// The RTSP control connection to one receiver: TCP connect with bounded
// waits and keepalive, plain and encrypted RTSP/1.0 requests with their
// answers, GET /info and transient pair-setup. The session runtime owns one
// client per connection attempt and drives it from one thread at a time under
// its RTSP request mutex, so the client takes no lock of its own.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/frame_codec.hpp"
#include "netendpoint/net_endpoint.hpp"

namespace qov {

using RtspHeaderList = std::vector<std::pair<std::string, std::string>>;

// The default transient PIN when the setting is unset or empty.
inline constexpr const char* kDefaultTransientPin = "4826";
// Environment setting that replaces the default transient PIN.
inline constexpr const char* kTransientPinEnv = "QOZYPRO_TRANSIENT_PAIR_PIN";
// Answer bodies larger than this are refused instead of read, plain or
// encrypted (an encrypted answer may span several frames).
inline constexpr uint64_t kRtspPlainBodyCap = 1024 * 1024;
inline constexpr std::size_t kRtspPlainHeadCap = 65536;

// Pairing progress of one client; every flag starts false.
struct HkpPairingProof {
  bool tcp_connected = false;
  bool get_info_attempted = false;
  bool get_info_ok = false;
  bool m1_sent = false;
  bool m2_received = false;
  bool m3_sent = false;
  bool m4_received = false;
  bool control_cipher_installed = false;
  // The PIN as it may be printed: the default PIN in the clear, any other
  // PIN masked. The PIN itself is never kept here.
  std::string pin;
  std::string m1_body_hex;
  std::string session_key_hash_only;  // fingerprint of K; K itself is never logged
  std::string last_error;

  std::string one_line(const std::string& label) const;
};

// One parsed answer, plain or decrypted.
struct RtspPlainResponse {
  uint16_t status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;
  std::vector<uint8_t> body;
};

// Value of the first header (in the map's order) whose name matches without
// regard to ASCII case; "" when there is none.
std::string header_value_ci(const std::map<std::string, std::string>& headers, const std::string& name);

// Parses a response head (status line through the blank line). Fills status,
// reason and headers, and hands back the Content-Length (absent when the
// answer has none) and the Session id (text before the first ';'). False with
// err on a Content-Length that is not a number, does not fit in 64 bits or
// appears twice with different values, or a Session value with a control
// byte.
struct RtspHeadFacts {
  std::optional<uint64_t> content_length;
  // The answer named a session: a non-empty Session header. Its id may be
  // empty (";timeout=60"), and then the client's session becomes empty.
  bool has_session = false;
  std::string session;
};
bool parse_rtsp_response_head(const std::string& head, const std::string& method, uint32_t cseq,
                              RtspPlainResponse& out, RtspHeadFacts& facts, std::string& err);

// True when the text holds a byte below 0x20 or 0x7F.
bool rtsp_text_has_control_byte(const std::string& text);

// The Content-Length of a head (first line through the blank line), requests
// and answers alike. Every header line whose name is Content-Length in any
// letter case counts: two that differ make the message refused, since a
// reader that picked one of them would split the stream where the sender did
// not. Leading blanks are skipped and what follows the digits is ignored.
// Absent: out stays empty. `where` ends every error text.
bool rtsp_head_content_length(const std::string& head, std::optional<uint64_t>& out, const std::string& where,
                              std::string& err);

// The blank line that ends a head: CR LF CR LF only, or also an empty line
// whose line ends are bare LFs (LF LF, or LF CR LF when the lines mix both).
enum class RtspHeadEnd { CrlfOnly, CrlfOrLf };

// Where one RTSP message ends in a buffer that begins with it: Incomplete
// while its head or body has not fully arrived, Complete with the head
// length (through the blank line) and body length, Refused (with err) when
// its Content-Length is malformed or the message would exceed head_cap or
// body_cap.
enum class RtspMessageExtent { Incomplete, Complete, Refused };
RtspMessageExtent rtsp_message_extent(const std::vector<uint8_t>& buf, std::size_t head_cap, uint64_t body_cap,
                                      RtspHeadEnd head_end, const std::string& where, std::size_t& head_len,
                                      uint64_t& body_len, std::string& err);

class AirPlayRtspPairingClient {
 public:
  AirPlayRtspPairingClient();
  ~AirPlayRtspPairingClient();
  AirPlayRtspPairingClient(const AirPlayRtspPairingClient&) = delete;
  AirPlayRtspPairingClient& operator=(const AirPlayRtspPairingClient&) = delete;
  AirPlayRtspPairingClient(AirPlayRtspPairingClient&& other) noexcept;
  AirPlayRtspPairingClient& operator=(AirPlayRtspPairingClient&& other) noexcept;

  // Connection.
  void close_socket();
  bool connect_endpoint(const QoNetEndpoint& endpoint, std::string& log);
  bool connect_ipv4(const std::string& ip, uint16_t port, std::string& log);
  bool install_tcp_keepalive(std::string& log);
  bool is_tcp_socket_alive(std::string& detail) const;
  bool copy_pairing_session_key_for_event(std::vector<uint8_t>& out) const;
  bool send_all(const std::vector<uint8_t>& data, std::string& err);
  std::string socket_path_summary() const;

  // Requests.
  std::string build_request_head(const std::string& method, const std::string& uri, uint32_t cseq,
                                 const std::string& content_type, uint64_t body_length,
                                 const RtspHeaderList& extra_headers) const;
  std::optional<RtspPlainResponse> send_plain_rtsp(const std::string& method, const std::string& uri,
                                                   const std::string& content_type, const std::vector<uint8_t>& body,
                                                   const RtspHeaderList& extra_headers, std::string& err);
  std::optional<RtspPlainResponse> send_encrypted_rtsp(const std::string& method, const std::string& uri,
                                                       const std::string& content_type,
                                                       const std::vector<uint8_t>& body,
                                                       const RtspHeaderList& extra_headers, std::string& err);

  // Answers.
  std::optional<RtspPlainResponse> read_plain_response(const std::string& method, uint32_t cseq, std::string& err);
  std::optional<RtspPlainResponse> read_encrypted_response(const std::string& method, uint32_t cseq,
                                                           std::string& err);

  // GET /info, before pairing; its failure never stops pairing.
  bool send_get_info(std::string& log);

  // Transient pair-setup: M1/M2 and M3/M4, then the control cipher.
  bool pair_setup_transient(const std::string& pin, std::string& log);
  bool reinstall_control_cipher(RtspCipherDirection direction, std::string& log);

  int fd = -1;
  std::string host;
  uint16_t port = 0;
  bool keepalive_installed = false;
  uint32_t cseq = 1;
  std::string device_id;
  std::string instance_id;
  std::string session;
  std::vector<uint8_t> info_body;
  std::string last_request_head;
  std::vector<uint8_t> last_request_bytes;
  std::string last_request_method;
  uint32_t last_request_cseq = 0;
  RtspControlCipher control_cipher;
  std::vector<uint8_t> pairing_session_key;
  HkpPairingProof pairing_proof;

 private:
  // CSeq taken, head built, request recorded; false when the head would carry
  // a control byte inside a field.
  bool prepare_request(const std::string& method, const std::string& uri, const std::string& content_type,
                       const std::vector<uint8_t>& body, const RtspHeaderList& extra_headers, uint32_t& cseq_used,
                       std::string& err);
  void take_over(AirPlayRtspPairingClient& other);
};

// Liveness test of a control socket.
bool qozygtk_rtsp_socket_alive_kix(int fd, std::string& detail);
bool qozygtk_rtsp_enable_tcp_keepalive_kix(int fd, std::string& detail);
void qonet_set_socket_blocking_kix(int fd, bool blocking);
// Connect with keepalive (the receiver's event connection), within the same
// bound as the control connect. An address that does not make an endpoint
// leaves fd as it was; every later failure leaves fd at -1 with no socket
// open. On failure `detail`, when given, says why: "invalid_endpoint", or the
// connect's own detail, followed by " bounded_timeout_ms=<bound>" when the
// connect waited under its bound (timed out, or failed during the wait).
bool tcp_connect_keepalive_kix(const std::string& ip, uint16_t port, int& fd, std::string* detail = nullptr);
std::string random_client_device_id();
std::string generate_device_id();
// The I/O time-out of a control socket in milliseconds (16000 unless the
// setting holds 2000..60000). It bounds each receive and send, and it is
// also the overall deadline of reading one answer: a receiver that trickles
// a byte now and then cannot stretch an exchange beyond it.
int rtsp_io_timeout_ms();
// The overall deadline of reading one answer on this thread: the I/O
// time-out, or less while a ScopedRtspAnswerBound is alive on the thread. A
// caller that holds a lock others wait on (the session's runtime mutex) caps
// its own requests so that nobody waits behind a silent receiver for long.
int rtsp_answer_bound_ms();
class ScopedRtspAnswerBound {
 public:
  explicit ScopedRtspAnswerBound(int max_ms);
  ~ScopedRtspAnswerBound();
  ScopedRtspAnswerBound(const ScopedRtspAnswerBound&) = delete;
  ScopedRtspAnswerBound& operator=(const ScopedRtspAnswerBound&) = delete;

 private:
  int previous_;
};
// The bound of a TCP connect to a receiver: 1800 ms for IPv6, 3500 ms for IPv4.
int rtsp_connect_timeout_ms(bool ipv6);
// The detail of a connect whose readiness wait ended without the socket
// becoming writable: "connect_timeout_ms=<bound>" when the wait timed out
// (wait_result 0), "select_failed_ms=<bound>" when the wait itself failed.
std::string connect_wait_failure_detail(int wait_result, int bound_ms);
// Opens and connects a TCP socket within the connect bound; fd is -1 and
// detail says why on failure. The socket is blocking afterwards. *waited,
// when given, tells whether the connect went into the bounded wait.
bool tcp_connect_bounded(const QoNetEndpoint& endpoint, int& fd, std::string& detail, bool* waited = nullptr);

// PIN handling.
std::string default_transient_pin();
std::string normalize_transient_pin_kix(const std::string& text);
std::string normalize_transient_pin(const std::string& text);
// The PIN as log lines may show it: the built-in default in the clear,
// anything else as "****".
std::string transient_pin_for_log(const std::string& pin);
std::vector<uint8_t> build_hkp_transient_pair_setup_m1_tlv_kix();
std::vector<uint8_t> build_hkp_transient_pair_setup_m1_tlv(const std::string& pin);

// Small RTSP texts.
std::string volume_to_raop_db(float linear);
std::string rtsp_transport(uint16_t server_port, uint16_t control_port, uint16_t timing_port);
std::string rtsp_protocol();

}  // namespace qov
