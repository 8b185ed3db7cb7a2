// Whole sessions against the receiver, driven by a hand-written sender over
// plain RTSP: the ports SETUP answers, RTP reception with its checks and its
// decoded PCM, the control and timing ports, and the fault switches.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "peer/receiver/sender_side.hpp"
#include "peer/rtsp/rtsp_peer.hpp"

namespace qov::peertest {
namespace {

using testpeer::PeerAction;
using testpeer::PeerConfig;
using testpeer::Pt85Options;
using testpeer::Pt85Source;
using testpeer::RtspTestPeer;
using testpeer::StageFault;

constexpr int kWaitMs = 10000;  // guards against hangs only

// A wildcard address of the same family as ip, so the sender's sockets can reach an IPv4 or IPv6
// receiver.
std::string any_of(const std::string& ip) { return ip.find(':') != std::string::npos ? "::" : "0.0.0.0"; }

// A fixed 32-byte stream key; byte i is 0xA0 XOR (i * 13), truncated to 8 bits.
Bytes stream_key() {
  Bytes k(32);
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(0xA0 ^ (i * 13));
  return k;
}

// Records a non-fatal failure and returns null when the receiver does not start; callers then stop
// with ASSERT_TRUE.
std::unique_ptr<RtspTestPeer> start(PeerConfig cfg) {
  auto p = std::make_unique<RtspTestPeer>(std::move(cfg));
  std::string reason;
  if (!p->start(reason)) {
    ADD_FAILURE() << reason;
    return nullptr;
  }
  return p;
}

// Formats each violation as "kind detail", so a whole list compares in one expectation.
std::vector<std::string> kinds(const std::vector<testpeer::PeerViolation>& v) {
  std::vector<std::string> out;
  for (const auto& x : v) out.push_back(x.kind + " " + x.detail);
  return out;
}

// The parameter is the loopback address the receiver binds to.
class Session : public ::testing::TestWithParam<const char*> {};

TEST_P(Session, SetupRecordAudioControlAndTiming) {
  const std::string ip = GetParam();
  PeerConfig cfg;
  cfg.bind_ip = ip;
  auto peer = start(cfg);
  ASSERT_TRUE(peer);
  auto& media = peer->media();
  // The sender's timing, control and data sockets, each on a kernel-chosen port.
  Udp timing(any_of(ip)), control(any_of(ip)), data(any_of(ip));
  const AlacStream audio = encode_alac(12);
  ASSERT_EQ(audio.units.size(), 12u);
  const Bytes key = stream_key();

  PlainRtsp rtsp(ip, peer->port());
  ASSERT_GE(rtsp.fd(), 0);
  // An IPv6 literal needs brackets inside the URI.
  const std::string uri = "rtsp://" + (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + "/0F1E2D3C";

  // SETUP phase 1: the receiver's event and timing ports.
  auto a1 = rtsp.request("SETUP", uri, {{"Content-Type", "application/x-apple-binary-plist"}}, setup1_body(timing.port()));
  ASSERT_TRUE(a1);
  ASSERT_EQ(a1->status, 200);
  auto n1 = plist_numbers(a1->body, false);
  EXPECT_EQ(n1["eventPort"], peer->event_channel().port());
  EXPECT_EQ(n1["timingPort"], media.timing_port());

  // Connecting to the event port between the two SETUPs is what lets the event ordering checks
  // further down pass.
  const int ev = tcp_connect(ip, static_cast<uint16_t>(n1["eventPort"]));
  ASSERT_GE(ev, 0);
  EXPECT_TRUE(peer->wait_for_event("event_connected number=1 cipher=none", kWaitMs));

  // SETUP phase 2: data and control ports; the receiver keeps key and cookie.
  auto a2 = rtsp.request("SETUP", uri, {{"Content-Type", "application/x-apple-binary-plist"}},
                         setup2_body(control.port(), key, audio.cookie));
  ASSERT_TRUE(a2);
  ASSERT_EQ(a2->status, 200);
  auto n2 = plist_numbers(a2->body, true);
  EXPECT_EQ(n2["dataPort"], media.data_port());
  EXPECT_EQ(n2["controlPort"], media.control_port());
  EXPECT_EQ(n2["streamID"], cfg.stream_id);
  EXPECT_EQ(n2["type"], 96u);
  const auto streams = media.streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].stream_key, key);
  EXPECT_EQ(streams[0].cookie, audio.cookie);
  EXPECT_EQ(streams[0].sender_control_port, control.port());
  EXPECT_EQ(streams[0].decoder_error, "");
  // The stream dict keeps the keys in the order setup2_body wrote them.
  EXPECT_EQ(streams[0].stream.keys(),
            (std::vector<std::string>{"type", "audioFormat", "ct", "spf", "controlPort", "shk", "asc"}));

