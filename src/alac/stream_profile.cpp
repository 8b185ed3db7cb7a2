/*
 * Builds and checks the ALAC stream description. A capability profile, with its zero fields
 * replaced by the production defaults, is judged supported or not, turned into the eleven cookie
 * numbers, and written either as the 24-byte ALACSpecificConfig or as the fmtp decimal text. Both
 * writers first run describe_capability_profile and then fields_of, so for the same profile the
 * two forms carry the same numbers. The C-callable checks read a received cookie back and compare
 * it with the expected numbers, filling a caller-owned result record. The production check reads
 * at an offset found by locate_specific_config; the profile check reads at the first offset whose
 * fields look like a config.
 */
#include "alac/stream_profile.hpp"

#include <cstdio>
#include <cstring>

#include "alac/codec/codec_types.hpp"

namespace qoown::alac352 {

namespace {

// pb, mb, kb and maxRun are fixed: every cookie and fmtp text written here carries these values,
// and every check below demands them.
constexpr uint8_t kPb = 40;
constexpr uint8_t kMb = 10;
constexpr uint8_t kKb = 14;
constexpr uint16_t kMaxRun = 255;

bool depth_supported(uint32_t d) { return d == 16 || d == 20 || d == 24 || d == 32; }

// The escape packet size is frames*channels*depth bits, plus 33 bits for 352-frame packets or 65
// otherwise, shifted down to whole bytes. For production: 352*2*16 = 11264, plus 33 is 11297,
// shifted right by 3 is 1412. An unsupported depth gives 0. The product is taken in 64 bits, so
// 4096*8*32 does not wrap.
uint64_t escape_formula(uint32_t frames, uint32_t channels, uint32_t depth) {
  if (!depth_supported(depth)) return 0;
  return (static_cast<uint64_t>(frames) * channels * depth + (frames == 352 ? 33U : 65U)) >> 3;
}

// The eleven cookie fields of a supported, normalised profile.
struct CookieFields {
  uint32_t frame_length, compatible_version, bit_depth, pb, mb, kb, channels, max_run, max_frame_bytes,
      avg_bit_rate, sample_rate;
};

// Works from the normalised profile, except that a non-zero escape_max_bytes or avg_bitrate is
// taken from the caller's profile as given. Zeros become the formula values, for example
// 44100*2*16 = 1411200 bits per second. Channels keep only their low byte, matching the one-byte
// cookie field, and compatible_version is always 0.
CookieFields fields_of(const AlacCapabilityProfile& given) {
  const AlacCapabilityProfile p = alacx_normalize_profile(given);
  CookieFields f{};
  f.frame_length = p.frames_per_packet;
  f.compatible_version = 0;
  f.bit_depth = p.bit_depth;
  f.pb = kPb;
  f.mb = kMb;
  f.kb = kKb;
  f.channels = p.channels & 0xFFU;
  f.max_run = kMaxRun;
  f.max_frame_bytes = given.escape_max_bytes != 0
                          ? given.escape_max_bytes
                          : static_cast<uint32_t>(escape_formula(p.frames_per_packet, p.channels, p.bit_depth));
  f.avg_bit_rate = given.avg_bitrate != 0 ? given.avg_bitrate : p.sample_rate * p.channels * p.bit_depth;
  f.sample_rate = p.sample_rate;
  return f;
}

// Copies only the config fields the result record has room for; maxFrameBytes and avgBitRate are
// not reported.
void fill_record(qoalac352_cookie_contract_result* out, const qov::alac::ALACSpecificConfig& f, uint64_t offset) {
  out->frame_length = f.frameLength;
  out->sample_rate = f.sampleRate;
  out->max_run = f.maxRun;
  out->compatible_version = f.compatibleVersion;
  out->bit_depth = f.bitDepth;
  out->pb = f.pb;
  out->mb = f.mb;
  out->kb = f.kb;
  out->num_channels = f.numChannels;
  out->config_offset = offset;
}

}  // namespace

AlacCapabilityProfile alacx_normalize_profile(const AlacCapabilityProfile& in) {
  AlacCapabilityProfile p = in;
  // Each zero field takes its default on its own. The escape size and bitrate defaults are derived
  // after the four shape fields are filled, so an all-zero profile yields 1412 bytes and 1411200.
  if (p.frames_per_packet == 0) p.frames_per_packet = kProductionFrames;
  if (p.sample_rate == 0) p.sample_rate = kProductionSampleRate;
  if (p.channels == 0) p.channels = kProductionChannels;
  if (p.bit_depth == 0) p.bit_depth = kProductionBitDepth;
  if (p.escape_max_bytes == 0)
    p.escape_max_bytes = static_cast<uint32_t>(escape_formula(p.frames_per_packet, p.channels, p.bit_depth));
  if (p.avg_bitrate == 0) p.avg_bitrate = p.sample_rate * p.channels * p.bit_depth;
  return p;
}

AlacCapabilityVerdict describe_capability_profile(const AlacCapabilityProfile& profile) {
  const AlacCapabilityProfile p = alacx_normalize_profile(profile);
  AlacCapabilityVerdict v;
  v.frames_per_packet = p.frames_per_packet;
  v.sample_rate = p.sample_rate;
  v.channels = p.channels;
  v.bit_depth = p.bit_depth;
  // The verdict's escape size is always the formula value, whatever escape_max_bytes the profile
  // carried.
  v.escape_max_bytes = escape_formula(p.frames_per_packet, p.channels, p.bit_depth);
  // The checks run in this order, and reason names the first one that fails. The ranges are
  // 1..4096 frames, 1..768000 Hz and 1..8 channels. Because normalisation ran first, a zero field
  // is never rejected here.
  if (p.frames_per_packet < 1 || p.frames_per_packet > 4096) {
    v.reason = "unsupported_frame_length";
  } else if (p.sample_rate < 1 || p.sample_rate > 768000) {
    v.reason = "unsupported_sample_rate";
  } else if (p.channels < 1 || p.channels > 8) {
    v.reason = "unsupported_channel_count";
  } else if (!depth_supported(p.bit_depth)) {
    v.reason = "unsupported_bit_depth_expected_16_20_24_or_32";
  } else {
    v.supported = true;
    v.is_32bit = p.bit_depth == 32;
    // production needs all four shape values to equal the defaults; any other supported shape is
    // reported as a lab profile.
    v.production = p.frames_per_packet == kProductionFrames && p.sample_rate == kProductionSampleRate &&
                   p.channels == kProductionChannels && p.bit_depth == kProductionBitDepth;
    v.reason = v.production ? "production_alac352_s16_homepod_contract"
                            : "lab_alac_variable_depth_profile_supported_not_homepod_production_contract";
  }
  return v;
}

uint64_t escape_packet_max_bytes(const AlacCapabilityProfile& profile) {
  // Applies only the four shape defaults, not alacx_normalize_profile, so a caller's
  // escape_max_bytes plays no part here.
  const uint32_t frames = profile.frames_per_packet == 0 ? kProductionFrames : profile.frames_per_packet;
  const uint32_t channels = profile.channels == 0 ? kProductionChannels : profile.channels;
  const uint32_t depth = profile.bit_depth == 0 ? kProductionBitDepth : profile.bit_depth;
  return escape_formula(frames, channels, depth);
}

uint32_t make_magic_cookie_ex(uint8_t* out, const AlacCapabilityProfile& profile) {
  // The support check comes first, so nothing is written for an unsupported profile; out must have
  // room for 24 bytes.
  if (out == nullptr || !describe_capability_profile(profile).supported) return 0;
  const CookieFields f = fields_of(profile);
  qov::alac::ALACSpecificConfig c;
  c.frameLength = f.frame_length;
  c.compatibleVersion = static_cast<uint8_t>(f.compatible_version);
  c.bitDepth = static_cast<uint8_t>(f.bit_depth);
  c.pb = static_cast<uint8_t>(f.pb);
  c.mb = static_cast<uint8_t>(f.mb);
  c.kb = static_cast<uint8_t>(f.kb);
  c.numChannels = static_cast<uint8_t>(f.channels);
  c.maxRun = static_cast<uint16_t>(f.max_run);
  c.maxFrameBytes = f.max_frame_bytes;
  c.avgBitRate = f.avg_bit_rate;
  c.sampleRate = f.sample_rate;
  qov::alac::write_specific_config(c, out);
  return kMagicCookieBytes;
}

bool make_raop_fmtp_ex(char* out, uint64_t size, const AlacCapabilityProfile& profile) {
  if (out == nullptr || size == 0 || !describe_capability_profile(profile).supported) return false;
  const CookieFields f = fields_of(profile);
  const int n = std::snprintf(out, static_cast<size_t>(size), "%u %u %u %u %u %u %u %u %u %u %u", f.frame_length,
                              f.compatible_version, f.bit_depth, f.pb, f.mb, f.kb, f.channels, f.max_run,
                              f.max_frame_bytes, f.avg_bit_rate, f.sample_rate);
  // snprintf returns the length the full text would need, so n below size means nothing was cut.
  return n >= 0 && static_cast<uint64_t>(n) < size;
}

}  // namespace qoown::alac352

