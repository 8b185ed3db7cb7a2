// The fresh-session contract probe and the buffered wrapper against the
// loopback test receiver: one new connection, pairing and handshake per
// candidate, the lines of each, the teardowns, and no RTP ever.
#include <gtest/gtest.h>

#include "alac/reference_encoder.hpp"
#include "pipeline/stream_handle.hpp"
#include "session/handshake_test_support.hpp"
#include "session/t103_buffered_runtime.hpp"

namespace qov {
namespace {

using test::contains;
using test::count_of;
using test::live_stream_config;
using test::loopback_receiver;
using test::ResourceGuard;
using test::start_peer;
using testpeer::PeerConfig;
using testpeer::StageFault;

// Starts from the live stream config and turns on buffered mode, the contract probe and its
// fresh-session variant together; each test here drives the whole probe through one
// setup_record_owned call made with this config.
StreamConfig buffered_probe_config() {
  StreamConfig cfg = live_stream_config();
  cfg.buffered = true;
  cfg.contract_probe = true;
  cfg.fresh_session_contract_probe = true;
  return cfg;
}

// The baseline passes; every buffered candidate is refused at SETUP2.
TEST(FreshContractProbe, BaselineThenSevenRefusalsFailClosed) {
  // The guard is built first so that, as locals are destroyed in reverse order, it outlives the
  // runtime and the peer made after it.
  ResourceGuard guard;
  PeerConfig pc;
  // The SETUP2 fault answers status 453 to the requests picked by only(2, 0); the checks below
  // expect the baseline accepted and every one of the seven type103 candidates refused.
  pc.faults.stages["SETUP2"] = StageFault::with_status(453).only(2, 0);
  auto peer = start_peer(pc);
  ASSERT_TRUE(peer);
  {
    QoOwnedAirplayRuntime rt;
    std::string log;
    const AirRxDevice dev = loopback_receiver({"127.0.0.2"}, peer->port());
    // One call runs the pre-cleanup and then all eight candidates, each on its own connection with
    // its own pairing, handshake and teardown, and returns a proof that the checks below expect to
    // hold no accepted start.
    const SetupRecordProof proof = rt.setup_record_owned(dev, buffered_probe_config(), log);

    EXPECT_TRUE(contains(log, "qoAP_FRESH_CONTRACT_PROBE_BEGIN: mode=type103 candidate_count=8 baseline_first=true "))
        << log;
    // Eight TRY and eight RESULT lines: the baseline plus seven type103 candidates, so a refusal
    // never cuts the run short.
    EXPECT_EQ(count_of(log, "qoAP_FRESH_CONTRACT_PROBE_TRY: "), 8u);
    EXPECT_EQ(count_of(log, "qoAP_FRESH_CONTRACT_PROBE_RESULT: "), 8u);
    EXPECT_EQ(count_of(log, "qoAP_FRESH_CONTRACT_PROBE_BASELINE_OK: candidate=type96_realtime_baseline_known_good "
                            "action=teardown_then_continue_to_type103_candidates\n"),
              1u);
    EXPECT_TRUE(contains(log, "qoAP_FRESH_CONTRACT_PROBE_TRY: candidate_index=0 "
                              "candidate=type96_realtime_baseline_known_good stream_type=96 "
                              "baseline_transport_only=true rtp_payload_type=96  fresh_session=true "
                              "audioType_policy=0 emit_isMedia=false emit_supportsDynamicStreamID=false "
                              "latencyMinOverride=11025 latencyMaxOverride=88200 asc_len=0 "
                              "asc_hash_only=cbf29ce484222325\n"))
        << log;
    EXPECT_TRUE(contains(log, "qoAP_FRESH_CONTRACT_PROBE_TRY: candidate_index=7 "
                              "candidate=t103_receiver_buffer_latency_media_string stream_type=103 "
                              "baseline_transport_only=false rtp_payload_type=96  fresh_session=true "
                              "audioType_policy=3 emit_isMedia=true emit_supportsDynamicStreamID=true "
                              "latencyMinOverride=88200 latencyMaxOverride=5292000 "))
        << log;
    // Only the baseline's RESULT line shows record_status 200; the count of seven below covers
    // every buffered candidate.
    EXPECT_TRUE(contains(log, " record_status=200 accepted=true baseline_transport_only=true fresh_session=true\n"))
        << log;
    EXPECT_EQ(count_of(log, " record_status=0 accepted=false baseline_transport_only=false fresh_session=true\n"), 7u);
    // The fail-closed line must be the very last text logged, so nothing is logged after the probe
    // gives up.
    const std::string last = "qoAP_FRESH_CONTRACT_PROBE_NO_ACCEPTED_TYPE103: type96_baseline_passed=true "
                             "candidates_tested=8 action=fail_closed_before_rtp\n";
    ASSERT_GE(log.size(), last.size());
    EXPECT_EQ(log.substr(log.size() - last.size()), last);
    // A fresh connection, pairing and handshake per candidate, each torn down
    // (the pre-cleanup is the ninth disconnect).
    EXPECT_EQ(peer->connections(), 8);
    // Eight SETUP1 requests show the handshake is redone for each candidate, not reused from the
    // one before.
    EXPECT_EQ(peer->requests_of("SETUP1").size(), 8u);
    EXPECT_EQ(count_of(log, "qoVASKgtk SESSION_SERIALIZER_PARKED: "), 9u);
    EXPECT_TRUE(contains(log, "qoAP_FRESH_CONTRACT_PROBE_PRE_CLEANUP: ")) << log;
    // The peer numbers connections from 1; waiting for each closed event shows every candidate's
    // connection was torn down, not only the last.
    for (int c = 1; c <= 8; ++c)
      EXPECT_TRUE(peer->wait_for_event("closed connection=" + std::to_string(c), 5000)) << c;
    const auto streams = peer->media().streams();
    // Neighbouring streams never share a stream key, so each candidate's session was set up anew.
    for (std::size_t i = 1; i < streams.size(); ++i) EXPECT_NE(streams[i].stream_key, streams[i - 1].stream_key);
    const auto setup2 = peer->requests_of("SETUP2");
    ASSERT_EQ(setup2.size(), 8u);
    // The i-th SETUP2 arrived on connection i + 1: candidate 0 on connection 1 up to candidate 7
    // on connection 8.
    for (std::size_t i = 0; i < setup2.size(); ++i) EXPECT_EQ(setup2[i].connection, static_cast<int>(i) + 1);
    // The fail-closed proof: no start accepts it.
    EXPECT_EQ(proof.record_status, 0);
    EXPECT_EQ(proof.setup2.data_port, 0);
    EXPECT_EQ(proof.stream_type, 96u);
    EXPECT_EQ(proof.t103_burst_rate_x1000, 3000u);
    // After the fail-closed end the runtime is no longer connected and its listener has stopped.
    EXPECT_FALSE(rt.connected);
    EXPECT_FALSE(rt.listener_running.load());
    // No RTP packet reached the peer during any candidate.
    EXPECT_TRUE(peer->media().rtp_packets().empty());
  }
  // The peer is stopped only after the inner scope, so the runtime is destroyed while the peer
  // still runs.
  peer->stop();
}

// The first buffered candidate the receiver takes wins; its session stays up.
TEST(FreshContractProbe, FirstAcceptedBufferedCandidateKeepsItsSession) {
  ResourceGuard guard;
  PeerConfig pc;
  // With candidate 1 refused, candidate 2 is the first buffered one the receiver accepts.
  pc.faults.stages["SETUP2"] = StageFault::with_status(453).only(2, 1);  // candidate 1 refused
  auto peer = start_peer(pc);
  ASSERT_TRUE(peer);
  {
    QoOwnedAirplayRuntime rt;
    std::string log;
    const AirRxDevice dev = loopback_receiver({"127.0.0.2"}, peer->port());
    const SetupRecordProof proof = rt.setup_record_owned(dev, buffered_probe_config(), log);
    // Three TRY lines: the baseline, refused candidate 1 and accepted candidate 2; the probe stops
    // at the first acceptance.
    EXPECT_EQ(count_of(log, "qoAP_FRESH_CONTRACT_PROBE_TRY: "), 3u);
    EXPECT_TRUE(contains(log, "qoAP_FRESH_CONTRACT_PROBE_ACCEPTED: candidate=t103_audioType_media_string_flags "
                              "stream_type=103 rtp_payload_type=96 action=return_live_setup_record_proof "
                              "no_rtp_yet=true\n"))
        << log;
    EXPECT_EQ(proof.record_status, 200);
    EXPECT_EQ(count_of(log, "qoVASKgtk SESSION_SERIALIZER_PARKED: "), 3u);  // pre-cleanup, baseline, candidate 1
    // The accepted session stays connected with its listener running, so the test must disconnect
    // it itself.
    EXPECT_TRUE(rt.connected);
    EXPECT_TRUE(rt.listener_running.load());
    std::string bye;
    rt.disconnect_owned(bye);
  }
  peer->stop();
}

// A baseline that cannot connect stops the probe before any buffered try.
TEST(FreshContractProbe, BaselineWithoutConnectionAborts) {
  ResourceGuard guard;
  QoOwnedAirplayRuntime rt;
  std::string log;
  // Nothing listens on loopback port 1, so the baseline connect fails before any handshake.
  const AirRxDevice dev = loopback_receiver({"127.0.0.2"}, 1);  // nothing listens there
  const SetupRecordProof proof = rt.setup_record_owned(dev, buffered_probe_config(), log);
  // Only the baseline's TRY line appears; its abort line names the failed connect and no type103
  // candidate is tried.
  EXPECT_EQ(count_of(log, "qoAP_FRESH_CONTRACT_PROBE_TRY: "), 1u);
  EXPECT_TRUE(contains(log, "qoAP_FRESH_CONTRACT_PROBE_ABORT: type96_baseline_failed_before_setup2 "
                            "reason=hkp_connect_failed\n"))
      << log;
  EXPECT_EQ(proof.record_status, 0);
}

// The buffered wrapper on a bound runtime: without the reference encoder's
// cookie nothing is sent; with it the handshake runs, the proof comes back
// marked buffered whatever was accepted, and the start is always refused.
TEST(BufferedWrapper, CookieFirstThenAProofMarkedBufferedThatNoStartTakes) {
  ResourceGuard guard;
  auto peer = start_peer(PeerConfig{});
  ASSERT_TRUE(peer);
  {
    QoOwnedAirplayRuntime rt;
    QoT103BufferedRuntime wrapper;
    wrapper.runtime = &rt;
    std::string log;
    // A new control session and a connection bind the runtime before the wrapper, which works
    // through wrapper.runtime, is used.
    rt.begin_new_control_session_owned(log);
    const AirRxDevice dev = loopback_receiver({"127.0.0.2"}, peer->port());
    ASSERT_TRUE(rt.connect_with_pin(dev, "", log, false)) << log;
    const QoT103BufferedPlan plan = qo_t103_default_buffered_plan();

    std::string blocked;
    // The seam makes the reference encoder yield no cookie; it is reset at once so the second call
    // gets a real one.
    alac_reference_fault_seam().cookie_empty = true;
    const SetupRecordProof none = wrapper.setup_record_buffered_owned(dev, live_stream_config(), plan, blocked);
    alac_reference_fault_seam().reset();
    EXPECT_TRUE(contains(blocked, "qoT103 NATIVE_OPEN_ALAC_MIRROR_BLOCKED: available=false reason=")) << blocked;
    EXPECT_TRUE(contains(blocked, " action=fail_closed_before_SETUP2 type103_requires_real_native_cookie=true\n"));
    // No SETUP1 reached the peer: the block happens before any request is sent.
    EXPECT_TRUE(peer->requests_of("SETUP1").empty());
    EXPECT_EQ(none.record_status, 0);
    // A blocked call returns a proof that is neither accepted nor marked buffered.
    EXPECT_FALSE(none.buffered);

    std::string hs;
    const SetupRecordProof proof = wrapper.setup_record_buffered_owned(dev, live_stream_config(), plan, hs);
    EXPECT_TRUE(contains(hs, "qoT103 BUFFERED_PLAN: ")) << hs;
    // The READY line reports a 24-byte asc, and the fmtp string is pinned exactly.
    EXPECT_TRUE(contains(hs, "qoT103 NATIVE_OPEN_ALAC_MIRROR_READY: available=true asc_len=24 ")) << hs;
    EXPECT_TRUE(contains(hs, " raop_fmtp=\"352 0 16 40 10 14 2 255 1412 1411200 44100\" ")) << hs;
    ASSERT_EQ(proof.record_status, 200) << hs;
    // The production candidate was accepted; the proof is marked buffered anyway.
    EXPECT_EQ(proof.stream_type, 103u);
    EXPECT_TRUE(proof.buffered);
    // The proof's preroll frames and burst rate equal the plan's values.
    EXPECT_EQ(proof.t103_preroll_frames, plan.accelerated_preroll_frames);
    EXPECT_EQ(proof.t103_burst_rate_x1000, plan.burst_rate_x1000);
    std::string start;
    // The start refuses any type103 buffered proof: the handle's destination IP stays empty, read
    // under the handle's mutex.
    StreamHandle h = wrapper.start_streaming_buffered_owned(proof, start);
    {
      std::lock_guard lk(h.mutex);
      EXPECT_TRUE(h.dst_ip.empty());
    }
    EXPECT_TRUE(contains(start, "AP2_TYPE103_BUFFERED_MEDIA_START_BLOCKED: wip007_stream_class_guard=true "
                                "reason=type103_buffered_is_not_type96_udp_rtp stream_class=type103_buffered "))
        << start;
    // Even with an accepted buffered proof, no RTP reaches the peer.
    EXPECT_TRUE(peer->media().rtp_packets().empty());
    // The bound session is disconnected inside the scope, before the runtime is destroyed and the
    // peer is stopped.
    rt.disconnect_owned(log);
  }
  peer->stop();
}

}  // namespace
}  // namespace qov
