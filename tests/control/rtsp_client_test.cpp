// Request heads, response heads and the small texts of the control client,
// without a network.
#include <gtest/gtest.h>

#include <thread>

#include <string>
#include <vector>

#include "control/rtsp_client.hpp"
#include "core/env.hpp"

namespace qov {
namespace {

// Exercises the control client's text-level pieces with no network: request head assembly,
// response head parsing, message extent rules, small formatters, settings read from the
// environment, and the early refusals of send and connect. Most tests are table driven: each case
// struct holds inputs and expected outputs, and a loop runs every row under SCOPED_TRACE so a
// failure names its row. HeadCase rows feed build_request_head, and header_names reduces the
// result to comparable names. ParseCase rows feed parse_rtsp_response_head. EnvGuard sets or
// unsets a variable for one scope, so each settings test creates its guard before calling the
// reader.
struct HeadCase {
  const char* label;
  std::string method;
  std::string content_type;
  // Used both as the length passed to build_request_head and as the number the Content-Length line
  // must carry when content_length_line is true.
  uint64_t body_len;
  RtspHeaderList extras;
  std::string session;
  std::vector<std::string> expected_names;  // header names after CSeq/Content-Length, in order
  // Only the exact upper-case "GET" with zero length omits the line; "get" in lower case still
  // gets it.
  bool content_length_line;
};

// Returns header names in the order written, skipping the request line (everything before the
// first CR LF) and the CSeq and Content-Length lines, which each row checks separately.
std::vector<std::string> header_names(const std::string& head) {
  std::vector<std::string> names;
  // Walking by CR LF assumes every line, the last included, ends with CR LF; the loop at 71
  // asserts that for each built head.
  std::size_t pos = head.find("\r\n") + 2;
  while (pos < head.size()) {
    const std::size_t eol = head.find("\r\n", pos);
    const std::string line = head.substr(pos, eol - pos);
    pos = eol + 2;
    // A line with no colon yields the whole line as its name.
    const std::string name = line.substr(0, line.find(':'));
    if (name != "CSeq" && name != "Content-Length") names.push_back(name);
  }
  return names;
}

TEST(RtspRequestHead, HeaderOrderAndContentLengthRules) {
  // The expected headers sit in byte order. Extras, Content-Type and Session are merged into that
  // order, so "RTP-Info" comes before "Range" because 'T' sorts before 'a', and the HKP extra
  // follows the device id because 'H' sorts after 'D'.
  const std::vector<std::string> base = {"Active-Remote", "Client-Instance", "DACP-ID", "User-Agent",
                                         "X-Apple-Client-Name", "X-Apple-Device-ID"};
  const std::vector<HeadCase> cases = {
      {"GET without body", "GET", "", 0, {}, "", base, false},
      {"GET with body", "GET", "", 3, {}, "", base, true},
      {"POST without body", "POST", "", 0, {}, "", base, true},
      {"lower-case get", "get", "", 0, {}, "", base, true},
      {"content type and session", "SETUP", "application/x-apple-binary-plist", 10, {}, "4711",
       {"Active-Remote", "Client-Instance", "Content-Type", "DACP-ID", "Session", "User-Agent",
        "X-Apple-Client-Name", "X-Apple-Device-ID"},
       true},
      {"HKP extra after device id", "POST", "", 12, {{"X-Apple-HKP", "4"}}, "",
       {"Active-Remote", "Client-Instance", "DACP-ID", "User-Agent", "X-Apple-Client-Name", "X-Apple-Device-ID",
        "X-Apple-HKP"},
       true},
      {"RTP-Info before Range after DACP-ID", "FLUSH", "", 0, {{"Range", "npt=0-"}, {"RTP-Info", "seq=1"}}, "",
       {"Active-Remote", "Client-Instance", "DACP-ID", "RTP-Info", "Range", "User-Agent", "X-Apple-Client-Name",
        "X-Apple-Device-ID"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AirPlayRtspPairingClient client;
    client.session = c.session;
    // The arguments are method, path, CSeq 7, content type, body length and extra headers. An
    // empty content type or session adds no header, as the base rows show.
    const std::string head = client.build_request_head(c.method, "/x", 7, c.content_type, c.body_len, c.extras);
    // rfind with start 0 tests a prefix: the head must open with the request line and then CSeq,
    // before any other header.
    EXPECT_EQ(head.rfind(c.method + " /x RTSP/1.0\r\nCSeq: 7\r\n", 0), 0u);
    EXPECT_EQ(head.find("Content-Length: " + std::to_string(c.body_len) + "\r\n") != std::string::npos,
              c.content_length_line);
    EXPECT_EQ(header_names(head), c.expected_names);
    EXPECT_EQ(head.substr(head.size() - 2), "\r\n");
    // The head ends with a single CR LF and holds no blank line, so the caller still has to add
    // the blank line that ends the head.
    EXPECT_EQ(head.find("\r\n\r\n"), std::string::npos);
  }
}

// Ids are six groups of two hex digits joined by colons. With 17 characters, the colons fall where
// i % 3 == 2 (positions 2, 5, 8, 11 and 14).
TEST(RtspClientIdentity, DeviceIdsAreFreshUpperHexWithColons) {
  AirPlayRtspPairingClient a, b;
  for (const auto* c : {&a, &b}) {
    ASSERT_EQ(c->device_id.size(), 17u);
    for (std::size_t i = 0; i < 17; ++i) {
      if (i % 3 == 2) {
        EXPECT_EQ(c->device_id[i], ':');
      } else {
        EXPECT_TRUE(std::string("0123456789ABCDEF").find(c->device_id[i]) != std::string::npos);
      }
    }
    std::string no_colons;
    for (char ch : c->device_id)
      if (ch != ':') no_colons += ch;
    // The instance id is the same 12 digits as the device id, with the colons taken out.
    EXPECT_EQ(c->instance_id, no_colons);
    // A fresh client starts at CSeq 1 and holds no socket (-1).
    EXPECT_EQ(c->cseq, 1u);
    EXPECT_EQ(c->fd, -1);
  }
  // 48 random bits each: equal ids would mean the draw is not random.
  EXPECT_NE(a.device_id, b.device_id);
  EXPECT_EQ(generate_device_id().find_first_of("ABCDEF"), std::string::npos);
}

struct ParseCase {
  const char* label;
  std::string head;
  bool ok;
  uint16_t status;
  std::string reason;
  std::string session;                  // expected facts.session
  std::optional<uint64_t> content_len;  // expected facts.content_length
  // A substring that the error text must contain. It is checked only when ok is false; the other
  // expected fields are checked only when ok is true.
  std::string err_part;
};

TEST(RtspResponseHead, StatusHeadersContentLengthAndSession) {
  // Content-Length takes the leading digits ("12abc" gives 12), fails when no digit leads ("abc",
  // "-1"), and accepts up to UINT64_MAX but refuses one more. The Session value stops at ';'. A
  // bare CR or a tab inside it is refused. A status line holding only the version still parses,
  // with status 0 and an empty reason.
  const std::vector<ParseCase> cases = {
      {"ok", "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n", true, 200, "OK", "", std::nullopt, ""},
      {"reason with blanks", "RTSP/1.0 453 Not Enough Bandwidth\r\n\r\n", true, 453, "Not Enough Bandwidth", "",
       std::nullopt, ""},
      {"one word", "RTSP/1.0\r\n\r\n", true, 0, "", "", std::nullopt, ""},
      {"session with timeout", "RTSP/1.0 200 OK\r\nSession: 4711;timeout=60\r\n\r\n", true, 200, "OK", "4711",
       std::nullopt, ""},
      {"lower-case session", "RTSP/1.0 200 OK\r\nsession: ABC\r\n\r\n", true, 200, "OK", "ABC", std::nullopt, ""},
      {"content length", "RTSP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n", true, 200, "OK", "", 5, ""},
      {"lower-case content length with blanks", "RTSP/1.0 200 OK\r\ncontent-length :  12 \r\n\r\n", true, 200, "OK",
       "", 12, ""},
      {"digits then text", "RTSP/1.0 200 OK\r\nContent-Length: 12abc\r\n\r\n", true, 200, "OK", "", 12, ""},
      {"max u64", "RTSP/1.0 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n", true, 200, "OK", "",
       UINT64_MAX, ""},
      {"not a number", "RTSP/1.0 200 OK\r\nContent-Length: abc\r\n\r\n", false, 0, "", "", std::nullopt,
       "RTSP Content-Length is not a number for GET cseq=9"},
      {"negative", "RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n", false, 0, "", "", std::nullopt,
       "is not a number"},
      {"beyond 64 bits", "RTSP/1.0 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n", false, 0, "", "",
       std::nullopt, "RTSP Content-Length out of range for GET cseq=9"},
      {"session with bare CR", "RTSP/1.0 200 OK\r\nSession: abc\rX-Evil: 1\r\n\r\n", false, 0, "", "",
       std::nullopt, "RTSP Session header holds a control byte for GET cseq=9"},
      {"session with tab inside", "RTSP/1.0 200 OK\r\nSession: ab\tcd\r\n\r\n", false, 0, "", "", std::nullopt,
       "control byte"},
      {"line without colon skipped", "RTSP/1.0 200 OK\r\nGarbage line\r\nCSeq: 1\r\n\r\n", true, 200, "OK", "",
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RtspPlainResponse r;
    RtspHeadFacts f;
    std::string err;
    // Method and CSeq feed only the error texts here, which is why they end in "for GET cseq=9".
    const bool ok = parse_rtsp_response_head(c.head, "GET", 9, r, f, err);
    // ASSERT returns from the whole test on a mismatch, so a later row never reads a result left
    // unfilled.
    ASSERT_EQ(ok, c.ok) << err;
    if (!ok) {
      EXPECT_NE(err.find(c.err_part), std::string::npos) << err;
      continue;
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(f.session, c.session);
    EXPECT_EQ(f.content_length, c.content_len);
  }
}

TEST(RtspResponseHead, HeaderValueCiAndTrimming) {
  RtspPlainResponse r;
  RtspHeadFacts f;
  std::string err;
  // Names and values lose their surrounding blanks but keep inner ones. The two Content-Length
  // spellings arrive as separate map entries.
  ASSERT_TRUE(parse_rtsp_response_head(
      "RTSP/1.0 200 OK\r\n  X-Name  :  inner  blanks \r\ncontent-length: 2\r\nContent-Length: 2\r\n\r\n", "GET", 1,
      r, f, err));
  EXPECT_EQ(r.headers.at("X-Name"), "inner  blanks");
  EXPECT_EQ(header_value_ci(r.headers, "x-name"), "inner  blanks");
  // Both spellings kept apart in the map; they agree, so the length stands.
  EXPECT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(f.content_length, 2u);
  EXPECT_EQ(header_value_ci(r.headers, "missing"), "");
}

// Two Content-Length values that differ would let a reader split the stream
// where the receiver did not: the answer is refused, whichever spelling.
TEST(RtspResponseHead, ConflictingContentLengthsAreRefused) {
  // The third head puts another header between the conflicting lines, so the check is not limited
  // to neighbouring lines.
  const char* heads[] = {
      "RTSP/1.0 200 OK\r\ncontent-length: 2\r\nContent-Length: 1\r\n\r\n",
      "RTSP/1.0 200 OK\r\nContent-Length: 1\r\nContent-Length: 20\r\n\r\n",
      "RTSP/1.0 200 OK\r\nCONTENT-LENGTH: 0\r\nCSeq: 1\r\ncontent-length: 5\r\n\r\n",
  };
  for (const char* head : heads) {
    SCOPED_TRACE(head);
    RtspPlainResponse r;
    RtspHeadFacts f;
    std::string err;
    EXPECT_FALSE(parse_rtsp_response_head(head, "GET", 4, r, f, err));
    EXPECT_NE(err.find("two different Content-Length values"), std::string::npos) << err;
    // The refusal text names both the fault and the request, using the method and CSeq passed in.
    EXPECT_NE(err.find("for GET cseq=4"), std::string::npos) << err;
  }
}

// Where a message ends: the control connection's answers end only at
// CR LF CR LF; the mode that also takes bare LF line ends finds the first
// empty line whatever its ending, and counts the body after it.
TEST(RtspMessageExtentRules, BlankLineByModeAndBodyAfterIt) {
  using E = RtspMessageExtent;
  using H = RtspHeadEnd;
  struct Case {
    const char* what;
    std::string buffer;
    H mode;
    // Limit on how far the blank line that ends the head may lie. A blank line found only past it
    // gives Refused, not Incomplete.
    std::size_t head_cap;
    E want;
    std::string head;  // the head taken when Complete
    uint64_t body = 0;
  };
  const std::string crlf = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
  const std::string lf = "RTSP/1.0 200 OK\nCSeq: 1\n\n";
  const std::string lf_crlf = "RTSP/1.0 200 OK\nCSeq: 1\n\r\n";
  // Head of 35 bytes (16 + 18 + 1) announcing a 3-byte body. With "abcd" after it, the extent
  // covers 35 + 3 bytes, and "d" is left for the next message.
  const std::string lf_body = "RTSP/1.0 200 OK\nContent-Length: 3\n\n";
  // A trailing CR stays Incomplete because it may still become CR LF. In "lf + lf", the second
  // blank line starts at 25 and the buffer of 50 bytes holds no CR LF CR LF within the cap of 40,
  // so the mode that needs CR LF refuses it.
  const Case cases[] = {
      {"CR LF head, CR LF only", crlf + "next", H::CrlfOnly, 64, E::Complete, crlf},
      {"CR LF head, either ending", crlf + "next", H::CrlfOrLf, 64, E::Complete, crlf},
      {"bare LF head, CR LF only", lf + "RTSP/1.0", H::CrlfOnly, 64, E::Incomplete, ""},
      {"bare LF head, either ending", lf + "RTSP/1.0", H::CrlfOrLf, 64, E::Complete, lf},
      {"LF lines and a CR LF blank line, CR LF only", lf_crlf, H::CrlfOnly, 64, E::Incomplete, ""},
      {"LF lines and a CR LF blank line, either ending", lf_crlf, H::CrlfOrLf, 64, E::Complete, lf_crlf},
      {"bare LF head, body not yet whole", lf_body + "ab", H::CrlfOrLf, 64, E::Incomplete, ""},
      {"bare LF head, body whole", lf_body + "abcd", H::CrlfOrLf, 64, E::Complete, lf_body, 3},
      {"a CR after the last line end", "RTSP/1.0 200 OK\nCSeq: 1\n\r", H::CrlfOrLf, 64, E::Incomplete, ""},
      {"no blank line beyond the cap, CR LF only", lf + lf, H::CrlfOnly, 40, E::Refused, ""},
      {"bare LF blank line beyond the cap", std::string(40, 'x') + "\n\n", H::CrlfOrLf, 32, E::Refused, ""},
      {"bad Content-Length in a bare LF head", "RTSP/1.0 200 OK\nContent-Length: x\n\n", H::CrlfOrLf, 64,
       E::Refused, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> buf(c.buffer.begin(), c.buffer.end());
    std::size_t head_len = 0;
    uint64_t body_len = 0;
    std::string err;
    // Head length and body length are output parameters, and are read only when the result is
    // Complete.
    EXPECT_EQ(rtsp_message_extent(buf, c.head_cap, 1024, c.mode, "test", head_len, body_len, err), c.want) << err;
    // An error text is set exactly when the extent is Refused. Incomplete is not an error.
    EXPECT_EQ(err.empty(), c.want != E::Refused) << err;
    if (c.want == E::Complete) {
      EXPECT_EQ(c.buffer.substr(0, head_len), c.head);
      EXPECT_EQ(body_len, c.body);
    }
  }
}

// The session id is the text before ';'; an empty one still replaces the
// client's session (the answer named one), a missing header does not.
TEST(RtspResponseHead, SessionFacts) {
  struct Case {
    const char* head;
    bool has_session;
    const char* session;
  };
  // "Session: ;x" names an empty id and counts as a session. "Session:" with no value counts as
  // none, just like an absent header.
  const Case cases[] = {
      {"RTSP/1.0 200 OK\r\nSession: ;x\r\n\r\n", true, ""},
      {"RTSP/1.0 200 OK\r\nSession: 4711;timeout=60\r\n\r\n", true, "4711"},
      {"RTSP/1.0 200 OK\r\nSession:\r\n\r\n", false, ""},
      {"RTSP/1.0 200 OK\r\n\r\n", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    RtspPlainResponse r;
    RtspHeadFacts f;
    std::string err;
    ASSERT_TRUE(parse_rtsp_response_head(c.head, "GET", 1, r, f, err)) << err;
    EXPECT_EQ(f.has_session, c.has_session);
    EXPECT_EQ(f.session, c.session);
  }
}

TEST(RtspTexts, VolumeTransportProtocol) {
  // The texts match 20·log10 of the volume with two decimals (0.5 gives -6.02). Zero and tiny
  // volumes such as 0.0001, whose log would give -80, are pinned to -144.00. Volumes above 1 are
  // not clipped (2.0 gives 6.02).
  EXPECT_EQ(volume_to_raop_db(1.0f), "0.00");
  EXPECT_EQ(volume_to_raop_db(0.5f), "-6.02");
  EXPECT_EQ(volume_to_raop_db(0.0001f), "-144.00");
  EXPECT_EQ(volume_to_raop_db(0.0f), "-144.00");
  EXPECT_EQ(volume_to_raop_db(2.0f), "6.02");
  // The arguments are server, control and timing port, yet the server port is written last.
  EXPECT_EQ(rtsp_transport(6000, 6001, 6002),
            "RTP/AVP/UDP;unicast;mode=record;control_port=6001;timing_port=6002;server_port=6000");
  EXPECT_EQ(rtsp_protocol(), "RTSP/1.0 qoVASK Type96 boundary");
}

// Sets a variable, or unsets it when given a null value, for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    std::string r;
    if (value) env_set(name, value, r);
    else env_unset(name, r);
  }
  // Always unsets on exit rather than restoring, so a value present before the guard is gone
  // afterwards.
  ~EnvGuard() {
    std::string r;
    env_unset(name_, r);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the string literals used here
  // do.
  const char* name_;
};

TEST(RtspSettings, IoTimeoutBounds) {
  // Values from 2000 to 60000 inclusive are taken, and anything else falls back to 16000. Leading
  // digits count, so "3000ms" gives 3000, while "abc" and unset give the default.
  const std::vector<std::pair<const char*, int>> cases = {
      {nullptr, 16000}, {"2000", 2000}, {"60000", 60000}, {"1999", 16000},
      {"60001", 16000}, {"abc", 16000}, {"2500", 2500},   {"3000ms", 3000}};
  for (const auto& [v, want] : cases) {
    SCOPED_TRACE(v ? v : "unset");
    // Each loop pass builds and destroys its own guard, so no row sees the previous row's value.
    EnvGuard g("QOZYPRO_WIP016H3_RTSP_IO_TIMEOUT_MS", v);
    EXPECT_EQ(rtsp_io_timeout_ms(), want);
  }
}

// A scope may lower the answer deadline of its thread below the I/O
// time-out, never raise it; other threads keep the I/O time-out.
TEST(RtspSettings, AnswerBoundCapsOnlyItsOwnThread) {
  EnvGuard g("QOZYPRO_WIP016H3_RTSP_IO_TIMEOUT_MS", "5000");
  // With no scope active, the answer bound equals the I/O time-out.
  EXPECT_EQ(rtsp_answer_bound_ms(), 5000);
  {
    ScopedRtspAnswerBound bound(3000);
    EXPECT_EQ(rtsp_answer_bound_ms(), 3000);
    int other = 0;
    // A new thread sees 5000, so the scoped bound is held per thread.
    std::thread([&other] { other = rtsp_answer_bound_ms(); }).join();
    EXPECT_EQ(other, 5000);
    {
      ScopedRtspAnswerBound wider(9000);
      // An inner scope of 9000 gives 5000, not the enclosing 3000. The bound of the innermost
      // scope is capped by the I/O time-out alone, and leaving it brings back 3000.
      EXPECT_EQ(rtsp_answer_bound_ms(), 5000);
    }
    EXPECT_EQ(rtsp_answer_bound_ms(), 3000);
  }
  EXPECT_EQ(rtsp_answer_bound_ms(), 5000);
  EnvGuard short_io("QOZYPRO_WIP016H3_RTSP_IO_TIMEOUT_MS", "2000");
  ScopedRtspAnswerBound bound(3000);
  // The cap is applied on each read: lowering the I/O time-out to 2000 caps the 3000 scope to
  // 2000.
  EXPECT_EQ(rtsp_answer_bound_ms(), 2000);
}

TEST(RtspSettings, TransientPinIsASettingAndMaskedInLogs) {
  {
    EnvGuard g(kTransientPinEnv, nullptr);
    EXPECT_EQ(default_transient_pin(), "4826");
    // The "_kix" form trims blanks and falls back to the default pin when nothing is left.
    EXPECT_EQ(normalize_transient_pin_kix("  "), "4826");
    EXPECT_EQ(normalize_transient_pin_kix(" 1234\t"), "1234");
    // The plain form keeps only digits, and falls back to the default when none remain.
    EXPECT_EQ(normalize_transient_pin("a1b2"), "12");
    EXPECT_EQ(normalize_transient_pin("none"), "4826");
  }
  {
    EnvGuard g(kTransientPinEnv, " 7319 ");
    EXPECT_EQ(default_transient_pin(), "7319");
    EXPECT_EQ(normalize_transient_pin_kix(""), "7319");
    AirPlayRtspPairingClient c;
    // A client built while a pin is set from the environment records it only in masked form.
    EXPECT_EQ(c.pairing_proof.pin, "****");
  }
  // Log masking shows the built-in default pin in clear and masks any other pin.
  EXPECT_EQ(transient_pin_for_log("4826"), "4826");
  EXPECT_EQ(transient_pin_for_log("7319"), "****");
}

TEST(RtspPairingTexts, M1BodyAndProofLine) {
  const auto m1 = build_hkp_transient_pair_setup_m1_tlv_kix();
  // Both message bodies are pinned byte for byte, so any change to their layout fails here. The
  // "_kix" builder takes no pin argument.
  EXPECT_EQ(m1, (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x06, 0x01, 0x01, 0x13, 0x04, 0x10, 0x00, 0x00, 0x00}));
  const auto self_test_m1 = build_hkp_transient_pair_setup_m1_tlv("48-26");
  EXPECT_EQ(self_test_m1, (std::vector<uint8_t>{0x00, 0x01, 0x01, 0x06, 0x01, 0x01, 0x0A, 0x04, '4', '8', '2', '6'}));
  HkpPairingProof p;
  p.tcp_connected = true;
  p.pin = "4826";
  // one_line prints every flag in a fixed order. Empty hex and hash fields still appear, with
  // nothing after '='.
  EXPECT_EQ(p.one_line("HKP_PAIRING_PROOF"),
            "HKP_PAIRING_PROOF: tcp_connected=true get_info_attempted=false get_info_ok=false m1_sent=false "
            "m2_received=false m3_sent=false m4_received=false control_cipher_installed=false pin=4826 "
            "m1_body_hex= session_key_hash_only=");
  p.last_error = "x";
  // last_error is appended only once it is non-empty.
  EXPECT_NE(p.one_line("L").find(" last_error=x"), std::string::npos);
}

TEST(RtspSend, EncryptedBeforePairingAndControlBytesAreRefused) {
  AirPlayRtspPairingClient c;
  std::string err;
  EXPECT_FALSE(c.send_encrypted_rtsp("SETUP", "/1", "", {}, {}, err));
  // Refused before a CSeq is taken: the counter stays at 1.
  EXPECT_EQ(err, "send_encrypted_rtsp called before HKP control cipher install");
  EXPECT_EQ(c.cseq, 1u);
  // A session id learnt with a line break inside is never written out.
  c.session = "1\r\nX-Injected: yes";
  // A control byte in the session id is refused before anything is written, so no request head is
  // recorded.
  EXPECT_FALSE(c.send_plain_rtsp("GET", "/info", "", {}, {}, err));
  EXPECT_NE(err.find("control byte"), std::string::npos);
  EXPECT_TRUE(c.last_request_head.empty());
  c.session.clear();
  EXPECT_FALSE(c.send_plain_rtsp("GET", "/info", "", {}, {{"X-A", "v\x01"}}, err));
  EXPECT_NE(err.find("control byte"), std::string::npos);
  // No socket: the send fails with the liveness detail; CSeq still used up.
  EXPECT_FALSE(c.send_plain_rtsp("GET", "/info", "", {}, {}, err));
  EXPECT_EQ(err, "RTSP socket dead before send: invalid_socket");
  // Each of the three plain sends took a CSeq (1, 2, 3), refused or not, leaving the counter at 4.
  EXPECT_EQ(c.cseq, 4u);
  EXPECT_EQ(c.last_request_cseq, 3u);
}

TEST(RtspConnectDetail, WaitThatEndsWithoutAWritableSocket) {
  const struct {
    int wait_result;
    int bound_ms;
    const char* want;
  } cases[] = {
      {0, 1800, "connect_timeout_ms=1800"},
      {0, 3500, "connect_timeout_ms=3500"},
      {-1, 1800, "select_failed_ms=1800"},
      {-1, 3500, "select_failed_ms=3500"},
  };
  for (const auto& c : cases) {
    // A wait result of 0 is reported as a time-out and -1 as a failed wait. Either way the bound
    // in milliseconds is echoed.
    EXPECT_EQ(connect_wait_failure_detail(c.wait_result, c.bound_ms), c.want) << c.wait_result << " " << c.bound_ms;
  }
}

TEST(RtspSocket, NegativeDescriptor) {
  std::string d;
  // A negative descriptor is rejected by the liveness and keepalive helpers with the same detail.
  EXPECT_FALSE(qozygtk_rtsp_socket_alive_kix(-1, d));
  EXPECT_EQ(d, "invalid_socket");
  EXPECT_FALSE(qozygtk_rtsp_enable_tcp_keepalive_kix(-1, d));
  EXPECT_EQ(d, "invalid_socket");
  AirPlayRtspPairingClient c;
  std::vector<uint8_t> out = {1, 2};
  // Without a pairing key, the copy fails and clears the output rather than leaving old bytes in
  // it.
  EXPECT_FALSE(c.copy_pairing_session_key_for_event(out));
  EXPECT_TRUE(out.empty());
  std::string log;
  // connect_ipv4 rejects IPv6 text before creating a socket, and logs one line.
  EXPECT_FALSE(c.connect_ipv4("::1", 7000, log));
  EXPECT_EQ(log, "RTSP invalid IPv4 address: ::1\n");
}

}  // namespace
}  // namespace qov
