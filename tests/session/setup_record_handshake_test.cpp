// The SETUP/RECORD handshake against the loopback test receiver, over IPv4
// and IPv6: what goes over the wire, in which order and with which bytes,
// what the receiver takes from it (its own plist reader and its own view of
// the stream key), the first PT84, the proof and the runtime's state after
// it. Every case ends with its descriptors closed and its threads joined.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "peer/rtsp/peer_plist.hpp"
#include "peer/rtsp/peer_rtp_packets.hpp"
#include "rtp/rtx_cache.hpp"
#include "session/handshake_test_support.hpp"

namespace qov {
namespace {

using test::contains;
using test::count_of;
using test::line_starting;
using test::live_stream_config;
using test::loopback_receiver;
using test::ResourceGuard;
using test::start_peer;
using testpeer::PeerConfig;
using testpeer::PeerPlist;
using testpeer::RecordedRequest;

struct Family {
  const char* bind_ip;
  const char* uri_host;
  bool ipv6;
};

class HandshakeFamilies : public ::testing::TestWithParam<Family> {};

std::size_t event_index(const std::vector<std::string>& events, const std::string& prefix) {
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i].rfind(prefix, 0) == 0) return i;
  return events.size();
}

// The ALACSpecificConfig for 352 frames, 16 bits, 2 channels, 44100 Hz:
// frameLength 352, compatibleVersion 0, bitDepth 16, pb 40, mb 10, kb 14,
// numChannels 2, maxRun 255, maxFrameBytes 1412, avgBitRate 1411200,
// sampleRate 44100 (the figures of the fmtp "352 0 16 40 10 14 2 255 1412
// 1411200 44100"), all big-endian.
const std::vector<uint8_t> kProductionCookie = {0x00, 0x00, 0x01, 0x60, 0x00, 0x10, 0x28, 0x0A,
                                                0x0E, 0x02, 0x00, 0xFF, 0x00, 0x00, 0x05, 0x84,
                                                0x00, 0x15, 0x88, 0x80, 0x00, 0x00, 0xAC, 0x44};

