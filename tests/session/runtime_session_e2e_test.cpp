// The runtime against the loopback test receiver, over IPv4 and IPv6:
// connect and pair, the requests of a running session as the receiver sees
// them, the /feedback fault classification, and teardown. Every case ends
// with its descriptors closed and its threads joined.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "control/rtsp_peer_support.hpp"
#include "session/airplay_runtime.hpp"
#include "session/runtime_test_support.hpp"

namespace qov {
namespace {

using test::contains;
using test::loopback_receiver;
using test::ResourceGuard;
using test::start_peer;
using testpeer::PeerConfig;
using testpeer::PeerConnection;
using testpeer::PeerResponse;
using testpeer::RecordedRequest;

// Builds an answer that sets only a status and a reason. The other handlers return a default-built
// PeerResponse, which the checks below read back as status=200, so this helper is used only for
// answers that are not plain successes.
PeerResponse status_answer(int status, const std::string& reason) {
  PeerResponse r;
  r.status = status;
  r.reason = reason;
  return r;
}

// Returns the requests the peer recorded under one stage name. A stage name is not always the
// method: the POST handler below is registered as "POST", but its /feedback requests are read back
// under "FEEDBACK".
std::vector<RecordedRequest> requests_of(const testpeer::RtspTestPeer& peer, const std::string& stage) {
  return peer.requests_of(stage);
}

// One address family under test. The two host fields differ only for IPv6: the volume URI carries
// ::1 bare, while FLUSH and /feedback carry [::1]. For IPv4 both are 127.0.0.2.
struct Family {
  const char* bind_ip;
  const char* uri_host_plain;      // host as the volume URI writes it
  const char* uri_host_bracketed;  // host as FLUSH and /feedback write it
  bool ipv6;
};

class RuntimeFamilies : public ::testing::TestWithParam<Family> {};

// Walks one runtime through two generations in order: pair, volume, flush, a good /feedback and
// then a 404, two disconnects, then a second pairing. Later checks read request counts that
// earlier steps left on the peer, so the steps cannot be reordered.
TEST_P(RuntimeFamilies, PairVolumeFlushFeedbackAndOneTeardown) {
  const Family fam = GetParam();
  // Declared first so it is destroyed last, after the peer and the runtime. At that point the
  // descriptor and thread counts must be back at their starting values.
  ResourceGuard guard;
  PeerConfig cfg;
  cfg.bind_ip = fam.bind_ip;
  auto peer = start_peer(cfg);
  ASSERT_TRUE(peer);
  // A receiver that fails GET /info still pairs.
  peer->set_handler("GET", "/info", [](const RecordedRequest&, PeerConnection&) {
    return status_answer(500, "Internal Server Error");
  });
  peer->set_handler("SET_PARAMETER", "*", [](const RecordedRequest&, PeerConnection&) { return PeerResponse{}; });
  peer->set_handler("FLUSH", "*", [](const RecordedRequest&, PeerConnection&) { return PeerResponse{}; });
  peer->set_handler("TEARDOWN", "*", [](const RecordedRequest&, PeerConnection&) { return PeerResponse{}; });
  // Atomic because the POST handler reads it on the peer's side while the test body changes it to
  // 404 further down. The handler reads it twice per answer, once for the status and once to pick
  // the reason text.
  std::atomic<int> feedback_status{200};
  peer->set_handler("POST", "*", [&](const RecordedRequest&, PeerConnection&) {
    return status_answer(feedback_status.load(), feedback_status.load() == 200 ? "OK" : "Not Found");
  });

  {
    QoOwnedAirplayRuntime rt;
    const std::string uuid = rt.session.session_uuid;
    // 36 characters is the hyphenated UUID text form. The same text ends every session URI checked
    // below.
    ASSERT_EQ(uuid.size(), 36u);
    std::string log;
    // Begins the control session, which sets the phase to Pairing before any connect.
    rt.begin_new_control_session_owned(log);
    EXPECT_EQ(rt.phase_snapshot(), RtspControlSessionPhase::Pairing);
    // One address and the peer's port, used for both the RAOP and AirPlay ports. The device id it
    // carries is the identity that the log check below expects.
    const AirRxDevice dev = loopback_receiver({fam.bind_ip}, peer->port());
    // An empty PIN. fam.ipv6 selects the IPv6 preference, so each family connects over its own
    // loopback address.
    ASSERT_TRUE(rt.connect_with_pin(dev, "", log, fam.ipv6)) << log;
    EXPECT_TRUE(rt.connected);
    EXPECT_TRUE(contains(log, "HKP 03 GET_INFO_WARN: status=500")) << log;
    EXPECT_TRUE(contains(log, "qoAP_ RC3A_RECEIVER_NETWORK_EPOCH_BOUND: receiver_network_generation=1 "
                              "identity=5A:3C:71:0E:9B:D4 hostname= endpoint=")) << log;
    EXPECT_TRUE(contains(log, "qoAP_ RC3A_RECEIVER_NETWORK_EPOCH_READY: receiver_network_generation=1")) << log;
    EXPECT_TRUE(contains(rt.setup_marker_snapshot().m3_detail, "rtsp_control_cipher_installed=true"));

    // Volume: clamped to [-30, 0], two decimals, CR LF; NaN and infinities
    // never reach the wire.
    const std::string plain_uri = std::string("rtsp://") + fam.uri_host_plain + "/" + uuid;
    // sent says whether a SET_PARAMETER should reach the peer; body is its exact text.
    struct VolumeCase {
      float db;
      bool sent;
      const char* body;
    };
    // Worked clamps: -45 becomes -30.00 and 3 becomes 0.00, while -12.5 passes through as -12.50.
    // The last three values are refused before any request is written.
    const VolumeCase volumes[] = {
        {-12.5f, true, "volume: -12.50\r\n"},
        {-45.0f, true, "volume: -30.00\r\n"},
        {3.0f, true, "volume: 0.00\r\n"},
        {std::numeric_limits<float>::quiet_NaN(), false, ""},
        {std::numeric_limits<float>::infinity(), false, ""},
        {-std::numeric_limits<float>::infinity(), false, ""},
    };
    // Counts the requests that should exist so far. A refused case checks that this count did not
    // move.
    std::size_t sent = 0;
    for (const auto& v : volumes) {
      SCOPED_TRACE(v.body);
      std::string detail;
      EXPECT_EQ(rt.send_receiver_volume_parameter_owned(v.db, detail), v.sent) << detail;
      if (!v.sent) {
        EXPECT_TRUE(contains(detail, "refused")) << detail;
        EXPECT_EQ(requests_of(*peer, "SET_PARAMETER").size(), sent);
        continue;
      }
      ++sent;
      const auto reqs = requests_of(*peer, "SET_PARAMETER");
      ASSERT_EQ(reqs.size(), sent);
      const RecordedRequest& r = reqs.back();
      // Encrypted because the control cipher was installed during pairing, as the m3 check above
      // shows.
      EXPECT_TRUE(r.encrypted);
      EXPECT_EQ(r.uri, plain_uri);
      EXPECT_EQ(std::string(r.body.begin(), r.body.end()), v.body);
      EXPECT_EQ(r.header("Content-Type"), "text/parameters");
      EXPECT_EQ(r.header("Session"), "1");
      EXPECT_TRUE(contains(detail, "status=200 ok=true")) << detail;
    }

    // Moves the phase to Streaming, which the check after the flush confirms still holds.
    rt.mark_control_streaming_owned(log);
    const std::string session_uri = std::string("rtsp://") + fam.uri_host_bracketed + "/" + uuid;
    std::string flush_log;
    // 1234 and 567890 come back verbatim as seq and rtptime, both in the RTP-Info header and in
    // the log line.
    EXPECT_TRUE(rt.send_flush_reanchor_owned(1234, 567890, flush_log)) << flush_log;
    const auto flushes = requests_of(*peer, "FLUSH");
    ASSERT_EQ(flushes.size(), 1u);
    EXPECT_EQ(flushes[0].uri, session_uri);
    EXPECT_EQ(flushes[0].header("RTP-Info"), "seq=1234;rtptime=567890");
    EXPECT_TRUE(contains(flush_log, "qoVASKgtk RTSP_SOFT_FLUSH_REANCHOR: ok=true status=200 uri=" + session_uri +
                                        " RTP-Info=seq=1234;rtptime=567890 "));
    EXPECT_EQ(rt.phase_snapshot(), RtspControlSessionPhase::Streaming);

    std::string fb;
    // First heartbeat of generation 1: an empty binary-plist POST to the bracketed session URI
    // plus /feedback. Success sets m6 and leaves the phase at Streaming.
    EXPECT_TRUE(rt.send_feedback_owned(fb)) << fb;
    auto posts = requests_of(*peer, "FEEDBACK");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].uri, session_uri + "/feedback");
    EXPECT_EQ(posts[0].header("Content-Type"), "application/x-apple-binary-plist");
    EXPECT_TRUE(posts[0].body.empty());
    EXPECT_EQ(rt.phase_snapshot(), RtspControlSessionPhase::Streaming);
    EXPECT_TRUE(rt.setup_marker_snapshot().m6);
    EXPECT_TRUE(contains(fb, "M6 FEEDBACK_CONTROL_ONLY_OK: true first encrypted /feedback heartbeat OK status=200 "
                             "generation=1 ")) << fb;

