/*
 * Builds the SETUP phase 2 candidate records and turns one of them into the configuration of a
 * request. Two helpers fill the fields shared by the AAC shapes and by the 24-bit ALAC shapes.
 * Nine public builders each append one record, and setup2_candidates_for_schema runs one of them
 * or all of them from a function-pointer table. apply_setup2_candidate copies the base
 * configuration and overlays the candidate. It then keeps, clears or rebuilds codec_config,
 * rebuilding through make_alac_cookie24 or make_alac_atom36, which wraps the cookie's bytes.
 */
#include "session/setup2_ladder.hpp"

#include <cstdio>

#include "alac/stream_profile.hpp"
#include "control/setup2_bplist.hpp"
#include "core/big_endian.hpp"

namespace qov {

namespace {

// The shared shape of the 24-bit ALAC lab candidates C1..C6.
Setup2Candidate alac24_candidate(const char* name, uint32_t frames, uint32_t form) {
  // build_codec_config is false only for kSetup2CodecConfigOmitted. For that form
  // apply_setup2_candidate clears the base's codec bytes instead of building new ones.
  Setup2Candidate c;
  c.contract_name = name;
  c.emit_is_media = true;
  c.emit_supports_dynamic_stream_id = true;
  c.emit_stream_format_identity = true;
  c.stream_type = 103;
  c.payload_type = 103;
  c.codec = "alac";
  c.sample_rate = 48000;
  c.channels = 2;
  c.frames_per_packet = frames;
  c.ct = 2;
  c.audio_format = 0x200000;
  c.effective_bit_depth = 24;
  c.pcm_container_bits = 24;
  c.build_codec_config = form != kSetup2CodecConfigOmitted;
  c.codec_config_form = form;
  return c;
}

// The AAC lab candidates A and B send the base configuration's own bytes,
// the AudioSpecificConfig the session supplies.
Setup2Candidate aac_candidate(const char* name, uint32_t rate, uint32_t audio_format) {
  // reuse_codec_config makes apply_setup2_candidate keep codec_config as the base has it, so the
  // build flag and the form stay at their defaults. ct 4 and 32-bit PCM containers differ from the
  // ALAC shape's 2 and 24.
  Setup2Candidate c;
  c.contract_name = name;
  c.emit_is_media = true;
  c.emit_supports_dynamic_stream_id = true;
  c.emit_aac_config = true;
  c.emit_stream_format_identity = true;
  c.stream_type = 103;
  c.payload_type = 103;
  c.codec = "aac";
  c.sample_rate = rate;
  c.channels = 2;
  c.frames_per_packet = 1024;
  c.ct = 4;
  c.audio_format = audio_format;
  c.effective_bit_depth = 24;
  c.pcm_container_bits = 32;
  c.reuse_codec_config = true;
  return c;
}

}  // namespace

void setup2_candidate_a_aac_f24_48000(std::vector<Setup2Candidate>& list) {
  list.push_back(aac_candidate("A_AAC_F24_48000_2_BUFFERED_PT103", 48000, 0x800000));
}

// A and B differ only in sample rate and audio_format. Both take 1024 frames per packet from
// aac_candidate.
void setup2_candidate_b_aac_f24_44100(std::vector<Setup2Candidate>& list) {
  list.push_back(aac_candidate("B_AAC_F24_44100_2_BUFFERED_PT103", 44100, 0x400000));
}

void setup2_candidate_c1_alac_s24_spf352_asc24(std::vector<Setup2Candidate>& list) {
  list.push_back(alac24_candidate("C1_ALAC_S24_48000_2_BUFFERED_PT103_spf352_asc24", 352, kSetup2CodecConfigCookie24));
}

void setup2_candidate_c2_alac_s24_spf1024_asc24(std::vector<Setup2Candidate>& list) {
  list.push_back(
      alac24_candidate("C2_ALAC_S24_48000_2_BUFFERED_PT103_spf1024_asc24", 1024, kSetup2CodecConfigCookie24));
}

void setup2_candidate_c3_alac_s24_spf4096_asc24(std::vector<Setup2Candidate>& list) {
  list.push_back(
      alac24_candidate("C3_ALAC_S24_48000_2_BUFFERED_PT103_spf4096_asc24", 4096, kSetup2CodecConfigCookie24));
}

void setup2_candidate_c4_alac_s24_spf4096_atom36(std::vector<Setup2Candidate>& list) {
  list.push_back(
      alac24_candidate("C4_ALAC_S24_48000_2_BUFFERED_PT103_spf4096_asc36_atom", 4096, kSetup2CodecConfigAtom36));
}

void setup2_candidate_c5_alac_s24_spf4096_no_asc(std::vector<Setup2Candidate>& list) {
  list.push_back(
      alac24_candidate("C5_ALAC_S24_48000_2_BUFFERED_PT103_spf4096_no_asc", 4096, kSetup2CodecConfigOmitted));
}

void setup2_candidate_c6_alac_s24_spf4096_atom36_latency(std::vector<Setup2Candidate>& list) {
  Setup2Candidate c =
      alac24_candidate("C6_ALAC_S24_48000_2_BUFFERED_PT103_spf4096_asc36_latency", 4096, kSetup2CodecConfigAtom36);
  // C6 is C4 plus latency bounds in frames. At C4's 48000 Hz, 48000 and 144000 frames are one and
  // three seconds.
  c.latency_min = 48000;
  c.latency_max = 144000;
  list.push_back(std::move(c));
}

// D is the only candidate with audio_type_policy 1 and production_fallback set, and it sets no
// emit flag. Its form is named Cookie24, but the cookie is built at 16 bits because
// apply_setup2_candidate passes effective_bit_depth as the depth.
void setup2_candidate_d_production_fallback(std::vector<Setup2Candidate>& list) {
  Setup2Candidate c;
  c.contract_name = "D_PRODUCTION_FALLBACK_ALAC_S16_44100_2_TYPE96_PT96";
  c.audio_type_policy = 1;
  c.latency_min = 22050;
  c.latency_max = 44100;
  c.stream_type = 96;
  c.payload_type = 96;
  c.codec = "ALAC";
  c.sample_rate = 44100;
  c.channels = 2;
  c.frames_per_packet = 352;
  c.ct = 2;
  c.audio_format = 0x40000;
  c.effective_bit_depth = 16;
  c.pcm_container_bits = 16;
  c.production_fallback = true;
  c.build_codec_config = true;
  c.codec_config_form = kSetup2CodecConfigCookie24;
  list.push_back(std::move(c));
}

std::vector<Setup2Candidate> setup2_candidates_for_schema(uint32_t schema_index) {
  using Builder = void (*)(std::vector<Setup2Candidate>&);
  // setup2_candidates_for_schema maps schema n to entry n-1, so this order is both the ladder
  // order and the schema numbering. Schema 9 is the last entry, D.
  static constexpr Builder kLadder[] = {
      setup2_candidate_a_aac_f24_48000,          setup2_candidate_b_aac_f24_44100,
      setup2_candidate_c1_alac_s24_spf352_asc24, setup2_candidate_c2_alac_s24_spf1024_asc24,
      setup2_candidate_c3_alac_s24_spf4096_asc24, setup2_candidate_c4_alac_s24_spf4096_atom36,
      setup2_candidate_c5_alac_s24_spf4096_no_asc, setup2_candidate_c6_alac_s24_spf4096_atom36_latency,
      setup2_candidate_d_production_fallback};
  std::vector<Setup2Candidate> list;
  // Example: schema_index 3 calls only the C1 builder and yields one record. An index of 0 or 10
  // runs all nine builders in table order.
  if (schema_index >= 1 && schema_index <= 9) {
    kLadder[schema_index - 1](list);
  } else {
    for (Builder b : kLadder) b(list);
  }
  return list;
}

std::vector<uint8_t> make_alac_cookie24(uint32_t sample_rate, uint32_t channels, uint32_t frames_per_packet,
                                        uint32_t bit_depth) {
  using namespace qoown::alac352;
  AlacCapabilityProfile given;
  given.frames_per_packet = frames_per_packet;
  given.sample_rate = sample_rate;
  given.channels = channels;
  given.bit_depth = bit_depth;
  // Support is judged on the normalised profile, and the cookie is written from that same profile,
  // so the check and the bytes describe the same stream.
  const AlacCapabilityProfile profile = alacx_normalize_profile(given);
  if (!describe_capability_profile(profile).supported) return {};
  std::vector<uint8_t> cookie(kMagicCookieBytes);
  // A writer result of any length other than kMagicCookieBytes yields an empty vector, never a
  // partly written cookie.
  if (make_magic_cookie_ex(cookie.data(), profile) != kMagicCookieBytes) return {};
  return cookie;
}

std::vector<uint8_t> make_alac_atom36(uint32_t sample_rate, uint32_t channels, uint32_t frames_per_packet,
                                      uint32_t bit_depth) {
  const std::vector<uint8_t> cookie = make_alac_cookie24(sample_rate, channels, frames_per_packet, bit_depth);
  // The size counts the size field itself, the type and the version/flags word as well as the
  // cookie. With a 24-byte cookie it is 36.
  const uint32_t size = static_cast<uint32_t>(12 + cookie.size());
  std::vector<uint8_t> atom = {0, 0, 0, 0, 'a', 'l', 'a', 'c', 0, 0, 0, 0};
  // The first four zero bytes are placeholders that the big-endian size overwrites. Bytes 8 to 11
  // stay zero.
  put_be32(atom.data(), size);
  atom.insert(atom.end(), cookie.begin(), cookie.end());
  return atom;
}

std::string setup2_audio_format_text(const StreamConfig& config) {
  uint32_t format = config.audio_format;
  // A nonzero configured format is printed unchanged, and only 0 is derived. AAC is tested before
  // 24-bit ALAC, so a configuration that both predicates accept takes the AAC value.
  if (format == 0) {
    if (airplay_bplist::qozypro_setup2_cfg_is_aac(config)) {
      format = config.sample_rate == 44100 ? 0x400000 : 0x800000;
    } else if (airplay_bplist::qozypro_setup2_cfg_is_alac24(config)) {
      format = 0x200000;
    } else {
      format = 0x40000;
    }
  }
  char text[16];
  // A uint32_t needs at most 8 hex digits, so the 16-byte buffer never cuts the text.
  std::snprintf(text, sizeof text, "%X", format);
  return text;
}

StreamConfig apply_setup2_candidate(const StreamConfig& base, const Setup2Candidate& c, bool ladder) {
  StreamConfig cfg = base;
  // Unlike the codec string, an empty contract name is replaced rather than left as the base's.
  cfg.setup2_contract_name = c.contract_name.empty() ? "candidate" : c.contract_name;
  cfg.audio_type_policy = static_cast<int32_t>(c.audio_type_policy);
  cfg.emit_is_media = c.emit_is_media;
  cfg.emit_supports_dynamic_stream_id = c.emit_supports_dynamic_stream_id;
  cfg.emit_aac_config_keys = c.emit_aac_config;
  cfg.emit_stream_format_keys = c.emit_stream_format_identity;
  cfg.emit_aac_fmtp = c.emit_aac_fmtp;
  // The latency overrides are copied even when 0. Without the ladder flag, whether they are used
  // depends on the base's use_* flags, which the copy kept.
  cfg.latency_min_override_frames = c.latency_min;
  cfg.latency_max_override_frames = c.latency_max;
  if (ladder) {
    cfg.use_latency_min_override = true;
    cfg.use_latency_max_override = true;
  }

  // A three-level choice: the candidate's nonzero value, else the base's nonzero value, else the
  // default. Example: a candidate with stream_type 0 on a base with 0 gets 96, and D's 96 wins
  // over any base value.
  auto pick = [](uint32_t candidate, uint32_t own, uint32_t fallback) {
    if (candidate != 0) return candidate;
    return own != 0 ? own : fallback;
  };
  cfg.stream_type = pick(c.stream_type, base.stream_type, 96);
  cfg.payload_type = static_cast<uint8_t>(pick(c.payload_type, base.payload_type, 96));
  if (!c.codec.empty()) cfg.codec = c.codec;
  cfg.sample_rate = pick(c.sample_rate, base.sample_rate, 44100);
  cfg.channels = static_cast<uint8_t>(pick(c.channels, base.channels, 2));
  cfg.frames_per_packet = pick(c.frames_per_packet, base.frames_per_packet, 352);
  // buffered follows the chosen stream type and overwrites the base's flag: 103 means buffered,
  // any other type means not buffered.
  cfg.buffered = cfg.stream_type == 103;
  // These fields are copied as they stand, 0 included, so a candidate's zero overwrites the base's
  // value rather than keeping it.
  cfg.compression_type = c.ct;
  cfg.audio_format = c.audio_format;
  cfg.effective_bit_depth = c.effective_bit_depth;
  cfg.pcm_container_bits = c.pcm_container_bits;
  // The codec frame size is the candidate's frames when set, else the frames_per_packet picked
  // above.
  cfg.codec_frame_size = c.frames_per_packet != 0 ? c.frames_per_packet : cfg.frames_per_packet;
  cfg.production_fallback = c.production_fallback;

  // The branches are tested in this order, so reuse wins over an Omitted form. A form other than
  // Omitted with build_codec_config false also leaves the base's bytes in place.
  if (c.reuse_codec_config) {
    // The base configuration's own bytes stay.
  } else if (c.codec_config_form == kSetup2CodecConfigOmitted) {
    cfg.codec_config.clear();
  } else if (c.build_codec_config) {
    // The builders take the picked rate, channels and frames from cfg, not the candidate's raw
    // fields, and a depth of 0 falls back to 16. Example: C4 builds the atom for 48000 Hz, 2
    // channels, 4096 frames and 24 bits.
    const uint32_t depth = c.effective_bit_depth != 0 ? c.effective_bit_depth : 16;
    cfg.codec_config = c.codec_config_form == kSetup2CodecConfigAtom36
                           ? make_alac_atom36(cfg.sample_rate, cfg.channels, cfg.frames_per_packet, depth)
                           : make_alac_cookie24(cfg.sample_rate, cfg.channels, cfg.frames_per_packet, depth);
  }
  return cfg;
}

}  // namespace qov
