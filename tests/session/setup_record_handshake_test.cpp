// The SETUP/RECORD handshake against the loopback test receiver, over IPv4
// and IPv6: what goes over the wire, in which order and with which bytes,
// what the receiver takes from it (its own plist reader and its own view of
// the stream key), the first PT84, the proof and the runtime's state after
// it. Every case ends with its descriptors closed and its threads joined.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "peer/rtsp/peer_plist.hpp"
#include "pipeline/stream_handle.hpp"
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

// bind_ip is where the peer listens and the address in the receiver record; uri_host is that
// address as it appears in the request URI, bracketed for IPv6; ipv6 goes to connect_with_pin and
// selects the expected trace family.
struct Family {
  const char* bind_ip;
  const char* uri_host;
  bool ipv6;
};

class HandshakeFamilies : public ::testing::TestWithParam<Family> {};

// Returns the index of the first event starting with prefix, or events.size() when there is none.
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
  // Declared first, so it is destroyed last, after the runtime block and peer->stop().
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
    // Read before the handshake so the check below can show a new UUID was made.
    const std::string old_uuid = rt.session.session_uuid;
    const StreamConfig config = live_stream_config();

    std::string hs;
    const SetupRecordProof proof = rt.setup_record_owned(dev, config, hs);
    ASSERT_EQ(proof.record_status, 200) << hs;
    EXPECT_EQ(count_of(hs, "WIP016H9_FSM_VERDICT:"), 1u) << hs;
    // On success the single verdict allows RTP and names no reject reason.
    EXPECT_TRUE(contains(hs, "allow_rtp=true reject_reason=none")) << hs;
    const std::string uuid = rt.session.session_uuid;
    // 36 characters: the textual UUID with its hyphens.
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_NE(uuid, old_uuid);  // a new session UUID per handshake

    // Wire order as the receiver saw it.
    const auto events = peer->events();
    const std::size_t s1 = event_index(events, "request connection=1 stage=SETUP1");
    const std::size_t ev = event_index(events, "event_connected");
    const std::size_t s2 = event_index(events, "request connection=1 stage=SETUP2");
    const std::size_t rec = event_index(events, "request connection=1 stage=RECORD");
    // RECORD must have been seen; the comparisons below then order SETUP1, the event connection,
    // SETUP2 and RECORD.
    ASSERT_LT(rec, events.size());
    EXPECT_LT(s1, ev);
    EXPECT_LT(ev, s2);
    EXPECT_LT(s2, rec);

    // SETUP1: the head byte for byte, headers sorted by name.
    const std::string uri = std::string("rtsp://") + fam.uri_host + "/" + uuid;
    // Both values come from the pairing client; the instance id appears twice in the heads, as
    // Client-Instance and as DACP-ID.
    const std::string iid = rt.pairing_client->instance_id;
    const std::string did = rt.pairing_client->device_id;
    const auto setup1 = peer->requests_of("SETUP1");
    ASSERT_EQ(setup1.size(), 1u);
    const RecordedRequest& r1 = setup1[0];
    EXPECT_TRUE(r1.encrypted);
    // CSeq is read back from the request because its value is not fixed here; Content-Length must
    // equal the body size, and the headers after it follow in name order.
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
    // The device id of the record loopback_receiver builds.
    EXPECT_EQ(p1.text_at("deviceID").value_or(""), "5A:3C:71:0E:9B:D4");
    EXPECT_EQ(p1.text_at("sessionUUID").value_or(""), uuid);
    // The advertised timing port is the runtime's own local timing port.
    EXPECT_EQ(p1.uint_at("timingPort").value_or(0), rt.timing_local_port);
    EXPECT_EQ(p1.text_at("timingProtocol").value_or(""), "NTP");
    EXPECT_EQ(proof.event_port, rt.session.event_port);
    // The receiver's event port is stored both in the proof and in the session, and is nonzero.
    EXPECT_NE(proof.event_port, 0);

    // SETUP2: one request, one stream, the production keys in their order.
    const auto setup2 = peer->requests_of("SETUP2");
    ASSERT_EQ(setup2.size(), 1u);
    EXPECT_EQ(setup2[0].header("Session"), "1");
    PeerPlist p2;
    ASSERT_TRUE(testpeer::peer_plist_parse(setup2[0].body, p2, why)) << why;
    // The SETUP2 body holds only the streams key, with exactly one stream in it.
    EXPECT_EQ(p2.keys(), std::vector<std::string>{"streams"});
    const PeerPlist* streams = p2.find("streams");
    ASSERT_TRUE(streams != nullptr);
    ASSERT_EQ(streams->items.size(), 1u);
    const PeerPlist& st = streams->items[0];
    // Order matters: keys() gives them as written, and the reader checks against the receiver's
    // own parse.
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
    // With latencyMin 11025 the range is 11025 to 88200 samples.
    EXPECT_EQ(st.uint_at("latencyMax").value_or(0), 88200u);
    EXPECT_EQ(st.uint_at("controlPort").value_or(0), rt.control_local_port);
    EXPECT_EQ(st.uint_at("streamConnectionID").value_or(0), rt.stream_connection_id);
    // The asc data must equal kProductionCookie byte for byte.
    EXPECT_EQ(st.data_at("asc").value_or(testpeer::Bytes{}), kProductionCookie);
    const testpeer::Bytes shk = st.data_at("shk").value_or(testpeer::Bytes{});
    ASSERT_EQ(shk.size(), 32u);
    // The shk the receiver reads is the runtime's 32-byte stream key.
    EXPECT_TRUE(std::equal(shk.begin(), shk.end(), rt.stream_key.begin()));
    EXPECT_TRUE(contains(hs, "SETUP2 ENCRYPTED_TX: candidate_index=0 candidate_name="
                             "D_PRODUCTION_FALLBACK_ALAC_S16_44100_2_TYPE96_PT96 ")) << hs;
    // A single non-buffered candidate sends no candidate matrix line.
    EXPECT_FALSE(contains(hs, "AP2_SETUP2_CANDIDATE_MATRIX_BEGIN")) << hs;

    // The key goes to the receiver only: the proof's copy of the body holds
    // zeros where it stood, no line holds it.
    EXPECT_EQ(std::search(proof.setup2_request.begin(), proof.setup2_request.end(), shk.begin(), shk.end()),
              proof.setup2_request.end());
    testpeer::Bytes wiped = setup2[0].body;
    // Finds the key in the receiver's copy and zeroes its 32 bytes; the proof must equal that, so
    // the key is the only difference.
    const auto at = std::search(wiped.begin(), wiped.end(), shk.begin(), shk.end());
    ASSERT_NE(at, wiped.end());
    std::fill(at, at + 32, 0);
    EXPECT_EQ(proof.setup2_request, wiped);
    // Neither the key's full hex nor its first 8 bytes in hex appear in the handshake or connect
    // log.
    EXPECT_FALSE(contains(hs + log, test::hex_of(shk.data(), shk.size()))) << "stream key in a line";
    EXPECT_FALSE(contains(hs + log, test::hex_of(shk.data(), 8)));

    // RECORD: the head byte for byte; RTP-Info carries the proof's epoch.
    const auto record = peer->requests_of("RECORD");
    ASSERT_EQ(record.size(), 1u);
    // RTP-Info carries the initial sequence number and RTP timestamp from the proof.
    const std::string rtp_info =
        "seq=" + std::to_string(proof.initial_seq) + ";rtptime=" + std::to_string(proof.initial_rtp_timestamp);
    // Like SETUP1, but with no body, plus RTP-Info, Range, Session 1 and X-Apple-ProtocolVersion
    // in name order.
    EXPECT_EQ(record[0].head, "RECORD " + uri + " RTSP/1.0\r\nCSeq: " + record[0].header("CSeq") +
                                  "\r\nContent-Length: 0\r\nActive-Remote: 5716294083\r\nClient-Instance: " + iid +
                                  "\r\nDACP-ID: " + iid + "\r\nRTP-Info: " + rtp_info +
                                  "\r\nRange: npt=0-\r\nSession: 1\r\nUser-Agent: AirPlay/745.83\r\n"
                                  "X-Apple-Client-Name: Brenk AirPlay Sender\r\nX-Apple-Device-ID: " +
                                  did + "\r\nX-Apple-ProtocolVersion: 1\r\n\r\n");
    EXPECT_TRUE(record[0].body.empty());
    // The receiver parsed exactly one RTP-Info, matching the proof.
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
    // A PT84 is 20 bytes.
    ASSERT_EQ(b.size(), 20u);
    // Masking off the top bit of byte 1 leaves the payload type, 84.
    EXPECT_EQ(b[1] & 0x7F, 84);
    EXPECT_EQ(test::be32_at(b, 4), proof.initial_rtp_timestamp);
    EXPECT_EQ(test::be32_at(b, 16), proof.initial_rtp_timestamp);
    // The first 32 bits of the NTP timestamp: whole seconds.
    const uint64_t ntp_seconds = test::be32_at(b, 8);
    // Unix time shifted by the offset from the Unix epoch to the NTP epoch, so it is comparable
    // with those seconds.
    const uint64_t now_seconds = static_cast<uint64_t>(std::time(nullptr)) + 2208988800ULL;
    EXPECT_LE(ntp_seconds, now_seconds + 1);
    // The packet's seconds may lead local time by at most 1 and lag by at most 30.
    EXPECT_GE(ntp_seconds + 30, now_seconds);
    EXPECT_EQ(pt84[0].via, "control");
    // Sent from the runtime's local control port to the receiver's control port.
    EXPECT_EQ(pt84[0].from_port, rt.control_local_port);
    // Only the sync packet has gone out; no RTP yet.
    EXPECT_TRUE(peer->media().rtp_packets().empty());

    // The runtime's view of the session.
    const MMarkerProofs m = rt.setup_marker_snapshot();
    // M3 and M4 are proven, M13 reports disabled, and M5 has the listener waiting for the
    // receiver's PT85.
    EXPECT_TRUE(m.m3);
    EXPECT_TRUE(m.m4);
    EXPECT_EQ(m.m13_detail, "disabled_by_config");
    EXPECT_TRUE(contains(m.m5_detail, "listener_active=true awaiting receiver-origin PT85")) << m.m5_detail;
    EXPECT_TRUE(rt.listener_running.load());
    EXPECT_TRUE(rt.timing_running.load());
    EXPECT_TRUE(rt.event_running.load());
    // No volume request goes out in this case.
    EXPECT_TRUE(peer->requests_of("SET_PARAMETER").empty());
    const StreamTraceState trace = rt.stream_trace_snapshot_owned();
    EXPECT_EQ(trace.receiver_address, fam.bind_ip);
    EXPECT_EQ(trace.address_family, fam.ipv6 ? "ipv6" : "ipv4");
    // The trace's ports are the ones the receiver reports for its media.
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
    // The accepted stream is not buffered.
    EXPECT_FALSE(proof.buffered);
    {
      // The cache's epoch is read under its mutex.
      std::lock_guard rtx(g_live_rtx_mu);
      EXPECT_TRUE(g_live_rtx_cache.epoch().bound);
      // The RTX cache is bound to this session: its key is the new UUID and its port the
      // receiver's data port.
      EXPECT_EQ(g_live_rtx_cache.epoch().key, uuid);
      EXPECT_EQ(g_live_rtx_cache.epoch().port, peer->media().data_port());
    }
    // The acceptance line repeats the statuses, ports, RTP-Info and first PT84 in one line, ending
    // with a newline.
    EXPECT_TRUE(contains(hs, "SETUP_RECORD_ACCEPTANCE_PROOF: setup1=200 eventPort=" + std::to_string(proof.event_port) +
                             " event_connected=true setup2=200 dataPort=" + std::to_string(proof.setup2.data_port) +
                             " controlPort=" + std::to_string(proof.setup2.control_port) +
                             " RECORD=200 RTP-Info=" + rtp_info + " first_PT84_sent=true\n"))
        << hs;

    std::string bye;
    rt.disconnect_owned(bye);
    // The disconnect stops the listener.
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
    // What each round leaves in the runtime, compared across the two rounds.
    struct Seen {
      std::array<uint8_t, 32> key;
      uint32_t connection_id;
      std::string uuid;
      uint16_t local_control_port;
    };
    std::vector<Seen> seen;
    // Each round begins a new control session and pairs again before its handshake, then
    // disconnects.
    for (int round = 0; round < 2; ++round) {
      std::string log;
      rt.begin_new_control_session_owned(log);
      ASSERT_TRUE(rt.connect_with_pin(dev, "", log, false)) << log;
      const SetupRecordProof proof = rt.setup_record_owned(dev, live_stream_config(), log);
      ASSERT_EQ(proof.record_status, 200) << log;
      seen.push_back({rt.stream_key, rt.stream_connection_id, rt.session.session_uuid, rt.control_local_port});
      rt.disconnect_owned(log);
    }
    // Key, connection id and UUID all change between the rounds.
    EXPECT_NE(seen[0].key, seen[1].key);
    EXPECT_NE(seen[0].connection_id, seen[1].connection_id);
    EXPECT_NE(seen[0].uuid, seen[1].uuid);
    const auto streams = peer->media().streams();
    ASSERT_EQ(streams.size(), 2u);
    // The receiver also saw two different stream keys, one per stream.
    EXPECT_NE(streams[0].stream_key, streams[1].stream_key);
  }
  peer->stop();
}

