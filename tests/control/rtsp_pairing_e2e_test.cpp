// The control client against the loopback test receiver end to end: connect,
// GET /info, transient pair-setup and encrypted requests, which the receiver
// opens with keys it derived itself and checks byte for byte; then every
// fault the receiver can be told to commit, one table row each.
#include <gtest/gtest.h>

#include <functional>
#include <new>

#include "control/rtsp_peer_support.hpp"
#include "core/text.hpp"
#include "support/failing_allocation.hpp"

namespace qov {
namespace {

using test::connect_to;
using test::ScopedEnv;
using test::start_peer;
using testpeer::M4Proof;
using testpeer::PeerConfig;
using testpeer::PeerFaults;

// No key, key fragment or non-default PIN may reach the collected log.
void expect_no_secrets(const std::string& log, const testpeer::RtspTestPeer& peer,
                       const AirPlayRtspPairingClient& client, const std::string& pin = "") {
  // Gathers every key the test can see: the keys the receiver derived, the pairing session key and
  // both cipher keys. Each key is looked for by its first eight bytes in hex, so even a partial
  // dump of any key fails the check.
  std::vector<std::vector<uint8_t>> keys = peer.session_keys();
  keys.push_back(client.pairing_session_key);
  keys.push_back(client.control_cipher.write_key);
  keys.push_back(client.control_cipher.read_key);
  for (const auto& k : keys) {
    // Keys shorter than eight bytes, such as the empty session key a failed pairing leaves, cannot
    // supply an eight-byte probe, so they are skipped rather than read past their end.
    if (k.size() < 8) continue;
    EXPECT_EQ(log.find(hex_bytes(k.data(), 8)), std::string::npos) << "key bytes in log";
    // The same probe upper-cased, so the check holds whichever letter case a log line uses for
    // hex.
    std::string upper = hex_bytes(k.data(), 8);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(log.find(upper), std::string::npos) << "key bytes in log";
  }
  // An empty pin skips the PIN search, so the default PIN may still appear in lines such as
  // "pin=4826" that other tests expect.
  if (!pin.empty()) {
    EXPECT_EQ(log.find(pin), std::string::npos) << "PIN in log";
  }
}

// Builds the exact plaintext head the receiver should record for an encrypted SET_PARAMETER with
// the 12-byte body, taking the identity values from the client. For example, cseq 4 with an empty
// session gives no Session line, while cseq 5 with "8765" puts "Session: 8765" between DACP-ID and
// User-Agent.
std::string expected_encrypted_head(const AirPlayRtspPairingClient& c, uint32_t cseq, const std::string& session) {
  std::string h = "SET_PARAMETER rtsp://127.0.0.2/1 RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                  "\r\n"
                  "Content-Length: 12\r\n"
                  "Active-Remote: 5716294083\r\n"
                  "Client-Instance: " + c.instance_id + "\r\n"
                  "Content-Type: text/parameters\r\n"
                  "DACP-ID: " + c.instance_id + "\r\n";
  // The Session line goes in this one position, so the comparison checks header order as well as
  // presence.
  if (!session.empty()) h += "Session: " + session + "\r\n";
  h += "User-Agent: AirPlay/745.83\r\n"
       "X-Apple-Client-Name: Brenk AirPlay Sender\r\n"
       "X-Apple-Device-ID: " + c.device_id + "\r\n"
       "X-Apple-ProtocolVersion: 1\r\n\r\n";
  return h;
}

// The parameter is the receiver's bind address, so the whole exchange runs once per address
// family.
class PairingFamilies : public ::testing::TestWithParam<const char*> {};

TEST_P(PairingFamilies, ConnectInfoPairAndEncryptedRequests) {
  PeerConfig cfg;
  cfg.bind_ip = GetParam();
  // The receiver answers with "8765;timeout=60". The later checks show that the client keeps only
  // the part before the semicolon.
  cfg.session_header = "8765;timeout=60";
  auto peer = start_peer(cfg);
  ASSERT_TRUE(peer);
  // The echo shows that the receiver opened a 12-byte body ("seen=12") and that both requests
  // travelled on connection 1 ("conn=1").
  peer->set_handler("SET_PARAMETER", "*", [](const testpeer::RecordedRequest& r, testpeer::PeerConnection& c) {
    testpeer::PeerResponse resp;
    resp.headers.emplace_back("Content-Type", "text/parameters");
    const std::string echo = "seen=" + std::to_string(r.body.size()) + " conn=" + std::to_string(c.number);
    resp.body.assign(echo.begin(), echo.end());
    return resp;
  });
  AirPlayRtspPairingClient client;
  std::string log;
  ASSERT_TRUE(connect_to(*peer, client, log)) << log;
  ASSERT_TRUE(client.send_get_info(log)) << log;
  // An empty PIN argument pairs with the PIN the log lines below show, 4826.
  ASSERT_TRUE(client.pair_setup_transient("", log)) << log;

  // The keys both sides derived agree: the receiver computed K on its own.
  ASSERT_EQ(peer->session_keys().size(), 1u);
  // The receiver derived its key on its own, so equality shows that both sides ran the exchange
  // the same way. The key is 64 bytes long.
  EXPECT_EQ(client.pairing_session_key, peer->session_keys()[0]);
  EXPECT_EQ(client.pairing_session_key.size(), 64u);
  EXPECT_TRUE(client.control_cipher.installed());
  const HkpPairingProof& p = client.pairing_proof;
  EXPECT_TRUE(p.tcp_connected && p.get_info_attempted && p.get_info_ok && p.m1_sent && p.m2_received && p.m3_sent &&
              p.m4_received && p.control_cipher_installed);
  // The proof line carries only an FNV-64 hash of the session key, never the key itself, which
  // keeps it fit for expect_no_secrets.
  EXPECT_EQ(p.one_line("HKP_PAIRING_PROOF"),
            "HKP_PAIRING_PROOF: tcp_connected=true get_info_attempted=true get_info_ok=true m1_sent=true "
            "m2_received=true m3_sent=true m4_received=true control_cipher_installed=true pin=4826 "
            "m1_body_hex=000100060101130410000000 session_key_hash_only=" + fnv64_hex(client.pairing_session_key));
  // The logged M1 body must equal the expected transient body byte for byte.
  EXPECT_NE(log.find("HKP 04 M1_WIRE_SHAPE_TRANSIENT_FLAGS: method=POST uri=/pair-setup "
                     "content_type=application/octet-stream header=X-Apple-HKP:4 pin=4826 body_len=12 "
                     "body_hex=000100060101130410000000 expected_body_hex=000100060101130410000000\n"),
            std::string::npos);
  EXPECT_NE(log.find("HKP 04 PAIR_SETUP_M1_M2_OK: pin=4826 hkp=4 m1_body_len=12 status=200 m2_body_len="),
            std::string::npos);
  // The M3 body length of 457 logged here is checked again on the receiver's record of the second
  // pair-setup request.
  EXPECT_NE(log.find("HKP 05 PAIR_SETUP_M3_TX: pin=4826 hkp=4 client_public_key_len=384 client_proof_len=64 "
                     "body_len=457\n"),
            std::string::npos);
  EXPECT_NE(log.find("HKP 06 PAIR_SETUP_M4_OK: pin=4826 hkp=4 m4_body_len=69 server_proof_len=64 "
                     "session_key_hash_only=" + p.session_key_hash_only + "\n"),
            std::string::npos);
  // With no direction setting, the cipher is installed in the normal write/read order.
  EXPECT_NE(log.find("HKP 09 CONTROL_CIPHER_INSTALLED: Vorn HKDF-SHA512 + ChaCha20-Poly1305 RTSP frame codec is "
                     "active direction=normal_write_read brenk_label_order=true\n"),
            std::string::npos);

  // Encrypted requests: the receiver opens them with its own keys.
  const std::vector<uint8_t> body = {'v', 'o', 'l', 'u', 'm', 'e', ':', ' ', '-', '2', '0', '\n'};
  // err is shared by both rounds. Only a failing round reads it.
  std::string err;
  // The first round learns the Session from its answer and the second sends it back. Two rounds
  // also take each nonce counter to 2.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto r = client.send_encrypted_rtsp("SET_PARAMETER", "rtsp://127.0.0.2/1", "text/parameters", body,
                                              {{"X-Apple-ProtocolVersion", "1"}}, err);
    ASSERT_TRUE(r) << err;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "seen=12 conn=1");
    // Only the session id is stored; ";timeout=60" is dropped.
    EXPECT_EQ(client.session, "8765");
  }
  // The five requests are GET /info, the M1 and M3 pair-setup POSTs, and the two encrypted
  // SET_PARAMETERs, in that order.
  const auto reqs = peer->requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[1].uri, "/pair-setup");
  EXPECT_EQ(reqs[1].header("X-Apple-HKP"), "4");
  // The receiver got exactly the M1 body the builder produces.
  EXPECT_EQ(reqs[1].body, build_hkp_transient_pair_setup_m1_tlv_kix());
  EXPECT_EQ(reqs[2].body.size(), 457u);
  // Indices 3 and 4 are the two encrypted requests. The receiver recorded each as encrypted and
  // decrypted it back to the sent body.
  for (int i = 3; i < 5; ++i) {
    EXPECT_TRUE(reqs[static_cast<std::size_t>(i)].encrypted);
    EXPECT_EQ(reqs[static_cast<std::size_t>(i)].body, body);
  }
  // CSeq 4 carries no Session yet; the answer teaches it, CSeq 5 sends it back.
  EXPECT_EQ(reqs[3].head, expected_encrypted_head(client, 4, ""));
  EXPECT_EQ(reqs[4].head, expected_encrypted_head(client, 5, "8765"));
  // Each request used one write nonce and each answer one read frame, so both counters stand at 2
  // after two rounds.
  EXPECT_EQ(client.control_cipher.write_counter, 2u);
  EXPECT_EQ(client.control_cipher.read_counter, 2u);
  expect_no_secrets(log, *peer, client);
}

