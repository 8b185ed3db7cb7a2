#pragma once
// RTSP/1.0 messages as the test receiver sees them: requests parsed with their
// headers kept in wire order, answers written from a small response record.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qov::testpeer {

using Bytes = std::vector<uint8_t>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request exactly as it arrived.
struct RecordedRequest {
  int connection = 0;      // 1 for the first connection the peer accepted
  int index = 0;           // position among all requests the peer saw, from 0
  bool encrypted = false;  // arrived inside a frame of the control cipher
  std::string method;
  std::string uri;
  std::string protocol;
  HeaderList headers;  // names and values as written, in wire order
  std::string head;    // request line through the blank line, byte for byte
  Bytes body;
  // What the receiver took it for: "GET_INFO", "PAIR_M1", "PAIR_M3", "SETUP1",
  // "SETUP2", "RECORD", "FLUSH", "TEARDOWN", "SET_PARAMETER", "FEEDBACK", or
  // the method for anything else.
  std::string stage;
  int frames = 0;  // encrypted frames it arrived in (0 when plain)

  // First header whose name matches without regard to case; "" when none.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

// What the receiver does with the connection instead of (or after) answering.
enum class PeerAction {
  Answer,            // answer and read the next request
  Silent,            // send nothing and read the next request
  Close,             // close the connection without an answer
  Reset,             // reset the connection (SO_LINGER 0) without an answer
  ResetAfterAnswer,  // answer, then reset the connection
};

// What a handler answers; the peer adds CSeq (echoed) and Content-Length.
struct PeerResponse {
  int status = 200;
  std::string reason = "OK";
  HeaderList headers;  // written after CSeq, in this order
  Bytes body;
  PeerAction action = PeerAction::Answer;
};

// The usual reason phrase of an RTSP status ("OK", "Not Found", ...).
std::string standard_reason(int status);

// Splits a head (request line through the blank line) and the body that
// belongs to it. The head must end in "\r\n\r\n"; false when it is not a
// request line of three words.
bool parse_request_head(const std::string& head, RecordedRequest& out, std::string& reason);

// Content-Length of a parsed request; 0 when absent; nothing when malformed.
std::optional<std::size_t> request_content_length(const RecordedRequest& req);

// "RTSP/1.0 <status> <reason>\r\nCSeq: <cseq>\r\n" + headers + Content-Length
// (or the override text) + blank line + body.
Bytes format_response(const PeerResponse& r, const std::string& cseq,
                      const std::optional<std::string>& content_length_override);

std::string ascii_lower(std::string s);

}  // namespace qov::testpeer