// A buffered request with the automatic schema tries the whole table on one
// connection, in order, until the receiver takes one; a receiver that names
// its own RTSP session gets no "Session: 1"; the volume goes out after
// RECORD when the configuration asks for it.
TEST(Handshake, LadderTriesTheTableInOrderOnOneConnection) {
  ResourceGuard guard;
  PeerConfig pc;
  // The receiver names its own RTSP session ABC.
  pc.session_header = "ABC";
  // The first 8 SETUP2 requests get 453 and the ninth is accepted; this matches the 8 refusals
  // counted in the log below.
  pc.faults.stages["SETUP2"] = testpeer::StageFault::with_status(453).only(1, 8);  // A .. C6 refused
  auto peer = start_peer(pc);
  ASSERT_TRUE(peer);
  {
    QoOwnedAirplayRuntime rt;
    std::string log;
    rt.begin_new_control_session_owned(log);
    const AirRxDevice dev = loopback_receiver({"127.0.0.2"}, peer->port());
    ASSERT_TRUE(rt.connect_with_pin(dev, "", log, false)) << log;
    StreamConfig cfg = live_stream_config();
    cfg.buffered = true;
    // Schema index 0 with an empty label is the automatic table.
    cfg.setup2_schema_index = 0;
    cfg.setup2_schema_label.clear();
    cfg.send_volume = true;
    // Asks for a volume of -12 dB to be sent after RECORD.
    cfg.volume_db = -12.0f;
    std::string hs;
    const SetupRecordProof proof = rt.setup_record_owned(dev, cfg, hs);
    ASSERT_EQ(proof.record_status, 200) << hs;
    // D was the first accepted: the proof is the production stream.
    EXPECT_EQ(proof.stream_type, 96u);
    EXPECT_EQ(proof.payload_type, 96);
    EXPECT_FALSE(proof.buffered);
    EXPECT_EQ(proof.frames_per_packet, 352u);

    struct Want {
      uint64_t type, spf, lmin, lmax;
      std::size_t asc;  // 0: no "asc"
    };
    // One row per SETUP2 request, in send order; the last, D, uses latencies 22050 and 44100.
    const Want want[] = {{103, 1024, 0, 0, 0},   {103, 1024, 0, 0, 0},  {103, 352, 0, 0, 24},
                         {103, 1024, 0, 0, 24},  {103, 4096, 0, 0, 24}, {103, 4096, 0, 0, 36},
                         {103, 4096, 0, 0, 0},   {103, 4096, 48000, 144000, 36}, {96, 352, 22050, 44100, 24}};
    const auto setup2 = peer->requests_of("SETUP2");
    ASSERT_EQ(setup2.size(), 9u);
    for (std::size_t k = 0; k < setup2.size(); ++k) {
      SCOPED_TRACE(k);
      // All nine tries go over the first connection.
      EXPECT_EQ(setup2[k].connection, 1);
      // Exactly one Session header, carrying the receiver's ABC and not 1.
      EXPECT_EQ(count_of(setup2[k].head, "\r\nSession: "), 1u);
      EXPECT_EQ(setup2[k].header("Session"), "ABC");
      PeerPlist p;
      std::string why;
      ASSERT_TRUE(testpeer::peer_plist_parse(setup2[k].body, p, why)) << why;
      const PeerPlist& st = p.find("streams")->items.at(0);
      EXPECT_EQ(st.uint_at("type").value_or(0), want[k].type);
      EXPECT_EQ(st.uint_at("spf").value_or(0), want[k].spf);
      // The default of 99 tells a missing key apart from a written 0, so the 0 rows require the
      // key to be present.
      EXPECT_EQ(st.uint_at("latencyMin").value_or(99), want[k].lmin);
      EXPECT_EQ(st.uint_at("latencyMax").value_or(99), want[k].lmax);
      // An absent asc reads as empty, so a 0 in the table means no asc key.
      EXPECT_EQ(st.data_at("asc").value_or(testpeer::Bytes{}).size(), want[k].asc);
    }
    EXPECT_TRUE(contains(hs, "AP2_SETUP2_CANDIDATE_MATRIX_BEGIN: selected_schema_index=0 selected_schema_label=Auto "
                             "matrix setup2_candidate_count=9 continue_on_reject=true "))
        << hs;
    EXPECT_EQ(count_of(hs, "AP2_SETUP2_CANDIDATE_TX: "), 9u);
    // Eight refusals, each of them followed by a continue line.
    EXPECT_EQ(count_of(hs, " setup2_status=453 accepted=false "), 8u);
    EXPECT_EQ(count_of(hs, " continue_on_reject=true\n"), 8u);
    EXPECT_TRUE(contains(hs, "AP2_SETUP2_CANDIDATE_RESULT: candidate_index=8 "
                             "candidate_name=D_PRODUCTION_FALLBACK_ALAC_S16_44100_2_TYPE96_PT96 "))
        << hs;
    EXPECT_TRUE(contains(hs, " setup2_status=200 accepted=true ")) << hs;
    EXPECT_TRUE(contains(hs, "AP2_SETUP2_ACCEPTED: candidate=D_PRODUCTION_FALLBACK_ALAC_S16_44100_2_TYPE96_PT96 "))
        << hs;
    // Each candidate's own CSeq in its exposure line.
    for (std::size_t k = 0; k < setup2.size(); ++k)
      EXPECT_TRUE(contains(hs, " cseq=" + setup2[k].header("CSeq") + "\n")) << k;

    const auto record = peer->requests_of("RECORD");
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(count_of(record[0].head, "\r\nSession: "), 1u);
    EXPECT_EQ(record[0].header("Session"), "ABC");
    // The runtime keeps the receiver's session id and uses it for RECORD.
    EXPECT_EQ(rt.session.rtsp_session_id, "ABC");
    // The volume after RECORD.
    const auto volume = peer->requests_of("SET_PARAMETER");
    ASSERT_EQ(volume.size(), 1u);
    // index gives the receiver's order, so the volume came after RECORD.
    EXPECT_GT(volume[0].index, record[0].index);
    // The body gives the dB value with two decimals.
    EXPECT_EQ(std::string(volume[0].body.begin(), volume[0].body.end()), "volume: -12.00\r\n");
    const MMarkerProofs m = rt.setup_marker_snapshot();
    EXPECT_TRUE(m.m13);
    EXPECT_TRUE(contains(hs, "M13_RECEIVER_VOLUME_SET_PARAMETER_OK: true volume_db=-12.00 ")) << hs;
    rt.disconnect_owned(log);
  }
  peer->stop();
}