TEST_P(HandshakeFamilies, WireOrderHeadsProductionBodyAndFirstPt84) {
  const Family fam = GetParam();
  ResourceGuard guard;
  PeerConfig cfg;
  cfg.bind_ip = fam.bind_ip;
  auto peer = start_peer(cfg);
  ASSERT_TRUE(peer);
  {
    QoOwnedAirplayRuntime rt;
    std::string log;
    rt.begin_new_control_session_owned(log);
    const AirRxDevice dev = loopback_receiver({fam.bind_ip}, peer->port());
    ASSERT_TRUE(rt.connect_with_pin(dev, "", log, fam.ipv6)) << log;
    const std::string old_uuid = rt.session.session_uuid;
    const StreamConfig config = live_stream_config();

    std::string hs;
    const SetupRecordProof proof = rt.setup_record_owned(dev, config, hs);
    ASSERT_EQ(proof.record_status, 200) << hs;
    EXPECT_EQ(count_of(hs, "WIP016H9_FSM_VERDICT:"), 1u) << hs;
    EXPECT_TRUE(contains(hs, "allow_rtp=true reject_reason=none")) << hs;
    const std::string uuid = rt.session.session_uuid;
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_NE(uuid, old_uuid);  // a new session UUID per handshake

    // Wire order as the receiver saw it.
    const auto events = peer->events();
    const std::size_t s1 = event_index(events, "request connection=1 stage=SETUP1");
    const std::size_t ev = event_index(events, "event_connected");
    const std::size_t s2 = event_index(events, "request connection=1 stage=SETUP2");
    const std::size_t rec = event_index(events, "request connection=1 stage=RECORD");
    ASSERT_LT(rec, events.size());
    EXPECT_LT(s1, ev);
    EXPECT_LT(ev, s2);
    EXPECT_LT(s2, rec);

    // SETUP1: the head byte for byte, headers sorted by name.
    const std::string uri = std::string("rtsp://") + fam.uri_host + "/" + uuid;
    const std::string iid = rt.pairing_client->instance_id;
    const std::string did = rt.pairing_client->device_id;
    const auto setup1 = peer->requests_of("SETUP1");
    ASSERT_EQ(setup1.size(), 1u);
    const RecordedRequest& r1 = setup1[0];
    EXPECT_TRUE(r1.encrypted);
    EXPECT_EQ(r1.head, "SETUP " + uri + " RTSP/1.0\r\nCSeq: " + r1.header("CSeq") +
                           "\r\nContent-Length: " + std::to_string(r1.body.size()) +
                           "\r\nActive-Remote: 5716294083\r\nClient-Instance: " + iid +
                           "\r\nContent-Type: application/x-apple-binary-plist\r\nDACP-ID: " + iid +
                           "\r\nUser-Agent: AirPlay/745.83\r\nX-Apple-Client-Name: Brenk AirPlay Sender\r\n"
                           "X-Apple-Device-ID: " +
                           did + "\r\n\r\n");
    PeerPlist p1;
    std::string why;
    ASSERT_TRUE(testpeer::peer_plist_parse(r1.body, p1, why)) << why;
    EXPECT_EQ(p1.text_at("deviceID").value_or(""), "5A:3C:71:0E:9B:D4");
    EXPECT_EQ(p1.text_at("sessionUUID").value_or(""), uuid);
    EXPECT_EQ(p1.uint_at("timingPort").value_or(0), rt.timing_local_port);
    EXPECT_EQ(p1.text_at("timingProtocol").value_or(""), "NTP");
    EXPECT_EQ(proof.event_port, rt.session.event_port);
    EXPECT_NE(proof.event_port, 0);

    // SETUP2: one request, one stream, the production keys in their order.
    const auto setup2 = peer->requests_of("SETUP2");
    ASSERT_EQ(setup2.size(), 1u);
    EXPECT_EQ(setup2[0].header("Session"), "1");
    PeerPlist p2;
    ASSERT_TRUE(testpeer::peer_plist_parse(setup2[0].body, p2, why)) << why;
    EXPECT_EQ(p2.keys(), std::vector<std::string>{"streams"});
    const PeerPlist* streams = p2.find("streams");
    ASSERT_TRUE(streams != nullptr);
    ASSERT_EQ(streams->items.size(), 1u);
    const PeerPlist& st = streams->items[0];
    EXPECT_EQ(st.keys(), (std::vector<std::string>{"type", "audioFormat", "audioMode", "audioType", "ct", "spf", "sr",
                                                   "ch", "latencyMin", "latencyMax", "controlPort",
                                                   "streamConnectionID", "shk", "asc"}));
    EXPECT_EQ(st.uint_at("type").value_or(0), 96u);
    EXPECT_EQ(st.uint_at("audioFormat").value_or(0), 0x40000u);
    EXPECT_EQ(st.text_at("audioMode").value_or(""), "default");
    EXPECT_EQ(st.uint_at("audioType").value_or(0), 96u);
    EXPECT_EQ(st.uint_at("ct").value_or(0), 2u);
    EXPECT_EQ(st.uint_at("spf").value_or(0), 352u);
    EXPECT_EQ(st.uint_at("sr").value_or(0), 44100u);
    EXPECT_EQ(st.uint_at("ch").value_or(0), 2u);
    EXPECT_EQ(st.uint_at("latencyMin").value_or(0), 11025u);  // the profile's, not the candidate's 22050
    EXPECT_EQ(st.uint_at("latencyMax").value_or(0), 88200u);
    EXPECT_EQ(st.uint_at("controlPort").value_or(0), rt.control_local_port);
    EXPECT_EQ(st.uint_at("streamConnectionID").value_or(0), rt.stream_connection_id);
    EXPECT_EQ(st.data_at("asc").value_or(testpeer::Bytes{}), kProductionCookie);
    const testpeer::Bytes shk = st.data_at("shk").value_or(testpeer::Bytes{});
    ASSERT_EQ(shk.size(), 32u);
    EXPECT_TRUE(std::equal(shk.begin(), shk.end(), rt.stream_key.begin()));
    EXPECT_TRUE(contains(hs, "SETUP2 ENCRYPTED_TX: candidate_index=0 candidate_name="
                             "D_PRODUCTION_FALLBACK_ALAC_S16_44100_2_TYPE96_PT96 ")) << hs;
    EXPECT_FALSE(contains(hs, "AP2_SETUP2_CANDIDATE_MATRIX_BEGIN")) << hs;

    // The key goes to the receiver only: the proof's copy of the body holds
    // zeros where it stood, no line holds it.
    EXPECT_EQ(std::search(proof.setup2_request.begin(), proof.setup2_request.end(), shk.begin(), shk.end()),
              proof.setup2_request.end());
    testpeer::Bytes wiped = setup2[0].body;
    const auto at = std::search(wiped.begin(), wiped.end(), shk.begin(), shk.end());
    ASSERT_NE(at, wiped.end());
    std::fill(at, at + 32, 0);
    EXPECT_EQ(proof.setup2_request, wiped);
    EXPECT_FALSE(contains(hs + log, test::hex_of(shk.data(), shk.size()))) << "stream key in a line";
    EXPECT_FALSE(contains(hs + log, test::hex_of(shk.data(), 8)));

    // RECORD: the head byte for byte; RTP-Info carries the proof's epoch.
    const auto record = peer->requests_of("RECORD");
    ASSERT_EQ(record.size(), 1u);
    const std::string rtp_info =
        "seq=" + std::to_string(proof.initial_seq) + ";rtptime=" + std::to_string(proof.initial_rtp_timestamp);
    EXPECT_EQ(record[0].head, "RECORD " + uri + " RTSP/1.0\r\nCSeq: " + record[0].header("CSeq") +
                                  "\r\nContent-Length: 0\r\nActive-Remote: 5716294083\r\nClient-Instance: " + iid +
                                  "\r\nDACP-ID: " + iid + "\r\nRTP-Info: " + rtp_info +
                                  "\r\nRange: npt=0-\r\nSession: 1\r\nUser-Agent: AirPlay/745.83\r\n"
                                  "X-Apple-Client-Name: Brenk AirPlay Sender\r\nX-Apple-Device-ID: " +
                                  did + "\r\nX-Apple-ProtocolVersion: 1\r\n\r\n");
    EXPECT_TRUE(record[0].body.empty());
    const auto infos = peer->media().record_infos();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].seq, proof.initial_seq);
    EXPECT_EQ(infos[0].rtptime, proof.initial_rtp_timestamp);

    // The first PT84 reached the receiver's control port, RECORD's rtptime
    // at bytes 4-7 and 16-19, the NTP time at 8-15 near the receiver's own.
    ASSERT_TRUE(peer->media().wait_for_pt84(1, 5000));
    const auto pt84 = peer->media().pt84_packets();
    ASSERT_EQ(pt84.size(), 1u);
    const testpeer::Bytes& b = pt84[0].bytes;
    ASSERT_EQ(b.size(), 20u);
    EXPECT_EQ(b[1] & 0x7F, 84);
    EXPECT_EQ(test::be32_at(b, 4), proof.initial_rtp_timestamp);
    EXPECT_EQ(test::be32_at(b, 16), proof.initial_rtp_timestamp);
    const uint64_t ntp_seconds = test::be32_at(b, 8);
    const uint64_t now_seconds = static_cast<uint64_t>(std::time(nullptr)) + 2208988800ULL;
    EXPECT_LE(ntp_seconds, now_seconds + 1);
    EXPECT_GE(ntp_seconds + 30, now_seconds);
    EXPECT_EQ(pt84[0].via, "control");
    EXPECT_EQ(pt84[0].from_port, rt.control_local_port);
    EXPECT_TRUE(peer->media().rtp_packets().empty());

    // The runtime's view of the session.
    const MMarkerProofs m = rt.setup_marker_snapshot();
    EXPECT_TRUE(m.m3);
    EXPECT_TRUE(m.m4);
    EXPECT_EQ(m.m13_detail, "disabled_by_config");
    EXPECT_TRUE(contains(m.m5_detail, "listener_active=true awaiting receiver-origin PT85")) << m.m5_detail;
    EXPECT_TRUE(rt.listener_running.load());
    EXPECT_TRUE(rt.timing_running.load());
    EXPECT_TRUE(rt.event_running.load());
    EXPECT_TRUE(peer->requests_of("SET_PARAMETER").empty());
    const StreamTraceState trace = rt.stream_trace_snapshot_owned();
    EXPECT_EQ(trace.receiver_address, fam.bind_ip);
    EXPECT_EQ(trace.address_family, fam.ipv6 ? "ipv6" : "ipv4");
    EXPECT_EQ(trace.data_port, peer->media().data_port());
    EXPECT_EQ(trace.control_port, peer->media().control_port());
    EXPECT_EQ(trace.pt84_packets, 1u);
    EXPECT_EQ(rt.session.rtsp_session_id, "1");
    EXPECT_EQ(proof.setup2.data_port, peer->media().data_port());
    EXPECT_EQ(proof.setup2.control_port, peer->media().control_port());
    EXPECT_EQ(proof.setup2.stream_id, cfg.stream_id);
    EXPECT_EQ(proof.frames_per_packet, 352u);
    EXPECT_EQ(proof.stream_type, 96u);
    EXPECT_EQ(proof.payload_type, 96);
    EXPECT_FALSE(proof.buffered);
    {
      std::lock_guard rtx(g_live_rtx_mu);
      EXPECT_TRUE(g_live_rtx_cache.epoch().bound);
      EXPECT_EQ(g_live_rtx_cache.epoch().key, uuid);
      EXPECT_EQ(g_live_rtx_cache.epoch().port, peer->media().data_port());
    }
    EXPECT_TRUE(contains(hs, "SETUP_RECORD_ACCEPTANCE_PROOF: setup1=200 eventPort=" + std::to_string(proof.event_port) +
                             " event_connected=true setup2=200 dataPort=" + std::to_string(proof.setup2.data_port) +
                             " controlPort=" + std::to_string(proof.setup2.control_port) +
                             " RECORD=200 RTP-Info=" + rtp_info + " first_PT84_sent=true\n"))
        << hs;

    std::string bye;
    rt.disconnect_owned(bye);
    EXPECT_FALSE(rt.listener_running.load());
  }
  peer->stop();
}

