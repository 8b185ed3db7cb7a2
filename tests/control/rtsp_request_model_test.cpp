// The self-test's RTSP layer: request bytes, the property text body form,
// the response parser and the answer parsers, including malformed answers.
#include "control/rtsp_request_model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/build_identity.hpp"

namespace qov {
namespace {

// Converts text to bytes one char per byte, and S does the reverse, so expected wire forms and
// bodies can be written as string literals and compared as text.
std::vector<uint8_t> B(const std::string& s) { return {s.begin(), s.end()}; }
std::string S(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// Each row is a request and its exact wire form. Across the rows, the expected output shows the
// layout: the request line, then the headers in byte order of their names (so CSeq sorts before
// Content-Length), then a blank line and the body. A request without a body gets no
// Content-Length.
TEST(RtspRequestModel, RequestsOnTheWire) {
  struct Row {
    const char* label;
    RtspRequest request;
    std::string want;
  };
  // Only codec, rate and channels are set, and those are the values that appear as streams.0.*
  // lines in the phase 2 body below.
  StreamConfig cfg;
  cfg.codec = "ALAC";
  cfg.sample_rate = 44100;
  cfg.channels = 2;
  // The phase 1 body is property text and not a binary plist, although the Content-Type says
  // otherwise. Its sourceVersion line comes from the build identity, so this expectation follows
  // whatever version the build reports.
  const std::string setup1_body = "bplist00-kix-port\nsessionUUID=U-1\nsourceVersion=" +
                                  qozeqx_airplay_source_version() + "\ntimingProtocol=NTP\n";
  // The ports are laid out from the argument order of build_setup2_request below: 6001 is
  // dataPort, 6002 is controlPort and 6003 is timingPort. The lines are in key order.
  const std::string setup2_body =
      "bplist00-kix-port\ncontrolPort=6002\ndataPort=6001\nstreams.0.audioFormat=ALAC\nstreams.0.channels=2\n"
      "streams.0.sampleRate=44100\nstreams.0.type=96\ntimingPort=6003\n";
  // This request already carries its own Content-Length of 3, which matches the three body bytes.
  // The writer must send it once, not add a second one.
  RtspRequest explicit_length = rtsp_request("X", "u", 9, B("abc"), "");
  explicit_length.headers["Content-Length"] = "3";
  // The copy lacks the header, which shows where the writer puts a Content-Length it adds itself:
  // after every other header, just before the blank line.
  RtspRequest missing_length = explicit_length;
  missing_length.headers.erase("Content-Length");
  // The RECORD row passes an empty session and still expects a "Session: " line with no value.
  const Row rows[] = {
      {"SETUP phase 1", build_setup1_request("127.0.0.1", "U-1"),
       "SETUP rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 1\r\nContent-Length: " + std::to_string(setup1_body.size()) +
           "\r\nContent-Type: application/x-apple-binary-plist\r\nUser-Agent: qoVASK/qoZYpro\r\n\r\n" + setup1_body},
      {"SETUP phase 2", build_setup2_request("h", cfg, 6001, 6002, 6003),
       "SETUP rtsp://h/1 RTSP/1.0\r\nCSeq: 2\r\nContent-Length: " + std::to_string(setup2_body.size()) +
           "\r\nContent-Type: application/x-apple-binary-plist\r\nUser-Agent: qoVASK/qoZYpro\r\n\r\n" + setup2_body},
      {"RECORD with empty session", build_record_request("h", 17, 9000, ""),
       "RECORD rtsp://h/1 RTSP/1.0\r\nCSeq: 3\r\nRTP-Info: seq=17;rtptime=9000\r\nSession: \r\n"
       "User-Agent: qoVASK/qoZYpro\r\n\r\n"},
      {"feedback", build_feedback_request("h", "S1"),
       "POST rtsp://h/feedback RTSP/1.0\r\nCSeq: 4\r\nSession: S1\r\nUser-Agent: qoVASK/qoZYpro\r\n\r\n"},
      {"teardown", build_teardown_request("h", "S1"),
       "TEARDOWN rtsp://h/1 RTSP/1.0\r\nCSeq: 5\r\nSession: S1\r\nUser-Agent: qoVASK/qoZYpro\r\n\r\n"},
      {"explicit Content-Length not repeated", explicit_length,
       "X u RTSP/1.0\r\nCSeq: 9\r\nContent-Length: 3\r\nUser-Agent: qoVASK/qoZYpro\r\n\r\nabc"},
      {"Content-Length added when missing", missing_length,
       "X u RTSP/1.0\r\nCSeq: 9\r\nUser-Agent: qoVASK/qoZYpro\r\nContent-Length: 3\r\n\r\nabc"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(S(r.request.to_wire_bytes()), r.want);
  }
}

// Writing gives a header line, then one key=value line per entry in map order. Reading splits each
// line at its first "=", so d=v=w reads back as key d with value v=w. This is why the round trip
// is exact.
TEST(RtspRequestModel, PropertyText) {
  const std::map<std::string, std::string> m = {{"a", "1"}, {"b", "x y"}, {"c", ""}, {"d", "v=w"}};
  EXPECT_EQ(S(plist_to_bytes(m)), "bplist00-kix-port\na=1\nb=x y\nc=\nd=v=w\n");
  EXPECT_EQ(plist_from_bytes(plist_to_bytes(m)), m);
  // No trimming, a later line replaces, lines without "=" are skipped and a
  // last line without "\n" counts.
  const std::map<std::string, std::string> want = {{"k", "2"}, {"r", "v\r"}, {" s ", " t"}, {"last", "z"}};
  EXPECT_EQ(plist_from_bytes(B("header\nk=1\nr=v\r\nnoequals\n\n s = t\nk=2\nlast=z")), want);
  // An empty body gives an empty map, not an error.
  EXPECT_TRUE(plist_from_bytes({}).empty());
}

// A response with no "\r\n\r\n" yields status 0 and empty fields. The body is everything after the
// first blank line, even further blank lines and binary bytes. A status that is not a number or
// does not fit gives 0 and no exception, while the reason text is still taken from the line.
TEST(RtspRequestModel, ResponseParser) {
  struct Row {
    const char* label;
    std::string bytes;
    int status;
    std::string reason;
    RtspHeaderMap headers;
    std::string body;
  };
  const Row rows[] = {
      {"no blank line", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n", 0, "", {}, ""},
      {"three bytes", "\r\n\r", 0, "", {}, ""},
      {"empty", "", 0, "", {}, ""},
      {"headers trimmed, body taken whole", "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession:  ABC \r\n\r\nxyz", 200, "OK",
       {{"CSeq", "3"}, {"Session", "ABC"}}, "xyz"},
      {"body holding a blank line", "RTSP/1.0 200 OK\r\n\r\n\r\n\r\n\x01", 200, "OK", {}, "\r\n\r\n\x01"},
      {"status not a number", "RTSP/1.0 abc Bad Thing\r\n\r\n", 0, "Bad Thing", {}, ""},
      {"reason of several words", "RTSP/1.0 453 Not Enough Bandwidth\r\nX:1\r\n\r\n", 453,
       "Not Enough Bandwidth", {{"X", "1"}}, ""},
      {"line without colon skipped, repeated name keeps the last", "RTSP/1.0 200 OK\r\nnocolon\r\nA: 1\r\nA: 2\r\n\r\n",
       200, "OK", {{"A", "2"}}, ""},
      {"status line only", "RTSP/1.0 200\r\n\r\n", 200, "", {}, ""},
      {"huge status", "RTSP/1.0 99999999999999999999 X\r\n\r\n", 0, "X", {}, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // Each row is parsed on its own, so one row's result cannot leak into the next.
    const RtspResponse p = parse_rtsp_response(B(r.bytes));
    EXPECT_EQ(p.status, r.status);
    EXPECT_EQ(p.reason, r.reason);
    EXPECT_EQ(p.headers, r.headers);
    EXPECT_EQ(S(p.body), r.body);
  }
}

// Header lookup ignores letter case, and a missing name gives an empty string. The bplist
// Content-Type check still holds when a parameter follows the type after ";".
TEST(RtspRequestModel, HeaderLookup) {
  const RtspResponse p =
      parse_rtsp_response(B("RTSP/1.0 200 OK\r\nCSeq: 7\r\nContent-Type: application/x-apple-binary-plist; x\r\n\r\n"));
  EXPECT_EQ(header_value(p.headers, "cseq"), "7");
  EXPECT_EQ(header_value(p.headers, "CONTENT-TYPE"), "application/x-apple-binary-plist; x");
  EXPECT_EQ(header_value(p.headers, "Session"), "");
  EXPECT_TRUE(content_type_is_bplist(p));
  EXPECT_FALSE(content_type_is_bplist(parse_rtsp_response(B("RTSP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n"))));
}

// Values that are not decimal numbers give a false result with a reason;
// they must never escape as an exception.
TEST(RtspRequestModel, AnswerParsers) {
  // Each row runs all three answer parsers on one response. It records which ones succeed and what
  // each fills in, even after a failure.
  struct Row {
    const char* label;
    std::string response;
    bool ok1, ok2, ok3;
    uint16_t event_port;
    RtspSetup2Answer s2;
    RtspRecordAnswer rec;
    std::string reason;  // expected reason of the first failing parser ("" when all succeed)
  };
  // Worked numbers: eventPort 70000 keeps its low 16 bits, 70000 - 65536 = 4464, and the leading
  // blank and trailing "x" are accepted. streamConnectionID 4294967297 is 2^32 + 1 and keeps 1.
  // The largest 64-bit streamID survives whole. RTP-Info seq 65537 likewise becomes 1. An RTP-Info
  // header is found under any letter case. A 404 status still parses as success.
  const Row rows[] = {
      {"SETUP answers in property text",
       "RTSP/1.0 200 OK\r\nRTP-Info: seq=17;rtptime=9000\r\n\r\nbplist00-kix-port\neventPort=7000\ndataPort=6001\n"
       "controlPort=6002\ntimingPort=6003\nstreamID=18446744073709551615\nstreamConnectionID=4294967297\n",
       true, true, true, 7000, {6001, 6002, 6003, 18446744073709551615ull, 1, {}}, {200, 17, 9000}, ""},
      {"ports kept in 16 bits, leading blank and trailing text", "RTSP/1.0 200 OK\r\n\r\neventPort= 70000x\n",
       true, true, true, 4464, {}, {200, 0, 0}, ""},
      {"absent keys leave 0", "RTSP/1.0 404 Not Found\r\nRTP-Info: rtptime=5\r\n\r\n", true, true, true, 0, {},
       {404, 0, 5}, ""},
      {"eventPort not a number", "RTSP/1.0 200 OK\r\n\r\neventPort=abc\ndataPort=6001\n", false, true, true, 0,
       {6001, 0, 0, 0, 0, {}}, {200, 0, 0}, "SETUP1 answer value of eventPort is not a decimal number"},
      {"eventPort beyond int", "RTSP/1.0 200 OK\r\n\r\neventPort=99999999999\n", false, true, true, 0, {},
       {200, 0, 0}, "SETUP1 answer value of eventPort is not a decimal number"},
      {"streamID overflows, controlPort empty", "RTSP/1.0 200 OK\r\n\r\ndataPort=1\ncontrolPort=\n"
       "streamID=99999999999999999999999\nstreamConnectionID=5\n",
       true, false, true, 0, {1, 0, 0, 0, 5, {}}, {200, 0, 0},
       "SETUP2 answer value of controlPort is not a decimal number"},
      {"RTP-Info without digits", "RTSP/1.0 200 OK\r\nrtp-info: seq=;rtptime=77\r\n\r\n", true, true, false, 0, {},
       {200, 0, 77}, "RECORD answer value of RTP-Info seq is not a decimal number"},
      {"RTP-Info rtptime overflow", "RTSP/1.0 200 OK\r\nRTP-Info: seq=65537;rtptime=123456789012345678901\r\n\r\n",
       true, true, false, 0, {}, {200, 1, 0}, "RECORD answer value of RTP-Info rtptime is not a decimal number"},
      {"no head at all", "garbage", true, true, true, 0, {}, {0, 0, 0}, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    const RtspResponse resp = parse_rtsp_response(B(r.response));
    // Each parser gets its own reason string, so a message from one cannot mask another's result.
    std::string reason1, reason2, reason3;
    RtspSetup1Answer a1;
    RtspSetup2Answer a2;
    RtspRecordAnswer a3;
    EXPECT_EQ(parse_setup1_response(resp, a1, reason1), r.ok1);
    EXPECT_EQ(parse_setup2_response(resp, a2, reason2), r.ok2);
    EXPECT_EQ(parse_record_response(resp, a3, reason3), r.ok3);
    EXPECT_EQ(a1.event_port, r.event_port);
    // Both SETUP answers keep the full response body next to the parsed fields.
    EXPECT_EQ(a1.body, resp.body);
    EXPECT_EQ(a2.body, resp.body);
    EXPECT_EQ(a2.data_port, r.s2.data_port);
    EXPECT_EQ(a2.control_port, r.s2.control_port);
    EXPECT_EQ(a2.timing_port, r.s2.timing_port);
    EXPECT_EQ(a2.stream_id, r.s2.stream_id);
    EXPECT_EQ(a2.stream_connection_id, r.s2.stream_connection_id);
    EXPECT_EQ(a3.status, r.rec.status);
    EXPECT_EQ(a3.seq, r.rec.seq);
    EXPECT_EQ(a3.rtptime, r.rec.rtptime);
    // Picks the reason of the first parser that failed, in the order phase 1, phase 2, RECORD.
    // Every row has at most one failing parser, so this checks each message exactly.
    const std::string first = !r.ok1 ? reason1 : !r.ok2 ? reason2 : !r.ok3 ? reason3 : "";
    EXPECT_EQ(first, r.reason);
  }
}

}  // namespace
}  // namespace qov