// A single lab candidate that the receiver refuses: the matrix lines, its
// zero latencies, then the SETUP2 failure.
TEST(Handshake, SingleLabCandidateRefusedEndsTheHandshake) {
  ResourceGuard guard;
  PeerConfig pc;
  pc.faults.stages["SETUP2"] = testpeer::StageFault::with_status(453);
  auto peer = start_peer(pc);
  ASSERT_TRUE(peer);
  {
    QoOwnedAirplayRuntime rt;
    std::string log;
    rt.begin_new_control_session_owned(log);
    const AirRxDevice dev = loopback_receiver({"127.0.0.2"}, peer->port());
    ASSERT_TRUE(rt.connect_with_pin(dev, "", log, false)) << log;
    StreamConfig cfg = live_stream_config();
    // A non-automatic index gives a single-candidate matrix with this label.
    cfg.setup2_schema_index = 3;
    cfg.setup2_schema_label = "C1: ALAC S24 48k";
    std::string hs;
    const SetupRecordProof proof = rt.setup_record_owned(dev, cfg, hs);
    // RECORD was never sent, so the status stays 0.
    EXPECT_EQ(proof.record_status, 0);
    const auto setup2 = peer->requests_of("SETUP2");
    ASSERT_EQ(setup2.size(), 1u);
    PeerPlist p;
    std::string why;
    ASSERT_TRUE(testpeer::peer_plist_parse(setup2[0].body, p, why)) << why;
    const PeerPlist& st = p.find("streams")->items.at(0);
    // This lab candidate writes both latencies as 0.
    EXPECT_EQ(st.uint_at("latencyMin").value_or(99), 0u);
    EXPECT_EQ(st.uint_at("latencyMax").value_or(99), 0u);
    EXPECT_EQ(st.uint_at("sr").value_or(0), 48000u);
    EXPECT_TRUE(contains(hs, "AP2_SETUP2_CANDIDATE_MATRIX_BEGIN: selected_schema_index=3 selected_schema_label=C1: "
                             "ALAC S24 48k setup2_candidate_count=1 "))
        << hs;
    EXPECT_TRUE(contains(hs, "AP2_SETUP2_CANDIDATE_TX: candidate_index=0 "
                             "candidate_name=C1_ALAC_S24_48000_2_BUFFERED_PT103_spf352_asc24 "))
        << hs;
    // The refusal of the only candidate ends the handshake with this summary.
    EXPECT_TRUE(contains(hs, "AP2_SETUP2_ALL_CANDIDATES_REJECTED: candidates_tested=1 last_status=453 "
                             "continue_on_reject=true no_crash=true record_accepted=false first_rtp_sent=false "
                             "audible_render=not_proven hardened_fsm=true\n"))
        << hs;
    // The M3 detail is the SETUP2 failure with the refused status.
    EXPECT_TRUE(contains(hs, "M3 RECORD_SETUP_KEY_IV_PRESENT: false encrypted SETUP2 failed: 453\n")) << hs;
    EXPECT_TRUE(peer->requests_of("RECORD").empty());
    rt.disconnect_owned(log);
  }
  peer->stop();
}