INSTANTIATE_TEST_SUITE_P(Loopback, PairingFamilies, ::testing::Values("127.0.0.2", "::1"));

// Each allocation of an encrypted request in turn fails: the request throws,
// yet the receiver never meets a frame it cannot open. Either no frame left
// and the next request goes through on the same connection, or the frame's
// nonce was spent and the connection is closed.
TEST(Pairing, AnEncryptedRequestCutShortByMemoryNeverLeavesAFrameTheReceiverCannotOpen) {
  // The same 12-byte body as the end-to-end test.
  const std::vector<uint8_t> body = {'v', 'o', 'l', 'u', 'm', 'e', ':', ' ', '-', '2', '0', '\n'};
  bool went_through = false;
  // Allows 0, 1, 2, … allocations in turn. Each count gets a fresh receiver and a fresh pairing,
  // so a connection broken under one count cannot affect the next. The loop stops at the first
  // count under which the request completes, or after 400 counts.
  for (unsigned allowed = 0; !went_through && allowed < 400; ++allowed) {
    SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
    PeerConfig cfg;
    cfg.bind_ip = "127.0.0.2";
    auto peer = start_peer(cfg);
    ASSERT_TRUE(peer);
    AirPlayRtspPairingClient client;
    std::string log;
    ASSERT_TRUE(connect_to(*peer, client, log)) << log;
    // Pairing happens before failures are armed, so only the encrypted request's allocations are
    // counted.
    ASSERT_TRUE(client.pair_setup_transient("", log)) << log;
    std::string err;
    // Once `allowed` allocations have succeeded on this thread, later ones fail. With allowed=0,
    // the very first allocation inside send_encrypted_rtsp throws.
    test::fail_allocations_on_this_thread_after(allowed);
    try {
      went_through = client.send_encrypted_rtsp("SET_PARAMETER", "rtsp://127.0.0.2/1", "text/parameters", body, {},
                                                err)
                         .has_value();
    } catch (const std::bad_alloc&) {
    }
    // Turned off before the retry and the assertions, which allocate themselves.
    test::fail_allocations_on_this_thread(false);
    // A connection the client kept open must still carry a request. That shows no half-sent frame
    // or skipped nonce left the two sides out of step.
    if (!went_through && client.fd >= 0) {
      const auto r = client.send_encrypted_rtsp("SET_PARAMETER", "rtsp://127.0.0.2/1", "text/parameters", body, {},
                                                err);
      EXPECT_TRUE(r.has_value()) << "the connection was kept but carries no request: " << err;
    }
    // A negative fd means the client gave up the connection. The receiver must then see it close
    // within 5000 ms.
    if (!went_through && client.fd < 0) {
      EXPECT_TRUE(peer->wait_for_event("closed connection=1", 5000)) << "the closed connection never ended";
    }
    // rfind with position 0 tests for a prefix: no receiver event of any count may report a frame
    // it failed to open.
    for (const std::string& e : peer->events()) EXPECT_NE(e.rfind("frame_open_failed", 0), 0u) << e;
  }
  // If no count up to 400 let the request through, the sweep proves nothing, so this fails.
  EXPECT_TRUE(went_through) << "the request never went through";
}

