// Request heads and the plain and encrypted sends of the control connection.
#include <algorithm>

#include "control/rtsp_client.hpp"
#include "core/scope_exit.hpp"
#include "core/text.hpp"

namespace qov {

bool rtsp_text_has_control_byte(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

std::string AirPlayRtspPairingClient::build_request_head(const std::string& method, const std::string& uri,
                                                         uint32_t cseq_value, const std::string& content_type,
                                                         uint64_t body_length,
                                                         const RtspHeaderList& extra_headers) const {
  std::string head = method + " " + uri + " RTSP/1.0\r\n";
  head += "CSeq: " + std::to_string(cseq_value) + "\r\n";
  if (!(method == "GET" && body_length == 0)) head += "Content-Length: " + std::to_string(body_length) + "\r\n";
  RtspHeaderList h = {{"Active-Remote", "5716294083"},    {"DACP-ID", instance_id},
                      {"User-Agent", "AirPlay/745.83"},    {"X-Apple-Client-Name", "Brenk AirPlay Sender"},
                      {"X-Apple-Device-ID", device_id},    {"Client-Instance", instance_id}};
  if (!session.empty()) h.emplace_back("Session", session);
  if (!content_type.empty()) h.emplace_back("Content-Type", content_type);
  h.insert(h.end(), extra_headers.begin(), extra_headers.end());
  // Receivers expect the header block sorted by name in byte order.
  std::sort(h.begin(), h.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : h) head += name + ": " + value + "\r\n";
  return head;
}

bool AirPlayRtspPairingClient::prepare_request(const std::string& method, const std::string& uri,
                                               const std::string& content_type, const std::vector<uint8_t>& body,
                                               const RtspHeaderList& extra_headers, uint32_t& cseq_used,
                                               std::string& err) {
  cseq_used = cseq++;
  // A field with CR, LF or another control byte would let a text learned
  // from the receiver end a header line and add one of its own.
  bool tainted = rtsp_text_has_control_byte(method) || rtsp_text_has_control_byte(uri) ||
                 rtsp_text_has_control_byte(content_type) || rtsp_text_has_control_byte(session);
  for (const auto& [name, value] : extra_headers)
    tainted = tainted || rtsp_text_has_control_byte(name) || rtsp_text_has_control_byte(value);
  if (tainted) {
    err = "RTSP request refused: a request field holds a control byte for " + escape_peer_text(method) +
          " cseq=" + std::to_string(cseq_used);
    return false;
  }
  const std::string head =
      build_request_head(method, uri, cseq_used, content_type, body.size(), extra_headers) + "\r\n";
  std::vector<uint8_t> bytes(head.begin(), head.end());
  bytes.insert(bytes.end(), body.begin(), body.end());
  last_request_head = head;
  last_request_bytes = std::move(bytes);
  last_request_method = method;
  last_request_cseq = cseq_used;
  return true;
}

std::optional<RtspPlainResponse> AirPlayRtspPairingClient::send_plain_rtsp(const std::string& method,
                                                                           const std::string& uri,
                                                                           const std::string& content_type,
                                                                           const std::vector<uint8_t>& body,
                                                                           const RtspHeaderList& extra_headers,
                                                                           std::string& err) {
  uint32_t used = 0;
  if (!prepare_request(method, uri, content_type, body, extra_headers, used, err)) return std::nullopt;
  if (!send_all(last_request_bytes, err)) return std::nullopt;
  return read_plain_response(method, used, err);
}

std::optional<RtspPlainResponse> AirPlayRtspPairingClient::send_encrypted_rtsp(const std::string& method,
                                                                               const std::string& uri,
                                                                               const std::string& content_type,
                                                                               const std::vector<uint8_t>& body,
                                                                               const RtspHeaderList& extra_headers,
                                                                               std::string& err) {
  if (!control_cipher.installed()) {
    err = "send_encrypted_rtsp called before HKP control cipher install";
    return std::nullopt;
  }
  uint32_t used = 0;
  if (!prepare_request(method, uri, content_type, body, extra_headers, used, err)) return std::nullopt;
  const std::vector<uint8_t> frame = control_cipher.encrypt_frame(last_request_bytes, err);
  if (frame.empty()) return std::nullopt;
  // The frame's nonce is spent once it is sealed: unless the frame leaves
  // whole, the receiver could open no frame after it on this connection, so
  // the connection is closed (a failed send, or memory running out before
  // the send, included).
  bool sent = false;
  const ScopeExit close_unless_sent([this, &sent] {
    if (!sent) close_socket();
  });
  sent = send_all(frame, err);
  if (!sent) return std::nullopt;
  // An answer whose reading memory cut short leaves part of it on the
  // connection, and every later answer would be read out of step: the
  // connection is closed then. A read that fails by its result keeps the
  // connection, as the callers' recovery expects.
  bool read_through = false;
  const ScopeExit close_if_cut_short([this, &read_through] {
    if (!read_through) close_socket();
  });
  std::optional<RtspPlainResponse> response = read_encrypted_response(method, used, err);
  read_through = true;
  return response;
}

}  // namespace qov