using qoown::alac352::AlacCapabilityProfile;

extern "C" int qoalac352_validate_magic_cookie_contract(const uint8_t* cookie, uint64_t length, uint32_t frames,
                                                        qoalac352_cookie_contract_result* out) {
  using namespace qoown::alac352;
  // Clearing the record first means every early return leaves zeros and a reason in it.
  if (out != nullptr) {
    std::memset(out, 0, sizeof *out);
    out->reason = "not_run";
  }
  if (cookie == nullptr || length == 0) {
    if (out != nullptr) out->reason = "missing_cookie";
    return 0;
  }
  // A body shorter than 24 bytes cannot hold a config at any offset.
  if (length < kMagicCookieBytes) {
    if (out != nullptr) out->reason = "alac_specific_config_not_found";
    return 0;
  }
  bool wrapped = false;
  const int64_t located = qov::alac::locate_specific_config(cookie, length, &wrapped);
  // A cookie reported as wrapped with no config inside stops here. An unwrapped cookie that was
  // not located is still read from offset 0.
  if (wrapped && located < 0) {
    if (out != nullptr) out->reason = "alac_specific_config_not_found";
    return 0;
  }
  // A plain cookie of another length than 24 fails the contract; its first
  // 24 bytes are still reported.
  const bool found = located >= 0;
  const uint64_t offset = found ? static_cast<uint64_t>(located) : 0;
  const qov::alac::ALACSpecificConfig f = qov::alac::read_specific_config(cookie + offset);
  // frames 0 means 352. The remaining expected values are fixed: version 0, 16 bits, 2 channels,
  // the fixed pb/mb/kb/maxRun and 44100 Hz.
  const uint32_t want_frames = frames == 0 ? kProductionFrames : frames;
  const bool ok = found && f.frameLength == want_frames && f.compatibleVersion == 0 && f.bitDepth == 16 &&
                  f.pb == 40 && f.mb == 10 && f.kb == 14 && f.numChannels == 2 && f.maxRun == 255 &&
                  f.sampleRate == kProductionSampleRate;
  if (out != nullptr) {
    fill_record(out, f, offset);
    out->config_found = found ? 1U : 0U;
    out->ok = ok ? 1U : 0U;
    out->reason = ok ? "alac352_magic_cookie_contract_ok" : "alac352_magic_cookie_contract_mismatch";
  }
  return ok ? 1 : 0;
}