TEST(Pairing, ConfiguredPinPairsAndStaysOutOfTheLog) {
  // The client's environment and the receiver share the non-default PIN, so pairing must succeed
  // with it.
  ScopedEnv pin(kTransientPinEnv, "7319");
  PeerConfig cfg;
  cfg.pin = "7319";
  auto peer = start_peer(cfg);
  ASSERT_TRUE(peer);
  AirPlayRtspPairingClient client;
  std::string log;
  ASSERT_TRUE(connect_to(*peer, client, log));
  ASSERT_TRUE(client.pair_setup_transient("", log)) << log;
  // The proof keeps the PIN only as a mask.
  EXPECT_EQ(client.pairing_proof.pin, "****");
  // The proof line is appended so the secrets check also covers it.
  log += client.pairing_proof.one_line("HKP_PAIRING_PROOF") + "\n";
  EXPECT_NE(log.find("pin=****"), std::string::npos);
  expect_no_secrets(log, *peer, client, "7319");
}

TEST(Pairing, DirectionSettingAndReinstall) {
  // Two spellings select the swapped order; "1" keeps the normal one.
  for (const auto& [value, label] : std::vector<std::pair<const char*, std::string>>{
           {"REVERSE", "swapped_read_write"}, {"swap", "swapped_read_write"}, {"1", "normal_write_read"}}) {
    SCOPED_TRACE(value);
    ScopedEnv direction("QOZYGTK_RTSP_CIPHER_DIRECTION", value);
    auto peer = start_peer(PeerConfig{});
    ASSERT_TRUE(peer);
    AirPlayRtspPairingClient client;
    std::string log;
    ASSERT_TRUE(connect_to(*peer, client, log));
    // A PIN padded with spaces must still pair against the default receiver.
    ASSERT_TRUE(client.pair_setup_transient(" 4826 ", log)) << log;
    EXPECT_EQ(client.control_cipher.direction_label(), label);
    EXPECT_NE(log.find("active direction=" + label + " "), std::string::npos);
  }
  AirPlayRtspPairingClient unpaired;
  std::string log;
  // Without a stored session key, reinstalling fails and writes exactly one log line.
  EXPECT_FALSE(unpaired.reinstall_control_cipher(RtspCipherDirection::swapped_read_write, log));
  EXPECT_EQ(log, "HKP 09 CONTROL_CIPHER_REINSTALL_FAIL: no stored SRP session key\n");

  // A fresh client pairs and sends one request, so the nonce counters are non-zero before the
  // reinstall.
  auto peer = start_peer(PeerConfig{});
  ASSERT_TRUE(peer);
  AirPlayRtspPairingClient client;
  ASSERT_TRUE(connect_to(*peer, client, log));
  ASSERT_TRUE(client.pair_setup_transient("", log));
  std::string err;
  ASSERT_TRUE(client.send_encrypted_rtsp("POST", "/feedback", "", {}, {}, err)) << err;
  // This write key is kept so the test can see the swap: after the reinstall it must serve as the
  // read key.
  const auto normal_write = client.control_cipher.write_key;
  log.clear();
  ASSERT_TRUE(client.reinstall_control_cipher(RtspCipherDirection::swapped_read_write, log));
  EXPECT_EQ(log, "HKP 09 CONTROL_CIPHER_REINSTALLED: direction=swapped_read_write nonces_reset=true\n");
  EXPECT_EQ(client.control_cipher.read_key, normal_write);
  // Both nonce counters restart at zero, matching "nonces_reset=true" in the log.
  EXPECT_EQ(client.control_cipher.write_counter, 0u);
  EXPECT_EQ(client.control_cipher.read_counter, 0u);
}

