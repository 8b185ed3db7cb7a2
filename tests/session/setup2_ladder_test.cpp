/*
 * Checks how setup2 stream candidates are built and applied. The ALAC cookie and atom builders are
 * compared with hand-made byte vectors. setup2_candidates_for_schema returns either one candidate
 * or the whole nine-entry ladder, each compared field by field with kLadder through
 * expect_candidate. apply_setup2_candidate merges a candidate into a StreamConfig, and its codec
 * bytes are checked against the same cookie constants. A last test covers the audio-format text
 * derived from codec, rate, depth, compression type and an explicit format.
 */
#include "session/setup2_ladder.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qov {
namespace {

using Bytes = std::vector<uint8_t>;

// Byte vectors worked out by hand from the ALACSpecificConfig layout:
// frameLength, compatibleVersion 0, bitDepth, pb 40, mb 10, kb 14, channels,
// maxRun 255, maxFrameBytes = (frames x channels x depth + (352 ? 33 : 65)) >> 3,
// avgBitRate = rate x channels x depth, sampleRate.
const Bytes kCookie44100x2x352x16 = {0x00, 0x00, 0x01, 0x60, 0x00, 0x10, 0x28, 0x0A, 0x0E, 0x02, 0x00, 0xFF,
                                     0x00, 0x00, 0x05, 0x84, 0x00, 0x15, 0x88, 0x80, 0x00, 0x00, 0xAC, 0x44};
const Bytes kCookie48000x2x352x24 = {0x00, 0x00, 0x01, 0x60, 0x00, 0x18, 0x28, 0x0A, 0x0E, 0x02, 0x00, 0xFF,
                                     0x00, 0x00, 0x08, 0x44, 0x00, 0x23, 0x28, 0x00, 0x00, 0x00, 0xBB, 0x80};
const Bytes kCookie48000x2x1024x24 = {0x00, 0x00, 0x04, 0x00, 0x00, 0x18, 0x28, 0x0A, 0x0E, 0x02, 0x00, 0xFF,
                                      0x00, 0x00, 0x18, 0x08, 0x00, 0x23, 0x28, 0x00, 0x00, 0x00, 0xBB, 0x80};
// maxFrameBytes 24584 (0x6008), avgBitRate 2304000 (0x232800), 48000 (0xBB80).
const Bytes kCookie48000x2x4096x24 = {0x00, 0x00, 0x10, 0x00, 0x00, 0x18, 0x28, 0x0A, 0x0E, 0x02, 0x00, 0xFF,
                                      0x00, 0x00, 0x60, 0x08, 0x00, 0x23, 0x28, 0x00, 0x00, 0x00, 0xBB, 0x80};
// Placed before a cookie, this header forms the 36-byte atom that make_alac_atom36 builds for
// supported profiles.
const Bytes kAtomHeader36 = {0x00, 0x00, 0x00, 0x24, 0x61, 0x6C, 0x61, 0x63, 0x00, 0x00, 0x00, 0x00};
// What make_alac_atom36 returns on its own when the profile is unsupported and no cookie can
// follow.
const Bytes kAtomHeaderOnly = {0x00, 0x00, 0x00, 0x0C, 0x61, 0x6C, 0x61, 0x63, 0x00, 0x00, 0x00, 0x00};

// Copies a and appends b.
Bytes cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The hand-built vectors pin the cookie and atom bytes. They cover the filling of zero arguments
// with defaults and the empty results for unsupported profiles.
TEST(Setup2Ladder, CookieAndAtomVectors) {
  EXPECT_EQ(make_alac_cookie24(44100, 2, 352, 16), kCookie44100x2x352x16);
  EXPECT_EQ(make_alac_cookie24(44100, 0, 352, 16), kCookie44100x2x352x16);  // 0 channels mean 2
  EXPECT_EQ(make_alac_cookie24(0, 0, 0, 0), kCookie44100x2x352x16);         // the production defaults
  EXPECT_EQ(make_alac_cookie24(48000, 2, 352, 24), kCookie48000x2x352x24);
  EXPECT_EQ(make_alac_cookie24(48000, 2, 1024, 24), kCookie48000x2x1024x24);
  EXPECT_EQ(make_alac_cookie24(48000, 2, 4096, 24), kCookie48000x2x4096x24);
  EXPECT_EQ(make_alac_atom36(48000, 2, 4096, 24), cat(kAtomHeader36, kCookie48000x2x4096x24));
  // A zero channel count is filled in the same way inside the atom.
  EXPECT_EQ(make_alac_atom36(44100, 0, 352, 16), cat(kAtomHeader36, kCookie44100x2x352x16));
  // Unsupported profiles: no cookie, and the atom is its header alone.
  EXPECT_TRUE(make_alac_cookie24(48000, 2, 4097, 24).empty());
  EXPECT_TRUE(make_alac_cookie24(48000, 2, 4096, 12).empty());
  EXPECT_TRUE(make_alac_cookie24(48000, 9, 352, 16).empty());
  EXPECT_EQ(make_alac_atom36(48000, 2, 4097, 24), kAtomHeaderOnly);
  EXPECT_EQ(make_alac_atom36(48000, 2, 4096, 12), kAtomHeaderOnly);
}

// One row of the ladder table, in Setup2Candidate field order. form is codec_config_form. In the
// codec-byte test, 0 keeps the base bytes, 1 builds the 24-byte cookie, 2 builds the 36-byte atom,
// and 3 leaves no bytes.
struct Expected {
  const char* name;
  uint32_t stream_type, payload_type;
  const char* codec;
  uint32_t rate, channels, frames, ct, audio_format, depth, container, lat_min, lat_max, audio_type;
  bool is_media, dyn_id, aac_config, format_identity, aac_fmtp;
  bool production, reuse, build;
  uint32_t form;
};

// The nine candidates in ladder order, as the table gives them.
const Expected kLadder[9] = {
    {"A_AAC_F24_48000_2_BUFFERED_PT103", 103, 103, "aac", 48000, 2, 1024, 4, 0x800000, 24, 32, 0, 0, 0, true, true,
     true, true, false, false, true, false, 0},
    {"B_AAC_F24_44100_2_BUFFERED_PT103", 103, 103, "aac", 44100, 2, 1024, 4, 0x400000, 24, 32, 0, 0, 0, true, true,
     true, true, false, false, true, false, 0},
    {"C1_ALAC_S24_48000_2_BUFFERED_PT103_spf352_asc24", 103, 103, "alac", 48000, 2, 352, 2, 0x200000, 24, 24, 0, 0,
     0, true, true, false, true, false, false, false, true, 1},
    {"C2_ALAC_S24_48000_2_BUFFERED_PT103_spf1024_asc24", 103, 103, "alac", 48000, 2, 1024, 2, 0x200000, 24, 24, 0, 0,
     0, true, true, false, true, false, false, false, true, 1},
    {"C3_ALAC_S24_48000_2_BUFFERED_PT103_spf4096_asc24", 103, 103, "alac", 48000, 2, 4096, 2, 0x200000, 24, 24, 0, 0,
     0, true, true, false, true, false, false, false, true, 1},
    {"C4_ALAC_S24_48000_2_BUFFERED_PT103_spf4096_asc36_atom", 103, 103, "alac", 48000, 2, 4096, 2, 0x200000, 24, 24,
     0, 0, 0, true, true, false, true, false, false, false, true, 2},
    {"C5_ALAC_S24_48000_2_BUFFERED_PT103_spf4096_no_asc", 103, 103, "alac", 48000, 2, 4096, 2, 0x200000, 24, 24, 0,
     0, 0, true, true, false, true, false, false, false, false, 3},
    {"C6_ALAC_S24_48000_2_BUFFERED_PT103_spf4096_asc36_latency", 103, 103, "alac", 48000, 2, 4096, 2, 0x200000, 24,
     24, 48000, 144000, 0, true, true, false, true, false, false, false, true, 2},
    {"D_PRODUCTION_FALLBACK_ALAC_S16_44100_2_TYPE96_PT96", 96, 96, "ALAC", 44100, 2, 352, 2, 0x40000, 16, 16, 22050,
     44100, 1, false, false, false, false, false, true, false, true, 1},
};

// Compares every field of a candidate with its row. The trace names the row, so a failure says
// which candidate it was.
void expect_candidate(const Setup2Candidate& c, const Expected& e) {
  SCOPED_TRACE(e.name);
  EXPECT_EQ(c.contract_name, e.name);
  EXPECT_EQ(c.stream_type, e.stream_type);
  EXPECT_EQ(c.payload_type, e.payload_type);
  EXPECT_EQ(c.codec, e.codec);
  EXPECT_EQ(c.sample_rate, e.rate);
  EXPECT_EQ(c.channels, e.channels);
  EXPECT_EQ(c.frames_per_packet, e.frames);
  EXPECT_EQ(c.ct, e.ct);
  EXPECT_EQ(c.audio_format, e.audio_format);
  EXPECT_EQ(c.effective_bit_depth, e.depth);
  EXPECT_EQ(c.pcm_container_bits, e.container);
  EXPECT_EQ(c.latency_min, e.lat_min);
  EXPECT_EQ(c.latency_max, e.lat_max);
  EXPECT_EQ(c.audio_type_policy, e.audio_type);
  EXPECT_EQ(c.emit_is_media, e.is_media);
  EXPECT_EQ(c.emit_supports_dynamic_stream_id, e.dyn_id);
  EXPECT_EQ(c.emit_aac_config, e.aac_config);
  EXPECT_EQ(c.emit_stream_format_identity, e.format_identity);
  EXPECT_EQ(c.emit_aac_fmtp, e.aac_fmtp);
  EXPECT_EQ(c.production_fallback, e.production);
  EXPECT_EQ(c.reuse_codec_config, e.reuse);
  EXPECT_EQ(c.build_codec_config, e.build);
  EXPECT_EQ(c.codec_config_form, e.form);
}

// Indexes 1 to 9 each pick the one candidate at that ladder position. 0, 10 and the largest value
// all give the full list of nine in order.
TEST(Setup2Ladder, SchemaIndexChoosesTheList) {
  for (uint32_t i = 1; i <= 9; ++i) {
    const auto list = setup2_candidates_for_schema(i);
    ASSERT_EQ(list.size(), 1u) << i;
    expect_candidate(list[0], kLadder[i - 1]);
  }
  for (uint32_t i : {0u, 10u, 0xffffffffu}) {
    const auto list = setup2_candidates_for_schema(i);
    ASSERT_EQ(list.size(), 9u) << i;
    for (size_t k = 0; k < 9; ++k) expect_candidate(list[k], kLadder[k]);
  }
}

// Builders push onto the end of the list, so the result follows call order, not ladder order.
TEST(Setup2Ladder, BuildersAppend) {
  std::vector<Setup2Candidate> list;
  setup2_candidate_d_production_fallback(list);
  setup2_candidate_a_aac_f24_48000(list);
  ASSERT_EQ(list.size(), 2u);
  expect_candidate(list[0], kLadder[8]);
  expect_candidate(list[1], kLadder[0]);
}

// The base values differ from every candidate's, so each check below tells which fields
// apply_setup2_candidate overwrites. Pin and volume belong to no candidate.
StreamConfig production_base() {
  StreamConfig b;
  b.sample_rate = 44100;
  b.channels = 2;
  b.frames_per_packet = 352;
  b.stream_type = 96;
  b.payload_type = 96;
  b.codec = "ALAC";
  b.latency_min = 11025;
  b.latency_max = 88200;
  b.codec_config = {0xAA, 0xBB};
  b.setup2_contract_name = "base";
  b.audio_type_policy = -1;
  b.emit_is_media = true;
  b.pin = "3939";
  b.volume_db = -12.5f;
  return b;
}

TEST(Setup2Ladder, ApplyCandidateCodecBytes) {
  const StreamConfig base = production_base();
  const Bytes base_bytes = {0xAA, 0xBB};
  // One entry per ladder row. A and B reuse the base bytes; C1 to C3 and D get cookies for their
  // own frames, rate and depth; C4 and C6 get the atom; C5 gets nothing.
  const Bytes expected[9] = {base_bytes,
                             base_bytes,
                             kCookie48000x2x352x24,
                             kCookie48000x2x1024x24,
                             kCookie48000x2x4096x24,
                             cat(kAtomHeader36, kCookie48000x2x4096x24),
                             {},
                             cat(kAtomHeader36, kCookie48000x2x4096x24),
                             kCookie44100x2x352x16};
  const auto list = setup2_candidates_for_schema(0);
  for (size_t k = 0; k < 9; ++k) {
    SCOPED_TRACE(kLadder[k].name);
    // With the third argument true, both latency override flags are set even when the candidate's
    // latency is 0.
    const StreamConfig cfg = apply_setup2_candidate(base, list[k], true);
    EXPECT_EQ(cfg.codec_config, expected[k]);
    EXPECT_EQ(cfg.setup2_contract_name, kLadder[k].name);
    EXPECT_EQ(cfg.stream_type, kLadder[k].stream_type);
    EXPECT_EQ(cfg.payload_type, kLadder[k].payload_type);
    // buffered follows stream type 103 in every row.
    EXPECT_EQ(cfg.buffered, kLadder[k].stream_type == 103);
    EXPECT_EQ(cfg.codec, kLadder[k].codec);
    EXPECT_EQ(cfg.sample_rate, kLadder[k].rate);
    EXPECT_EQ(cfg.frames_per_packet, kLadder[k].frames);
    // codec_frame_size takes the candidate's frames per packet too.
    EXPECT_EQ(cfg.codec_frame_size, kLadder[k].frames);
    EXPECT_EQ(cfg.compression_type, kLadder[k].ct);
    EXPECT_EQ(cfg.audio_format, kLadder[k].audio_format);
    EXPECT_EQ(cfg.effective_bit_depth, kLadder[k].depth);
    EXPECT_EQ(cfg.pcm_container_bits, kLadder[k].container);
    EXPECT_EQ(cfg.production_fallback, kLadder[k].production);
    // Compared as int32_t because the base policy is -1, which every row overwrites.
    EXPECT_EQ(cfg.audio_type_policy, static_cast<int32_t>(kLadder[k].audio_type));
    EXPECT_EQ(cfg.emit_is_media, kLadder[k].is_media);
    EXPECT_EQ(cfg.emit_aac_config_keys, kLadder[k].aac_config);
    EXPECT_EQ(cfg.emit_stream_format_keys, kLadder[k].format_identity);
    // The ladder announces the candidate's latencies, 0 included.
    EXPECT_TRUE(cfg.use_latency_min_override);
    EXPECT_TRUE(cfg.use_latency_max_override);
    EXPECT_EQ(cfg.latency_min_override_frames, kLadder[k].lat_min);
    EXPECT_EQ(cfg.latency_max_override_frames, kLadder[k].lat_max);
    // What the candidate does not speak about stays.
    EXPECT_EQ(cfg.latency_min, 11025u);
    EXPECT_EQ(cfg.pin, "3939");
    EXPECT_EQ(cfg.volume_db, -12.5f);
  }
}

TEST(Setup2Ladder, ApplyOutsideTheLadderKeepsTheOverrideFlags) {
  StreamConfig base = production_base();
  const auto d = setup2_candidates_for_schema(9)[0];
  // With false, the override frame values are still written (22050 from D), but both flags come
  // from the base, which has neither set.
  StreamConfig cfg = apply_setup2_candidate(base, d, false);
  EXPECT_FALSE(cfg.use_latency_min_override);
  EXPECT_FALSE(cfg.use_latency_max_override);
  EXPECT_EQ(cfg.latency_min_override_frames, 22050u);
  // Setting only the base minimum flag carries over only that flag.
  base.use_latency_min_override = true;
  cfg = apply_setup2_candidate(base, d, false);
  EXPECT_TRUE(cfg.use_latency_min_override);
  EXPECT_FALSE(cfg.use_latency_max_override);
}

TEST(Setup2Ladder, ZeroFieldsKeepTheBaseOrItsDefaults) {
  // A default candidate sets nothing itself: the name becomes "candidate", and zero base fields
  // fall back to 96, 44100, 2 and 352.
  Setup2Candidate empty;
  StreamConfig base;  // every field 0 or empty
  base.codec = "ALAC";
  StreamConfig cfg = apply_setup2_candidate(base, empty, true);
  EXPECT_EQ(cfg.setup2_contract_name, "candidate");
  EXPECT_EQ(cfg.stream_type, 96u);
  EXPECT_EQ(cfg.payload_type, 96);
  EXPECT_EQ(cfg.codec, "ALAC");
  EXPECT_EQ(cfg.sample_rate, 44100u);
  EXPECT_EQ(cfg.channels, 2);
  EXPECT_EQ(cfg.frames_per_packet, 352u);
  EXPECT_EQ(cfg.codec_frame_size, 352u);
  EXPECT_FALSE(cfg.buffered);

  // Now the base fields are set, and the zero candidate keeps them, buffered included, since the
  // stream type is 103.
  base.stream_type = 103;
  base.payload_type = 103;
  base.sample_rate = 48000;
  base.frames_per_packet = 1024;
  base.codec_config = {1, 2, 3};
  cfg = apply_setup2_candidate(base, empty, true);
  EXPECT_EQ(cfg.stream_type, 103u);
  EXPECT_TRUE(cfg.buffered);
  EXPECT_EQ(cfg.sample_rate, 48000u);
  EXPECT_EQ(cfg.codec_frame_size, 1024u);
  EXPECT_EQ(cfg.codec_config, (Bytes{1, 2, 3}));  // no form chosen: the base bytes stay

  // A cookie built with a candidate depth of 0 uses 16 bits.
  empty.build_codec_config = true;
  empty.codec_config_form = kSetup2CodecConfigCookie24;
  empty.sample_rate = 44100;
  empty.frames_per_packet = 352;
  cfg = apply_setup2_candidate(StreamConfig{}, empty, true);
  EXPECT_EQ(cfg.codec_config, kCookie44100x2x352x16);
}

// In these rows, an explicit audio_format wins and is printed as uppercase hex. Otherwise aac in
// either case, or compression type 4, gives 800000 at 48000 and 400000 at 44100. ALAC at 48000
// with 24 bits gives 200000, and the rest give 40000.
TEST(Setup2Ladder, AudioFormatText) {
  struct Row {
    const char* codec;
    uint32_t rate, depth, audio_format, ct;
    const char* text;
  };
  const Row rows[] = {
      {"aac", 48000, 0, 0, 0, "800000"},   {"AAC", 44100, 0, 0, 0, "400000"},
      {"", 44100, 0, 0, 4, "400000"},      {"ALAC", 48000, 24, 0, 0, "200000"},
      {"alac", 44100, 24, 0, 0, "40000"},  {"ALAC", 44100, 16, 0, 0, "40000"},
      {"", 0, 0, 0, 0, "40000"},           {"ALAC", 44100, 16, 0x40000, 0, "40000"},
      {"x", 0, 0, 0xABCDEF, 0, "ABCDEF"},
  };
  for (const auto& r : rows) {
    StreamConfig c;
    c.codec = r.codec;
    c.sample_rate = r.rate;
    c.effective_bit_depth = r.depth;
    c.audio_format = r.audio_format;
    c.compression_type = r.ct;
    EXPECT_EQ(setup2_audio_format_text(c), r.text) << r.codec << " " << r.rate;
  }
}

}  // namespace
}  // namespace qov
