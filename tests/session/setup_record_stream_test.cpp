// A whole live session against the loopback test receiver: handshake, the
// stream handle from start_streaming_live_owned fed with PCM, RTP as the
// receiver opens, checks and decodes it, the control/retransmit listener
// answering the receiver's PT85 requests on loopback, and the timing
// responder and listener answering the receiver's other addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/clock.hpp"
#include "core/log_sink.hpp"
#include "peer/private_netns.hpp"
#include "pipeline/receiver_feedback_pll.hpp"
#include "pipeline/stream_handle.hpp"
#include "rtp/rtx_cache.hpp"
#include "session/handshake_test_support.hpp"
#include "session/random_seam_support.hpp"
#include "support/child_process.hpp"
#include "support/real_component.hpp"
#include "support/wait_until.hpp"

namespace qov {
namespace {

using test::contains;
using test::count_of;
using test::live_stream_config;
using test::loopback_receiver;
using test::ResourceGuard;
using test::ScopedEnv;
using test::start_peer;
using testpeer::PeerConfig;
using testpeer::Pt85Options;
using testpeer::Pt85Source;

// Lines the process hands to its log sink (the listener's audit lines go
// there, not to the handshake's text).
std::mutex g_sink_mu;
std::vector<std::string> g_sink_lines;
void capture_lines(const std::string* lines, std::size_t n) {
  std::lock_guard lk(g_sink_mu);
  for (std::size_t i = 0; i < n; ++i) g_sink_lines.push_back(lines[i]);
}
std::vector<std::string> sink_lines_with(const std::string& part) {
  std::lock_guard lk(g_sink_mu);
  std::vector<std::string> out;
  for (const auto& l : g_sink_lines)
    if (l.find(part) != std::string::npos) out.push_back(l);
  return out;
}
class SinkCapture {
 public:
  SinkCapture() : verbose_("QOZYGTK_GUI_VERBOSE_LOG", "1") {
    {
      std::lock_guard lk(g_sink_mu);
      g_sink_lines.clear();
    }
    set_log_console_push(&capture_lines);
  }
  ~SinkCapture() { set_log_console_push(nullptr); }

 private:
  ScopedEnv verbose_;
};

struct Family {
  const char* bind_ip;
  bool ipv6;
};

// A paired, handshaken session with its stream handle; PCM goes in until the
// receiver has `packets` RTP packets.
struct LiveSession {
  std::unique_ptr<testpeer::RtspTestPeer> peer;
  QoOwnedAirplayRuntime rt;
  SetupRecordProof proof;
  std::string log;
  StreamHandle handle;

  // record: the addresses discovery listed for the receiver (its bind
  // address alone when empty); other_ip: the receiver's other address
  // (PeerConfig::other_ip).
  bool open(const Family& fam, std::vector<std::string> record = {}, const std::string& other_ip = "") {
    PeerConfig cfg;
    cfg.bind_ip = fam.bind_ip;
    cfg.other_ip = other_ip;
    peer = start_peer(cfg);
    if (!peer) return false;
    rt.begin_new_control_session_owned(log);
    if (record.empty()) record = {fam.bind_ip};
    const AirRxDevice dev = loopback_receiver(record, peer->port());
    if (!rt.connect_with_pin(dev, "", log, fam.ipv6)) return false;
    proof = rt.setup_record_owned(dev, live_stream_config(), log);
    if (proof.record_status != 200) return false;
    handle = rt.start_streaming_live_owned(proof, log);
    return !handle.dst_ip.empty();
  }

  // A 1 kHz tone, 352 frames a block, pushed until the receiver has seen
  // `packets` RTP packets.
  bool stream_until(std::size_t packets) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::size_t frame = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (peer->media().rtp_packets().size() >= packets) return true;
      std::vector<int16_t> block(704);
      for (std::size_t i = 0; i < 352; ++i, ++frame) {
        const auto v = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(frame) / 44100.0));
        block[2 * i] = v;
        block[2 * i + 1] = v;
      }
      while (!handle.push_pcm_or_return(block)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    return false;
  }

