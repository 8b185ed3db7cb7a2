// The sender-side RFC 3550 bookkeeping and the nonce watch.
#include <gtest/gtest.h>

#include <string>

#include "rtp/tx_observers.hpp"

namespace qov {
namespace {

// Substring test used to look for single key=value pairs in the text that one_line produces.
bool has(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

// Each case feeds its sequence numbers with a regular timestamp step and fixed sizes, then checks
// the whole snapshot. In "10 11 13", expected is 13 - 10 + 1 = 4 and three packets were sent, so
// the loss model is 1; a repeat or an older number leaves expected at 2 with 3 packets, giving -1.
TEST(Rfc3550TxObserver, SequenceTable) {
  struct Case {
    const char* name;
    std::vector<uint16_t> seqs;
    // Expected snapshot values, in the order the cases list them after the name.
    uint64_t gaps, restarts, expected, wraps, cycles, base_ext, max_ext;
    int64_t lost;
    bool last_valid;
  };
  const std::vector<Case> cases = {
      {"one packet", {500}, 0, 0, 1, 0, 0, 500, 500, 0, true},
      {"10 11 13", {10, 11, 13}, 1, 1, 4, 0, 0, 10, 13, 1, false},
      {"wrap", {65535, 0}, 0, 0, 2, 1, 65536, 65535, 65536, 0, true},
      {"repeat", {7, 8, 8}, 1, 1, 2, 0, 0, 7, 8, -1, false},
      {"older", {7, 8, 6}, 1, 1, 2, 0, 0, 7, 8, -1, false},
      {"run on after wrap", {65534, 65535, 0, 1, 2}, 0, 0, 5, 1, 65536, 65534, 65538, 0, true},
  };
  for (const Case& c : cases) {
    Rfc3550TxObserver o;
    // The timestamp grows by exactly the 352 passed as the step, so no case should count a
    // timestamp gap.
    uint32_t ts = 1000;
    for (uint16_t s : c.seqs) {
      // The third argument is the byte count checked as bytes, the fourth the expected timestamp
      // step, and the last a send time in nanoseconds (see the jitter test).
      o.observe_at(s, ts, 100, 352, 0);
      ts += 352;
    }
    const Rfc3550TxProof p = o.snapshot();
    EXPECT_TRUE(p.enabled) << c.name;
    EXPECT_EQ(p.packets, c.seqs.size()) << c.name;
    EXPECT_EQ(p.bytes, 100 * c.seqs.size()) << c.name;
    EXPECT_EQ(p.seq_gap_count, c.gaps) << c.name;
    EXPECT_EQ(p.restart_suspect_count, c.restarts) << c.name;
    EXPECT_EQ(p.expected, c.expected) << c.name;
    // Signed, so duplicates that push packets above expected show up as a negative loss.
    EXPECT_EQ(p.local_lost_model, c.lost) << c.name;
    EXPECT_EQ(p.wrap_count, c.wraps) << c.name;
    EXPECT_EQ(p.cycles, c.cycles) << c.name;
    EXPECT_EQ(p.base_extended_seq, c.base_ext) << c.name;
    EXPECT_EQ(p.max_extended_seq, c.max_ext) << c.name;
    EXPECT_EQ(p.last_seq_valid, c.last_valid) << c.name;
    EXPECT_EQ(p.timestamp_gap_count, 0u) << c.name;
  }
}

TEST(Rfc3550TxObserver, OlderPacketDeltasAndTimestampSteps) {
  Rfc3550TxObserver o;
  o.observe_at(100, 0, 10, 352, 0);
  // 98 after 100 gives the unsigned 16-bit delta (98 - 100) mod 65536 = 65534 and the signed delta
  // -2; max_seq keeps 100 because the older number does not advance it.
  o.observe_at(98, 352, 10, 352, 0);
  Rfc3550TxProof p = o.snapshot();
  EXPECT_EQ(p.last_seq_delta, 65534);
  EXPECT_EQ(p.last_seq_signed_delta, -2);
  EXPECT_EQ(p.max_seq, 100);
  EXPECT_EQ(p.last_seq, 98);

  // A step of 704 is one timestamp gap; the next regular step is valid again.
  Rfc3550TxObserver t;
  t.observe_at(1, 0, 10, 352, 0);
  // 704 is twice the 352 step, so this counts as one timestamp gap and marks the last timestamp as
  // not valid.
  t.observe_at(2, 704, 10, 352, 0);
  p = t.snapshot();
  EXPECT_EQ(p.timestamp_gap_count, 1u);
  EXPECT_FALSE(p.last_timestamp_valid);
  EXPECT_EQ(p.last_timestamp_delta, 704u);
  // 1056 - 704 = 352 matches the step again; the gap count stays at 1.
  t.observe_at(3, 1056, 10, 352, 0);
  p = t.snapshot();
  EXPECT_EQ(p.timestamp_gap_count, 1u);
  EXPECT_TRUE(p.last_timestamp_valid);
  // The timestamp wraps like the sequence number.
  Rfc3550TxObserver w;
  // 0x60 - 0xFFFFFF00 modulo 2^32 is 0x160 = 352, so the step across the 32-bit wrap counts as
  // regular.
  w.observe_at(1, 0xFFFFFF00u, 10, 352, 0);
  w.observe_at(2, 0x60u, 10, 352, 0);
  EXPECT_TRUE(w.snapshot().last_timestamp_valid);

  // Another frame count restarts the record with that step.
  t.observe_at(4, 1056 + 1024, 10, 1024, 0);
  // The call above passed 1024 as the step, so the snapshot now holds only that packet: base 4,
  // step 1024, no gaps.
  p = t.snapshot();
  EXPECT_EQ(p.packets, 1u);
  EXPECT_EQ(p.timestamp_step_expected, 1024u);
  EXPECT_EQ(p.base_seq, 4);
  EXPECT_EQ(p.timestamp_gap_count, 0u);
}

TEST(Rfc3550TxObserver, JitterOfAKnownSendSeries) {
  // Sent at 0, 8 ms and 16 ms with steps of 352 ticks: 8 ms is 352.8 ticks,
  // so the relative transit is 0, 0.8, 1.6 ticks and each |D| step 0.8.
  // J1 = 0.8/16 = 0.05; J2 = 0.05 + (0.8 - 0.05)/16 = 0.096875.
  Rfc3550TxObserver o;
  // Send times are in nanoseconds: 1e9, then 8 ms and 16 ms later, matching the 44100 Hz clock
  // used in the comment above.
  o.observe_at(10, 5000, 100, 352, 1000000000);
  Rfc3550TxProof p = o.snapshot();
  EXPECT_DOUBLE_EQ(p.jitter_ticks, 0.0);
  // With a single packet there is no previous transit, so no |D| is known yet.
  EXPECT_FALSE(p.last_abs_d_ticks_known);
  o.observe_at(11, 5352, 100, 352, 1008000000);
  EXPECT_NEAR(o.snapshot().jitter_ticks, 0.05, 1e-9);
  o.observe_at(12, 5704, 100, 352, 1016000000);
  p = o.snapshot();
  // last_abs_d_ms is 0.8 ticks / 44.1 ticks per ms, about 0.018141.
  EXPECT_NEAR(p.jitter_ticks, 0.096875, 1e-9);
  EXPECT_NEAR(p.last_abs_d_ticks, 0.8, 1e-9);
  EXPECT_NEAR(p.last_abs_d_ms, 0.0181405896, 1e-9);

  // rfind at position 0 checks that the line starts with the label, a colon and the fixed key
  // order. jitter_ticks prints with three decimals and jitter_ms with six: 0.096875 / 44.1 gives
  // 0.002197.
  const std::string line = p.one_line("qoVASKgtk RTP EGRESS RECOVERY_CYCLE_FINAL");
  EXPECT_EQ(line.rfind("qoVASKgtk RTP EGRESS RECOVERY_CYCLE_FINAL: enabled=true source=rtp_packet_clock_352_highres "
                       "rfc=RFC3550 sections=seq_A1_loss_A3_jitter_6.4.1 rtp_v=2 rtp_header_len=12 "
                       "rtp_seq_plus_one=true signed_int16_seq_compare=true extended_seq_authority=true "
                       "rtp_timestamp_delta=352 rtp_clock_rate=44100 rtcp_implemented=false "
                       "rtcp_not_used_airplay_profile=true clock_rate=44100 timestamp_step_expected=352 base_seq=10 "
                       "max_seq=12 cycles=0 packets=3 bytes=300 sent=3 expected=3 local_lost_model=0 seq_gap_count=0 "
                       "timestamp_gap_count=0 wrap_count=0 base_extended_seq=10 last_extended_seq=12 "
                       "max_extended_seq=12 restart_suspect_count=0 last_seq=12 last_timestamp=5704 last_seq_delta=1 "
                       "last_seq_signed_delta=1 last_timestamp_delta=352 last_seq_valid=true "
                       "last_timestamp_valid=true jitter_ticks=0.097 jitter_ms=0.002197 last_abs_d_ticks=0.800000 "
                       "last_abs_d_ms=0.018141",
                       0),
            0u)
      << line;
  // The line must stay a single line for log parsing.
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(Rfc3550TxObserver, LineOfAnObserverThatSawNothing) {
  // An observer that saw no packet reports enabled=false, prints None for every last-value field
  // and zero jitter.
  const std::string line = Rfc3550TxObserver{}.snapshot().one_line("L");
  EXPECT_EQ(line.rfind("L: enabled=false ", 0), 0u);
  for (const char* key : {"base_seq=None", "last_seq=None", "last_timestamp=None", "last_seq_delta=None",
                          "last_seq_signed_delta=None", "last_timestamp_delta=None", "last_seq_valid=None",
                          "last_timestamp_valid=None", "last_abs_d_ticks=None", "last_abs_d_ms=None",
                          "signed_int16_seq_compare=false", "jitter_ticks=0.000 jitter_ms=0.000000"}) {
    EXPECT_TRUE(has(line, key)) << key << " in " << line;
  }
}

// Builds the 12-byte nonce from a counter and keeps only its trailer, the part the progression
// state compares.
std::array<uint8_t, kAudioNonceTrailerLen> trailer_of(uint64_t counter) {
  return nonce_trailer8(build_audio_nonce12_from_counter(counter));
}

// Twenty packets start at 65530, so the sequence wraps to 0 at i = 6 while the counter reaches
// 65536. Each step changes the nonce, giving 19 changes for 20 packets, and packet_number counts
// from 1.
TEST(NonceProgression, FollowsTheCounterAcrossTheSequenceWrap) {
  NonceProgressionState n;
  // The counter started at the first sequence number and grows by one; the
  // sequence number wraps to 0 while the counter goes on to 65536.
  uint64_t counter = 65530;
  uint32_t ts = 0;
  for (int i = 0; i < 20; ++i) {
    const uint16_t seq = static_cast<uint16_t>(65530 + i);
    // 16 is the tag length and 352 the timestamp step; a tag length of 12 is rejected in the
    // window test.
    const auto o = n.observe(RtpHeaderFields::audio_runtime(seq, ts, 1, false, 96), trailer_of(counter), 16, 352);
    EXPECT_FALSE(o.nonce_reuse_seen) << i;
    EXPECT_EQ(o.packet_number, static_cast<uint64_t>(i + 1));
    ++counter;
    ts += 352;
  }
  EXPECT_TRUE(n.seq_progression_ok);
  EXPECT_TRUE(n.timestamp_progression_ok);
  EXPECT_EQ(n.nonce_changes, 19u);
  EXPECT_EQ(n.nonce_repeats, 0u);

  // A repeated trailer is flagged for good.
  const auto again = n.observe(RtpHeaderFields::audio_runtime(14, ts, 1, false, 96), trailer_of(65540), 16, 352);
  EXPECT_TRUE(again.nonce_reuse_seen);
  EXPECT_EQ(n.nonce_repeats, 1u);
  // A fresh counter still reports reuse: the flag stays set once raised, and the repeat count does
  // not grow.
  const auto later = n.observe(RtpHeaderFields::audio_runtime(15, ts + 352, 1, false, 96), trailer_of(99999), 16, 352);
  EXPECT_TRUE(later.nonce_reuse_seen);
  EXPECT_EQ(n.nonce_repeats, 1u);
}

TEST(NonceProgression, ReanchorMovesSequenceButNotTheCounter) {
  // After a re-anchor the sequence numbers of dropped packets are handed out
  // again while the counter runs on: a sequence regression, no reuse.
  NonceProgressionState n;
  n.observe(RtpHeaderFields::audio_runtime(100, 0, 1, false, 96), trailer_of(100), 16, 352);
  n.observe(RtpHeaderFields::audio_runtime(101, 352, 1, false, 96), trailer_of(101), 16, 352);
  // The third packet repeats sequence 100 and timestamp 0 with a new counter. seq_delta is 100 -
  // 101 = -1, and the timestamp delta is 0 - 352 modulo 2^32 = 0xFFFFFEA0.
  const auto o = n.observe(RtpHeaderFields::audio_runtime(100, 0, 1, true, 96), trailer_of(102), 16, 352);
  EXPECT_FALSE(o.nonce_reuse_seen);
  EXPECT_FALSE(o.seq_progression_ok);
  EXPECT_EQ(o.seq_delta, -1);
  EXPECT_FALSE(o.timestamp_progression_ok);
  EXPECT_EQ(o.timestamp_delta, 0xFFFFFEA0u);
  EXPECT_EQ(o.nonce_hash.size(), 16u);
  EXPECT_TRUE(o.tag_len_ok);
  EXPECT_TRUE(o.nonce_trailer_len_ok);
}

TEST(NonceProgression, WindowEdgesAndTagLength) {
  NonceProgressionState n;
  const auto f = RtpHeaderFields::audio_runtime(1, 0, 1, false, 96);
  // The first counter anchors the window at 1000000.
  EXPECT_FALSE(n.observe(f, trailer_of(1000000), 16, 352).nonce_reuse_seen);
  // Far ahead: the window moves, nothing is reused.
  EXPECT_FALSE(n.observe(f, trailer_of(1000000 + 3 * NonceProgressionState::kWindow), 16, 352).nonce_reuse_seen);
  // Inside the window and never seen: not a reuse.
  EXPECT_FALSE(n.observe(f, trailer_of(1000000 + 3 * NonceProgressionState::kWindow - 5), 16, 352).nonce_reuse_seen);
  // A counter 3 windows ahead moves the window; one 5 below it lies inside the moved window and
  // was never seen, so neither counts as a repeat.
  EXPECT_EQ(n.nonce_repeats, 0u);
  // Below the window: the counter went back a long way.
  EXPECT_TRUE(n.observe(f, trailer_of(1000000), 16, 352).nonce_reuse_seen);
  // A tag length of 12 fails the check, and the failure stays for later packets even when they
  // pass 16.
  NonceProgressionState t;
  EXPECT_FALSE(t.observe(f, trailer_of(1), 12, 352).tag_len_ok);
  EXPECT_FALSE(t.observe(f, trailer_of(2), 16, 352).tag_len_ok) << "sticky";
}

}  // namespace
}  // namespace qov
