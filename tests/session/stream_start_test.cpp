// The last gate before audio: start_streaming_live_owned refuses every
// proof that must not carry RTP (buffered or type 103, RECORD not 200, no
// data port, markers M3 or M4 clear, no destination) with its lines and an
// empty handle, and builds an accepted proof's handle from the RECORD epoch,
// the session key and the runtime's borrowed control socket. Also the
// dispatch of setup_record_owned and the buffered wrapper's refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "alac/frame_encoder.hpp"
#include "pipeline/stream_handle.hpp"
#include "rtp/udp_socket.hpp"
#include "session/handshake_test_support.hpp"
#include "session/t103_buffered_runtime.hpp"

namespace qov {
namespace {

using test::contains;
using test::count_of;
using test::ResourceGuard;

// This proof passes every gate once the runtime holds M3, M4 and a destination: RECORD 200, data
// port 6001, unbuffered type 96. The epoch fields have distinct values, so the accepted test can
// see that they were copied.
SetupRecordProof accepted_proof() {
  SetupRecordProof p;
  p.event_port = 5001;
  p.setup2.data_port = 6001;
  p.setup2.control_port = 6002;
  p.record_status = 200;
  p.initial_seq = 4000;
  p.initial_rtp_timestamp = 0x89ABCDEF;
  p.ssrc = 0x13572468;
  p.frames_per_packet = 352;
  p.stream_type = 96;
  p.payload_type = 96;
  p.t103_burst_rate_x1000 = 3000;
  p.mode = "auto_native_apple_ONLY";
  return p;
}

// Sets the runtime's M3 and M4 markers and its receiver address under serializer_mutex. The start
// call reads these as its crypto, first-PT84 and destination gates.
void set_markers(QoOwnedAirplayRuntime& rt, bool m3, bool m4, const std::string& destination) {
  std::lock_guard ser(rt.serializer_mutex);
  rt.markers.m3 = m3;
  rt.markers.m4 = m4;
  rt.trace.receiver_address = destination;
}

// Empty means no destination, port 0, both descriptors negative and no encoder, so no socket was
// opened or borrowed.
bool empty_handle(const StreamHandle& h) {
  std::lock_guard lk(h.mutex);
  return h.dst_ip.empty() && h.data_port == 0 && h.data_fd < 0 && !h.encoder && h.control_fd < 0;
}

// The edit is applied to accepted_proof(). The m3, m4 and destination fields set the runtime's
// side of the gates.
struct Refusal {
  const char* name;
  std::function<void(SetupRecordProof&)> edit;
  bool m3, m4;
  std::string destination;
  std::vector<std::string> lines;  // every line the refusal appends, in order
};

TEST(StreamStart, RefusedProofsGiveAnEmptyHandleAndTheirLines) {
  // The blocked line follows each gate refusal. The stream-class guard rows below never produce
  // it.
  const std::string blocked = "RTP START BLOCKED: M3/M4 or RECORD/SETUP2 not proven. No RTP sender is started.\n";
  const std::string tail =
      " setup2_record_may_be_valid=true legacy_udp_rtp_sender_started=false first_rtp_sent=false "
      "cannot_claim_audible_render=true next_required_work=implement_type103_buffered_tcp_aad_media_sender "
      "action=stop_before_media_until_buffered_tcp_aad_sender_exists\n";
  const std::string guard_head =
      "AP2_TYPE103_BUFFERED_MEDIA_START_BLOCKED: wip007_stream_class_guard=true "
      "reason=type103_buffered_is_not_type96_udp_rtp stream_class=";
  // key_present and iv_present both follow m3, and pt84_sent follows m4. record_status and
  // dataPort echo the edited proof.
  auto refusal = [](const std::string& fsm, uint16_t record, uint16_t data, bool m3, bool m4) {
    return "WIP016H9_RTP_START_REFUSED: gate_owner=runtime_start_streaming_live_owned_existing_gate fsm=" + fsm +
           " stream_class=type96_realtime media_transport_contract=type96_realtime_udp_rtp "
           "media_crypto_contract=legacy_type96_audio_cipher_path type103_legacy_udp_blocked=false record_status=" +
           std::to_string(record) + " eventPort=5001 dataPort=" + std::to_string(data) +
           " controlPort=6002 timingPort=0 key_present=" + (m3 ? "true" : "false") +
           " iv_present=" + (m3 ? "true" : "false") + " pt84_sent=" + (m4 ? "true" : "false") +
           " timingPort_zero_allowed=true allow_rtp=false no_transport_change=true\n";
  };
  // The guard rows expect the guard line alone, so the stream-class check ends the call before any
  // other gate. When M3 and M4 are both clear, the reason given is the missing crypto marker, so
  // that gate is checked before PT84. The no_destination row has everything else proven and gets a
  // shorter pair of lines that carry no proof fields.
  const std::vector<Refusal> table = {
      {"buffered_type96", [](SetupRecordProof& p) { p.buffered = true; }, true, true, "127.0.0.2",
       {guard_head + "type96_realtime expected_transport=type96_realtime_udp_rtp "
                     "expected_crypto=legacy_type96_audio_cipher_path" + tail}},
      {"type103_all_proven", [](SetupRecordProof& p) { p.stream_type = 103; }, true, true, "127.0.0.2",
       {guard_head + "type103_buffered expected_transport=ap2_buffered_tcp_expected_not_legacy_udp "
                     "expected_crypto=ap2_buffered_chacha20_poly1305_aad_expected" + tail}},
      {"buffered_lab_type",
       [](SetupRecordProof& p) {
         // A lab type with buffered set is still refused by the guard under class unknown_or_lab,
         // but with the type 96 expected transport and crypto.
         p.stream_type = 100;
         p.buffered = true;
       },
       true, true, "127.0.0.2",
       {guard_head + "unknown_or_lab expected_transport=type96_realtime_udp_rtp "
                     "expected_crypto=legacy_type96_audio_cipher_path" + tail}},
      {"record_201", [](SetupRecordProof& p) { p.record_status = 201; }, true, true, "127.0.0.2",
       {refusal("runtime_start_gate:record_status_not_200", 201, 6001, true, true), blocked}},
      {"no_data_port", [](SetupRecordProof& p) { p.setup2.data_port = 0; }, true, true, "127.0.0.2",
       {refusal("runtime_start_gate:dataPort_missing_or_zero", 200, 0, true, true), blocked}},
      {"first_pt84_not_sent", [](SetupRecordProof&) {}, true, false, "127.0.0.2",
       {refusal("runtime_start_gate:first_PT84_not_sent", 200, 6001, true, false), blocked}},
      {"no_crypto_no_pt84", [](SetupRecordProof&) {}, false, false, "127.0.0.2",
       {refusal("runtime_start_gate:audio_crypto_marker_missing", 200, 6001, false, false), blocked}},
      {"no_destination", [](SetupRecordProof&) {}, true, true, "",
       {"WIP016H9_RTP_START_REFUSED: gate_owner=runtime_start_streaming_live_owned_destination "
        "fsm=rtp_destination_ip_missing allow_rtp=false no_transport_change=true\n",
        "RTP START BLOCKED: missing RTP destination IP.\n"}},
  };
  ResourceGuard guard;
  for (const Refusal& row : table) {
    SCOPED_TRACE(row.name);
    // A new runtime for each row keeps one row's markers from leaking into the next.
    QoOwnedAirplayRuntime rt;
    set_markers(rt, row.m3, row.m4, row.destination);
    SetupRecordProof proof = accepted_proof();
    row.edit(proof);
    std::string log;
    // The log starts empty, so the expected text has to match everything the call appended.
    const StreamHandle h = rt.start_streaming_live_owned(proof, log);
    EXPECT_TRUE(empty_handle(h));
    std::string expected;
    for (const auto& l : row.lines) expected += l;
    EXPECT_EQ(log, expected);
  }
}

TEST(StreamStart, AcceptedProofBuildsTheHandleOnTheRecordEpochAndBorrowedControlSocket) {
  ResourceGuard guard;
  QoOwnedAirplayRuntime rt;
  // Opens the control socket that the handle should borrow rather than own.
  ASSERT_TRUE(open_udp_sender_socket(rt.control_socket, rt.control_local_port, false, QoIpFamily::IPv4));
  // Key bytes 0xA0, 0xA1 and so on give the handle's copy a pattern to compare against.
  for (std::size_t i = 0; i < rt.stream_key.size(); ++i) rt.stream_key[i] = static_cast<uint8_t>(0xA0 + i);
  set_markers(rt, true, true, "127.0.0.2");
  {
    std::lock_guard ser(rt.serializer_mutex);
    rt.markers.m5_detail = "listener_active=true";
    rt.trace.frames_per_packet = 352;
  }
  SetupRecordProof proof = accepted_proof();
  // The encoder's 352 checked below therefore comes from trace.frames_per_packet set above.
  proof.frames_per_packet = 0;  // the session's own count then
  proof.mode_index = 2;
  proof.mode = "qoown_safe_escape_production";
  std::string log;
  {
    // The inner scope destroys the handle before the fcntl check, so that check shows the handle's
    // destruction left the control socket open.
    StreamHandle h = rt.start_streaming_live_owned(proof, log);
    std::lock_guard lk(h.mutex);
    EXPECT_EQ(h.dst_ip, "127.0.0.2");
    EXPECT_EQ(h.data_port, 6001);
    EXPECT_GE(h.data_fd, 0);
    EXPECT_EQ(h.epoch.initial_seq, 4000);
    EXPECT_EQ(h.epoch.initial_rtp_timestamp, 0x89ABCDEFu);
    EXPECT_EQ(h.epoch.ssrc, 0x13572468u);
    // The epoch fields are taken straight from the proof: seq 4000, timestamp 0x89ABCDEF, ssrc
    // 0x13572468.
    EXPECT_EQ(h.epoch.description, "RECORD accepted epoch");
    EXPECT_EQ(h.stream_key, rt.stream_key);
    EXPECT_EQ(h.control_ip, "127.0.0.2");
    EXPECT_EQ(h.control_port, 6002);
    EXPECT_EQ(h.control_local_port, rt.control_local_port);
    // control_fd is the runtime's descriptor number itself, not a duplicate.
    EXPECT_EQ(h.control_fd, rt.control_socket);
    EXPECT_EQ(h.payload_type, 96);
    EXPECT_EQ(h.stream_type, 96u);
    ASSERT_TRUE(h.encoder);
    EXPECT_EQ(h.encoder->frames_per_packet(), 352u);
    EXPECT_TRUE(h.markers.m3);
    EXPECT_TRUE(h.markers.m4);
    EXPECT_EQ(h.markers.m5_detail, "listener_active=true");
    // Nothing runs until PCM arrives.
    EXPECT_FALSE(h.sender_running);
    EXPECT_FALSE(h.audio_worker_running);
  }
  // The handle borrowed the control socket: it is still open.
  EXPECT_NE(fcntl(rt.control_socket, F_GETFD), -1);
  EXPECT_TRUE(contains(log, "qoVASKgtk ALAC_LANE_STREAM_HANDLE_BOUND: mode_index=2 mode=qoown_safe_escape_production "
                            "gui_authority=true env_override_applied=false rtp_payload_type=96\n"))
      << log;
  EXPECT_TRUE(contains(log, "qoVASKgtk daVevo Vorn stream handle created from real SETUP2/RECORD proof; startup "
                            "preflight is pending until first ALAC packet and first sendto(); final M1-M10 is printed "
                            "at close.\n"))
      << log;
  EXPECT_EQ(count_of(log, "WIP016H9_RTP_START_REFUSED"), 0u);
  ::close(rt.control_socket);
  rt.control_socket = -1;
}

// The buffered wrapper without a runtime refuses both steps, and its start
// goes through the live start, which refuses every buffered proof.
TEST(StreamStart, BufferedWrapperFailsClosed) {
  ResourceGuard guard;
  // With no runtime pointer set, both the setup call and the start call stop at once with a single
  // BLOCKED line.
  QoT103BufferedRuntime unbound;
  std::string log;
  // The returned proof carries defaults: status 0, type 96, payload 96, 352 frames, burst rate
  // 3000, not buffered.
  const SetupRecordProof fresh = unbound.setup_record_buffered_owned(AirRxDevice{}, test::live_stream_config(),
                                                                     qo_t103_default_buffered_plan(), log);
  EXPECT_EQ(log, "qoT103 SETUP_RECORD_BLOCKED: no reusable runtime bound.\n");
  EXPECT_EQ(fresh.record_status, 0);
  EXPECT_EQ(fresh.stream_type, 96u);
  EXPECT_EQ(fresh.payload_type, 96);
  EXPECT_EQ(fresh.frames_per_packet, 352u);
  EXPECT_EQ(fresh.t103_burst_rate_x1000, 3000u);
  EXPECT_FALSE(fresh.buffered);
  log.clear();
  EXPECT_TRUE(empty_handle(unbound.start_streaming_buffered_owned(accepted_proof(), log)));
  EXPECT_EQ(log, "qoT103 START_BLOCKED: no reusable runtime bound.\n");

  QoOwnedAirplayRuntime rt;
  set_markers(rt, true, true, "127.0.0.2");
  // The bound wrapper first logs its START_BUFFERED_STREAM line and then hands off to the live
  // start, whose class guard refuses type 103.
  QoT103BufferedRuntime bound;
  bound.runtime = &rt;
  SetupRecordProof buffered = accepted_proof();
  buffered.stream_type = 103;
  buffered.buffered = true;
  log.clear();
  EXPECT_TRUE(empty_handle(bound.start_streaming_buffered_owned(buffered, log)));
  // rfind at position 0 checks that the log begins with those two lines in that order.
  EXPECT_EQ(log.rfind("qoT103 START_BUFFERED_STREAM: stream_type=103 sender_state=Priming accelerated_preroll=true "
                      "packet_frames=352 codec=alac rtp_payload_type=103 native_open_alac_reused=true\n"
                      "AP2_TYPE103_BUFFERED_MEDIA_START_BLOCKED: ",
                      0),
            0u)
      << log;
}

// Only a buffered request with both probe flags takes the fresh-session
// probe; anything else runs the handshake on the current connection (which,
// without a paired connection, stops at the epoch guard).
TEST(StreamStart, DispatchPicksTheProbeOnlyForABufferedRequestWithBothFlags) {
  // Both probe flags plus either the buffered flag or stream type 103 pick the probe. The row with
  // buffered false and type 103 still probes, while buffered false with type 96 does not.
  ResourceGuard guard;
  struct Case {
    bool contract_probe, fresh, buffered;
    uint32_t stream_type;
    bool probe;
  };
  const Case cases[] = {
      {true, true, true, 96, true},   {true, true, false, 103, true}, {true, false, true, 103, false},
      {false, true, true, 103, false}, {true, true, false, 96, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.contract_probe << c.fresh << c.buffered << c.stream_type);
    QoOwnedAirplayRuntime rt;
    StreamConfig cfg = test::live_stream_config();
    cfg.contract_probe = c.contract_probe;
    cfg.fresh_session_contract_probe = c.fresh;
    cfg.buffered = c.buffered;
    cfg.stream_type = c.stream_type;
    AirRxDevice nowhere;  // no address: the probe's first connect fails at once
    std::string log;
    // Both paths fail here with status 0. The probe's BEGIN line and the handshake's verdict line
    // never appear together.
    const SetupRecordProof p = rt.setup_record_owned(nowhere, cfg, log);
    EXPECT_EQ(p.record_status, 0);
    EXPECT_EQ(contains(log, "qoAP_FRESH_CONTRACT_PROBE_BEGIN:"), c.probe) << log;
    EXPECT_EQ(contains(log, "WIP016H9_FSM_VERDICT:"), !c.probe) << log;
    if (c.probe) {
      // The probe tries only candidate 0 and aborts when its connect fails, which is why exactly
      // one TRY line appears.
      EXPECT_TRUE(contains(log, "qoAP_FRESH_CONTRACT_PROBE_RESULT: candidate_index=0 "
                                "candidate=type96_realtime_baseline_known_good hkp_connect=false accepted=false "
                                "abort=true detail=connect_or_pairing_failed\n"))
          << log;
      EXPECT_TRUE(contains(log, "qoAP_FRESH_CONTRACT_PROBE_ABORT: type96_baseline_failed_before_setup2 "
                                "reason=hkp_connect_failed\n"))
          << log;
      EXPECT_EQ(count_of(log, "qoAP_FRESH_CONTRACT_PROBE_TRY:"), 1u);
    }
  }
}

}  // namespace
}  // namespace qov