  // RECORD: the first packet must carry RTP-Info and the marker; seq and the
  // timestamp both wrap inside the first packets.
  auto a3 = rtsp.request("RECORD", uri, {{"Range", "npt=0-"}, {"RTP-Info", "seq=65534;rtptime=4294966900"}});
  ASSERT_TRUE(a3);
  EXPECT_EQ(a3->status, 200);
  const std::vector<std::string> stages = {"SETUP1", "SETUP2", "RECORD"};
  const auto reqs = peer->requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(reqs[i].stage, stages[i]);
  const auto events = peer->events();
  // Index of the first matching event, or events.size() when it never came, which then fails the
  // ordering checks.
  const auto pos = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  EXPECT_LT(pos("request connection=1 stage=SETUP1"), pos("event_connected number=1 cipher=none"));
  EXPECT_LT(pos("event_connected number=1 cipher=none"), pos("request connection=1 stage=SETUP2"));

  // The timestamp field fffffe74 is 4294966900, the rtptime the RECORD announced.
  const Bytes pt84 = hex_bytes("90d40001fffffe7483aa7e8000000000fffffe74");
  ASSERT_TRUE(control.send_to(ip, media.control_port(), pt84));
  ASSERT_TRUE(media.wait_for_pt84(1, kWaitMs));

  std::vector<Bytes> sent;
  for (std::size_t i = 0; i < 10; ++i) {
    const auto seq = static_cast<uint16_t>(65534 + i);
    const auto ts = static_cast<uint32_t>(4294966900u + 352 * i);
    // From the third packet on, seq has wrapped, so nonce_high becomes 1 and the counter keeps
    // rising: 65535, then 65536 + 0.
    sent.push_back(seal_rtp(key, seq, ts, 0x5151A0A0, 96, i == 0, audio.units[i], i >= 2 ? 1 : 0));
    ASSERT_TRUE(data.send_to(ip, media.data_port(), sent.back()));
  }
  ASSERT_TRUE(media.wait_for_rtp(10, kWaitMs));
  EXPECT_TRUE(media.violations().empty()) << ::testing::PrintToString(kinds(media.violations()));
  // Ten units of 352 frames give 3520 frames, that is 7040 interleaved samples of the encoder's
  // PCM.
  ASSERT_TRUE(media.wait_for_decoded_frames(3520, kWaitMs));
  EXPECT_EQ(media.decoded_pcm(), std::vector<int16_t>(audio.pcm.begin(), audio.pcm.begin() + 3520 * 2));
  const auto pkts = media.rtp_packets();
  ASSERT_EQ(pkts.size(), 10u);
  EXPECT_EQ(pkts[0].wire, sent[0]);
  EXPECT_EQ(pkts[0].payload, audio.units[0]);
  EXPECT_TRUE(pkts[0].header.marker);
  EXPECT_EQ(pkts[2].header.seq, 0);
  EXPECT_GT(pkts[0].kernel_ns, 0);
  const auto p84 = media.pt84_packets();
  ASSERT_EQ(p84.size(), 1u);
  EXPECT_EQ(p84[0].bytes, pt84);
  // The PT84 was sent and waited for before the first RTP packet, so its kernel time cannot be
  // later.
  EXPECT_LE(p84[0].kernel_ns, pkts[0].kernel_ns);

