// Every way out of a failing SETUP/RECORD handshake, against the loopback
// test receiver: the exact failure text (marker M3's detail and the
// "M3 RECORD_SETUP_KEY_IV_PRESENT: false" line), the machine lines around
// it, exactly one verdict line at the very end, no RTP and no PT84 at the
// receiver, and the sockets and side threads each exit leaves behind.
#include <gtest/gtest.h>

#include <algorithm>

#include "session/handshake_test_support.hpp"
#include "session/random_seam_support.hpp"

namespace qov {
namespace {

using test::contains;
using test::count_of;
using test::FaultHookGuard;
using test::live_stream_config;
using test::loopback_receiver;
using test::ResourceGuard;
using test::ScopedEnv;
using test::start_peer;
using testpeer::PeerAction;
using testpeer::PeerConfig;
using testpeer::PeerResponse;
using testpeer::RecordedRequest;
using testpeer::StageFault;

// What a failed attempt leaves running or open.
struct Left {
  // Compared against both the socket descriptor (open when >= 0) and the matching running flag, so
  // a row's expectation covers the socket and its thread together; the event field is also
  // compared with session.event_connected.
  bool timing = false;   // timing socket open and responder running
  bool event = false;    // event socket open and worker running
  bool control = false;  // control socket open
};

// Pair pairs with connect_with_pin before the handshake, None leaves the runtime unpaired, and
// EpochWithoutCipher writes the bound endpoint, generation 1 and identity by hand so the epoch
// guard passes while no pairing has set up a cipher.
enum class Connect { Pair, None, EpochWithoutCipher };

// One exit of the handshake and everything it must leave behind; a row built by make_row expects
// an exact text, a paired runtime, nothing left open, no request seen by the receiver and a RECORD
// status of 0.
struct Row {
  const char* name;
  std::string text;  // the failure text
  bool exact = true;  // else `text` is its beginning
  std::vector<std::string> before;  // lines that come before the M3 line
  std::vector<std::string> before_one_of;  // one of these comes before the M3 line, when given
  std::vector<std::string> after;   // lines between the M3 line and the verdict
  Left left;
  // Expected proof.record_status; it stays 0 unless the receiver answered RECORD, as in the 453
  // and 201 rows.
  uint16_t record_status = 0;
  // Each is compared with the receiver's recorded requests for that stage, so 0 means the attempt
  // stopped before that stage went out.
  std::size_t setup1 = 0, setup2 = 0, record = 0;  // requests the receiver saw
  Connect connect = Connect::Pair;
  // peer_faults edits the PeerConfig before the peer starts; peer_script acts on the started peer,
  // for changes that need the live object.
  std::function<void(PeerConfig&)> peer_faults;
  std::function<void(testpeer::RtspTestPeer&)> peer_script;
  // Two separate records come from loopback_receiver, so a row can alter only what pairing sees,
  // only what the handshake sees, or both by giving both fields the same function.
  std::function<void(AirRxDevice&)> connect_device;  // the record used to pair
  std::function<void(AirRxDevice&)> setup_device;    // the record handed to the handshake
  // When set, a FaultHookGuard refuses exactly the step whose name equals this string for the
  // length of the handshake.
  const char* seam_step = nullptr;
  // The crypto library's generator fails all through the handshake, and the
  // kernel's fails from its call number random_kernel_fails_from on (-1: the
  // crypto library's answers).
  int random_kernel_fails_from = -1;
  // Sets the RTSP I/O timeout to 2000 ms for the case, so a stage the receiver leaves silent ends
  // within that bound.
  bool short_io_timeout = false;
  // Searched for only after the verdict marker; the surrounding spaces make it match a whole
  // field, so for example EndpointSelected:ipv4 cannot match a longer state that starts the same
  // way.
  std::string verdict_part = " bonjour_state=EndpointSelected:ipv4 ";
  // Checked only when exact is false, as the suffix of the M3 detail.
  std::string tail;  // how the failure text ends, when given
};

// The marker prefixes are matched as substrings, so only their opening text has to occur in the
// log.
const char* const kSetup1Fail = "qoAP_ WIP016H4_SETUP1_EVENT_SETUP2_FAIL: ";
const char* const kSetup1Final = "qoAP_ WIP016H7_SETUP1_EVENT_FSM_FINAL: ";
const char* const kEventFail = "qoAP_ WIP016H4_EVENT_CHANNEL_FAIL: ";
const char* const kSetup2Fail = "qoAP_ WIP016H4_SETUP2_RECORD_PROOF_FAIL: ";
const char* const kSetup2Final = "qoAP_ WIP016H7_SETUP2_RECORD_FSM_FINAL: ";
// Shared by epoch_never_bound and wrong_identity; only their guard lines tell the two exits apart.
const char* const kEpoch = "RC3A receiver-network epoch mismatch before SETUP1; stale endpoint/session rejected";
// Common opening of the SETUP1 transport failures; a row adds the status to it or matches only
// this opening with exact set to false.
const char* const kSetup1Prefix = "encrypted SETUP1 failed with cipher_direction=normal_write_read: ";

// Only the name and text are set here; every other field keeps the Row default.
Row make_row(const char* name, std::string text) {
  Row x;
  x.name = name;
  x.text = std::move(text);
  return x;
}

// The rows follow the handshake's progress: no endpoint, epoch guard, cipher, identity parity,
// random sources, timing socket, SETUP1, event channel, control socket, SETUP2, RECORD; what is
// left open grows with it: timing only from the SETUP1 body on, timing and event at the control
// socket, all three from SETUP2 on.
std::vector<Row> rows() {
  std::vector<Row> r;
  {
    // With the address list cleared there is nothing to select or pair with, so the row skips
    // pairing and the verdict names EndpointMissing in place of the selected IPv4 endpoint.
    Row x = make_row("no_endpoint", "no RAOP IPv4/IPv6 endpoint; SETUP/RECORD not attempted prefer_ipv6=false");
    x.connect = Connect::None;
    x.setup_device = [](AirRxDevice& d) { d.addrs.clear(); };
    x.verdict_part = " bonjour_state=EndpointMissing ";
    r.push_back(x);
  }
  {
    // Without pairing nothing was bound, which the guard line shows as generation 0 and
    // bound_endpoint=none.
    Row x = make_row("epoch_never_bound", kEpoch);
    x.connect = Connect::None;
    x.before = {"qoVASKgtk IP_FAMILY_SETUP_RECORD_ENDPOINT_LOCK: selected_family=ipv4 endpoint=127.0.0.2:",
                "qoAP_ RC3A_RECEIVER_NETWORK_EPOCH_SETUP1_GUARD: receiver_network_generation=0 endpoint_match=false "
                "identity_match=false bound_endpoint=none current_endpoint=127.0.0.2:"};
    r.push_back(x);
  }
  {
    // Pairing uses the unchanged record, binding generation 1 and the endpoint; only the record
    // handed to the handshake carries another device id, so the endpoint matches and the identity
    // does not.
    Row x = make_row("wrong_identity", kEpoch);
    x.setup_device = [](AirRxDevice& d) { d.device_id = "11:22:33:44:55:66"; };
    x.before = {"qoAP_ RC3A_RECEIVER_NETWORK_EPOCH_SETUP1_GUARD: receiver_network_generation=1 endpoint_match=true "
                "identity_match=false"};
    r.push_back(x);
  }
  {
    // The hand-written epoch passes the guard, so the cipher check is the first to refuse.
    Row x = make_row("cipher_not_ready", "encrypted RTSP control cipher is not ready; SETUP1/SETUP2/RECORD refused");
    x.connect = Connect::EpochWithoutCipher;
    r.push_back(x);
  }
  {
    // Both records carry a RAOP id that differs from the device id, so pairing and the handshake
    // see the same mismatch; the parity line comes after the M3 line, not before it.
    Row x = make_row("identity_parity",
                     "receiver identity parity failed before SETUP1: AirPlay deviceID and RAOP deviceID mismatch: "
                     "deviceID=5A:3C:71:0E:9B:D4 raop_device_id=11:22:33:44:55:66");
    x.connect_device = [](AirRxDevice& d) { d.raop_device_id = "11:22:33:44:55:66"; };
    x.setup_device = x.connect_device;
    x.after = {"qoVASKgtk RECEIVER_IDENTITY_PARITY: selected=",
               " airplay=false raop=false companion=false get_info_deviceid=\n"};
    r.push_back(x);
  }
  {
    // Neither generator gives the session UUID.
    Row x = make_row("random_sources_fail",
                     "per-session reset failed: random source failed for session UUID (RAND_bytes openssl_error=0, "
                     "getrandom errno=5)");
    // The kernel source fails from its first call on and the crypto library's always fails, so no
    // source can give the UUID; this exit's verdict names EndpointUnknown.
    x.random_kernel_fails_from = 0;
    x.verdict_part = " bonjour_state=EndpointUnknown ";
    r.push_back(x);
  }
  {
    // The kernel's generator gives the UUID, then neither gives the key.
    Row x = make_row("key_sources_fail",
                     "stream key material unavailable before SETUP1: random source failed for stream key (RAND_bytes "
                     "openssl_error=0, getrandom errno=5)");
    // The kernel's first call succeeds and gives the UUID shown in the reset line, and every call
    // after it fails, so the stream key is the first value neither source can give.
    x.random_kernel_fails_from = 1;
    x.before = {"qoVASKgtk PER_SESSION_RESET: new_session_uuid=5A7F1035-CEE3-4459-B316-29CCE7BA5D70 "};
    r.push_back(x);
  }
  {
    // The socket is refused before any request, so nothing is left open and the receiver sees no
    // SETUP1.
    Row x = make_row("timing_socket_refused", "failed to bind local timing UDP socket before SETUP1");
    x.seam_step = "timing_socket";
    x.after = {"qoVASKgtk TIMING_SOCKET_BIND_DETAIL: refused by the test seam\n"};
    r.push_back(x);
  }
  {
    // A device id too long for the SETUP1 plist's one-byte offsets.
    Row x = make_row("setup1_body_unbuildable", "SETUP1 body could not be built: ");
    // exact is false because the builder's cause follows the fixed opening.
    x.exact = false;
    x.connect_device = [](AirRxDevice& d) { d.device_id = std::string(300, 'A'); };
    x.setup_device = x.connect_device;
    x.before = {kSetup1Fail};
    // The timing socket was bound before the body build and stays open after this exit; setup1
    // stays 0 because no body was sent.
    x.left.timing = true;
    r.push_back(x);
  }
  {
    // The receiver's answer body follows the status: a binary plist ("bplist00").
    Row x = make_row("setup1_453", std::string(kSetup1Prefix) +
                                       "453 reason=Not Enough Bandwidth body_first64=62706c6973743030");
    // The reason and body follow the status and the retry advice ends the text, so only the
    // beginning and the tail are fixed.
    x.exact = false;
    x.tail =
        "; same-socket retry is intentionally forbidden after encrypted SETUP failure; cold-start recovery must "
        "disconnect and rebuild a fresh TCP/HKP/SETUP session. For an alternate-key diagnostic, restart the app with "
        "QOZYGTK_RTSP_CIPHER_DIRECTION=swapped so pairing and SETUP1 run on a fresh TCP/HKP session.";
    x.peer_faults = [](PeerConfig& c) { c.faults.stages["SETUP1"] = StageFault::with_status(453); };
    // The transaction failure marker must come before the SETUP1 failure marker, and both before
    // M3.
    x.before = {"qoAP_ WIP016H4_RTSP_TRANSACTION_FAIL: ", kSetup1Fail};
    x.after = {kSetup1Final};
    x.left.timing = true;
    x.setup1 = 1;
    r.push_back(x);
  }
  {
    Row x = make_row("setup1_unanswered", kSetup1Prefix);
    x.exact = false;
    // The receiver takes SETUP1 but never answers, so the exit comes from the shortened I/O
    // timeout and its cause text is not fixed.
    x.peer_faults = [](PeerConfig& c) { c.faults.stages["SETUP1"] = StageFault::with_action(PeerAction::Silent); };
    x.short_io_timeout = true;
    x.before = {kSetup1Fail};
    x.after = {kSetup1Final};
    x.left.timing = true;
    x.setup1 = 1;
    r.push_back(x);
  }
  {
    Row x = make_row("setup1_answer_not_a_plist", "SETUP1 bplist parse failed: ");
    x.exact = false;
    // The answer editor replaces only the SETUP1 answer body with plain text, keeping the status,
    // so the failure is in the parse and not in the transport.
    x.peer_script = [](testpeer::RtspTestPeer& p) {
      p.set_answer_editor([](const RecordedRequest& req, PeerResponse& resp) {
        if (req.stage == "SETUP1") resp.body = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'l', 'i', 's', 't'};
      });
    };
    x.before = {kSetup1Fail};
    x.after = {kSetup1Final};
    x.left.timing = true;
    x.setup1 = 1;
    r.push_back(x);
  }
  {
    Row x = make_row("event_port_closed", "SETUP1 eventPort returned but event channel connect failed");
    // The receiver announces an event port that refuses connections.
    x.peer_faults = [](PeerConfig& c) { c.faults.event_port_closed = true; };
    // The receiver's port refuses: at once, or through the connect's wait,
    // which alone names the bound it waited under.
    x.before = {"qoVASKgtk EVENT_TCP_CONNECT: ok=false dst=127.0.0.2:", kEventFail, kSetup1Fail};
    // Exactly one of the two must occur before the M3 line; see the test's any_of check.
    x.before_one_of = {" detail=connect_immediate_failed errno=111\n",
                       " detail=connect_failed_so_error=111 bounded_timeout_ms=3500\n"};
    x.after = {"qoAP_ WIP016H7_EVENT_CHANNEL_FSM_FINAL: "};
    x.left.timing = true;
    x.setup1 = 1;
    r.push_back(x);
  }
  {
    // The event TCP connection is made but the worker is refused, so the event socket is not left
    // open while the timing socket is.
    Row x = make_row("event_worker_refused", "SETUP1 event TCP connected but encrypted event service failed to start");
    x.seam_step = "event_worker";
    x.before = {kEventFail, kSetup1Fail};
    x.left.timing = true;
    x.setup1 = 1;
    r.push_back(x);
  }
  {
    Row x = make_row("control_socket_refused", "failed to bind preserved local control UDP socket before SETUP2");
    x.seam_step = "control_socket";
    x.before = {"qoAP_ WIP016H7_SETUP1_EVENT_FSM_READY: "};
    // SETUP1 and the event channel succeeded, so timing and event stay up while the control socket
    // never opened and SETUP2 never went out.
    x.left = {true, true, false};
    x.setup1 = 1;
    r.push_back(x);
  }
  {
    Row x = make_row("setup2_453", "encrypted SETUP2 failed: 453");
    x.peer_faults = [](PeerConfig& c) { c.faults.stages["SETUP2"] = StageFault::with_status(453); };
    // The result line carries the refused status; SETUP2 exits report through the SETUP2 proof
    // failure marker.
    x.before = {"SETUP2_RESULT: candidate_index=0 ", " setup2_status=453 accepted=false ", kSetup2Fail};
    x.after = {kSetup2Final};
    x.left = {true, true, true};
    x.setup1 = 1;
    x.setup2 = 1;
    r.push_back(x);
  }
  {
    Row x = make_row("setup2_unanswered", "encrypted SETUP2 failed: ");
    x.exact = false;
    x.peer_faults = [](PeerConfig& c) { c.faults.stages["SETUP2"] = StageFault::with_action(PeerAction::Silent); };
    x.short_io_timeout = true;
    // A silent receiver gives the result line a status of 0.
    x.before = {" setup2_status=0 accepted=false ", kSetup2Fail};
    x.after = {kSetup2Final};
    x.left = {true, true, true};
    x.setup1 = 1;
    x.setup2 = 1;
    r.push_back(x);
  }
  {
    // Zero ports never pass the reader, so the parse exit is the one taken.
    Row x = make_row("setup2_zero_ports", "SETUP2 bplist parse failed: SETUP2 response missing valid dataPort");
    // The receiver answers 200 with zero ports; the parse rejects them before any later check.
    x.peer_faults = [](PeerConfig& c) { c.faults.setup2_zero_ports = true; };
    x.before = {kSetup2Fail};
    x.after = {kSetup2Final};
    x.left = {true, true, true};
    x.setup1 = 1;
    x.setup2 = 1;
    r.push_back(x);
  }
  {
    Row x = make_row("record_453", "encrypted RECORD failed: 453");
    x.peer_faults = [](PeerConfig& c) { c.faults.stages["RECORD"] = StageFault::with_status(453); };
    // RECORD exits reuse the SETUP2 proof failure marker, after the RECORD transaction's final
    // line.
    x.before = {"qoAP_ WIP016H7_RTSP_TX_RECORD_FINAL: ", kSetup2Fail};
    x.after = {kSetup2Final};
    x.left = {true, true, true};
    // The receiver's answer reaches the proof, unlike the transport failures, which leave 0.
    x.record_status = 453;
    x.setup1 = 1;
    x.setup2 = 1;
    x.record = 1;
    r.push_back(x);
  }
  {
    // A 2xx other than 200 completes the exchange but not the proof.
    Row x = make_row("record_201", "SETUP2/RECORD state machine proof incomplete after RECORD");
    x.peer_faults = [](PeerConfig& c) { c.faults.stages["RECORD"] = StageFault::with_status(201); };
    // The state machine reached RecordComplete, yet the proof still fails because the status is
    // 201, not 200.
    x.before = {"op=record_complete from=RecordRtpInfoAccepted to=RecordComplete", kSetup2Fail};
    x.after = {kSetup2Final};
    x.left = {true, true, true};
    x.record_status = 201;
    x.setup1 = 1;
    x.setup2 = 1;
    x.record = 1;
    r.push_back(x);
  }
  {
    Row x = make_row("record_unanswered", "encrypted RECORD failed: ");
    x.exact = false;
    // RECORD goes out and gets no answer, so setup1, setup2 and record each count 1 and the status
    // stays 0.
    x.peer_faults = [](PeerConfig& c) { c.faults.stages["RECORD"] = StageFault::with_action(PeerAction::Silent); };
    x.short_io_timeout = true;
    x.before = {kSetup2Fail};
    x.after = {kSetup2Final};
    x.left = {true, true, true};
    x.setup1 = 1;
    x.setup2 = 1;
    x.record = 1;
    r.push_back(x);
  }
  return r;
}

// Each Row from rows() runs as one case of EndsWithItsTextOneVerdictAndNoRtp.
class HandshakeFailures : public ::testing::TestWithParam<Row> {};

TEST_P(HandshakeFailures, EndsWithItsTextOneVerdictAndNoRtp) {
  // A copy, so the functions inside the row can be called from this body.
  const Row row = GetParam();
  // Declared first, so it is destroyed last, after the runtime and the peer.
  ResourceGuard guard;
  std::unique_ptr<ScopedEnv> io_timeout;
  // Held through a pointer so the variable is set only for rows that ask, for the life of the
  // case.
  if (row.short_io_timeout) io_timeout = std::make_unique<ScopedEnv>("QOZYPRO_WIP016H3_RTSP_IO_TIMEOUT_MS", "2000");
  PeerConfig pc;
  // Faults go into the config before start_peer, so the peer runs with them from its first
  // request.
  if (row.peer_faults) row.peer_faults(pc);
  auto peer = start_peer(pc);
  ASSERT_TRUE(peer);
  if (row.peer_script) row.peer_script(*peer);
  {
    QoOwnedAirplayRuntime rt;
    std::string log;
    rt.begin_new_control_session_owned(log);
    AirRxDevice dev = loopback_receiver({"127.0.0.2"}, peer->port());
    if (row.connect_device) row.connect_device(dev);
    if (row.connect == Connect::Pair) {
      // Pair rows need the pairing to succeed; the log is printed if it fails.
      ASSERT_TRUE(rt.connect_with_pin(dev, "", log, false)) << log;
    } else if (row.connect == Connect::EpochWithoutCipher) {
      // Sets by hand what pairing would bind, generation 1 and the record's identity, without any
      // cipher.
      rt.bound_endpoint = qonet_endpoint_from_ip_port("127.0.0.2", peer->port(), "");
      rt.receiver_network_generation = 1;
      rt.receiver_identity = dev.device_id;
    }
    // A fresh record, untouched by connect_device, so the pairing and the handshake records differ
    // only where setup_device changes them.
    AirRxDevice setup_dev = loopback_receiver({"127.0.0.2"}, peer->port());
    if (row.setup_device) row.setup_device(setup_dev);

    std::unique_ptr<FaultHookGuard> seam;
    if (row.seam_step != nullptr) {
      // Copied into a string the lambda captures by value, so the hook owns its step name.
      const std::string step = row.seam_step;
      seam = std::make_unique<FaultHookGuard>([step](const std::string& s) { return s == step; });
    }
    std::unique_ptr<test::RandomSeamGuard> random;
    if (row.random_kernel_fails_from >= 0) {
      random = std::make_unique<test::RandomSeamGuard>(test::crypto_failing, test::platform_pattern,
                                                       row.random_kernel_fails_from);
    }
    std::string hs;
    // The handshake writes its machine lines into hs; the proof is checked below whichever exit
    // was taken.
    const SetupRecordProof proof = rt.setup_record_owned(setup_dev, live_stream_config(), hs);
    // Both seams are dropped right after the handshake, so the checks and the disconnect below run
    // outside them.
    random.reset();
    seam.reset();

    // The failure text, as marker detail and as the M3 line.
    const MMarkerProofs m = rt.setup_marker_snapshot();
    EXPECT_FALSE(m.m3);
    if (row.exact) {
      EXPECT_EQ(m.m3_detail, row.text) << hs;
    } else {
      // rfind with position 0 succeeds only at the start, so this checks that text is a prefix.
      EXPECT_EQ(m.m3_detail.rfind(row.text, 0), 0u) << m.m3_detail;
      // Strictly longer, so a cause always follows the fixed opening.
      EXPECT_GT(m.m3_detail.size(), row.text.size()) << "the cause follows the text";
      if (!row.tail.empty()) {
        // Asserted first so the substr position below cannot wrap around on a short detail.
        ASSERT_GE(m.m3_detail.size(), row.tail.size());
        EXPECT_EQ(m.m3_detail.substr(m.m3_detail.size() - row.tail.size()), row.tail);
      }
    }
    // Built from the snapshot's detail, so the marker detail and the logged line are checked to be
    // the same text, ending in a newline.
    const std::string m3_line = "M3 RECORD_SETUP_KEY_IV_PRESENT: false " + m.m3_detail + "\n";
    const std::size_t m3_at = hs.find(m3_line);
    ASSERT_NE(m3_at, std::string::npos) << hs;
    EXPECT_EQ(count_of(hs, "M3 RECORD_SETUP_KEY_IV_PRESENT:"), 1u) << hs;
    // One verdict, the last line, and it forbids RTP.
    EXPECT_EQ(count_of(hs, "WIP016H9_FSM_VERDICT:"), 1u) << hs;
    const std::size_t verdict_at = hs.find("WIP016H9_FSM_VERDICT:");
    EXPECT_GT(verdict_at, m3_at);
    // The first newline after the verdict is the last character of hs, so the verdict is the final
    // line and ends with a newline.
    EXPECT_EQ(hs.find('\n', verdict_at), hs.size() - 1) << hs;
    EXPECT_TRUE(contains(hs.substr(verdict_at), " allow_rtp=false ")) << hs;
    EXPECT_TRUE(contains(hs.substr(verdict_at), row.verdict_part)) << hs;
    // find gives the first occurrence, and it must lie before the M3 line.
    for (const std::string& b : row.before) {
      const std::size_t at = hs.find(b);
      EXPECT_NE(at, std::string::npos) << b << "\n" << hs;
      EXPECT_LT(at, m3_at) << b;
    }
    if (!row.before_one_of.empty()) {
      // Passes when at least one of the given texts occurs before the M3 line.
      const bool found = std::any_of(row.before_one_of.begin(), row.before_one_of.end(), [&](const std::string& b) {
        const std::size_t at = hs.find(b);
        return at != std::string::npos && at < m3_at;
      });
      EXPECT_TRUE(found) << hs;
    }
    for (const std::string& a : row.after) {
      // The search starts at the M3 line and the match may not come after the verdict.
      const std::size_t at = hs.find(a, m3_at);
      EXPECT_NE(at, std::string::npos) << a << "\n" << hs;
      EXPECT_LE(at, verdict_at) << a;
    }
    // The acceptance line is written only when the handshake succeeds.
    EXPECT_FALSE(contains(hs, "SETUP_RECORD_ACCEPTANCE_PROOF")) << hs;

    // What the receiver saw: no audio, no sync packet.
    EXPECT_EQ(peer->requests_of("SETUP1").size(), row.setup1);
    EXPECT_EQ(peer->requests_of("SETUP2").size(), row.setup2);
    EXPECT_EQ(peer->requests_of("RECORD").size(), row.record);
    EXPECT_EQ(proof.record_status, row.record_status);
    // Neither RTP nor a PT84 sync packet reached the receiver on any exit.
    EXPECT_TRUE(peer->media().rtp_packets().empty());
    EXPECT_TRUE(peer->media().pt84_packets().empty());

    // What is left: never the listener or published ports.
    EXPECT_FALSE(rt.listener_running.load());
    EXPECT_FALSE(m.m4);
    EXPECT_EQ(rt.session.data_port, 0);
    // A descriptor >= 0 means the socket is still open.
    EXPECT_EQ(rt.timing_socket >= 0, row.left.timing);
    EXPECT_EQ(rt.timing_running.load(), row.left.timing);
    EXPECT_EQ(rt.event_socket >= 0, row.left.event);
    EXPECT_EQ(rt.event_running.load(), row.left.event);
    EXPECT_EQ(rt.session.event_connected, row.left.event);
    EXPECT_EQ(rt.control_socket >= 0, row.left.control);

    std::string bye;
    // Disconnect tears down whatever was left, inside the runtime's block and before the peer
    // stops.
    rt.disconnect_owned(bye);
  }
  peer->stop();
}

// Each case is named after row.name, so the names must be unique and made only of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(EveryExit, HandshakeFailures, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qov
