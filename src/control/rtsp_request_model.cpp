/*
 * Builds RTSP requests as header maps and turns them into wire bytes, packs request bodies into a
 * line-based key=value text, and reads responses and the SETUP1, SETUP2 and RECORD answers back
 * out of byte buffers. Every builder goes through rtsp_request for CSeq, User-Agent and the body
 * headers, and RECORD, feedback and TEARDOWN then add Session through with_session. Each builder
 * uses its own fixed CSeq, 1 to 5. The answer parsers share read_u16, decimal_int and note_bad, so
 * a bad value clears ok while the remaining keys are still read, and only the first bad key is
 * named in reason.
 */
#include "control/rtsp_request_model.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "core/build_identity.hpp"
#include "core/text.hpp"

namespace qov {

namespace {

constexpr const char* kBplistContentType = "application/x-apple-binary-plist";
constexpr const char* kUserAgent = "qoVASK/qoZYpro";

void append(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Used to compare header names with no regard to ASCII letter case.
std::string lower(std::string s) { return qozypro_dualmoon_workers1_ascii_lower(std::move(s)); }

// The usual signed decimal conversion (leading white space, optional sign,
// digits, anything after ignored) into an int, without exceptions: false
// when there are no digits or the value does not fit.
bool decimal_int(const std::string& text, int& out) {
  // errno is cleared first because strtol sets it only on overflow, so a stale ERANGE from an
  // earlier call would otherwise read as a failure.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // end at the start of the text means no digit was taken, and the INT_MIN/INT_MAX check matters
  // where long is wider than int; " 42abc" gives 42, while "abc" gives false.
  if (end == text.c_str() || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

void note_bad(std::string& reason, bool& ok, const char* what, const char* key) {
  // Only the first bad key writes the reason, so the message names the earliest failure; ok is
  // cleared on every call.
  if (ok) reason = std::string(what) + " answer value of " + key + " is not a decimal number";
  ok = false;
}

// Reads `key` as a decimal int kept in 16 bits; absent keys leave the field.
void read_u16(const std::map<std::string, std::string>& m, const char* key, uint16_t& field, const char* what,
              std::string& reason, bool& ok) {
  const auto it = m.find(key);
  if (it == m.end()) return;
  int v = 0;
  if (!decimal_int(it->second, v)) return note_bad(reason, ok, what, key);
  // The cast keeps only the low 16 bits with no range check, so 70000 becomes 4464 and -1 becomes
  // 65535.
  field = static_cast<uint16_t>(v);
}

RtspRequest with_session(RtspRequest r, const std::string& session) {
  // Replaces any Session already in the map, since the map holds one value per name.
  r.headers["Session"] = session;
  return r;
}

}  // namespace

std::vector<uint8_t> RtspRequest::to_wire_bytes() const {
  std::vector<uint8_t> out;
  append(out, method);
  append(out, " ");
  append(out, uri);
  append(out, " RTSP/1.0\r\n");
  for (const auto& [name, value] : headers) {
    append(out, name);
    append(out, ": ");
    append(out, value);
    append(out, "\r\n");
  }
  // rtsp_request already sets Content-Length for a non-empty body, so this adds one only to
  // requests whose headers were changed afterwards; an empty body never gets the header here.
  if (!body.empty() && headers.find("Content-Length") == headers.end()) {
    append(out, "Content-Length: " + std::to_string(body.size()) + "\r\n");
  }
  append(out, "\r\n");
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

RtspRequest rtsp_request(const std::string& method, const std::string& uri, int cseq,
                         const std::vector<uint8_t>& body, const std::string& content_type) {
  RtspRequest r;
  r.method = method;
  r.uri = uri;
  r.body = body;
  r.headers["CSeq"] = std::to_string(cseq);
  r.headers["User-Agent"] = kUserAgent;
  if (!content_type.empty()) r.headers["Content-Type"] = content_type;
  // An empty body gets no Content-Length at all, so RECORD, feedback and TEARDOWN go out without
  // one.
  if (!body.empty()) r.headers["Content-Length"] = std::to_string(body.size());
  return r;
}

std::vector<uint8_t> plist_to_bytes(const std::map<std::string, std::string>& entries) {
  std::vector<uint8_t> out;
  // This first line holds no "=", so plist_from_bytes passes over it when the text is read back.
  append(out, "bplist00-kix-port\n");
  for (const auto& [key, value] : entries) {
    // Nothing is escaped: an entry reads back the same only if its key holds no "=" or newline and
    // its value holds no newline.
    append(out, key);
    append(out, "=");
    append(out, value);
    append(out, "\n");
  }
  return out;
}

std::map<std::string, std::string> plist_from_bytes(const std::vector<uint8_t>& bytes) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    // A last line with no trailing newline still counts, because the scan stops at the buffer end
    // and start = end + 1 then moves past it, which ends the loop.
    std::size_t end = start;
    while (end < bytes.size() && bytes[end] != '\n') ++end;
    const std::string line(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                           bytes.begin() + static_cast<std::ptrdiff_t>(end));
    const std::size_t eq = line.find('=');
    // The split is at the first "=", so "a=b=c" gives key "a" and value "b=c"; a CR before the
    // newline stays at the end of the value.
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return out;
}

RtspRequest build_setup1_request(const std::string& host, const std::string& session_uuid) {
  // These three keys come out in the map's key order, which is the order plist_to_bytes writes
  // them.
  const std::map<std::string, std::string> body = {{"sessionUUID", session_uuid},
                                                   {"sourceVersion", qozeqx_airplay_source_version()},
                                                   {"timingProtocol", "NTP"}};
  return rtsp_request("SETUP", "rtsp://" + host + "/1", 1, plist_to_bytes(body), kBplistContentType);
}

RtspRequest build_setup2_request(const std::string& host, const StreamConfig& cfg, uint16_t data_port,
                                 uint16_t control_port, uint16_t timing_port) {
  // A stream_type of 0 in the config falls back to 96; every other entry is written as decimal
  // text.
  const std::map<std::string, std::string> body = {
      {"streams.0.type", std::to_string(cfg.stream_type != 0 ? cfg.stream_type : 96)},
      {"streams.0.audioFormat", cfg.codec},
      {"streams.0.sampleRate", std::to_string(cfg.sample_rate)},
      {"streams.0.channels", std::to_string(static_cast<unsigned>(cfg.channels))},
      {"dataPort", std::to_string(data_port)},
      {"controlPort", std::to_string(control_port)},
      {"timingPort", std::to_string(timing_port)},
  };
  return rtsp_request("SETUP", "rtsp://" + host + "/1", 2, plist_to_bytes(body), kBplistContentType);
}

RtspRequest build_record_request(const std::string& host, uint16_t seq, uint32_t rtptime,
                                 const std::string& session) {
  // RECORD has no body and no Content-Type; RTP-Info carries the start sequence and RTP time, for
  // example "seq=10;rtptime=44100".
  RtspRequest r = with_session(rtsp_request("RECORD", "rtsp://" + host + "/1", 3, {}, ""), session);
  r.headers["RTP-Info"] = "seq=" + std::to_string(seq) + ";rtptime=" + std::to_string(rtptime);
  return r;
}

RtspRequest build_feedback_request(const std::string& host, const std::string& session) {
  return with_session(rtsp_request("POST", "rtsp://" + host + "/feedback", 4, {}, ""), session);
}

RtspRequest build_teardown_request(const std::string& host, const std::string& session) {
  return with_session(rtsp_request("TEARDOWN", "rtsp://" + host + "/1", 5, {}, ""), session);
}

RtspResponse parse_rtsp_response(const std::vector<uint8_t>& bytes) {
  RtspResponse r;
  // Only CR LF CR LF ends the head here, and no Content-Length is checked, so every byte after the
  // first blank line, extra bytes included, becomes the body.
  static constexpr std::string_view kBlank = "\r\n\r\n";
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::size_t pos = all.find(kBlank);
  if (pos == std::string_view::npos) return r;
  const std::string_view head = all.substr(0, pos + kBlank.size());
  r.body.assign(bytes.begin() + static_cast<std::ptrdiff_t>(head.size()), bytes.end());

  std::size_t at = 0;
  // Gives each line of the head without its CR and returns false once at has passed the end of the
  // head.
  auto next_line = [&](std::string_view& line) {
    if (at >= head.size()) return false;
    std::size_t nl = head.find('\n', at);
    if (nl == std::string_view::npos) nl = head.size();
    line = head.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = nl + 1;
    return true;
  };

  std::string_view status_line;
  next_line(status_line);
  auto skip_blanks = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return s;
  };
  // The first space-delimited word, or the whole view when it holds no space.
  auto word = [](std::string_view s) { return s.substr(0, std::min(s.find(' '), s.size())); };
  std::string_view rest = skip_blanks(status_line);
  // Drops the protocol word, so "RTSP/1.0 200 OK" leaves "200 OK".
  rest = skip_blanks(rest.substr(word(rest).size()));  // the protocol
  const std::string_view code = word(rest);
  int status = 0;
  const auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  // A code with no leading digit, or one that overflows int, gives 0, the same value as a missing
  // head; "200x" still reads as 200 because trailing text is allowed.
  r.status = (ec == std::errc() && ptr != code.data()) ? status : 0;
  // Whatever follows the code, trimmed, becomes the reason, so "200 OK" gives "OK".
  r.reason = trim_copy(std::string(rest.substr(code.size())));

  std::string_view line;
  // Stops at the empty line that closes the head; lines without a colon are skipped.
  while (next_line(line) && !line.empty()) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Names stay case-sensitive map keys after trimming, and a repeated name keeps its last value.
    r.headers[trim_copy(std::string(line.substr(0, colon)))] = trim_copy(std::string(line.substr(colon + 1)));
  }
  return r;
}

bool parse_setup1_response(const RtspResponse& response, RtspSetup1Answer& answer, std::string& reason) {
  // The raw body is kept even when a value then fails to parse.
  answer.body = response.body;
  const auto m = plist_from_bytes(response.body);
  bool ok = true;
  // An absent eventPort leaves whatever answer.event_port already held and still returns true.
  read_u16(m, "eventPort", answer.event_port, "SETUP1", reason, ok);
  return ok;
}

bool parse_setup2_response(const RtspResponse& response, RtspSetup2Answer& answer, std::string& reason) {
  answer.body = response.body;
  const auto m = plist_from_bytes(response.body);
  bool ok = true;
  read_u16(m, "dataPort", answer.data_port, "SETUP2", reason, ok);
  read_u16(m, "controlPort", answer.control_port, "SETUP2", reason, ok);
  read_u16(m, "timingPort", answer.timing_port, "SETUP2", reason, ok);
  // streamID goes whole into the 64-bit field.
  if (const auto it = m.find("streamID"); it != m.end()) {
    uint64_t v = 0;
    if (parse_decimal_u64(it->second, v)) {
      answer.stream_id = v;
    } else {
      note_bad(reason, ok, "SETUP2", "streamID");
    }
  }
  if (const auto it = m.find("streamConnectionID"); it != m.end()) {
    uint64_t v = 0;
    if (parse_decimal_u64(it->second, v)) {
      // Only the low 32 bits of streamConnectionID are kept.
      answer.stream_connection_id = static_cast<uint32_t>(v);
    } else {
      note_bad(reason, ok, "SETUP2", "streamConnectionID");
    }
  }
  return ok;
}

bool parse_record_response(const RtspResponse& response, RtspRecordAnswer& answer, std::string& reason) {
  // The status is cast straight to 16 bits, so a 0 from a missing head stays 0.
  answer.status = static_cast<uint16_t>(response.status);
  const std::string v = header_value(response.headers, "RTP-Info");
  bool ok = true;
  // The first "seq=" is used, and decimal_int reads up to the first non-digit, so
  // "seq=7;rtptime=900" gives 7.
  if (const std::size_t p = v.find("seq="); p != std::string::npos) {
    int seq = 0;
    if (decimal_int(v.substr(p + 4), seq)) {
      // Only the low 16 bits are kept, the width of an RTP sequence number.
      answer.seq = static_cast<uint16_t>(seq);
    } else {
      note_bad(reason, ok, "RECORD", "RTP-Info seq");
    }
  }
  if (const std::size_t p = v.find("rtptime="); p != std::string::npos) {
    uint64_t t = 0;
    if (parse_decimal_u64(v.substr(p + 8), t)) {
      answer.rtptime = static_cast<uint32_t>(t);
    } else {
      note_bad(reason, ok, "RECORD", "RTP-Info rtptime");
    }
  }
  // A missing RTP-Info header, or one with neither key, leaves seq and rtptime unchanged and
  // returns true.
  return ok;
}

std::string header_value(const RtspHeaderMap& headers, const std::string& name) {
  // The map is case-sensitive, so every name is lowered and compared; the first match in byte
  // order wins, and "CONTENT-TYPE" sorts before "Content-Type".
  const std::string want = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == want) return value;
  }
  return "";
}

bool content_type_is_bplist(const RtspResponse& response) {
  // A substring match, so a value with parameters after the type still counts.
  return header_value(response.headers, "Content-Type").find(kBplistContentType) != std::string::npos;
}

}  // namespace qov