    // A 404 is a soft fault: Degraded, not a dead connection.
    feedback_status = 404;
    fb.clear();
    EXPECT_FALSE(rt.send_feedback_owned(fb));
    EXPECT_EQ(rt.phase_snapshot(), RtspControlSessionPhase::Degraded);
    const MMarkerProofs m = rt.setup_marker_snapshot();
    EXPECT_FALSE(m.m6);
    EXPECT_TRUE(contains(m.m6_detail, "encrypted /feedback failed: 404 generation=1 ")) << m.m6_detail;
    EXPECT_TRUE(contains(m.m6_detail, "hard_dead=false phase=Degraded")) << m.m6_detail;

    // Two disconnects of one generation: one TEARDOWN on the wire.
    std::string d1, d2;
    // The first disconnect sends the encrypted TEARDOWN. The second, in the same generation, logs
    // that it was already sent, so the peer records only one.
    EXPECT_TRUE(rt.disconnect_owned(d1));
    EXPECT_TRUE(contains(d1, "TEARDOWN encrypted RTSP sent: status=200 ")) << d1;
    EXPECT_TRUE(rt.disconnect_owned(d2));
    EXPECT_TRUE(contains(d2, "qoVASKgtk SESSION_SERIALIZER_SHUTDOWN_BEGIN: generation=1")) << d2;
    EXPECT_TRUE(contains(d2, "TEARDOWN skipped: already sent or deliberately skipped by qoVASKgtk session "
                             "serializer.\n"))
        << d2;
    const auto teardowns = requests_of(*peer, "TEARDOWN");
    ASSERT_EQ(teardowns.size(), 1u);
    EXPECT_EQ(teardowns[0].uri, "*");
    EXPECT_TRUE(teardowns[0].encrypted);
    // After parking, the network generation reads 0 and all three sockets read -1.
    EXPECT_EQ(rt.phase_snapshot(), RtspControlSessionPhase::Parked);
    EXPECT_FALSE(rt.connected);
    EXPECT_EQ(rt.receiver_network_generation, 0u);
    EXPECT_EQ(rt.control_socket, -1);
    EXPECT_EQ(rt.timing_socket, -1);
    EXPECT_EQ(rt.event_socket, -1);