  // Timing: the receiver asks the sender's timing port and checks the answer.
  for (const bool right : {true, false}) {
    SCOPED_TRACE(right);
    // timing_request blocks until a reply or the timeout, so it runs on another thread while this
    // one plays the sender's timing port.
    auto x = std::async(std::launch::async, [&] { return media.timing_request(9, kWaitMs); });
    std::string from;
    uint16_t from_port = 0;
    const auto req = timing.receive(kWaitMs, &from, &from_port);
    ASSERT_TRUE(req);
    ASSERT_EQ(req->size(), 32u);
    EXPECT_EQ((*req)[0], 0x80);
    EXPECT_EQ((*req)[1], 0xD2);
    EXPECT_EQ(from_port, media.timing_port());
    // The reply keeps request bytes 0..7 with byte 1 set to 0xD3, then uses the request's transmit
    // time (bytes 24..31) as its origin.
    Bytes reply(req->begin(), req->begin() + 8);
    reply[1] = 0xD3;
    reply.insert(reply.end(), req->begin() + 24, req->end());
    // In the wrong case both times are zero, which the receiver's check refuses as not current.
    const uint64_t now = right ? testpeer::peer_ntp_now() : 0;
    for (int k = 0; k < 2; ++k)
      for (int i = 0; i < 8; ++i) reply.push_back(static_cast<uint8_t>(now >> (56 - 8 * i)));
    ASSERT_TRUE(timing.send_to(from, from_port, reply));
    const auto got = x.get();
    EXPECT_TRUE(got.replied);
    EXPECT_EQ(got.reply, reply);
    EXPECT_EQ(got.ok, right) << got.reason;
  }