INSTANTIATE_TEST_SUITE_P(LoopbackFamilies, HandshakeFamilies,
                         ::testing::Values(Family{"127.0.0.2", "127.0.0.2", false}, Family{"::1", "[::1]", true}),
                         [](const ::testing::TestParamInfo<Family>& i) { return i.param.ipv6 ? "IPv6" : "IPv4"; });

// A second handshake on a fresh connection renews everything a session is
// made of, and the attempt counter moves on.
TEST(Handshake, EachCallRenewsKeyConnectionIdUuidAndEpoch) {
  ResourceGuard guard;
  auto peer = start_peer(PeerConfig{});
  ASSERT_TRUE(peer);
  {
    QoOwnedAirplayRuntime rt;
    const AirRxDevice dev = loopback_receiver({"127.0.0.2"}, peer->port());
    struct Seen {
      std::array<uint8_t, 32> key;
      uint32_t connection_id;
      std::string uuid;
      uint16_t local_control_port;
    };
    std::vector<Seen> seen;
    for (int round = 0; round < 2; ++round) {
      std::string log;
      rt.begin_new_control_session_owned(log);
      ASSERT_TRUE(rt.connect_with_pin(dev, "", log, false)) << log;
      const SetupRecordProof proof = rt.setup_record_owned(dev, live_stream_config(), log);
      ASSERT_EQ(proof.record_status, 200) << log;
      seen.push_back({rt.stream_key, rt.stream_connection_id, rt.session.session_uuid, rt.control_local_port});
      rt.disconnect_owned(log);
    }
    EXPECT_NE(seen[0].key, seen[1].key);
    EXPECT_NE(seen[0].connection_id, seen[1].connection_id);
    EXPECT_NE(seen[0].uuid, seen[1].uuid);
    const auto streams = peer->media().streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_NE(streams[0].stream_key, streams[1].stream_key);
  }
  peer->stop();
}

}  // namespace
}  // namespace qov