    // The next generation connects again with the next network epoch.
    std::string log2;
    // Generation 2 pairs again with receiver_network_generation 2. The peer keeps its records
    // across connections, so the second disconnect brings its TEARDOWN count to 2.
    rt.begin_new_control_session_owned(log2);
    EXPECT_TRUE(contains(log2, "SESSION_SERIALIZER_BEGIN: generation=2 phase=Pairing")) << log2;
    ASSERT_TRUE(rt.connect_with_pin(dev, "", log2, fam.ipv6)) << log2;
    EXPECT_EQ(rt.receiver_network_generation, 2u);
    EXPECT_TRUE(rt.disconnect_owned(log2));
    EXPECT_EQ(requests_of(*peer, "TEARDOWN").size(), 2u);
  }
  peer->stop();
}

// Names the two instances IPv4 and IPv6 from the ipv6 flag.
INSTANTIATE_TEST_SUITE_P(Loopback, RuntimeFamilies,
                         ::testing::Values(Family{"127.0.0.2", "127.0.0.2", "127.0.0.2", false},
                                           Family{"::1", "::1", "[::1]", true}),
                         [](const auto& info) { return info.param.ipv6 ? std::string("IPv6") : std::string("IPv4"); });

// /feedback failures as the heartbeat must tell them apart: an answer that is
// not 2xx is soft; a connection that ended (end of stream, reset) is hard.
class FeedbackFaults : public ::testing::TestWithParam<Family> {};

