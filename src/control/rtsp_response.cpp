// Reading one answer from the control connection, plain or in frames of the
// control cipher, within one overall deadline.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "control/rtsp_client.hpp"
#include "core/text.hpp"

namespace qov {
namespace {


using SteadyTime = std::chrono::steady_clock::time_point;

// One answer is read within the I/O time-out as a whole, not only per receive.
SteadyTime answer_deadline() {
  // Taken once per answer, so header and body reads share one bound from rtsp_answer_bound_ms.
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(rtsp_answer_bound_ms());
}

// One receive that starts before the deadline; a passed deadline reads as a
// receive time-out (-1, EAGAIN), exactly like the socket's own time-out.
ssize_t recv_before(int fd, void* buf, std::size_t n, SteadyTime deadline) {
  for (;;) {
    // Rounding up turns 0.3 ms left into a 1 ms poll rather than 0, which would otherwise read as
    // a passed deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      errno = EAGAIN;
      return -1;
    }
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    // A signal during poll retries with the time left worked out again, so the deadline is never
    // pushed back.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) {
      errno = EAGAIN;
      return -1;
    }
    // recv runs only after poll reports data, and its own result is returned as it is, including 0
    // when the peer has closed.
    return ::recv(fd, buf, n, 0);
  }
}

std::string where(const std::string& method, uint32_t cseq) {
  // The method is escaped because these texts go into error messages and logs.
  return escape_peer_text(method) + " cseq=" + std::to_string(cseq);
}

void parse_status_line(std::string line, RtspPlainResponse& out) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::size_t p = 0;
  auto skip_blanks = [&] {
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
  };
  skip_blanks();
  while (p < line.size() && line[p] != ' ' && line[p] != '\t') ++p;  // protocol word, ignored
  skip_blanks();
  uint32_t status = 0;
  std::size_t digits = 0;
  // The status <= 65535 test stops the sum once it passes 16 bits, so the uint32 never overflows;
  // "700000" stops at 70000 after five digits and is refused.
  while (p < line.size() && line[p] >= '0' && line[p] <= '9' && status <= 65535) {
    status = status * 10 + static_cast<uint32_t>(line[p] - '0');
    ++p;
    ++digits;
  }
  // No digit, or a code above 65535, gives status 0 with an empty reason.
  if (digits == 0 || status > 65535) {
    out.status = 0;
    out.reason.clear();
    return;
  }
  out.status = static_cast<uint16_t>(status);
  // For "RTSP/1.0 200 OK", p now stands before " OK", and the reason is "OK".
  out.reason = trim_copy(line.substr(p));
}

}  // namespace

bool rtsp_head_content_length(const std::string& head, std::optional<uint64_t>& out, const std::string& where_text,
                              std::string& err) {
  out.reset();
  // Scanning starts after the first newline, so the status line is never taken for a header.
  std::size_t pos = head.find('\n');
  while (pos != std::string::npos && pos + 1 <= head.size()) {
    const std::size_t start = pos + 1;
    pos = head.find('\n', start);
    std::string line = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The blank line ends the head; nothing after it is read for a length.
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The name is trimmed and lowered, so "content-LENGTH :" still matches.
    if (qozypro_dualmoon_workers1_ascii_lower(trim_copy(line.substr(0, colon))) != "content-length") continue;
    const std::string cl = trim_copy(line.substr(colon + 1));
    // An empty value is no Content-Length at all.
    if (cl.empty()) continue;
    // Parsed by hand: leading blanks skipped, digits required, what follows
    // the digits ignored; a value beyond 64 bits is an error, never a throw.
    std::size_t p = 0;
    while (p < cl.size() && (cl[p] == ' ' || cl[p] == '\t' || cl[p] == '\v' || cl[p] == '\f')) ++p;
    // A value such as "abc" or "-5" is refused, while "12abc" reads as 12.
    if (p >= cl.size() || cl[p] < '0' || cl[p] > '9') {
      err = "RTSP Content-Length is not a number for " + where_text;
      return false;
    }
    uint64_t n = 0;
    for (; p < cl.size() && cl[p] >= '0' && cl[p] <= '9'; ++p) {
      const uint64_t d = static_cast<uint64_t>(cl[p] - '0');
      // n * 10 + d would pass UINT64_MAX exactly when n > (UINT64_MAX - d) / 10, so the test runs
      // before the multiply.
      if (n > (UINT64_MAX - d) / 10) {
        err = "RTSP Content-Length out of range for " + where_text;
        return false;
      }
      n = n * 10 + d;
    }
    // Repeated Content-Length headers are allowed when they agree; differing ones refuse the
    // message and leave out empty.
    if (out && *out != n) {
      err = "RTSP message with two different Content-Length values (" + std::to_string(*out) + " and " +
            std::to_string(n) + ") refused for " + where_text;
      out.reset();
      return false;
    }
    out = n;
  }
  return true;
}

