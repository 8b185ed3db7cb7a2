// The retransmit caches: the extended sequence tracker, the per-epoch cache
// with its window and duplicate rules, the process-wide cache with its
// capacity and counters, and the check a cached packet passes before resend.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "rtp/rtx_cache.hpp"

namespace qov {
namespace {

// A packet as the sealing path assembles it, with recognisable bytes.
WirePacket make_packet(uint16_t seq, uint64_t packet_index, std::size_t payload_len = 40, uint32_t ts = 0x01020304,
                       uint32_t ssrc = 0x0A0B0C0D) {
  RtpHeaderFields f = RtpHeaderFields::audio_runtime(seq, ts, ssrc, false, 96);
  EncryptedAudioParts parts;
  parts.ciphertext.assign(payload_len, static_cast<uint8_t>(packet_index));
  parts.tag.fill(0xA5);
  parts.nonce_trailer[0] = static_cast<uint8_t>(packet_index);
  return assemble_tag_then_nonce_wire_packet(packet_index, f, payload_len, parts);
}

TEST(RtpExtendedSeq, ObserveAndExtendTable) {
  RtpExtendedSeqState s;
  EXPECT_EQ(s.extend_near_last(7), 7u);  // not started
  EXPECT_EQ(s.observe(65535), 65535u);
  EXPECT_EQ(s.observe(0), 65536u);
  EXPECT_EQ(s.cycles, 65536u);
  EXPECT_EQ(s.wraps, 1u);
  EXPECT_EQ(s.observe(65535), 65536u);  // older: unchanged
  EXPECT_EQ(s.observe(0), 65536u);      // repeat: unchanged
  EXPECT_EQ(s.base_seq, 65535);
  EXPECT_EQ(s.extended_base, 65535u);
  EXPECT_EQ(s.extend_near_last(65535), 65535u);  // just before the wrap
  EXPECT_EQ(s.extend_near_last(5), 65541u);

  RtpExtendedSeqState t;
  t.observe(65535);
  EXPECT_EQ(t.extend_near_last(1), 65537u);  // just after the next wrap
  EXPECT_EQ(t.extend_near_last(65535 - 32768), 32767u);  // exactly 32768 away counts as older
  EXPECT_EQ(t.extend_near_last(32766), 98302u);  // 32767 ahead: after the next wrap

  RtpExtendedSeqState u;
  u.observe(100);
  u.observe(50);  // older, ignored
  EXPECT_EQ(u.last_seq, 100);
  EXPECT_EQ(u.extended_last, 100u);
}

class BoundCache : public ::testing::Test {
 protected:
  void bind(RtxCache& c, uint64_t generation = 7) { c.bind_epoch(generation, "UUID-A", 0x1234, 7000); }
};

TEST_F(BoundCache, CapacityDropsOldestAndDuplicatesAnswerNewest) {
  RtxCache c(2);
  bind(c);
  c.put(1, make_packet(1, 1));
  c.put(2, make_packet(2, 2));
  c.put(3, make_packet(3, 3));
  EXPECT_EQ(c.size(), 2u);
  EXPECT_FALSE(c.get(1).has_value());
  ASSERT_TRUE(c.get(2).has_value());
  EXPECT_EQ(c.get(3)->envelope.packet_index, 3u);

  RtxCache d(8);
  bind(d);
  d.put(5, make_packet(5, 50));
  d.put(6, make_packet(6, 60));
  d.put(5, make_packet(5, 51));  // sent again after a re-anchor: the newer copy answers
  ASSERT_TRUE(d.get(5).has_value());
  EXPECT_EQ(d.get(5)->envelope.packet_index, 51u);
  EXPECT_EQ(d.size(), 3u);
}

TEST_F(BoundCache, EpochBindingAndStaleEpochs) {
  RtxCache c(16);
  c.put(1, make_packet(1, 1));
  EXPECT_FALSE(c.get(1).has_value()) << "an unbound cache answers nothing";
  bind(c);
  EXPECT_EQ(c.size(), 0u) << "binding drops what was put before";
  EXPECT_FALSE(c.get(1).has_value());
  c.put(1, make_packet(1, 2));
  ASSERT_TRUE(c.get(1).has_value());
  EXPECT_EQ(c.get(1)->envelope.packet_index, 2u);

  // A new handshake: the previous session's packets never answer, though the
  // numbers are the same.
  bind(c, 8);
  EXPECT_FALSE(c.get(1).has_value());
  EXPECT_EQ(c.epoch().generation, 8u);
  EXPECT_TRUE(c.epoch().bound);

  // Binding needs a key and a port.
  RtxCache e(4);
  e.bind_epoch(1, "", 1, 7000);
  EXPECT_FALSE(e.epoch().bound);
  e.put(1, make_packet(1, 1));
  EXPECT_FALSE(e.get(1).has_value());
  e.bind_epoch(1, "K", 1, 0);
  EXPECT_FALSE(e.epoch().bound);

  RtxCache::EpochKey a{1, "K", 2, 3, true};
  RtxCache::EpochKey b = a;
  EXPECT_TRUE(RtxCache::same_epoch(a, b));
  b.key = "K2";
  EXPECT_FALSE(RtxCache::same_epoch(a, b));
  b = a;
  b.port = 4;
  EXPECT_FALSE(RtxCache::same_epoch(a, b));
  b = a;
  b.stream_id = 9;
  EXPECT_FALSE(RtxCache::same_epoch(a, b));
  b = a;
  b.generation = 2;
  EXPECT_FALSE(RtxCache::same_epoch(a, b));
  b = a;
  a.bound = b.bound = false;
  EXPECT_FALSE(RtxCache::same_epoch(a, b)) << "unbound keys are never the same epoch";
}

TEST_F(BoundCache, PacketOneWrapOlderThanTheNewestIsOutsideTheWindow) {
  RtxCache c(131072);
  bind(c);
  // seq 5 is put once, then the stream runs on past the wrap without putting
  // seq 5 again: a request for 5 means the 5 of the current cycle, which was
  // never sent, so the copy from one wrap earlier must not answer.
  for (uint32_t n = 5; n <= 70000; ++n) {
    const uint16_t seq = static_cast<uint16_t>(n);
    if (n == 5 + 65536) continue;
    c.put(seq, make_packet(seq, n, 4));
  }
  EXPECT_FALSE(c.get(5).has_value());
  ASSERT_TRUE(c.get(6).has_value());
  EXPECT_EQ(c.get(6)->envelope.packet_index, 6u + 65536u);
  ASSERT_TRUE(c.get(4464).has_value());  // the newest
  EXPECT_EQ(c.get(4464)->envelope.packet_index, 70000u);
  ASSERT_TRUE(c.get(40000).has_value());  // before the wrap, within the window
  EXPECT_EQ(c.get(40000)->envelope.packet_index, 40000u);
}

TEST_F(BoundCache, SlotsReusedAcrossTheSequenceWrapAnswerOnlyTheirOwnPackets) {
  RtxCache c(4);
  bind(c);
  // Six puts through a four-slot ring across 65535 -> 0: the slots of 65533
  // and 65534 now hold 1 and 2.
  const uint16_t first[] = {65533, 65534, 65535, 0, 1, 2};
  for (uint64_t i = 0; i < 6; ++i) c.put(first[i], make_packet(first[i], i + 1));
  struct Ask {
    uint16_t seq;
    std::optional<uint64_t> index;
  };
  const Ask after_wrap[] = {{65533, std::nullopt}, {65534, std::nullopt}, {65535, 3}, {0, 4}, {1, 5}, {2, 6},
                            {3, std::nullopt}};
  for (const auto& a : after_wrap) {
    const auto got = c.get(a.seq);
    ASSERT_EQ(got.has_value(), a.index.has_value()) << a.seq;
    if (a.index) {
      EXPECT_EQ(got->envelope.packet_index, *a.index) << a.seq;
      EXPECT_EQ(got->wire_bytes, make_packet(a.seq, *a.index).wire_bytes) << a.seq;
    }
  }
  // A second round through every slot: numbers whose slot went to another
  // number answer nothing, the re-sent 65535 answers with its new copy.
  const uint16_t second[] = {3, 65535, 4, 5};
  for (uint64_t i = 0; i < 4; ++i) c.put(second[i], make_packet(second[i], 7 + i));
  const Ask after_reuse[] = {{0, std::nullopt}, {1, std::nullopt}, {2, std::nullopt}, {3, 7}, {65535, 8}, {4, 9},
                             {5, 10}};
  for (const auto& a : after_reuse) {
    const auto got = c.get(a.seq);
    ASSERT_EQ(got.has_value(), a.index.has_value()) << a.seq;
    if (a.index) {
      EXPECT_EQ(got->envelope.packet_index, *a.index) << a.seq;
    }
  }
  EXPECT_EQ(c.size(), 4u);
}

TEST_F(BoundCache, EntriesComeBackExactlyAsPut) {
  RtxCache c(8);
  bind(c);
  WirePacket regular = make_packet(9, 3, 300, 0xDEADBEEF, 0x11223344);
  regular.envelope.marker = true;
  c.put(9, regular);

  // A packet of another shape (header apart from its wire bytes, other
  // texts, other lengths) is kept whole.
  WirePacket odd = make_packet(10, 4, 3);
  odd.header[0] = 0x90;
  odd.envelope.trailer_order = "nonce_then_tag";
  odd.envelope.tag_len = 12;
  odd.envelope.seq = 11;
  c.put(10, odd);

  WirePacket tiny;
  tiny.wire_bytes = {0x80, 0x60};
  tiny.envelope.packet_index = 5;
  c.put(12, tiny);

  auto same = [](const WirePacket& a, const WirePacket& b) {
    const CryptoEnvelopeProof& x = a.envelope;
    const CryptoEnvelopeProof& y = b.envelope;
    return a.header == b.header && a.wire_bytes == b.wire_bytes && x.packet_index == y.packet_index &&
           x.seq == y.seq && x.timestamp == y.timestamp && x.ssrc == y.ssrc && x.payload_type == y.payload_type &&
           x.marker == y.marker && x.plain_payload_length == y.plain_payload_length &&
           x.encrypted_payload_length == y.encrypted_payload_length && x.tag_len == y.tag_len &&
           x.nonce_len == y.nonce_len && x.trailer_len == y.trailer_len && x.header_len == y.header_len &&
           x.wire_len == y.wire_len && x.wire_len_matches == y.wire_len_matches &&
           x.payload_len_preserved == y.payload_len_preserved && x.trailer_order == y.trailer_order &&
           x.aad_layout == y.aad_layout && x.nonce_layout == y.nonce_layout;
  };
  ASSERT_TRUE(c.get(9).has_value());
  EXPECT_TRUE(same(*c.get(9), regular));
  EXPECT_EQ(c.get(9)->envelope.timestamp, 0xDEADBEEFu);
  ASSERT_TRUE(c.get(10).has_value());
  EXPECT_TRUE(same(*c.get(10), odd));
  ASSERT_TRUE(c.get(12).has_value());
  EXPECT_TRUE(same(*c.get(12), tiny));

  // Copies carry their entries and answer alike.
  RtxCache copy(1);
  copy = c;
  ASSERT_TRUE(copy.get(10).has_value());
  EXPECT_TRUE(same(*copy.get(10), odd));
  c.bind_epoch(99, "other", 1, 1);
  EXPECT_TRUE(copy.get(9).has_value()) << "the copy is independent";
}

// The reference: the newest-to-oldest walk over every entry, with its own
// extended-sequence arithmetic, written from the rules and not from the cache.
struct ReferenceCache {
  struct Epoch {
    uint64_t generation = 0;
    std::string key;
    uint64_t stream_id = 0;
    uint16_t port = 0;
    bool bound = false;
  };
  struct Entry {
    uint16_t seq;
    uint64_t ext;
    uint64_t packet_index;
    Epoch epoch;
  };
  std::size_t capacity = 0;
  Epoch epoch;
  bool started = false;
  uint16_t last = 0;
  uint64_t cycles = 0;
  uint64_t ext_last = 0;
  std::deque<Entry> entries;

