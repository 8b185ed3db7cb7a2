#pragma once
// A self-contained RTSP layer used by the network self-test: request and
// response value types, builders for the five requests of a session, a
// response parser, parsers of the SETUP and RECORD answers, and the
// line-based "property text" body form. The live session does not use it.
// Every parser takes any bytes and never throws.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "session/stream_config.hpp"

namespace qov {

// Header names are case-sensitive keys kept in ascending byte order, one
// value per name.
using RtspHeaderMap = std::map<std::string, std::string>;

struct RtspRequest {
  std::string method;
  std::string uri;
  RtspHeaderMap headers;
  std::vector<uint8_t> body;

  // Request line, headers in map order, a Content-Length when the body is
  // not empty and the map has none, the blank line, then the body.
  std::vector<uint8_t> to_wire_bytes() const;
};

// status 0 means the bytes held no complete head.
struct RtspResponse {
  int status = 0;
  std::string reason;
  RtspHeaderMap headers;
  std::vector<uint8_t> body;
};

struct RtspSetup1Answer {
  uint16_t event_port = 0;
  std::vector<uint8_t> body;
};

struct RtspSetup2Answer {
  uint16_t data_port = 0;
  uint16_t control_port = 0;
  uint16_t timing_port = 0;
  uint64_t stream_id = 0;
  uint32_t stream_connection_id = 0;
  std::vector<uint8_t> body;
};

struct RtspRecordAnswer {
  uint16_t status = 0;
  uint16_t seq = 0;
  uint32_t rtptime = 0;
};

// CSeq, User-Agent, Content-Type (when given) and Content-Length (when the
// body is not empty).
RtspRequest rtsp_request(const std::string& method, const std::string& uri, int cseq,
                         const std::vector<uint8_t>& body, const std::string& content_type);

// Property text: "bplist00-kix-port\n", then "key=value\n" per entry in key
// order. Not a binary property list; only plist_from_bytes reads it.
std::vector<uint8_t> plist_to_bytes(const std::map<std::string, std::string>& entries);
// Every line holding "=" gives key (before the first "=") and value (after
// it), nothing trimmed; a later line replaces an earlier key.
std::map<std::string, std::string> plist_from_bytes(const std::vector<uint8_t>& bytes);

RtspRequest build_setup1_request(const std::string& host, const std::string& session_uuid);
RtspRequest build_setup2_request(const std::string& host, const StreamConfig& cfg, uint16_t data_port,
                                 uint16_t control_port, uint16_t timing_port);
RtspRequest build_record_request(const std::string& host, uint16_t seq, uint32_t rtptime,
                                 const std::string& session);
RtspRequest build_feedback_request(const std::string& host, const std::string& session);
RtspRequest build_teardown_request(const std::string& host, const std::string& session);

// Head up to the first blank line, body = every byte after it. Bytes
// without a blank line give status 0 and nothing else.
RtspResponse parse_rtsp_response(const std::vector<uint8_t>& bytes);

// The answer parsers read the property text of the body. A value that is
// not a decimal number (or overflows the conversion) makes the result false
// with a reason naming the key; the other fields are still filled.
bool parse_setup1_response(const RtspResponse& response, RtspSetup1Answer& answer, std::string& reason);
bool parse_setup2_response(const RtspResponse& response, RtspSetup2Answer& answer, std::string& reason);
// Status kept in 16 bits; seq= and rtptime= taken from the RTP-Info header.
bool parse_record_response(const RtspResponse& response, RtspRecordAnswer& answer, std::string& reason);

// The value of the first header whose name equals `name` ignoring ASCII
// letter case; "" when there is none.
std::string header_value(const RtspHeaderMap& headers, const std::string& name);
bool content_type_is_bplist(const RtspResponse& response);

}  // namespace qov