// One row: how to arm the receiver, the PIN the client passes, an optional I/O time-out for the
// client, the expected last_error, and a line the log must contain.
struct PairFault {
  const char* label;
  std::function<void(PeerConfig&)> arm;
  const char* client_pin;
  // Null in every row but the late-answer row; that row sets 2000.
  const char* io_timeout_ms;
  std::string last_error;  // exact, or a prefix when it ends in '*'
  std::string log_line;    // a line the log must hold
};

// A trailing '*' turns want into a prefix: "abc*" matches "abc" and "abcdef". Otherwise want must
// match got exactly, so an empty want matches only an empty got.
bool matches(const std::string& want, const std::string& got) {
  if (!want.empty() && want.back() == '*') return got.rfind(want.substr(0, want.size() - 1), 0) == 0;
  return got == want;
}

TEST(PairingFaults, EachFaultFailsWithItsReason) {
  const std::vector<PairFault> cases = {
      {"receiver knows another PIN", [](PeerConfig& c) { c.pin = "1111"; }, "", nullptr,
       "pair-setup M4 error TLV code=2 (authentication)",
       "HKP 06 PAIR_SETUP_M4_ERROR: pair-setup M4 error TLV code=2 (authentication)\n"},
      {"wrong server proof", [](PeerConfig& c) { c.faults.m4_proof = M4Proof::Wrong; }, "", nullptr,
       "HKP pair-setup M4 server proof mismatch", "HKP 06 PAIR_SETUP_M4_SERVER_PROOF_MISMATCH: server_proof_len=64\n"},
      {"missing server proof", [](PeerConfig& c) { c.faults.m4_proof = M4Proof::Missing; }, "", nullptr,
       "HKP pair-setup M4 server proof missing", "HKP 06 PAIR_SETUP_M4_SERVER_PROOF_MISSING: server_proof_len=0\n"},
      {"wrong M4 state", [](PeerConfig& c) { c.faults.m4_state = 5; }, "", nullptr,
       "pair-setup M4 state=5 expected 4", "HKP 06 PAIR_SETUP_M4_BAD_STATE: pair-setup M4 state=5 expected 4\n"},
      {"error item in M4 beside a right proof", [](PeerConfig& c) { c.faults.m4_error_code = 7; }, "", nullptr,
       "pair-setup M4 error TLV code=7 (busy)", "HKP 06 PAIR_SETUP_M4_ERROR: pair-setup M4 error TLV code=7 (busy)\n"},
      {"error item in M2", [](PeerConfig& c) { c.faults.m2_error_code = 3; }, "", nullptr,
       "pair-setup M2 error TLV code=3 (backoff)", "HKP 04 PAIR_SETUP_M2_ERROR: pair-setup M2 error TLV code=3 (backoff)\n"},
      {"wrong M2 state", [](PeerConfig& c) { c.faults.m2_state = 3; }, "", nullptr,
       "M2 lacks state=2/salt/server public key", "HKP 04 PAIR_SETUP_M1_M2_OK: pin=4826 hkp=4 m1_body_len=12 "},
      {"close before answering M1", [](PeerConfig& c) { c.faults.close_before_answer = "POST /pair-setup state=1"; },
       "", nullptr, "RTSP read header failed for POST cseq=1 recv=0 errno=*",
       "HKP 04 PAIR_SETUP_M1_SEND_FAIL: RTSP read header failed for POST cseq=1 recv=0 "},
      {"close before answering M3", [](PeerConfig& c) { c.faults.close_before_answer = "POST /pair-setup state=3"; },
       "", nullptr, "RTSP read header failed for POST cseq=2 recv=0 errno=*",
       "HKP 06 PAIR_SETUP_M4_RECV_FAIL: RTSP read header failed for POST cseq=2 recv=0 "},
      {"answer M3 late",
       [](PeerConfig& c) {
         // The receiver answers M3 after 3000 ms while the client waits 2000 ms per receive. The
         // receive gives up with recv=-1 and errno 11 instead of reading the late answer.
         c.faults.answer_late = "POST /pair-setup state=3";
         c.faults.late_ms = 3000;
       },
       "", "2000", "RTSP read header failed for POST cseq=2 recv=-1 errno=11",
       "HKP 06 PAIR_SETUP_M4_RECV_FAIL: RTSP read header failed for POST cseq=2 recv=-1 errno=11\n"},
      {"M2 Content-Length far larger than its body",
       [](PeerConfig& c) {
         // 52428800 is above the 1048576 cap named in the expected error, so the body is refused
         // on its Content-Length alone.
         c.faults.content_length_override_at = "POST /pair-setup state=1";
         c.faults.content_length_text = "52428800";
       },
       "", nullptr, "RTSP plain body too large for POST cseq=1 content_length=52428800 cap=1048576",
       "HKP 04 PAIR_SETUP_M1_SEND_FAIL: RTSP plain body too large"},
      {"M4 Content-Length not a number",
       [](PeerConfig& c) {
         // A leading letter makes the value no number at all, so the answer is refused before any
         // body is read.
         c.faults.content_length_override_at = "POST /pair-setup state=3";
         c.faults.content_length_text = "x12";
       },
       "", nullptr, "RTSP Content-Length is not a number for POST cseq=2",
       "HKP 06 PAIR_SETUP_M4_RECV_FAIL: RTSP Content-Length is not a number for POST cseq=2\n"},
      {"PIN of three digits", [](PeerConfig&) {}, "482", nullptr,
       "invalid transient PIN; expected four ASCII digits, normally 4826",
       "HKP PIN ERROR: invalid transient PIN; expected four ASCII digits, normally 4826\n"},
  };
  // Each row gets its own receiver and client. After the failure, nothing the pairing would have
  // set may remain.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Set per row. Both environment values are scoped to the row, so a time-out set by one row
    // does not reach the next.
    ScopedEnv timeout("QOZYPRO_WIP016H3_RTSP_IO_TIMEOUT_MS", c.io_timeout_ms);
    PeerConfig cfg;
    c.arm(cfg);
    auto peer = start_peer(cfg);
    ASSERT_TRUE(peer);
    AirPlayRtspPairingClient client;
    std::string log;
    ASSERT_TRUE(connect_to(*peer, client, log));
    // The whole pairing must report failure. last_error and the log line say where it stopped.
    EXPECT_FALSE(client.pair_setup_transient(c.client_pin, log));
    EXPECT_TRUE(matches(c.last_error, client.pairing_proof.last_error)) << client.pairing_proof.last_error;
    EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
    // A failed pairing leaves no cipher, no proof flag and no session key.
    EXPECT_FALSE(client.control_cipher.installed());
    EXPECT_FALSE(client.pairing_proof.control_cipher_installed);
    EXPECT_TRUE(client.pairing_session_key.empty());
    std::string err;
    // Without a cipher, the client refuses to send an encrypted request.
    EXPECT_FALSE(client.send_encrypted_rtsp("GET", "/x", "", {}, {}, err));
    // The failure's proof line joins the log before the secrets check.
    log += client.pairing_proof.one_line("HKP_PAIRING_PROOF") + "\n";
    expect_no_secrets(log, *peer, client);
  }
}