  // PT85 in the shapes a receiver may send, from the control port and from elsewhere.
  struct Pt85Case {
    const char* label;
    Pt85Options opt;
    uint16_t first, count;
    // Every case expects 0x80 0xD5 in bytes 0..1, so the marker bit is set in each.
    std::string wire_after_counter;  // bytes 4.. as hex
    bool ipv4_only;
  };
  const std::vector<Pt85Case> cases = {
      {"8 bytes across the wrap", {8, true, Pt85Source::ControlSocket}, 65535, 3, "ffff0003", false},
      {"10 bytes", {10, true, Pt85Source::ControlSocket}, 7, 1, "000700010000", false},
      {"12 bytes", {12, true, Pt85Source::ControlSocket}, 600, 600, "0000000002580258", false},
      {"other port", {8, true, Pt85Source::OtherPort}, 1, 2, "00010002", false},
      {"other address", {8, true, Pt85Source::OtherAddress}, 1, 2, "00010002", true},
      {"other address, control port number", {8, true, Pt85Source::OtherAddressSamePort}, 1, 2, "00010002", true},
  };
  for (const auto& c : cases) {
    if (c.ipv4_only && ip.find(':') != std::string::npos) continue;
    SCOPED_TRACE(c.label);
    std::string reason;
    ASSERT_TRUE(media.send_pt85(c.first, c.count, c.opt, reason)) << reason;
    std::string from;
    uint16_t from_port = 0;
    const auto got = control.receive(kWaitMs, &from, &from_port);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), c.opt.length);
    EXPECT_EQ((*got)[0], 0x80);
    EXPECT_EQ((*got)[1], 0xD5);
    EXPECT_EQ(Bytes(got->begin() + 4, got->end()), hex_bytes(c.wire_after_counter));
    const bool elsewhere = c.opt.source == Pt85Source::OtherAddress || c.opt.source == Pt85Source::OtherAddressSamePort;
    EXPECT_EQ(from, elsewhere ? "127.0.0.3" : ip);
    if (c.opt.source == Pt85Source::ControlSocket || c.opt.source == Pt85Source::OtherAddressSamePort)
      EXPECT_EQ(from_port, media.control_port());
    else
      EXPECT_NE(from_port, media.control_port());
    // The PT86 reply goes back where the request came from.
    Bytes pt86 = {0x80, 0xD6, sent[1][2], sent[1][3]};
    pt86.insert(pt86.end(), sent[1].begin(), sent[1].end());
    const std::size_t before = media.pt86_replies().size();
    ASSERT_TRUE(control.send_to(from, from_port, pt86));
    ASSERT_TRUE(media.wait_for_pt86(before + 1, kWaitMs));
    const auto r = media.pt86_replies().back();
    EXPECT_TRUE(r.parsed.well_formed);
    EXPECT_EQ(r.parsed.seq, 65535);
    EXPECT_EQ(r.parsed.inner, sent[1]);
    EXPECT_TRUE(r.inner_opened);
    // via names the path the PT85 left by, and the PT86 reply was taken in on that same path.
    EXPECT_EQ(r.packet.via, c.opt.source == Pt85Source::ControlSocket ? "control"
                            : c.opt.source == Pt85Source::OtherPort   ? "other_port"
                                                                      : "other_address");
  }

  // FLUSH re-anchors: the next packet carries its RTP-Info and the marker.
  auto a4 = rtsp.request("FLUSH", uri, {{"RTP-Info", "seq=100;rtptime=5000"}});
  ASSERT_TRUE(a4);
  EXPECT_EQ(a4->status, 200);
  ASSERT_EQ(media.flush_infos().size(), 1u);
  EXPECT_EQ(media.flush_infos()[0].seq, 100);
  // Seq 100 with nonce_high 1 gives counter 65636, above 65543, the highest so far (seq 7 of the
  // tenth packet, 65536 + 7).
  ASSERT_TRUE(data.send_to(ip, media.data_port(), seal_rtp(key, 100, 5000, 0x5151A0A0, 96, true, audio.units[10], 1)));
  ASSERT_TRUE(media.wait_for_rtp(11, kWaitMs));
  EXPECT_TRUE(media.violations().empty()) << ::testing::PrintToString(kinds(media.violations()));

  // The sender arms the marker again once the FLUSH is answered: one more
  // marker packet after the anchor is fine, a further one is not.
  ASSERT_TRUE(
      data.send_to(ip, media.data_port(), seal_rtp(key, 101, 5352, 0x5151A0A0, 96, true, audio.units[11], 1)));
  ASSERT_TRUE(media.wait_for_rtp(12, kWaitMs));
  EXPECT_TRUE(media.violations().empty()) << ::testing::PrintToString(kinds(media.violations()));

  // Rule breaks are found and named, each tied to its packet.
  Bytes tampered = seal_rtp(key, 104, 5000 + 4 * 352, 0x5151A0A0, 96, false, audio.units[11], 1);
  tampered[14] ^= 1;
  // After 101 at timestamp 5352, 103 both skips a seq and jumps to 6056 instead of 5704; 105
  // follows 104 in seq and timestamp, so it breaks only payload type and SSRC (0x5151A0A0 =
  // 1364304032, 0x77777777 = 2004318071).
  const std::vector<Bytes> bad = {
      seal_rtp(key, 103, 5000 + 3 * 352, 0x5151A0A0, 96, true, audio.units[11], 1),  // skips 102, marker
      tampered,
      seal_rtp(key, 105, 5000 + 5 * 352, 0x77777777, 97, false, audio.units[11], 1),
  };
  for (const auto& b : bad) ASSERT_TRUE(data.send_to(ip, media.data_port(), b));
  ASSERT_TRUE(media.wait_for_rtp(15, kWaitMs));
  EXPECT_EQ(kinds(media.violations()),
            (std::vector<std::string>{"seq_step expected=102 got=103", "timestamp_step expected=5704 got=6056",
                                      "marker_unexpected seq=103",
                                      "open_failed audio packet does not authenticate under the stream key",
                                      "payload_type expected=96 got=97", "ssrc_changed expected=1364304032 got=2004318071"}));

  // A second FLUSH back to seq 100 keeps the key: a sender that derived the
  // nonce from seq alone would seal seq 100 under the nonce it already used
  // (65536 + 100). The receiver flags that; the next counter value is fine.
  // The highest so far is seq 105's, 65536 + 105 (the tampered 104 did not open).
  auto a6 = rtsp.request("FLUSH", uri, {{"RTP-Info", "seq=100;rtptime=9000"}});
  ASSERT_TRUE(a6);
  EXPECT_EQ(a6->status, 200);
  // Counter 65536 + 100 = 65636 is not above 65641, giving the seventh violation; seq 101 under
  // nonce_high 2 is counter 131173 and adds none.
  ASSERT_TRUE(data.send_to(ip, media.data_port(), seal_rtp(key, 100, 9000, 0x5151A0A0, 96, true, audio.units[11], 1)));
  ASSERT_TRUE(data.send_to(ip, media.data_port(), seal_rtp(key, 101, 9352, 0x5151A0A0, 96, false, audio.units[11], 2)));
  ASSERT_TRUE(media.wait_for_rtp(17, kWaitMs));
  const auto all = kinds(media.violations());
  ASSERT_EQ(all.size(), 7u) << ::testing::PrintToString(all);
  EXPECT_EQ(all.back(), "nonce_not_increasing nonce=65636 highest=65641");

  auto a5 = rtsp.request("TEARDOWN", uri, {});
  ASSERT_TRUE(a5);
  EXPECT_EQ(a5->status, 200);
  // Closing the event connection from the sender's side must show as peer_eof.
  close(ev);
  EXPECT_TRUE(peer->wait_for_event("event_closed number=1 reason=peer_eof", kWaitMs));
}