// A first PT84 that does not leave is no handshake failure, but nothing reads
// it as a complete start: M4 false, no listener, the acceptance line says
// so, and the stream start refuses with an empty handle.
TEST(Handshake, FailedFirstPt84NeverReadsAsAStart) {
  ResourceGuard guard;
  auto peer = start_peer(PeerConfig{});
  ASSERT_TRUE(peer);
  {
    QoOwnedAirplayRuntime rt;
    std::string log;
    rt.begin_new_control_session_owned(log);
    const AirRxDevice dev = loopback_receiver({"127.0.0.2"}, peer->port());
    ASSERT_TRUE(rt.connect_with_pin(dev, "", log, false)) << log;
    std::string hs;
    SetupRecordProof proof;
    {
      // Refuses only the pt84_send step, and only inside this block, so the handshake finishes
      // otherwise unchanged.
      test::FaultHookGuard seam([](const std::string& step) { return step == "pt84_send"; });
      proof = rt.setup_record_owned(dev, live_stream_config(), hs);
    }
    // The RECORD itself succeeds; only the sync packet is missing.
    EXPECT_EQ(proof.record_status, 200) << hs;
    const MMarkerProofs m = rt.setup_marker_snapshot();
    EXPECT_TRUE(m.m3);
    EXPECT_FALSE(m.m4);
    // The M4 detail starts with the local address and control port that the send was to leave
    // from.
    EXPECT_EQ(m.m4_detail.rfind("PT84 sendto failed local=0.0.0.0:" + std::to_string(rt.control_local_port), 0), 0u)
        << m.m4_detail;
    EXPECT_TRUE(contains(hs, "M4 FIRST_PT84_TX: false PT84 sendto failed ")) << hs;
    EXPECT_TRUE(contains(hs, " first_PT84_sent=false\n")) << hs;
    EXPECT_FALSE(contains(hs, "M5 CONTROL_RTX_LISTENER_STARTED")) << hs;
    EXPECT_FALSE(rt.listener_running.load());
    // The other summary line also says the PT84 was not sent.
    EXPECT_TRUE(contains(hs, " pt84_sent=false ")) << hs;

    std::string start;
    // The start gate reads the proof and the markers; with M4 false it refuses.
    StreamHandle h = rt.start_streaming_live_owned(proof, start);
    {
      // Read under the handle's mutex: no destination and no data socket.
      std::lock_guard lk(h.mutex);
      EXPECT_TRUE(h.dst_ip.empty());
      EXPECT_LT(h.data_fd, 0);
    }
    EXPECT_TRUE(contains(start, "fsm=runtime_start_gate:first_PT84_not_sent ")) << start;
    // The start writes the refusal line, stating that no RTP sender is started.
    EXPECT_TRUE(contains(start, "RTP START BLOCKED: M3/M4 or RECORD/SETUP2 not proven. No RTP sender is started.\n"));
    EXPECT_TRUE(peer->media().pt84_packets().empty());
    EXPECT_TRUE(peer->media().rtp_packets().empty());
    rt.disconnect_owned(log);
  }
  peer->stop();
}