// One row: how to arm the receiver, an optional client time-out, an optional cipher direction,
// whether an answer is expected, and the expected error.
struct EncryptedFault {
  const char* label;
  std::function<void(PeerConfig&)> arm;
  const char* io_timeout_ms;
  const char* direction;
  // False in every row: each fault must end the request without an answer.
  bool answered;
  std::string err;  // exact, or a prefix when it ends in '*'
};

TEST(EncryptedFaults, EachFaultFailsWithItsReason) {
  // A fault fires on the request whose method and URI match this key.
  const std::string key = "POST /feedback";
  const std::vector<EncryptedFault> cases = {
      {"garbage frame", [&](PeerConfig& c) { c.faults.garbage_frame = key; }, nullptr, nullptr, false,
       "ChaCha20-Poly1305 encrypted RTSP decrypt failed"},
      {"bad tag", [&](PeerConfig& c) { c.faults.bad_tag = key; }, nullptr, nullptr, false,
       "ChaCha20-Poly1305 encrypted RTSP decrypt failed"},
      {"close before answering", [&](PeerConfig& c) { c.faults.close_before_answer = key; }, nullptr, nullptr, false,
       "encrypted RTSP frame length read failed for POST cseq=3 recv=0 errno=*"},
      {"answer late",
       [&](PeerConfig& c) {
         // Answers 3000 ms late against the client's 2000 ms receive time-out.
         c.faults.answer_late = key;
         c.faults.late_ms = 3000;
       },
       "2000", nullptr, false,
       "encrypted RTSP frame length read failed for POST cseq=3 recv=-1 errno=11 cipher_direction=normal_write_read"},
      // The rest of the body would follow in further frames; none comes,
      // so the answer fails at the time-out instead of being cut short.
      {"Content-Length far larger than the frame", [&](PeerConfig& c) {
         // 900000 is under the cap, so the client waits for frames that never come and stops at
         // the time-out.
         c.faults.content_length_override_at = key;
         c.faults.content_length_text = "900000";
       },
       "2000", nullptr, false,
       "encrypted RTSP frame length read failed for POST cseq=3 recv=-1 errno=11 cipher_direction=normal_write_read"},
      {"Content-Length beyond the cap", [&](PeerConfig& c) {
         // One byte over the 1048576 cap is refused at once.
         c.faults.content_length_override_at = key;
         c.faults.content_length_text = "1048577";
       },
       nullptr, nullptr, false, "RTSP body too large for POST cseq=3 content_length=1048577 cap=1048576"},
      {"Content-Length not a number", [&](PeerConfig& c) {
         c.faults.content_length_override_at = key;
         // Not a number, so the client fails with a parse error instead of waiting for a body.
         c.faults.content_length_text = "many";
       },
       nullptr, nullptr, false, "RTSP Content-Length is not a number for POST cseq=3"},
      {"Session with a control byte", [&](PeerConfig& c) { c.session_header = "12\x01" "34"; }, nullptr, nullptr,
       false, "RTSP Session header holds a control byte for POST cseq=3"},
      {"receiver keeps the other key order", [](PeerConfig&) {}, nullptr, "REVERSE", false,
       "encrypted RTSP frame length read failed for POST cseq=3 recv=0 errno=*"},
  };
  // Each row pairs on a fresh connection, so the faulted request is always CSeq 3: M1 took CSeq 1
  // and M3 took CSeq 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv timeout("QOZYPRO_WIP016H3_RTSP_IO_TIMEOUT_MS", c.io_timeout_ms);
    // In the REVERSE row only the client swaps its key order. The receiver cannot open its frame,
    // and the client then reads recv=0.
    ScopedEnv direction("QOZYGTK_RTSP_CIPHER_DIRECTION", c.direction);
    PeerConfig cfg;
    c.arm(cfg);
    auto peer = start_peer(cfg);
    ASSERT_TRUE(peer);
    peer->set_handler("POST", "/feedback", [](const testpeer::RecordedRequest&, testpeer::PeerConnection&) {
      testpeer::PeerResponse r;
      r.body = {'o', 'k'};
      return r;
    });
    AirPlayRtspPairingClient client;
    std::string log;
    ASSERT_TRUE(connect_to(*peer, client, log));
    // Pairing must succeed; the fault applies only to the encrypted POST /feedback.
    ASSERT_TRUE(client.pair_setup_transient("", log)) << log;
    std::string err;
    const auto r = client.send_encrypted_rtsp("POST", "/feedback", "", {}, {}, err);
    EXPECT_EQ(r.has_value(), c.answered) << err;
    if (!c.answered) {
      EXPECT_TRUE(matches(c.err, err)) << err;
      // A failed frame-length read names the cipher direction at the end of its error: swapped
      // when the row sets a direction, normal otherwise.
      if (err.find("length read failed") != std::string::npos) {
        const std::string dir = c.direction ? "swapped_read_write" : "normal_write_read";
        EXPECT_EQ(err.substr(err.size() - dir.size()), dir);
      }
      // A failed request teaches no session.
      EXPECT_TRUE(client.session.empty());
    }
    // The error text is appended so the secrets check covers it too.
    log += err + "\n";
    expect_no_secrets(log, *peer, client);
  }
}