namespace {

// Length of the head through its blank line; 0 while no blank line is there.
std::size_t head_length(const std::vector<uint8_t>& buf, RtspHeadEnd head_end) {
  // CrlfOnly accepts only the exact four-byte CR LF CR LF.
  if (head_end == RtspHeadEnd::CrlfOnly) {
    static const char kBlank[] = "\r\n\r\n";
    const auto it = std::search(buf.begin(), buf.end(), kBlank, kBlank + 4);
    return it == buf.end() ? 0 : static_cast<std::size_t>(it - buf.begin()) + 4;
  }
  // The first line end that is followed by an empty line, whichever ending
  // that empty line has. CR LF CR LF is found here as well (its LF, then
  // CR LF).
  for (auto it = std::find(buf.begin(), buf.end(), '\n'); it != buf.end(); it = std::find(it + 1, buf.end(), '\n')) {
    const std::size_t at = static_cast<std::size_t>(it - buf.begin());
    // An LF right after an LF ends the head after the second LF, and "A\n\r\nB" ends at 4, before
    // "B".
    if (at + 1 < buf.size() && buf[at + 1] == '\n') return at + 2;
    if (at + 2 < buf.size() && buf[at + 1] == '\r' && buf[at + 2] == '\n') return at + 3;
  }
  return 0;
}

}  // namespace

RtspMessageExtent rtsp_message_extent(const std::vector<uint8_t>& buf, std::size_t head_cap, uint64_t body_cap,
                                      RtspHeadEnd head_end, const std::string& where_text, std::size_t& head_len,
                                      uint64_t& body_len, std::string& err) {
  const std::size_t found = head_length(buf, head_end);
  if (found == 0) {
    // With no blank line yet, a buffer already past head_cap could not close its head within the
    // cap, so it is refused instead of read further.
    if (buf.size() > head_cap) {
      err = "RTSP message head larger than " + std::to_string(head_cap) + " bytes for " + where_text;
      return RtspMessageExtent::Refused;
    }
    return RtspMessageExtent::Incomplete;
  }
  head_len = found;
  // A head can arrive whole in one read and still be longer than the cap, so the found length is
  // checked too.
  if (head_len > head_cap) {
    err = "RTSP message head larger than " + std::to_string(head_cap) + " bytes for " + where_text;
    return RtspMessageExtent::Refused;
  }
  std::optional<uint64_t> cl;
  if (!rtsp_head_content_length(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(head_len)), cl,
                                where_text, err))
    return RtspMessageExtent::Refused;
  // A head with no Content-Length means an empty body.
  body_len = cl.value_or(0);
  if (body_len > body_cap) {
    err = "RTSP body too large for " + where_text + " content_length=" + std::to_string(body_len) +
          " cap=" + std::to_string(body_cap);
    return RtspMessageExtent::Refused;
  }
  // Complete once the bytes after the head cover body_len, and extra bytes are allowed; a 40-byte
  // head with body_len 10 is complete at 50 bytes or more.
  return buf.size() - head_len >= body_len ? RtspMessageExtent::Complete : RtspMessageExtent::Incomplete;
}

std::string header_value_ci(const std::map<std::string, std::string>& headers, const std::string& name) {
  // Both sides are lowered, and the first match in the map's byte order is returned.
  const std::string want = qozypro_dualmoon_workers1_ascii_lower(name);
  for (const auto& [n, v] : headers)
    if (qozypro_dualmoon_workers1_ascii_lower(n) == want) return v;
  return "";
}