extern "C" bool qoalacx_validate_magic_cookie_contract(const uint8_t* cookie, uint64_t length,
                                                       const AlacCapabilityProfile* profile,
                                                       qoalac352_cookie_contract_result* out) {
  using namespace qoown::alac352;
  if (out != nullptr) {
    std::memset(out, 0, sizeof *out);
    out->reason = "not_run";
  }
  if (cookie == nullptr || length == 0) {
    if (out != nullptr) out->reason = "missing_cookie";
    return false;
  }
  if (length < kMagicCookieBytes) {
    if (out != nullptr) out->reason = "alac_specific_config_not_found";
    return false;
  }
  // A cookie of exactly 24 bytes is taken at offset 0 whatever it holds. A longer one is scanned
  // one byte at a time for the first 24 bytes whose frame length, version, depth, pb, mb and kb
  // look like a config.
  uint64_t offset = 0;
  bool found = length == kMagicCookieBytes;
  for (uint64_t at = 0; !found && at + kMagicCookieBytes <= length; ++at) {
    const qov::alac::ALACSpecificConfig f = qov::alac::read_specific_config(cookie + at);
    if (f.frameLength >= 1 && f.frameLength <= 4096 && f.compatibleVersion == 0 && depth_supported(f.bitDepth) &&
        f.pb == 40 && f.mb == 10 && f.kb == 14) {
      offset = at;
      found = true;
    }
  }
  if (!found) {
    if (out != nullptr) out->reason = "alac_specific_config_not_found";
    return false;
  }
  // The expected numbers come from the normalised profile through its verdict, so a null profile
  // means 352, 44100, 2 and 16. An unsupported profile fails even when the cookie is well formed.
  const AlacCapabilityProfile given = profile != nullptr ? *profile : AlacCapabilityProfile{};
  const AlacCapabilityVerdict verdict = describe_capability_profile(given);
  const qov::alac::ALACSpecificConfig f = qov::alac::read_specific_config(cookie + offset);
  const bool ok = verdict.supported && f.frameLength == verdict.frames_per_packet &&
                  f.bitDepth == verdict.bit_depth && f.numChannels == verdict.channels &&
                  f.sampleRate == verdict.sample_rate && f.compatibleVersion == 0 && f.pb == 40 && f.mb == 10 &&
                  f.kb == 14 && f.maxRun == 255;
  if (out != nullptr) {
    fill_record(out, f, offset);
    // Every path that reaches here has found a config, so config_found is always 1.
    out->config_found = 1;
    out->ok = ok ? 1U : 0U;
    out->reason = ok ? "alacx_magic_cookie_contract_ok" : "alacx_magic_cookie_contract_mismatch";
  }
  return ok;
}