  // Waits until the packets already queued have gone out: no new packet for
  // 300 ms. Returns how many the receiver has.
  std::size_t settle() {
    std::size_t n = peer->media().rtp_packets().size();
    for (int quiet = 0, i = 0; quiet < 30 && i < 1000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const std::size_t m = peer->media().rtp_packets().size();
      quiet = m == n ? quiet + 1 : 0;
      n = m;
    }
    return n;
  }

  void close() {
    handle.close();
    std::string bye;
    rt.disconnect_owned(bye);
    peer->stop();
  }
};

class StreamFamilies : public ::testing::TestWithParam<Family> {};

TEST_P(StreamFamilies, FirstPt84LeadsAndFirstRtpCarriesRtpInfoAndTheMarker) {
  ResourceGuard guard;
  {
    LiveSession s;
    ASSERT_TRUE(s.open(GetParam())) << s.log;
    ASSERT_TRUE(s.peer->media().wait_for_pt84(1, 5000));
    ASSERT_TRUE(s.stream_until(20)) << s.log;
    const auto rtp = s.peer->media().rtp_packets();
    const auto pt84 = s.peer->media().pt84_packets();
    ASSERT_FALSE(pt84.empty());
    ASSERT_FALSE(rtp.empty());
    // The sync packet reached the control port before any audio.
    ASSERT_NE(pt84[0].kernel_ns, 0);
    ASSERT_NE(rtp[0].kernel_ns, 0);
    EXPECT_LT(pt84[0].kernel_ns, rtp[0].kernel_ns);
    EXPECT_LT(pt84[0].steady_ns, rtp[0].steady_ns);
    // The first packet is RECORD's RTP-Info, with the marker.
    const auto infos = s.peer->media().record_infos();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(rtp[0].header.seq, infos[0].seq);
    EXPECT_EQ(rtp[0].header.timestamp, infos[0].rtptime);
    EXPECT_TRUE(rtp[0].header.marker);
    EXPECT_EQ(rtp[0].header.payload_type, 96);
    EXPECT_EQ(rtp[0].header.ssrc, s.proof.ssrc);
    EXPECT_TRUE(rtp[0].opened);
    for (std::size_t i = 1; i < rtp.size(); ++i) EXPECT_FALSE(rtp[i].header.marker) << i;
    for (const auto& v : s.peer->media().violations()) ADD_FAILURE() << v.kind << ": " << v.detail;
    EXPECT_TRUE(s.peer->media().wait_for_decoded_frames(352 * 10, 5000));
    s.close();
  }
}

INSTANTIATE_TEST_SUITE_P(LoopbackFamilies, StreamFamilies,
                         ::testing::Values(Family{"127.0.0.2", false}, Family{"::1", true}),
                         [](const ::testing::TestParamInfo<Family>& i) { return i.param.ipv6 ? "IPv6" : "IPv4"; });

// With the crypto library's generator failing the session still comes up:
// UUID and stream key from the kernel's generator, the connection id from
// the wall clock, and the receiver opens the audio with that key.
TEST(Session, FailingCryptoGeneratorFallsBackToKernelAndClock) {
  ResourceGuard guard;
  {
    LiveSession s;
    const auto clock_id = [] { return stream_connection_id_from_unix_ms(system_clock_ns() / 1000000ULL); };
    const uint32_t before = clock_id();
    {
      test::RandomSeamGuard seam(test::crypto_failing, test::platform_real_counted);
      ASSERT_TRUE(s.open(Family{"127.0.0.2", false})) << s.log;
      EXPECT_EQ(test::g_platform_calls.load(), 2) << "session UUID and stream key";
      EXPECT_EQ(test::g_crypto_calls.load(), 3) << "session UUID, stream key and connection id";
    }
    const uint32_t after = clock_id();
    const std::string uuid = s.rt.session.session_uuid;
    ASSERT_EQ(uuid.size(), 36u);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      EXPECT_TRUE(dash ? uuid[i] == '-' : std::isxdigit(static_cast<unsigned char>(uuid[i])) && !std::islower(uuid[i]))
          << uuid;
    }
    EXPECT_EQ(uuid[14], '4') << uuid;
    const auto setup1 = s.peer->requests_of("SETUP1");
    ASSERT_EQ(setup1.size(), 1u);
    EXPECT_EQ(setup1[0].uri, "rtsp://127.0.0.2/" + uuid);

    const auto streams = s.peer->media().streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_TRUE(std::equal(s.rt.stream_key.begin(), s.rt.stream_key.end(), streams[0].stream_key.begin(),
                           streams[0].stream_key.end()));
    const uint64_t announced = streams[0].stream.uint_at("streamConnectionID").value_or(0);
    EXPECT_EQ(announced, s.rt.stream_connection_id);
    EXPECT_LE(static_cast<uint32_t>(s.rt.stream_connection_id - before), static_cast<uint32_t>(after - before))
        << "the connection id is the clock's milliseconds";

    ASSERT_TRUE(s.stream_until(10)) << s.log;
    for (const auto& p : s.peer->media().rtp_packets()) EXPECT_TRUE(p.opened) << p.index;
    for (const auto& v : s.peer->media().violations()) ADD_FAILURE() << v.kind << ": " << v.detail;
    s.close();
  }
}