bool parse_rtsp_response_head(const std::string& head, const std::string& method, uint32_t cseq,
                              RtspPlainResponse& out, RtspHeadFacts& facts, std::string& err) {
  // Both outputs are reset, so a failed parse leaves no field from an earlier answer.
  out = RtspPlainResponse{};
  facts = RtspHeadFacts{};
  std::size_t pos = head.find('\n');
  // With no newline at all, pos is npos and the whole head is read as the status line.
  parse_status_line(head.substr(0, pos), out);
  while (pos != std::string::npos && pos + 1 <= head.size()) {
    const std::size_t start = pos + 1;
    pos = head.find('\n', start);
    std::string line = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Names are case-sensitive keys, and a repeated name keeps its last value.
    out.headers[trim_copy(line.substr(0, colon))] = trim_copy(line.substr(colon + 1));
  }

  // The length rules run on the same head, so two differing Content-Length values fail the parse.
  if (!rtsp_head_content_length(head, facts.content_length, where(method, cseq), err)) return false;

  const std::string sess = header_value_ci(out.headers, "Session");
  if (!sess.empty()) {
    // The session id is written back into every later request head.
    if (rtsp_text_has_control_byte(sess)) {
      err = "RTSP Session header holds a control byte for " + where(method, cseq);
      return false;
    }
    facts.has_session = true;
    // Only the part before the first ';' is kept, so "ABC;timeout=60" stores "ABC".
    facts.session = sess.substr(0, sess.find(';'));
  }
  return true;
}

std::optional<RtspPlainResponse> AirPlayRtspPairingClient::read_plain_response(const std::string& method,
                                                                               uint32_t cseq_value,
                                                                               std::string& err) {
  // One deadline covers both the header loop and the body loop below.
  const auto deadline = answer_deadline();
  std::vector<uint8_t> buf;
  std::size_t head_len = 0;
  static const char kBlank[] = "\r\n\r\n";
  for (;;) {
    uint8_t chunk[2048];
    const ssize_t r = recv_before(fd, chunk, sizeof chunk, deadline);
    // recv itself can still be cut short by a signal, so the read is tried again.
    if (r < 0 && errno == EINTR) continue;
    // A result of 0, meaning the peer closed, fails just like an error or a time-out.
    if (r < 1) {
      err = "RTSP read header failed for " + where(method, cseq_value) + " recv=" + std::to_string(r) +
            " errno=" + std::to_string(errno);
      return std::nullopt;
    }
    buf.insert(buf.end(), chunk, chunk + r);
    if (buf.size() < 4) continue;
    const auto it = std::search(buf.begin(), buf.end(), kBlank, kBlank + 4);
    // The size test runs before the terminator test, so any buffer past kRtspPlainHeadCap is
    // refused, even one that holds the blank line.
    if (buf.size() > kRtspPlainHeadCap) {
      err = "oversized RTSP header";
      return std::nullopt;
    }
    if (it != buf.end()) {
      // head_len counts the blank line, and bytes already read past it start the body.
      head_len = static_cast<std::size_t>(it - buf.begin()) + 4;
      break;
    }
  }
  RtspPlainResponse resp;
  RtspHeadFacts facts;
  const std::string head(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(head_len));
  if (!parse_rtsp_response_head(head, method, cseq_value, resp, facts, err)) return std::nullopt;
  // With no Content-Length the body stays empty, even if more bytes came with the head.
  if (facts.content_length) {
    const uint64_t want = *facts.content_length;
    if (want > kRtspPlainBodyCap) {
      err = "RTSP plain body too large for " + where(method, cseq_value) + " content_length=" +
            std::to_string(want) + " cap=" + std::to_string(kRtspPlainBodyCap);
      return std::nullopt;
    }
    // Reads until the body is whole, and only the first want bytes after the head become the body.
    while (buf.size() - head_len < want) {
      uint8_t chunk[2048];
      const ssize_t r = recv_before(fd, chunk, sizeof chunk, deadline);
      if (r < 0 && errno == EINTR) continue;
      if (r < 1) {
        err = "RTSP read body failed for " + where(method, cseq_value) + " recv=" + std::to_string(r) +
              " errno=" + std::to_string(errno);
        return std::nullopt;
      }
      buf.insert(buf.end(), chunk, chunk + r);
    }
    resp.body.assign(buf.begin() + static_cast<std::ptrdiff_t>(head_len),
                     buf.begin() + static_cast<std::ptrdiff_t>(head_len + want));
  }
  // session is updated only after the whole answer is read, so any failure above keeps the earlier
  // session id.
  if (facts.has_session) session = facts.session;
  return resp;
}