namespace qov {

std::string qo_t103_raop_fmtp() {
  // buf starts empty, so the result is empty if the writer refuses. 160 bytes easily hold eleven
  // 32-bit numbers in decimal with their spaces.
  char buf[160];
  buf[0] = '\0';
  qoown::alac352::make_raop_fmtp_ex(buf, sizeof buf, AlacCapabilityProfile{});
  return std::string(buf);
}

bool qov_validate_alac_cookie352_contract(const std::vector<uint8_t>& cookie, uint32_t frames, uint32_t sample_rate,
                                          uint32_t channels, std::string* reason, uint32_t expected_bit_depth) {
  auto set = [reason](std::string text) {
    if (reason != nullptr) *reason = std::move(text);
  };
  if (cookie.size() != 24) {
    set("cookie_size_not_exact_24_for_stereo_" + std::to_string(cookie.size()));
    return false;
  }
  const uint8_t* c = cookie.data();
  const uint32_t want_frames = frames == 0 ? 352U : frames;
  const uint32_t want_rate = sample_rate == 0 ? 44100U : sample_rate;
  const uint32_t want_channels = channels == 0 ? 2U : channels;
  const qov::alac::ALACSpecificConfig cfg = qov::alac::read_specific_config(c);
  const uint32_t frame_length = cfg.frameLength;
  const uint32_t max_run = cfg.maxRun;
  const uint32_t rate = cfg.sampleRate;
  // Bytes 4 to 9 are read directly as compatibleVersion, bitDepth, pb, mb, kb and numChannels.
  // expected_bit_depth has no default and must be given.
  const bool ok = c[4] == 0 && frame_length == want_frames && c[5] == expected_bit_depth && c[6] == 40 &&
                  c[7] == 10 && c[8] == 14 && c[9] == want_channels && max_run == 255 && rate == want_rate;
  const std::string expected = std::to_string(expected_bit_depth);
  if (ok) {
    set("exact_encoder_vended_cookie_contract_ok frameLength=" + std::to_string(frame_length) +
        " bitDepth=" + std::to_string(c[5]) + " expectedBitDepth=" + expected + " pb=" + std::to_string(c[6]) +
        " mb=" + std::to_string(c[7]) + " kb=" + std::to_string(c[8]) + " channels=" + std::to_string(c[9]) +
        " maxRun=" + std::to_string(max_run) + " sampleRate=" + std::to_string(rate));
  } else {
    set("cookie_contract_mismatch frameLength=" + std::to_string(frame_length) +
        " compatibleVersion=" + std::to_string(c[4]) + " bitDepth=" + std::to_string(c[5]) +
        " expectedBitDepth=" + expected + " pb=" + std::to_string(c[6]) + " mb=" + std::to_string(c[7]) +
        " kb=" + std::to_string(c[8]) + " channels=" + std::to_string(c[9]) + " maxRun=" + std::to_string(max_run) +
        " sampleRate=" + std::to_string(rate));
  }
  return ok;
}

}  // namespace qov