// One PT85 request and what came back for it.
struct Asked {
  std::vector<testpeer::PeerPt86Reply> replies;
};

class ListenerFamilies : public ::testing::TestWithParam<Family> {};

// The listener on loopback: the request shapes, the count rules, the wrap,
// the reply format, the peer rules and the epoch binding.
TEST_P(ListenerFamilies, AnswersTheReceiverOnlyWithExactCopies) {
  const Family fam = GetParam();
  ResourceGuard guard;
  SinkCapture sink;
  // Sequence numbers 65530, 65531, ... so the stream wraps early.
  ScopedEnv seq("QOZYGTK_INITIAL_RTP_SEQ", "65530");
  {
    LiveSession s;
    ASSERT_TRUE(s.open(fam)) << s.log;
    ASSERT_EQ(s.proof.initial_seq, 65530);
    ASSERT_TRUE(s.stream_until(24)) << s.log;
    s.settle();
    testpeer::PeerMediaReceiver& media = s.peer->media();
    const auto sent = media.rtp_packets();
    auto original = [&](uint16_t seq) -> const testpeer::Bytes* {
      for (const auto& p : sent)
        if (p.header.seq == seq && !p.wire.empty()) return &p.wire;
      return nullptr;
    };
    std::string reason;
    // Sends one request and waits for `expect` replies. A request expected to
    // get nothing is followed by a one-packet request for 65532 from the
    // control socket: the listener reads in order, so once that one is
    // audited the first has been handled. `audited`: whether the first
    // request itself gets an audit line (a refused sender gets none).
    auto ask = [&](uint16_t first, uint16_t count, Pt85Options opt, std::size_t expect, bool audited = true) {
      const std::size_t before = media.pt86_replies().size();
      const std::size_t audits_before = sink_lines_with("qoAP_ PT85_REQUEST_AUDIT: ").size();
      EXPECT_TRUE(media.send_pt85(first, count, opt, reason)) << reason;
      if (expect == 0) {
        EXPECT_TRUE(media.send_pt85(65532, 1, Pt85Options{}, reason)) << reason;
        const std::size_t want = audits_before + (audited ? 2 : 1);
        for (int i = 0; i < 500 && sink_lines_with("qoAP_ PT85_REQUEST_AUDIT: ").size() < want; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(sink_lines_with("qoAP_ PT85_REQUEST_AUDIT: ").size(), want) << "first=" << first;
      } else {
        EXPECT_TRUE(media.wait_for_pt86(before + expect, 5000)) << "first=" << first << " count=" << count;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // nothing more may follow
      const auto all = media.pt86_replies();
      Asked a;
      for (std::size_t i = before; i < all.size(); ++i)
        if (expect != 0 || all[i].parsed.seq != 65532) a.replies.push_back(all[i]);
      return a;
    };
    // Every reply: 0x80 0xD6, the sequence number, then the packet exactly as
    // first sent, which the receiver opens with the stream key.
    auto check_reply = [&](const testpeer::PeerPt86Reply& r, uint16_t seq) {
      ASSERT_GE(r.packet.bytes.size(), 4u);
      EXPECT_EQ(r.packet.bytes[0], 0x80);
      EXPECT_EQ(r.packet.bytes[1], 0xD6);
      EXPECT_EQ(r.parsed.seq, seq);
      const testpeer::Bytes* o = original(seq);
      ASSERT_TRUE(o != nullptr) << seq;
      EXPECT_EQ(r.parsed.inner, *o) << seq;
      EXPECT_TRUE(r.inner_opened) << seq;
    };

    struct Shape {
      std::size_t length;
      bool marker;
      const char* shape;
    };
    const Shape shapes[] = {
        {8, true, "request_shape=homepod_receiver_8byte_offsets_4_6_marker "},
        {8, false, "request_shape=homepod_receiver_8byte_offsets_4_6_markerless_tolerated "},
        {10, true, "request_shape=compat_receiver_offsets_4_6_visible_variant "},
        {12, true, "request_shape=receiver_12byte_offsets_8_10_visible_variant_marker "},
    };
    for (const Shape& sh : shapes) {
      SCOPED_TRACE(sh.shape);
      Pt85Options opt;
      opt.length = sh.length;
      opt.marker = sh.marker;
      const Asked a = ask(65531, 2, opt, 2);
      ASSERT_EQ(a.replies.size(), 2u);
      check_reply(a.replies[0], 65531);
      check_reply(a.replies[1], 65532);
      EXPECT_EQ(a.replies[0].packet.via, "control");
      EXPECT_FALSE(sink_lines_with(sh.shape).empty());
    }
    const auto audits = sink_lines_with("qoAP_ PT85_REQUEST_AUDIT: ");
    ASSERT_FALSE(audits.empty());
    EXPECT_TRUE(contains(audits[0], "session_id=\"1\" source=receiver ")) << audits[0];
    EXPECT_TRUE(contains(audits[0], " pt85_original_seq=65531 requested_count=2 capped_count=2 truncated=0 raw_bytes=8 "))
        << audits[0];
    EXPECT_TRUE(contains(audits[0], " receiver_ip_match=true receiver_port_match=true "
                                    "receiver_ip_mismatch_but_port_match=false receiver_peer_acceptance=receiver_ip_match "))
        << audits[0];
    const auto reply_audits = sink_lines_with("qoAP_ PT86_REPLY_AUDIT: ");
    ASSERT_FALSE(reply_audits.empty());
    EXPECT_TRUE(contains(reply_audits[0],
                         " reply_shape=brenk_reference_4byte_pt86_wrapper_plus_exact_cached_full_audio_rtp "))
        << reply_audits[0];
    EXPECT_TRUE(contains(reply_audits[0], " exact_cached_full_audio_rtp=true ")) << reply_audits[0];
    EXPECT_TRUE(contains(reply_audits[0], " pt86_header_seq_source=original_audio_rtp_seq ")) << reply_audits[0];

    {  // 7 bytes: not a request; counted as refused, answered with nothing.
      const uint64_t refused = s.rt.timing_control_counters_snapshot_owned().control_rx_refused;
      Pt85Options opt;
      opt.length = 7;
      EXPECT_TRUE(ask(65531, 1, opt, 0, false).replies.empty());
      EXPECT_EQ(s.rt.timing_control_counters_snapshot_owned().control_rx_refused, refused + 1);
    }
    {  // Count 0 is served as 1.
      const Asked a = ask(65533, 0, Pt85Options{}, 1);
      ASSERT_EQ(a.replies.size(), 1u);
      check_reply(a.replies[0], 65533);
    }
    {  // Across the wrap: 65535, 0, 1.
      const Asked a = ask(65535, 3, Pt85Options{}, 3);
      ASSERT_EQ(a.replies.size(), 3u);
      check_reply(a.replies[0], 65535);
      check_reply(a.replies[1], 0);
      check_reply(a.replies[2], 1);
    }
    {  // 600 asked: exactly 512 numbers looked up, the cut reported.
      const QoRtxHealthSnapshot before = qozygtk_rtx_health_snapshot();
      const Asked a = ask(65530, 600, Pt85Options{}, sent.size());
      EXPECT_EQ(a.replies.size(), sent.size());  // every cached packet lies within the first 512
      const QoRtxHealthSnapshot after = qozygtk_rtx_health_snapshot();
      EXPECT_EQ((after.hit - before.hit) + (after.missed - before.missed), 512u);
      EXPECT_EQ(after.pt85_requested_packets - before.pt85_requested_packets, 600u);
      EXPECT_GE(after.pt85_missed - before.pt85_missed, 88u);
      EXPECT_EQ(after.pt85_burst_max, 600u);
      EXPECT_FALSE(sink_lines_with(" requested_count=600 capped_count=512 truncated=88 ").empty());
    }
    {  // The same address on another port is the receiver: answered there.
      Pt85Options opt;
      opt.source = Pt85Source::OtherPort;
      const Asked a = ask(65531, 1, opt, 1);
      ASSERT_EQ(a.replies.size(), 1u);
      EXPECT_EQ(a.replies[0].packet.via, "other_port");
      check_reply(a.replies[0], 65531);
    }
    if (!fam.ipv6) {  // Another host gets nothing, on any port.
      for (Pt85Source src : {Pt85Source::OtherAddress, Pt85Source::OtherAddressSamePort}) {
        const uint64_t refused = s.rt.timing_control_counters_snapshot_owned().control_rx_refused;
        const uint64_t rejected = qozygtk_rtx_health_snapshot().pt85_rejected;
        Pt85Options opt;
        opt.source = src;
        const Asked a = ask(65531, 1, opt, 0, false);
        EXPECT_TRUE(a.replies.empty());
        EXPECT_EQ(s.rt.timing_control_counters_snapshot_owned().control_rx_refused, refused + 1);
        EXPECT_EQ(qozygtk_rtx_health_snapshot().pt85_rejected, rejected + 1);
      }
      EXPECT_TRUE(sink_lines_with("receiver_peer_acceptance=rejected_unexpected_peer").empty())
          << "a refused sender is not audited as a request";
      for (const auto& r : media.pt86_replies()) EXPECT_NE(r.packet.via, "other_address");
    }
    {  // A cache bound to another stream answers nothing of this one.
      live_rtx_bind_epoch(s.rt.generation.load(), "ANOTHER-SESSION", 7, 9);
      const Asked a = ask(65531, 2, Pt85Options{}, 0);
      EXPECT_TRUE(a.replies.empty());
      const MMarkerProofs m = s.rt.setup_marker_snapshot();
      EXPECT_TRUE(m.m5);  // set once, by the earlier answers
    }
    const MMarkerProofs m = s.rt.setup_marker_snapshot();
    EXPECT_TRUE(contains(m.m5_detail, "qoVASKgtk M5D CONTROL_RAW_RX=true")) << m.m5_detail;
    EXPECT_EQ(s.rt.timing_control_counters_snapshot_owned().control_pt86_rate_limited, 0u);
    s.close();
  }
}

INSTANTIATE_TEST_SUITE_P(LoopbackFamilies, ListenerFamilies,
                         ::testing::Values(Family{"127.0.0.2", false}, Family{"::1", true}),
                         [](const ::testing::TestParamInfo<Family>& i) { return i.param.ipv6 ? "IPv6" : "IPv4"; });

// A receiver that asks from another of its own addresses (a second or
// temporary address its discovery record lists) is answered there, timing
// and retransmits alike; a host the record does not list still gets nothing
// and cannot move the receiver PLL.
struct SecondAddress {
  const char* label;
  bool ipv6;                        // run in a network namespace of the test's own
  const char* bind_ip;              // the address the session's connection goes to
  std::vector<std::string> record;  // the addresses discovery listed for the receiver
  const char* asks_from;            // where its requests come from
  bool answered;
};

// What one session showed, as key=value texts (so a namespace child can
// report it in its output).
using Outcome = std::map<std::string, std::string>;

Outcome second_address_session(const SecondAddress& c) {
  Outcome out;
  SinkCapture sink;
  LiveSession s;
  const bool opened = s.open(Family{c.bind_ip, c.ipv6}, c.record, c.asks_from);
  out["open"] = opened ? "1" : "0";
  if (!opened || !s.stream_until(8)) {
    out["log"] = s.log;
    return out;
  }
  s.settle();
  testpeer::PeerMediaReceiver& media = s.peer->media();
  const auto counters = [&] { return s.rt.timing_control_counters_snapshot_owned(); };
  const auto pll_samples = [] {
    QoReceiverFeedbackPll& pll = qo_receiver_feedback_pll();
    std::lock_guard lock(pll.mutex);
    return pll.samples;
  };

  // A timing request from the asking address. A refused one gets no reply,
  // so the wait is for the responder to have counted it.
  const TimingControlCounters t0 = counters();
  const uint64_t samples0 = pll_samples();
  const testpeer::PeerTimingExchange x =
      media.timing_request(7, c.answered ? 5000 : 0, testpeer::TimingSource::OtherAddress);
  (void)test::wait_until(
      [&] {
        const TimingControlCounters t = counters();
        return t.timing_tx_replies > t0.timing_tx_replies || t.timing_dropped_foreign > t0.timing_dropped_foreign;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(5));
  const TimingControlCounters t1 = counters();
  out["timing_replied"] = x.replied ? "1" : "0";
  out["timing_reply_ok"] = x.ok ? "1" : "0:" + x.reason;
  out["timing_replies"] = std::to_string(t1.timing_tx_replies - t0.timing_tx_replies);
  out["timing_foreign"] = std::to_string(t1.timing_dropped_foreign - t0.timing_dropped_foreign);
  out["pll_samples"] = std::to_string(pll_samples() - samples0);

  // Two numbers asked from the asking address, then one from the control
  // socket: the listener reads in order, so once that one is answered the
  // first request has been handled.
  const auto sent = media.rtp_packets();
  const uint16_t first = s.proof.initial_seq;
  const uint64_t refused0 = counters().control_rx_refused;
  const auto mismatch_accepted = [] {
    std::lock_guard lock(g_live_rtx_mu);
    return g_live_pt85_peer_mismatch_accepted_packets;
  };
  const uint64_t mismatch0 = mismatch_accepted();
  const std::size_t before = media.pt86_replies().size();
  std::string reason;
  testpeer::Pt85Options other;
  other.source = Pt85Source::OtherAddress;
  const bool asked = media.send_pt85(first, 2, other, reason) &&
                     media.send_pt85(static_cast<uint16_t>(first + 2), 1, Pt85Options{}, reason);
  out["pt85_sent"] = asked ? "1" : "0:" + reason;
  (void)media.wait_for_pt86(before + (c.answered ? 3 : 1), 5000);
  std::size_t via_other = 0, exact = 0;
  const auto replies = media.pt86_replies();
  for (std::size_t i = before; i < replies.size(); ++i) {
    const testpeer::PeerPt86Reply& r = replies[i];
    if (r.packet.via != "other_address") continue;
    ++via_other;
    for (const auto& p : sent)
      if (p.header.seq == r.parsed.seq && !p.wire.empty() && p.wire == r.parsed.inner && r.inner_opened &&
          (r.parsed.seq == first || r.parsed.seq == static_cast<uint16_t>(first + 1)))
        ++exact;
  }
  out["pt86_to_other"] = std::to_string(via_other);
  out["pt86_exact"] = std::to_string(exact);
  out["control_refused"] = std::to_string(counters().control_rx_refused - refused0);
  out["mismatch_accepted"] = std::to_string(mismatch_accepted() - mismatch0);
  // The request from the other address is audited as the receiver's, but
  // not as an ip match: that is the address the session connected to.
  std::size_t audited = 0;
  for (const std::string& line : sink_lines_with("qoAP_ PT85_REQUEST_AUDIT: "))
    if (contains(line, " source=receiver ") && contains(line, " receiver_ip_match=false ") &&
        contains(line, std::string(" receiver_peer_acceptance=receiver_record_address_match peer=") + c.asks_from +
                           ":"))
      ++audited;
  out["audited"] = std::to_string(audited);
  s.close();
  return out;
}

void PrintTo(const SecondAddress& c, std::ostream* os) { *os << c.label; }

class SecondAddresses : public ::testing::TestWithParam<SecondAddress> {};

TEST_P(SecondAddresses, TheReceiversOtherAddressIsAnsweredAndNoOtherHost) {
  const SecondAddress c = GetParam();
  Outcome got;
  if (!c.ipv6) {
    ResourceGuard guard;
    got = second_address_session(c);
  } else {
    // IPv6 loopback has one address; the namespace gives lo two more.
    const test::ChildResult r = test::run_in_child([&] {
      std::string why;
      test::exit_child_unless_ready(test::enter_private_netns(why), why);
      for (const char* extra : {"fd00::2/128", "fd00::3/128"}) {
        if (!test::run_ip({"-6", "addr", "add", extra, "dev", "lo", "nodad"}, why))
          test::exit_child_unless_ready(test::ComponentSetup::failed, why);
      }
      for (const auto& [key, value] : second_address_session(c)) {
        if (key != "log") std::printf("OUTCOME %s=%s\n", key.c_str(), value.c_str());
      }
      std::fflush(stdout);
      std::_Exit(0);
    });
    ASSERT_TRUE(r.exited) << r.output;
    QOV_REQUIRE_COMPONENT(test::child_component_setup(r), "private network namespace", r.output);
    ASSERT_EQ(r.exit_status, 0) << r.output;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("OUTCOME ", 0) != 0) continue;
      const std::size_t eq = line.find('=');
      got[line.substr(8, eq - 8)] = line.substr(eq + 1);
    }
    got["log"] = r.output;
  }
  ASSERT_EQ(got["open"], "1") << got["log"];
  const Outcome want = c.answered ? Outcome{{"timing_replied", "1"}, {"timing_reply_ok", "1"},
                                            {"timing_replies", "1"}, {"timing_foreign", "0"},
                                            {"pll_samples", "1"},    {"pt85_sent", "1"},
                                            {"pt86_to_other", "2"},  {"pt86_exact", "2"},
                                            {"control_refused", "0"}, {"audited", "1"},
                                            {"mismatch_accepted", "1"}}
                                  : Outcome{{"timing_replied", "0"}, {"timing_reply_ok", "0:no reply"},
                                            {"timing_replies", "0"}, {"timing_foreign", "1"},
                                            {"pll_samples", "0"},    {"pt85_sent", "1"},
                                            {"pt86_to_other", "0"},  {"pt86_exact", "0"},
                                            {"control_refused", "1"}, {"audited", "0"},
                                            {"mismatch_accepted", "0"}};
  for (const auto& [key, value] : want) EXPECT_EQ(got[key], value) << key << "\n" << got["log"];
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, SecondAddresses,
    ::testing::Values(
        SecondAddress{"IPv4_second_address", false, "127.0.0.2", {"127.0.0.2", "127.0.0.3"}, "127.0.0.3", true},
        SecondAddress{"IPv4_unlisted_host", false, "127.0.0.2", {"127.0.0.2", "127.0.0.3"}, "127.0.0.4", false},
        SecondAddress{"IPv6_second_address", true, "::1", {"::1", "fd00::2"}, "fd00::2", true},
        SecondAddress{"IPv6_unlisted_host", true, "::1", {"::1", "fd00::2"}, "fd00::3", false}),
    [](const ::testing::TestParamInfo<SecondAddress>& i) { return std::string(i.param.label); });

// Repeated large requests cannot make the sender emit more than the
// session's reply budget: 1024 at once, then 512 per second, one budget
// whichever of the receiver's addresses asks.
TEST(Listener, RepliesStayWithinTheSessionBudget) {
  ResourceGuard guard;
  SinkCapture sink;
  {
    LiveSession s;
    ASSERT_TRUE(s.open(Family{"127.0.0.2", false}, {"127.0.0.2", "127.0.0.3"})) << s.log;
    ASSERT_TRUE(s.stream_until(40)) << s.log;
    const std::size_t cached = s.settle();
    testpeer::PeerMediaReceiver& media = s.peer->media();
    const uint16_t first = s.proof.initial_seq;
    std::string reason;
    const auto sent_before = [] {
      std::lock_guard lock(g_live_rtx_mu);
      return std::pair{g_live_pt86_replies_sent, g_live_pt86_send_fail_packets};
    }();
    const auto start = std::chrono::steady_clock::now();
    const int requests = static_cast<int>(2048 / cached) + 4;
    // Every other request from the receiver's second address.
    for (int i = 0; i < requests; ++i) {
      Pt85Options opt;
      opt.source = i % 2 == 0 ? Pt85Source::ControlSocket : Pt85Source::OtherAddress;
      ASSERT_TRUE(media.send_pt85(first, 512, opt, reason)) << reason;
    }
    const std::size_t total = static_cast<std::size_t>(requests) * cached;
    // Wait until every request has been served and accounted for: its audit
    // line goes out before its replies, so the lines alone do not say the last
    // request is done. The bound only guards against a hang on a loaded machine.
    uint64_t held = 0, sent = 0, send_failed = 0;
    const auto read_counts = [&] {
      held = s.rt.timing_control_counters_snapshot_owned().control_pt86_rate_limited;
      std::lock_guard lock(g_live_rtx_mu);
      sent = g_live_pt86_replies_sent - sent_before.first;
      send_failed = g_live_pt86_send_fail_packets - sent_before.second;
    };
    read_counts();
    for (int i = 0; i < 3000 && (sink_lines_with("qoAP_ PT85_REQUEST_AUDIT: ").size() <
                                     static_cast<std::size_t>(requests) ||
                                 sent + send_failed + held < total);
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      read_counts();
    }
    const double elapsed_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int i = 0; i < 500 && media.pt86_replies().size() < sent; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto replies = media.pt86_replies();
    const std::size_t received = replies.size();
    const auto to_second = static_cast<std::size_t>(
        std::count_if(replies.begin(), replies.end(), [](const auto& r) { return r.packet.via == "other_address"; }));
    EXPECT_GT(to_second, 0u);
    EXPECT_LT(to_second, received);
    const double budget = 1024.0 + 512.0 * elapsed_s + 1.0;
    // Every requested packet was either sent or held back; the receiver saw
    // no more than was sent (a busy machine's kernel may drop a few of a
    // burst on loopback), and never more than the budget allows.
    EXPECT_EQ(sent + send_failed + held, total);
    EXPECT_LE(static_cast<double>(sent), budget);
    EXPECT_LE(received, sent);
    EXPECT_LE(static_cast<double>(received), budget);
    EXPECT_GE(sent, 1024u);
    EXPECT_GT(received, 0u);
    // Whatever the budget could not cover was held back, and said so. (On a
    // busy machine the requests may trickle in slowly enough to be covered.)
    if (static_cast<double>(total) > budget) {
      EXPECT_GT(held, 0u);
      EXPECT_FALSE(sink_lines_with("qoAP_ PT86_RATE_LIMITED: ").empty());
    }
    s.close();
  }
}

// The lab stimulus: once the first audio packet is cached the listener asks
// itself for it from 127.0.0.1 and sets M5 on its own reply; the receiver
// sees none of it.
TEST(Listener, LocalStimulusIsServedToItsOwnSocketAndSetsM5) {
  ResourceGuard guard;
  SinkCapture sink;
  ScopedEnv stimulus("QOZYGTK_M5_STIMULUS", "1");
  {
    LiveSession s;
    ASSERT_TRUE(s.open(Family{"127.0.0.2", false})) << s.log;
    ASSERT_TRUE(s.stream_until(5)) << s.log;
    MMarkerProofs m;
    for (int i = 0; i < 500; ++i) {
      m = s.rt.setup_marker_snapshot();
      if (contains(m.m5_detail, "M5H LOCAL_PT86_STIMULUS_REPLY_RX")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(m.m5);
    const uint16_t seq = s.proof.initial_seq;
    const char hex[] = "0123456789abcdef";
    std::string seq_hex = "80d6";
    for (int shift : {12, 8, 4, 0}) seq_hex += hex[(seq >> shift) & 15];
    EXPECT_TRUE(contains(m.m5_detail, "source=local_stimulus ")) << m.m5_detail;
    EXPECT_TRUE(contains(m.m5_detail, " qoVASKgtk M5H LOCAL_PT86_STIMULUS_REPLY_RX: bytes=")) << m.m5_detail;
    EXPECT_TRUE(contains(m.m5_detail, " pt=86 pt86_ok=true contains_original_audio_rtp_after_4byte_header=true "
                                      "first16=" + seq_hex))
        << m.m5_detail;
    const auto audits = sink_lines_with("qoAP_ PT85_REQUEST_AUDIT: ");
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_TRUE(contains(audits[0], " source=local_loopback request_shape=local_stimulus_12byte_offsets_8_10_")) << audits[0];
    EXPECT_TRUE(contains(audits[0], " pt85_original_seq=" + std::to_string(seq) + " requested_count=1 "))
        << audits[0];
    EXPECT_TRUE(contains(audits[0], " receiver_peer_acceptance=local_stimulus peer=127.0.0.1:")) << audits[0];
    EXPECT_TRUE(s.peer->media().pt86_replies().empty());
    s.close();
  }
}

}  // namespace
}  // namespace qov