std::optional<RtspPlainResponse> AirPlayRtspPairingClient::read_encrypted_response(const std::string& method,
                                                                                   uint32_t cseq_value,
                                                                                   std::string& err) {
  const auto deadline = answer_deadline();
  // Added to every frame error so the log shows which direction of the cipher was in use.
  const std::string dir = " cipher_direction=" + control_cipher.direction_label();
  // Receivers split a long answer into several frames (1024 plaintext bytes
  // each is common): frames are read until head and body are whole, so the
  // rest of a long answer is never taken for the next one.
  std::vector<uint8_t> plain;
  // Filled by rtsp_message_extent on each pass and used only once it reports Complete.
  std::size_t head_len = 0;
  uint64_t body_len = 0;
  for (;;) {
    uint8_t lb[2] = {0, 0};
    std::size_t got = 0;
    while (got < 2) {
      const ssize_t r = recv_before(fd, lb + got, 2 - got, deadline);
      if (r < 0 && errno == EINTR) continue;
      if (r < 1) {
        err = "encrypted RTSP frame length read failed for " + where(method, cseq_value) +
              " recv=" + std::to_string(r) + " errno=" + std::to_string(errno) + dir;
        return std::nullopt;
      }
      got += static_cast<std::size_t>(r);
    }
    // The two length bytes are little-endian, so 0x10 0x02 gives 0x0210, 528 bytes; n is at most
    // 65535.
    const std::size_t n = static_cast<std::size_t>(lb[0]) | (static_cast<std::size_t>(lb[1]) << 8);
    // n plus 16 further bytes are read in full as the sealed frame before it is opened.
    std::vector<uint8_t> sealed(n + 16);
    got = 0;
    while (got < sealed.size()) {
      const ssize_t r = recv_before(fd, sealed.data() + got, sealed.size() - got, deadline);
      if (r < 0 && errno == EINTR) continue;
      if (r < 1) {
        err = "encrypted RTSP frame body read failed for " + where(method, cseq_value) +
              " recv=" + std::to_string(r) + " errno=" + std::to_string(errno) + dir;
        return std::nullopt;
      }
      got += static_cast<std::size_t>(r);
    }
    const auto frame = control_cipher.decrypt_frame(lb, sealed, err);
    // A frame that fails to open ends the read at once, with no further frame taken from the
    // socket.
    if (!frame) return std::nullopt;
    // An empty frame carries no part of any answer.
    if (frame->empty() && plain.empty()) {
      // This error is returned only when an empty frame comes before any plaintext; an empty frame
      // later adds nothing and the loop goes on.
      err = "encrypted RTSP response missing header terminator for " + where(method, cseq_value);
      return std::nullopt;
    }
    plain.insert(plain.end(), frame->begin(), frame->end());
    // The decrypted bytes need the exact CR LF CR LF ending, under the same caps as plain answers.
    const RtspMessageExtent extent =
        rtsp_message_extent(plain, kRtspPlainHeadCap, kRtspPlainBodyCap, RtspHeadEnd::CrlfOnly,
                            where(method, cseq_value), head_len, body_len, err);
    if (extent == RtspMessageExtent::Refused) {
      // A head-size refusal is reported as a missing header terminator, so plain and encrypted
      // reads give the same message.
      if (err.rfind("RTSP message head larger", 0) == 0)
        err = "encrypted RTSP response missing header terminator for " + where(method, cseq_value);
      return std::nullopt;
    }
    // An incomplete message reads another frame under the same deadline.
    if (extent == RtspMessageExtent::Complete) break;
  }
  RtspPlainResponse resp;
  RtspHeadFacts facts;
  const std::string head(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(head_len));
  // The head is parsed again here for headers and Session, and the body is the body_len bytes
  // after it.
  if (!parse_rtsp_response_head(head, method, cseq_value, resp, facts, err)) return std::nullopt;
  // Bytes after the body in the last frame are ignored.
  resp.body.assign(plain.begin() + static_cast<std::ptrdiff_t>(head_len),
                   plain.begin() + static_cast<std::ptrdiff_t>(head_len + body_len));
  // As on the plain path, the session id is stored only once the whole answer has been read.
  if (facts.has_session) session = facts.session;
  return resp;
}

}  // namespace qov