// Each case gets its own guard, runtime and peer, so a broken connection from one case cannot
// reach the next. Each guard checks its own descriptors and threads when its iteration ends.
TEST_P(FeedbackFaults, ClassifiedSoftOrHard) {
  const Family fam = GetParam();
  struct Case {
    const char* label;
    testpeer::StageFault fault;
    bool hard;
    const char* token;  // a text the failure must carry
  };
  const Case cases[] = {
      {"answer 404", testpeer::StageFault::with_status(404), false, "encrypted /feedback failed: 404 "},
      {"closed before answering", testpeer::StageFault::with_action(testpeer::PeerAction::Close), true, "recv=0"},
      {"connection reset", testpeer::StageFault::with_action(testpeer::PeerAction::Reset), true, "length read failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ResourceGuard guard;
    QoOwnedAirplayRuntime rt;
    PeerConfig cfg;
    cfg.bind_ip = fam.bind_ip;
    // The fault applies only to the FEEDBACK stage, so pairing succeeds and only the /feedback
    // exchange fails.
    cfg.faults.stages["FEEDBACK"] = c.fault;
    auto peer = start_peer(cfg);
    ASSERT_TRUE(peer);
    std::string log;
    rt.begin_new_control_session_owned(log);
    ASSERT_TRUE(rt.connect_with_pin(loopback_receiver({fam.bind_ip}, peer->port()), "", log, fam.ipv6)) << log;
    rt.mark_control_streaming_owned(log);
    std::string fb;
    EXPECT_FALSE(rt.send_feedback_owned(fb));
    // Hard faults move the phase to Recovering; soft ones move it to Degraded.
    EXPECT_EQ(rt.phase_snapshot(), c.hard ? RtspControlSessionPhase::Recovering : RtspControlSessionPhase::Degraded);
    const std::string detail = rt.setup_marker_snapshot().m6_detail;
    EXPECT_TRUE(contains(detail, c.token)) << detail;
    EXPECT_TRUE(contains(detail, std::string("hard_dead=") + (c.hard ? "true" : "false"))) << detail;
    EXPECT_TRUE(contains(fb, "M6 FEEDBACK_CONTROL_ONLY_OK: false encrypted /feedback failed: ")) << fb;
    std::string d;
    rt.disconnect_owned(d);
    // A dead connection gets no TEARDOWN; a live one gets exactly one.
    EXPECT_EQ(requests_of(*peer, "TEARDOWN").size(), c.hard ? 0u : 1u) << d;
    peer->stop();
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, FeedbackFaults,
                         ::testing::Values(Family{"127.0.0.2", "127.0.0.2", "127.0.0.2", false},
                                           Family{"::1", "::1", "[::1]", true}),
                         [](const auto& info) { return info.param.ipv6 ? std::string("IPv6") : std::string("IPv4"); });

TEST(RuntimeConnect, Ipv6FailureRetriesOnceOverIpv4) {
  ResourceGuard guard;
  PeerConfig cfg;
  cfg.bind_ip = "127.0.0.2";
  auto peer = start_peer(cfg);
  ASSERT_TRUE(peer);
  QoOwnedAirplayRuntime rt;
  std::string log;
  rt.begin_new_control_session_owned(log);
  // Nothing listens on [::1] at the receiver's port: the IPv6 attempt fails.
  const AirRxDevice dev = loopback_receiver({"::1", "127.0.0.2"}, peer->port());
  ASSERT_TRUE(rt.connect_with_pin(dev, "", log, true)) << log;
  const std::string v4 = "127.0.0.2:" + std::to_string(peer->port());
  const std::string v6 = "[::1]:" + std::to_string(peer->port());
  EXPECT_TRUE(contains(log, "qoVASKgtk IP_FAMILY_RUNTIME_FALLBACK: ipv6_rtsp_connect_failed=true "
                            "action=retry_ipv4_before_hkp_abort ipv6_endpoint=" + v6 + " ipv4_endpoint=" + v4 +
                            " reason=ipv6_endpoint_connect_failed_or_homepod_ipv6_rejected\n")) << log;
  EXPECT_TRUE(contains(log, "HKP BOOTSTRAP 00B: retrying pure Vorn qo-owned pairing over IPv4 fallback; ")) << log;
  EXPECT_TRUE(contains(log, "qoVASKgtk IP_FAMILY_RUNTIME_FALLBACK_RESULT: success=true selected_family=ipv4 "
                            "selected_endpoint=" + v4 + " setup_record_will_use_same_endpoint=true\n")) << log;
  ASSERT_TRUE(rt.bound_endpoint.has_value());
  EXPECT_EQ(rt.bound_endpoint->display(), v4);
  // One accepted connection: the IPv6 attempt never reached the peer, and the IPv4 retry connected
  // once.
  EXPECT_EQ(peer->connections(), 1);
  std::string fb;
  // Set after pairing. The /feedback URI then carries the IPv4 host of the endpoint that was
  // chosen.
  peer->set_handler("POST", "*", [](const RecordedRequest&, PeerConnection&) { return PeerResponse{}; });
  EXPECT_TRUE(rt.send_feedback_owned(fb));
  EXPECT_EQ(requests_of(*peer, "FEEDBACK").back().uri, "rtsp://127.0.0.2/" + rt.session.session_uuid + "/feedback");
  rt.disconnect_owned(log);
  peer->stop();
}

// Each way connect can fail leaves its own m3 text and log line, no pairing client, and connected
// false.
TEST(RuntimeConnect, FailuresLeaveTheirReason) {
  ResourceGuard guard;
  struct Case {
    const char* label;
    std::vector<std::string> addrs;
    bool prefer_ipv6;
    const char* m3;
    const char* line;
  };
  // Port 1 on loopback: nothing listens, every connect is refused at once.
  const Case cases[] = {
      {"no address", {}, false, "HKP not attempted: no RAOP endpoint", "HKP BOOTSTRAP FAIL: no RAOP IPv4/IPv6 endpoint"},
      {"IPv4 refused", {"127.0.0.2", "::1"}, false, "HKP TCP connect failed; no audio crypto material",
       "RTSP TCP connect failed family=ipv4"},
      {"IPv6 only, refused", {"::1"}, true,
       "HKP TCP connect failed on IPv6; no IPv4 fallback endpoint; no audio crypto material",
       "qoVASKgtk IP_FAMILY_RUNTIME_FALLBACK: ipv6_rtsp_connect_failed=true action=abort "
       "reason=no_ipv4_fallback_endpoint_available\n"},
      {"both refused", {"::1", "127.0.0.2"}, true,
       "HKP TCP connect failed on IPv6 and IPv4 fallback; no audio crypto material",
       "qoVASKgtk IP_FAMILY_RUNTIME_FALLBACK_RESULT: success=false selected_family=none "
       "reason=ipv4_fallback_connect_failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    QoOwnedAirplayRuntime rt;
    std::string log;
    // No control session is begun here. Each attempt either fails against port 1 or finds no
    // address at all.
    EXPECT_FALSE(rt.connect_with_pin(loopback_receiver(c.addrs, 1), "", log, c.prefer_ipv6));
    EXPECT_EQ(rt.setup_marker_snapshot().m3_detail, c.m3);
    EXPECT_TRUE(contains(log, c.line)) << log;
    EXPECT_EQ(rt.pairing_client, nullptr);
    EXPECT_FALSE(rt.connected);
  }
}

// A disconnect with nothing connected still walks the whole shutdown: generation 0, TEARDOWN
// skipped for lack of a cipher, then Parked.
TEST(RuntimeDisconnect, RightAfterConstructionParksWithoutTeardown) {
  ResourceGuard guard;
  QoOwnedAirplayRuntime rt;
  std::string log;
  EXPECT_TRUE(rt.disconnect_owned(log));
  const std::vector<std::string> in_order = {
      "qoAP_ RC2A_SHADOW_FINAL: ",
      "qoVASKgtk SESSION_SERIALIZER_SHUTDOWN_BEGIN: generation=0 phase=Stopping "
      "feedback_suppressed_after_this_point=true teardown_must_serialize_with_feedback=true\n",
      "TEARDOWN skipped: encrypted RTSP control cipher not installed.\n",
      "qoAP_ RC3A_RECEIVER_NETWORK_EPOCH_INVALIDATED: receiver_network_generation=0 old_endpoint=none "
      "reason=disconnect_or_retry encrypted_material_not_reusable=true\n",
      "qoVASKgtk SESSION_SERIALIZER_PARKED: generation=0 phase=Parked sockets_closed=true\n"};
  // at moves past each match, so the parts must appear in this order. A part found only before the
  // previous match fails the assertion.
  std::size_t at = 0;
  for (const auto& part : in_order) {
    const std::size_t found = log.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n--- in ---\n" << log;
    at = found + part.size();
  }
  EXPECT_EQ(rt.phase_snapshot(), RtspControlSessionPhase::Parked);
  // Parking ends the shutdown, so the in-progress flag reads false.
  EXPECT_FALSE(rt.shutdown_in_progress_owned());
}

TEST(RuntimeFeedback, EventGateAndShutdownSendNothing) {
  ResourceGuard guard;
  PeerConfig cfg;
  auto peer = start_peer(cfg);
  ASSERT_TRUE(peer);
  peer->set_handler("POST", "*", [](const RecordedRequest&, PeerConnection&) { return PeerResponse{}; });
  QoOwnedAirplayRuntime rt;
  std::string log;
  rt.begin_new_control_session_owned(log);
  ASSERT_TRUE(rt.connect_with_pin(loopback_receiver({"127.0.0.2"}, peer->port()), "", log, false)) << log;
  rt.mark_control_streaming_owned(log);
  std::string fb;
  ASSERT_TRUE(rt.send_feedback_owned(fb)) << fb;

  // An event connection whose worker ended: the beat is not sent, and the
  // session is marked for a rebuild.
  rt.session.event_connected = true;
  rt.event_end_reason.store(EventWorkerEndReason::peer_tcp_eof);
  fb.clear();
  EXPECT_FALSE(rt.send_feedback_owned(fb));
  EXPECT_EQ(rt.phase_snapshot(), RtspControlSessionPhase::Recovering);
  EXPECT_TRUE(contains(fb, "qoAP_ ALPHA12_EVENT_LIVENESS_FAULT: event channel dead before /feedback: "
                           "event_worker_dead reason=peer_tcp_eof rx=0 tx=0 hard_dead=true f17_parity=true\n")) << fb;
  EXPECT_EQ(requests_of(*peer, "FEEDBACK").size(), 1u);
  // Cleared so the next beat passes the gate.
  rt.session.event_connected = false;

  // Once shutdown began nothing is sent; the result is whether the last
  // beat of the generation succeeded.
  fb.clear();
  // This successful beat sets the result that the suppressed call below returns. The FEEDBACK
  // count of 2 shows that the suppressed call sent nothing.
  ASSERT_TRUE(rt.send_feedback_owned(fb));
  rt.begin_control_shutdown_owned(log);
  fb.clear();
  EXPECT_TRUE(rt.send_feedback_owned(fb));
  EXPECT_TRUE(contains(fb, "qoVASKgtk FEEDBACK_SUPPRESSED_DURING_SHUTDOWN: generation=1 phase=Stopping "
                           "previous_feedback_ok=true\n")) << fb;
  EXPECT_TRUE(contains(rt.setup_marker_snapshot().m6_detail, " | qoVASKgtk feedback_not_retried_after_shutdown=true"));
  EXPECT_EQ(requests_of(*peer, "FEEDBACK").size(), 2u);
  rt.disconnect_owned(log);
  peer->stop();
}

}  // namespace
}  // namespace qov