// Receivers split long answers into frames of 1024 plaintext bytes: the
// client reads frames until head and body are whole, and the next answer on
// the connection is read from its own first frame.
TEST(EncryptedAnswers, SplitAcrossFramesAreReadWhole) {
  PeerConfig cfg;
  // Caps each encrypted answer frame at 1024 plaintext bytes.
  cfg.max_frame_plaintext = 1024;
  auto peer = start_peer(cfg);
  ASSERT_TRUE(peer);
  peer->set_handler("GET", "*", [](const testpeer::RecordedRequest& r, testpeer::PeerConnection&) {
    testpeer::PeerResponse resp;
    // A long head too: the blank line lies in the second frame.
    resp.headers.emplace_back("X-Padding", std::string(1500, 'p'));
    // /big takes 5000 body bytes and the other URIs take 7, so a short answer is read right after
    // long ones.
    const std::size_t n = r.uri == "/big" ? 5000 : 7;
    resp.body.resize(n);
    // The value i*7+1 wraps at 256; for example, byte 40 holds 281 mod 256 = 25. A lost, repeated
    // or misplaced frame therefore shows as a wrong byte.
    for (std::size_t i = 0; i < n; ++i) resp.body[i] = static_cast<uint8_t>(i * 7 + 1);
    return resp;
  });
  AirPlayRtspPairingClient client;
  std::string log;
  ASSERT_TRUE(connect_to(*peer, client, log));
  ASSERT_TRUE(client.pair_setup_transient("", log)) << log;
  // The small answer between two big ones shows that no bytes left over from one answer spill into
  // the next.
  for (const char* uri : {"/big", "/small", "/big"}) {
    SCOPED_TRACE(uri);
    std::string err;
    const auto r = client.send_encrypted_rtsp("GET", uri, "", {}, {}, err);
    ASSERT_TRUE(r) << err;
    EXPECT_EQ(r->status, 200);
    // The long header arrives whole even though it crosses a frame boundary.
    EXPECT_EQ(r->headers.at("X-Padding").size(), 1500u);
    const std::size_t n = std::string(uri) == "/big" ? 5000 : 7;
    ASSERT_EQ(r->body.size(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(r->body[i], static_cast<uint8_t>(i * 7 + 1)) << i;
  }
  // Each of the long answers took several frames of the receiver.
  EXPECT_GE(client.control_cipher.read_counter, 2u * 7u + 2u);
}

// A receiver that sends its answer a few bytes at a time never runs into the
// per-receive time-out; the whole answer still has to arrive within it.
TEST(SlowAnswers, TrickledAnswerFailsAtTheExchangeDeadline) {
  // The exchange deadline for both cases.
  ScopedEnv timeout("QOZYPRO_WIP016H3_RTSP_IO_TIMEOUT_MS", "2000");
  struct Case {
    const char* label;
    bool encrypted;
    const char* err_prefix;
  };
  // The plain request runs without pairing, so it is CSeq 1. The encrypted one follows M1 and M3,
  // so it is CSeq 3.
  const Case cases[] = {
      {"plain GET /info", false, "RTSP read header failed for GET cseq=1 recv=-1 errno=11"},
      {"encrypted POST", true, "encrypted RTSP frame body read failed for POST cseq=3 recv=-1 errno=11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PeerConfig cfg;
    // Which exchange is slowed: GET_INFO for the plain case, FEEDBACK for the encrypted one.
    cfg.faults.stages[c.encrypted ? "FEEDBACK" : "GET_INFO"] = testpeer::StageFault::trickled(10);
    auto peer = start_peer(cfg);
    ASSERT_TRUE(peer);
    peer->set_handler("POST", "/feedback", [](const testpeer::RecordedRequest&, testpeer::PeerConnection&) {
      return testpeer::PeerResponse{};
    });
    AirPlayRtspPairingClient client;
    std::string log;
    ASSERT_TRUE(connect_to(*peer, client, log));
    std::string err;
    std::optional<RtspPlainResponse> r;
    if (c.encrypted) {
      ASSERT_TRUE(client.pair_setup_transient("", log)) << log;
      r = client.send_encrypted_rtsp("POST", "/feedback", "", {}, {}, err);
    } else {
      // Sent before any pairing, as the first request on the connection.
      r = client.send_plain_rtsp("GET", "/info", "", {}, {}, err);
    }
    EXPECT_FALSE(r.has_value());
    // Only the prefix is fixed; the error may continue after errno.
    EXPECT_EQ(err.rfind(c.err_prefix, 0), 0u) << err;
    peer->stop();
  }
}

// "Session: ;x" names an empty session: the client forgets the old one.
TEST(EncryptedAnswers, EmptySessionIdReplacesTheOldOne) {
  PeerConfig cfg;
  // Nothing precedes the semicolon, so the session id is empty.
  cfg.session_header = ";timeout=60";
  auto peer = start_peer(cfg);
  ASSERT_TRUE(peer);
  peer->set_handler("POST", "*", [](const testpeer::RecordedRequest&, testpeer::PeerConnection&) {
    return testpeer::PeerResponse{};
  });
  AirPlayRtspPairingClient client;
  std::string log;
  ASSERT_TRUE(connect_to(*peer, client, log));
  ASSERT_TRUE(client.pair_setup_transient("", log)) << log;
  // A session set by hand, so the test can see the empty one replace it.
  client.session = "4711";
  std::string err;
  ASSERT_TRUE(client.send_encrypted_rtsp("POST", "/feedback", "", {}, {}, err)) << err;
  // The empty session id replaced "4711" rather than being ignored.
  EXPECT_EQ(client.session, "");
  // The next request carries no Session header at all.
  ASSERT_TRUE(client.send_encrypted_rtsp("POST", "/feedback", "", {}, {}, err)) << err;
  // back() is the second POST, the request sent after the session was cleared.
  EXPECT_FALSE(peer->requests().back().has_header("Session"));
}

}  // namespace
}  // namespace qov