// Runs the session once over IPv4 and once over IPv6 loopback.
INSTANTIATE_TEST_SUITE_P(Loopback, Session, ::testing::Values("127.0.0.2", "::1"));

// Each case gets its own configuration, receiver and RTSP connection, so a fault set in one case
// cannot reach another.
TEST(Faults, EachSwitchShowsOnTheWire) {
  const AlacStream audio = encode_alac(1);
  struct Case {
    const char* label;
    std::function<void(PeerConfig&)> arm;
    std::function<void(RtspTestPeer&, PlainRtsp&)> check;
  };
  const std::string uri = "rtsp://127.0.0.2/1";
  // Control port 4000 is only a number in the body; no socket listens there.
  auto setup2 = [&](RtspTestPeer&, PlainRtsp& r) {
    return r.request("SETUP", uri, {}, setup2_body(4000, stream_key(), audio.cookie));
  };
  const std::vector<Case> cases = {
      {"SETUP2 453", [](PeerConfig& c) { c.faults.stages["SETUP2"] = StageFault::with_status(453); },
       [&](RtspTestPeer& p, PlainRtsp& r) {
         const auto a = setup2(p, r);
         ASSERT_TRUE(a);
         EXPECT_EQ(a->status, 453);
         // The first 34 characters are the status line up to its carriage return.
         EXPECT_EQ(a->head.substr(0, 34), "RTSP/1.0 453 Not Enough Bandwidth\r");
       }},
      {"a stream key that is not 32 bytes is refused", [](PeerConfig&) {},
       [&](RtspTestPeer& p, PlainRtsp& r) {
         // A 16-byte key is refused with 400, and no stream is kept.
         const auto a = r.request("SETUP", uri, {}, setup2_body(4000, Bytes(16, 1), audio.cookie));
         ASSERT_TRUE(a);
         EXPECT_EQ(a->status, 400);
         EXPECT_TRUE(p.media().streams().empty());
       }},
      {"SETUP2 zero ports", [](PeerConfig& c) { c.faults.setup2_zero_ports = true; },
       [&](RtspTestPeer& p, PlainRtsp& r) {
         const auto a = setup2(p, r);
         ASSERT_TRUE(a);
         EXPECT_EQ(a->status, 200);
         auto n = plist_numbers(a->body, true);
         EXPECT_EQ(n.count("dataPort"), 1u);
         EXPECT_EQ(n["dataPort"], 0u);
         EXPECT_EQ(n["controlPort"], 0u);
       }},
      {"RECORD 201", [](PeerConfig& c) { c.faults.stages["RECORD"] = StageFault::with_status(201); },
       [&](RtspTestPeer& p, PlainRtsp& r) {
         // The SETUP answer is ignored here; the RECORD's RTP-Info is still recorded even though
         // it is answered with 201.
         setup2(p, r);
         const auto a = r.request("RECORD", uri, {{"RTP-Info", "seq=1;rtptime=2"}});
         ASSERT_TRUE(a);
         EXPECT_EQ(a->status, 201);
         EXPECT_EQ(p.media().record_infos().size(), 1u);
       }},
      {"RECORD answered, then reset", [](PeerConfig& c) { c.faults.stages["RECORD"] = StageFault::with_action(PeerAction::ResetAfterAnswer); },
       [&](RtspTestPeer& p, PlainRtsp& r) {
         const auto a = r.request("RECORD", uri, {{"RTP-Info", "seq=1;rtptime=2"}});
         ASSERT_TRUE(a);
         EXPECT_EQ(a->status, 200);
         // The answer arrives first; waiting for another then sees the connection reset.
         EXPECT_FALSE(r.answer(kWaitMs));
         EXPECT_EQ(r.last_errno(), ECONNRESET);
         EXPECT_TRUE(p.wait_for_event("reset_after_answer connection=1 stage=RECORD", kWaitMs));
       }},
      {"feedback silent, the connection lives on", [](PeerConfig& c) { c.faults.stages["FEEDBACK"] = StageFault::with_action(PeerAction::Silent); },
       [&](RtspTestPeer&, PlainRtsp& r) {
         // No answer within 300 ms, yet the next request on the same connection is answered, with
         // CSeq 2 because the unanswered POST used 1.
         ASSERT_TRUE(r.send("POST", "/feedback", {}));
         EXPECT_FALSE(r.answer(300));
         const auto a = r.request("SET_PARAMETER", uri, {}, {'v'});
         ASSERT_TRUE(a);
         EXPECT_NE(a->head.find("CSeq: 2\r\n"), std::string::npos);
       }},
      {"feedback 404 on the second one only", [](PeerConfig& c) { c.faults.stages["FEEDBACK"] = StageFault::with_status(404).only(2, 1); },
       [&](RtspTestPeer&, PlainRtsp& r) {
         for (const int want : {200, 404, 200}) {
           const auto a = r.request("POST", "/feedback", {});
           ASSERT_TRUE(a);
           EXPECT_EQ(a->status, want);
         }
       }},
      {"feedback trickles out", [](PeerConfig& c) { c.faults.stages["FEEDBACK"] = StageFault::trickled(400); },
       [&](RtspTestPeer&, PlainRtsp& r) {
         const auto t0 = std::chrono::steady_clock::now();
         const auto a = r.request("POST", "/feedback", {});
         ASSERT_TRUE(a);
         EXPECT_EQ(a->head, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
         // 31 bytes in 20-byte pieces 50 ms apart.
         EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
       }},
      {"FLUSH fails", [](PeerConfig& c) { c.faults.stages["FLUSH"] = StageFault::with_status(500); },
       [&](RtspTestPeer& p, PlainRtsp& r) {
         const auto a = r.request("FLUSH", uri, {{"RTP-Info", "seq=9;rtptime=9"}});
         ASSERT_TRUE(a);
         EXPECT_EQ(a->status, 500);
         // The FLUSH's RTP-Info is kept as sent even though the answer is 500.
         EXPECT_EQ(p.media().flush_infos().at(0).text, "seq=9;rtptime=9");
       }},
      {"TEARDOWN closes without an answer", [](PeerConfig& c) { c.faults.stages["TEARDOWN"] = StageFault::with_action(PeerAction::Close); },
       [&](RtspTestPeer&, PlainRtsp& r) {
         ASSERT_TRUE(r.send("TEARDOWN", uri, {}));
         EXPECT_FALSE(r.answer(kWaitMs));
         EXPECT_EQ(r.last_errno(), 0);  // an orderly end of stream
       }},
      {"event port closed", [](PeerConfig& c) { c.faults.event_port_closed = true; },
       [&](RtspTestPeer& p, PlainRtsp& r) {
         const auto a = r.request("SETUP", uri, {}, setup1_body(5000));
         ASSERT_TRUE(a);
         const auto n = plist_numbers(a->body, false);
         EXPECT_EQ(n.at("eventPort"), p.event_channel().closed_port());
         // Nothing listens on the reported port, so connecting is refused.
         EXPECT_LT(tcp_connect("127.0.0.2", static_cast<uint16_t>(n.at("eventPort"))), 0);
         EXPECT_EQ(errno, ECONNREFUSED);
       }},
      {"wrong device id in GET /info", [](PeerConfig& c) { c.faults.info_device_id = "11:22:33:44:55:66"; },
       [&](RtspTestPeer&, PlainRtsp& r) {
         const auto a = r.request("GET", "/info", {});
         ASSERT_TRUE(a);
         const std::string body(a->body.begin(), a->body.end());
         EXPECT_NE(body.find("11:22:33:44:55:66"), std::string::npos);
         EXPECT_EQ(body.find("5A:3C:71:0E:9B:D4"), std::string::npos);
       }},
      {"an editor reshapes the receiver's own answer", [](PeerConfig&) {},
       [&](RtspTestPeer& p, PlainRtsp& r) {
         // The editor puts a phase-1 answer body into the SETUP2 answer, so eventPort 1 is read
         // from the root dict.
         p.set_answer_editor([](const testpeer::RecordedRequest& req, testpeer::PeerResponse& resp) {
           if (req.stage == "SETUP2") resp.body = testpeer::peer_setup1_answer(1, 2);
         });
         const auto a = setup2(p, r);
         ASSERT_TRUE(a);
         EXPECT_EQ(plist_numbers(a->body, false).at("eventPort"), 1u);
         EXPECT_EQ(p.media().streams().size(), 1u);  // the receiver still took the stream
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PeerConfig cfg;
    c.arm(cfg);
    auto peer = start(cfg);
    ASSERT_TRUE(peer);
    PlainRtsp r("127.0.0.2", peer->port());
    ASSERT_GE(r.fd(), 0);
    c.check(*peer, r);
  }
}

TEST(EventChannel, SpeaksTheEventsKeysBothWays) {
  Bytes k(64);
  // The 64-byte key has byte i = 200 - i.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(200 - i);
  std::vector<std::string> notes;
  std::mutex mu;
  // The note callback is guarded by mu, which is also held when the notes are read at the end.
  testpeer::PeerEventChannel ch("127.0.0.2", 1024, [&](const std::string& l) {
    std::lock_guard<std::mutex> lk(mu);
    notes.push_back(l);
  });
  std::string reason;
  ASSERT_TRUE(ch.start(reason)) << reason;
  // The key is armed before the connection, so every frame in both directions is sealed.
  ch.arm(k);
  const int fd = tcp_connect("127.0.0.2", ch.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(ch.wait_for_connections(1, kWaitMs));

  // A long request from the receiver arrives in 1024-byte frames under the write label.
  std::string text = "POST /command RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 1500\r\n\r\n" + std::string(1500, 'x');
  ASSERT_TRUE(ch.send_message(text, reason)) << reason;
  const Bytes wkey = hkdf_sha512_32(k, "Events-Salt", "Events-Write-Encryption-Key");
  Bytes inbox, joined;
  uint64_t counter = 0;
  // Reads may split or join frames; a frame is opened only once its 2 length bytes, n bytes of
  // ciphertext and 16-byte tag (n + 18) are all buffered.
  while (joined.size() < text.size()) {
    const auto more = recv_some(fd, kWaitMs);
    ASSERT_TRUE(more && !more->empty());
    inbox.insert(inbox.end(), more->begin(), more->end());
    while (inbox.size() >= 2) {
      const std::size_t n = inbox[0] | (static_cast<std::size_t>(inbox[1]) << 8);
      if (inbox.size() < n + 18) break;
      EXPECT_LE(n, 1024u);
      const auto plain = evp_open(wkey, frame_nonce(counter++), Bytes(inbox.begin(), inbox.begin() + 2),
                                  Bytes(inbox.begin() + 2, inbox.begin() + static_cast<std::ptrdiff_t>(n + 18)));
      ASSERT_TRUE(plain);
      joined.insert(joined.end(), plain->begin(), plain->end());
      inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(n + 18));
    }
  }
  EXPECT_EQ(counter, 2u);
  EXPECT_EQ(std::string(joined.begin(), joined.end()), text);

  // The sender's answer, sealed under the read label, is opened and kept.
  const Bytes rkey = hkdf_sha512_32(k, "Events-Salt", "Events-Read-Encryption-Key");
  const std::string answer = "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 0\r\n\r\n";
  auto frame = [&](uint64_t c, const std::string& t) {
    // Two-byte little-endian length, which is also the AAD.
    const Bytes lb = {static_cast<uint8_t>(t.size()), static_cast<uint8_t>(t.size() >> 8)};
    Bytes f = lb;
    const Bytes s = evp_seal(rkey, frame_nonce(c), lb, Bytes(t.begin(), t.end()));
    f.insert(f.end(), s.begin(), s.end());
    return f;
  };
  // The sender's first frame uses counter 0 on the read side.
  const Bytes f0 = frame(0, answer);
  ASSERT_EQ(send(fd, f0.data(), f0.size(), 0), static_cast<ssize_t>(f0.size()));
  ASSERT_TRUE(ch.wait_for_received(1, kWaitMs));
  EXPECT_EQ(ch.received().at(0), answer);

  // A frame that does not authenticate ends the connection.
  Bytes f1 = frame(1, answer);
  // Flipping a bit of the last tag byte makes the second frame fail to authenticate.
  f1.back() ^= 1;
  ASSERT_EQ(send(fd, f1.data(), f1.size(), 0), static_cast<ssize_t>(f1.size()));
  ASSERT_TRUE(ch.wait_for_close(kWaitMs));
  EXPECT_EQ(ch.end_reason(), "frame_open_failed");
  close(fd);
  ch.stop();
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(notes, (std::vector<std::string>{"event_connected number=1", "event_closed number=1 reason=frame_open_failed"}));
}

}  // namespace
}  // namespace qov::peertest