// Texts the receiver chooses (its GET /info model, a status reason phrase)
// are printed escaped: they cannot start a line of their own.
TEST(Handshake, ReceiverTextsCannotForgeLines) {
  ResourceGuard guard;
  PeerConfig pc;
  // The model text contains a newline followed by text shaped like a marker line.
  pc.model = "Loop\nqoAP_ FORGED_MODEL: x";
  testpeer::StageFault refuse = testpeer::StageFault::with_status(453);
  // The reason phrase carries an ESC control byte.
  refuse.reason = "Busy\x1b[2Jnow";
  pc.faults.stages["SETUP1"] = refuse;
  auto peer = start_peer(pc);
  ASSERT_TRUE(peer);
  {
    QoOwnedAirplayRuntime rt;
    std::string log;
    rt.begin_new_control_session_owned(log);
    // No device id of its own: the handshake completes it from GET /info.
    AirRxDevice dev = loopback_receiver({"127.0.0.2"}, peer->port());
    // With the device id cleared, the handshake fills it from GET /info and prints the model in
    // its parity line.
    dev.device_id.clear();
    ASSERT_TRUE(rt.connect_with_pin(dev, "", log, false)) << log;
    std::string hs;
    const SetupRecordProof proof = rt.setup_record_owned(dev, live_stream_config(), hs);
    // SETUP1 is refused, so RECORD never runs.
    EXPECT_EQ(proof.record_status, 0);
    // The newline appears escaped as backslash-n inside the one line.
    EXPECT_TRUE(contains(hs, "qoVASKgtk GET_INFO_IDENTITY_PARITY: filled_receiver_deviceID_from_GET_INFO=true "
                             "device_id=5A:3C:71:0E:9B:D4 model=Loop\\nqoAP_ FORGED_MODEL: x features="))
        << hs;
    // No line in hs starts with the forged marker.
    EXPECT_FALSE(contains(hs, "\nqoAP_ FORGED_MODEL")) << hs;
    // The ESC byte is printed escaped as \x1b.
    EXPECT_TRUE(contains(hs, "453 reason=Busy\\x1b[2Jnow body_first64=")) << hs;
    EXPECT_FALSE(contains(hs, "\x1b")) << "a raw control byte reached the log";
    // Neither the log nor the M3 detail keeps the raw byte.
    EXPECT_FALSE(contains(rt.setup_marker_snapshot().m3_detail, "\x1b"));
    rt.disconnect_owned(log);
  }
  peer->stop();
}

}  // namespace
}  // namespace qov
