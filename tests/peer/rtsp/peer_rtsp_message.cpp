/*
 * Parses RTSP request heads into a RecordedRequest and formats response bytes. parse_request_head
 * fills in method, URI, protocol and a wire-order header list. header and has_header search that
 * list without regard to case through ascii_lower, and request_content_length reads through them.
 * format_response builds the answer from a PeerResponse, and standard_reason supplies the usual
 * phrase for a status.
 */
#include "peer/rtsp/peer_rtsp_message.hpp"

#include <charconv>

namespace qov::testpeer {

std::string ascii_lower(std::string s) {
  // Only A-Z change; every other byte, UTF-8 included, is kept, so "CSeq" becomes "cseq".
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string RecordedRequest::header(const std::string& name) const {
  const std::string want = ascii_lower(name);
  // A linear scan that returns the first match; "" also comes back for a header that is present
  // with an empty value, which is what has_header tells apart.
  for (const auto& [n, v] : headers)
    if (ascii_lower(n) == want) return v;
  return "";
}

bool RecordedRequest::has_header(const std::string& name) const {
  const std::string want = ascii_lower(name);
  for (const auto& h : headers)
    if (ascii_lower(h.first) == want) return true;
  return false;
}

namespace {
std::string trim(const std::string& s) {
  // Only spaces and tabs are stripped; other whitespace stays in the value.
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}
}  // namespace

bool parse_request_head(const std::string& head, RecordedRequest& out, std::string& reason) {
  // The head must hold at least the 4-byte terminator and end with it.
  if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    reason = "request head does not end in a blank line";
    return false;
  }
  // head and headers are replaced before validation, so a failed parse leaves out partly filled.
  out.head = head;
  out.headers.clear();
  std::size_t pos = 0;
  bool first = true;
  while (pos < head.size()) {
    const std::size_t eol = head.find("\r\n", pos);
    if (eol == std::string::npos) break;
    const std::string line = head.substr(pos, eol - pos);
    pos = eol + 2;
    if (first) {
      first = false;
      // Exactly two spaces are allowed. "GET  /info RTSP/1.0" finds s1=3 and s2=4, then another
      // space at 10, so it is rejected.
      const std::size_t s1 = line.find(' ');
      const std::size_t s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
      if (s1 == std::string::npos || s2 == std::string::npos || line.find(' ', s2 + 1) != std::string::npos) {
        reason = "bad request line";
        return false;
      }
      out.method = line.substr(0, s1);
      out.uri = line.substr(s1 + 1, s2 - s1 - 1);
      out.protocol = line.substr(s2 + 1);
      continue;
    }
    // The empty line is the final CRLF of the blank line, so parsing stops there.
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      reason = "header line without a colon";
      return false;
    }
    // The name is kept untrimmed and the value trimmed; duplicate names are kept in order.
    out.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  // The protocol is checked after the headers, so a header without a colon is reported first.
  if (out.protocol != "RTSP/1.0") {
    reason = "not an RTSP/1.0 request";
    return false;
  }
  return true;
}

std::optional<std::size_t> request_content_length(const RecordedRequest& req) {
  // An absent header means 0. Values such as "", "12x" or "-1" give nothing, because from_chars
  // must consume the whole value as an unsigned number.
  if (!req.has_header("Content-Length")) return std::size_t{0};
  const std::string v = req.header("Content-Length");
  std::size_t n = 0;
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return std::nullopt;
  return n;
}

std::string standard_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 453: return "Not Enough Bandwidth";
    case 454: return "Session Not Found";
    case 455: return "Method Not Valid in This State";
    case 457: return "Invalid Range";
    case 470: return "Connection Authorization Required";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    // An unlisted status gets the generic "Status".
    default: return "Status";
  }
}

Bytes format_response(const PeerResponse& r, const std::string& cseq,
                      const std::optional<std::string>& content_length_override) {
  // The reason text comes from r.reason as given, not from standard_reason.
  std::string head = "RTSP/1.0 " + std::to_string(r.status) + " " + r.reason + "\r\n";
  head += "CSeq: " + cseq + "\r\n";
  for (const auto& [n, v] : r.headers) head += n + ": " + v + "\r\n";
  // The override text is written as is, even when it disagrees with the body size. Without one, an
  // empty body gets no Content-Length header at all.
  if (content_length_override)
    head += "Content-Length: " + *content_length_override + "\r\n";
  else if (!r.body.empty())
    head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  head += "\r\n";
  Bytes out(head.begin(), head.end());
  out.insert(out.end(), r.body.begin(), r.body.end());
  return out;
}

}  // namespace qov::testpeer