  static int sdelta(uint16_t a, uint16_t b) {
    int d = static_cast<int>(static_cast<uint16_t>(a - b));
    return d >= 32768 ? d - 65536 : d;
  }
  uint64_t observe(uint16_t s) {
    if (!started) {
      started = true;
      last = s;
      cycles = 0;
      ext_last = s;
      return s;
    }
    if (sdelta(s, last) <= 0) return ext_last;
    if (s < last) cycles += 65536;
    last = s;
    ext_last = cycles + s;
    return ext_last;
  }
  uint64_t near(uint16_t s) const {
    if (!started) return s;
    if (sdelta(s, last) < 0) return (cycles >= 65536 && s > last) ? cycles + s - 65536 : cycles + s;
    return s < last ? cycles + s + 65536 : cycles + s;
  }
  void bind(uint64_t g, const std::string& k, uint64_t id, uint16_t port) {
    epoch = {g, k, id, port, !k.empty() && port != 0};
    started = false;
    entries.clear();
  }
  void put(uint16_t s, uint64_t index) {
    entries.push_back({s, observe(s), index, epoch});
    while (entries.size() > capacity) entries.pop_front();
  }
  std::optional<uint64_t> get(uint16_t s) const {
    if (entries.empty() || !epoch.bound) return std::nullopt;
    const uint64_t x = near(s);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (!it->epoch.bound || it->epoch.generation != epoch.generation) continue;
      if (it->epoch.key != epoch.key || it->epoch.stream_id != epoch.stream_id || it->epoch.port != epoch.port)
        continue;
      if (it->seq != s) continue;
      const uint64_t dist = it->ext > x ? it->ext - x : x - it->ext;
      if (dist <= 0x7FFF) return it->packet_index;
    }
    return std::nullopt;
  }
};

TEST(RtxCacheIndex, SameAnswersAsTheNewestToOldestWalk) {
  // Payload sizes up to 1400 bytes, so the wire bytes span many arena chunks.
  auto len_of = [](uint64_t index) { return static_cast<std::size_t>(1 + index * 37 % 1400); };
  // Streams that run forward, wrap, repeat numbers after re-anchors, jump and
  // arrive out of order, with rebinds; every number is asked after each step
  // batch, hits and misses alike.
  for (const std::size_t capacity : {std::size_t{3}, std::size_t{64}, std::size_t{70000}}) {
    std::mt19937 rng(static_cast<unsigned>(capacity));
    RtxCache cache(capacity);
    ReferenceCache ref;
    ref.capacity = capacity;
    uint16_t seq = static_cast<uint16_t>(rng());
    uint64_t index = 0;
    for (int round = 0; round < 40; ++round) {
      const unsigned what = rng() % 10;
      if (what == 0) {
        const uint64_t g = rng() % 3;
        const std::string key = (rng() % 5 == 0) ? "" : "K" + std::to_string(rng() % 2);
        const uint16_t port = static_cast<uint16_t>(rng() % 4 == 0 ? 0 : 7000);
        cache.bind_epoch(g, key, 1, port);
        ref.bind(g, key, 1, port);
      }
      const int burst = 1 + static_cast<int>(rng() % 4000);
      for (int i = 0; i < burst; ++i) {
        const unsigned step = rng() % 100;
        if (step < 80) {
          ++seq;
        } else if (step < 90) {
          seq = static_cast<uint16_t>(seq - rng() % 40);  // re-anchor: numbers handed out again
        } else if (step < 97) {
          seq = static_cast<uint16_t>(seq + rng() % 40000);  // a jump
        } else {
          seq = static_cast<uint16_t>(seq + 32768);  // exactly half the space
        }
        ++index;
        cache.put(seq, make_packet(seq, index, len_of(index)));
        ref.put(seq, index);
      }
      // Small caches are asked for every number; the large one, whose
      // reference walk is long, for recent numbers and a random spread.
      std::vector<uint16_t> asks;
      if (capacity < 1000) {
        for (uint32_t s = 0; s < 65536; s += 1 + rng() % 7) asks.push_back(static_cast<uint16_t>(s));
      } else {
        for (int i = 0; i < 40; ++i) asks.push_back(static_cast<uint16_t>(seq - rng() % 3000));
        for (int i = 0; i < 40; ++i) asks.push_back(static_cast<uint16_t>(rng()));
      }
      for (const uint16_t s : asks) {
        const auto got = cache.get(s);
        const auto want = ref.get(s);
        ASSERT_EQ(got.has_value(), want.has_value()) << "capacity " << capacity << " seq " << s;
        if (want) {
          ASSERT_EQ(got->envelope.packet_index, *want) << "capacity " << capacity << " seq " << s;
          ASSERT_EQ(got->wire_bytes, make_packet(s, *want, len_of(*want)).wire_bytes) << "seq " << s;
        }
      }
    }
  }
}

WirePacket bytes_packet(std::vector<uint8_t> wire, uint16_t env_seq, uint32_t env_ts, uint32_t env_ssrc,
                        uint8_t env_pt) {
  WirePacket p;
  p.wire_bytes = std::move(wire);
  p.envelope.seq = env_seq;
  p.envelope.timestamp = env_ts;
  p.envelope.ssrc = env_ssrc;
  p.envelope.payload_type = env_pt;
  return p;
}

TEST(CachedPacketMatch, ChecksInOrder) {
  // Header: v2, pt 96, seq 0x0102 = 258, ts 0x01020304 = 16909060, ssrc 0x0A0B0C0D = 168496141.
  const std::vector<uint8_t> good = {0x80, 0x60, 0x01, 0x02, 0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D, 0xEE};
  struct Case {
    std::vector<uint8_t> wire;
    uint16_t env_seq;
    uint32_t env_ts;
    uint32_t env_ssrc;
    uint8_t env_pt;
    uint16_t requested;
    bool ok;
    const char* reason;
  };
  auto with = [&good](std::size_t i, uint8_t v) {
    auto w = good;
    w[i] = v;
    return w;
  };
  const std::vector<Case> cases = {
      {good, 258, 16909060, 168496141, 96, 258, true, "ok_seq_ts_ssrc"},
      {with(1, 0xE0), 258, 16909060, 168496141, 96, 258, true, "ok_seq_ts_ssrc"},  // marker not checked
      {with(0, 0xA0), 258, 16909060, 168496141, 96, 258, true, "ok_seq_ts_ssrc"},  // padding bit not checked
      {std::vector<uint8_t>(good.begin(), good.begin() + 11), 258, 16909060, 168496141, 96, 258, false,
       "wire_too_short"},
      {with(0, 0x40), 258, 16909060, 168496141, 96, 258, false, "not_rtp_v2"},
      {with(0, 0x81), 258, 16909060, 168496141, 96, 258, false, "unexpected_csrc_or_extension"},
      {with(0, 0x90), 258, 16909060, 168496141, 96, 258, false, "unexpected_csrc_or_extension"},
      {good, 258, 16909060, 168496141, 103, 258, false, "wire_proof_payload_type_mismatch_wire_96_proof_103"},
      {good, 258, 16909060, 168496141, 96, 259, false, "sequence_mismatch_cached_258_requested_259"},
      {good, 300, 16909060, 168496141, 96, 258, false, "proof_sequence_mismatch_300"},
      {good, 258, 5, 168496141, 96, 258, false, "timestamp_mismatch_wire_16909060_proof_5"},
      {good, 258, 16909060, 6, 96, 258, false, "ssrc_mismatch_wire_168496141_proof_6"},
      // Two faults: the earlier check names the reason.
      {with(0, 0x40), 300, 5, 6, 103, 1, false, "not_rtp_v2"},
      {good, 300, 5, 6, 96, 1, false, "sequence_mismatch_cached_258_requested_1"},
  };
  for (const Case& c : cases) {
    std::string why = "unset";
    EXPECT_EQ(qozygtk_cached_wire_packet_matches_seq(bytes_packet(c.wire, c.env_seq, c.env_ts, c.env_ssrc, c.env_pt),
                                                     c.requested, &why),
              c.ok)
        << c.reason;
    EXPECT_EQ(why, c.reason);
  }
  EXPECT_TRUE(qozygtk_cached_wire_packet_matches_seq(bytes_packet(good, 258, 16909060, 168496141, 96), 258, nullptr));
  // A packet as sealed passes for its own number.
  std::string why;
  EXPECT_TRUE(qozygtk_cached_wire_packet_matches_seq(make_packet(4242, 1), 4242, &why));
  EXPECT_EQ(why, "ok_seq_ts_ssrc");
}

TEST(LiveRtxCache, CapacityBindAndCounters) {
  // The process-wide cache starts unbound with 65536 packets.
  EXPECT_EQ(qozygtk_live_rtx_cache_capacity(), 65536u);
  {
    std::lock_guard lock(g_live_rtx_mu);
    EXPECT_EQ(g_live_rtx_cache.capacity(), 65536u);
    EXPECT_FALSE(g_live_rtx_cache.epoch().bound);
  }
  qozygtk_configure_live_rtx_cache_capacity(10);
  EXPECT_EQ(qozygtk_live_rtx_cache_capacity(), 16384u);
  qozygtk_configure_live_rtx_cache_capacity(1u << 30);
  EXPECT_EQ(qozygtk_live_rtx_cache_capacity(), 131072u);

  live_rtx_bind_epoch(3, "SESSION-UUID", 77, 6000);
  live_rtx_put_sent_packet(100, make_packet(100, 1));
  live_rtx_put_sent_packet(101, make_packet(101, 2));
  {
    std::lock_guard lock(g_live_rtx_mu);
    g_live_pt85_requests = 4;
    g_live_pt85_burst_max = 9;
    ASSERT_TRUE(g_live_rtx_cache.get(101).has_value());
    EXPECT_EQ(g_live_rtx_cache.capacity(), 131072u);
  }
  QoRtxHealthSnapshot s = qozygtk_rtx_health_snapshot();
  EXPECT_EQ(s.capacity, 131072u);
  EXPECT_EQ(s.size, 2u);
  EXPECT_EQ(s.put, 2u);
  EXPECT_EQ(s.pt85_requests, 4u);
  EXPECT_EQ(s.pt85_burst_max, 9u);
  EXPECT_EQ(live_rtx_size(), 2u);

  // The same capacity again changes nothing: cache, epoch and counters stay.
  qozygtk_configure_live_rtx_cache_capacity(131072);
  s = qozygtk_rtx_health_snapshot();
  EXPECT_EQ(s.size, 2u);
  EXPECT_EQ(s.put, 2u);
  EXPECT_EQ(s.pt85_requests, 4u);

  // A new capacity: a new unbound cache, counters zeroed, no answers until
  // the next bind.
  qozygtk_configure_live_rtx_cache_capacity(65536);
  s = qozygtk_rtx_health_snapshot();
  EXPECT_EQ(s.capacity, 65536u);
  EXPECT_EQ(s.size, 0u);
  EXPECT_EQ(s.put, 0u);
  EXPECT_EQ(s.pt85_requests, 0u);
  EXPECT_EQ(s.pt85_burst_max, 0u);
  live_rtx_put_sent_packet(102, make_packet(102, 3));
  {
    std::lock_guard lock(g_live_rtx_mu);
    EXPECT_FALSE(g_live_rtx_cache.get(102).has_value());
  }

  // Every bind starts a fresh cache and zeroes the counters.
  live_rtx_bind_epoch(4, "SESSION-2", 78, 6001);
  s = qozygtk_rtx_health_snapshot();
  EXPECT_EQ(s.size, 0u);
  EXPECT_EQ(s.put, 0u);
  {
    std::lock_guard lock(g_live_rtx_mu);
    EXPECT_EQ(g_live_rtx_cache.epoch().generation, 4u);
    EXPECT_EQ(g_live_rtx_cache.epoch().key, "SESSION-2");
    EXPECT_EQ(g_live_rtx_cache.epoch().stream_id, 78u);
    EXPECT_EQ(g_live_rtx_cache.epoch().port, 6001);
  }

  // A reset before a handshake: the capacity stays, the epoch and the
  // entries go, the counters are zeroed.
  live_rtx_put_sent_packet(200, make_packet(200, 4));
  {
    std::lock_guard lock(g_live_rtx_mu);
    g_live_pt85_requests = 2;
    g_live_pt86_send_fail_packets = 1;
  }
  live_rtx_reset_unbound();
  s = qozygtk_rtx_health_snapshot();
  EXPECT_EQ(s.capacity, 65536u);
  EXPECT_EQ(s.size, 0u);
  EXPECT_EQ(s.put, 0u);
  EXPECT_EQ(s.pt85_requests, 0u);
  EXPECT_EQ(s.pt86_send_fail, 0u);
  {
    std::lock_guard lock(g_live_rtx_mu);
    EXPECT_FALSE(g_live_rtx_cache.epoch().bound);
  }
}

}  // namespace
}  // namespace qov
