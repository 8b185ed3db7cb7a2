#pragma once
// The ALAC stream profile and its two wire descriptions: the 24-byte magic
// cookie (ALACSpecificConfig) handed to the receiver in SETUP, and the RAOP
// fmtp text (the same eleven numbers in decimal). The production contract is
// 352 frames per packet, 44100 Hz, 2 channels, 16 bits; other supported
// profiles are lab profiles. Also the checks that hold a cookie against the
// contract.
#include <cstdint>
#include <string>
#include <vector>

namespace qoown::alac352 {

// 0 in any field stands for its default (see alacx_normalize_profile).
struct AlacCapabilityProfile {
  uint32_t frames_per_packet = 0;
  uint32_t sample_rate = 0;
  uint32_t channels = 0;
  uint32_t bit_depth = 0;
  uint32_t escape_max_bytes = 0;
  uint32_t avg_bitrate = 0;
};

struct AlacCapabilityVerdict {
  bool supported = false;
  bool is_32bit = false;
  bool production = false;
  uint32_t frames_per_packet = 0;
  uint32_t sample_rate = 0;
  uint32_t channels = 0;
  uint32_t bit_depth = 0;
  uint64_t escape_max_bytes = 0;
  const char* reason = "";
};

inline constexpr uint32_t kProductionFrames = 352;
inline constexpr uint32_t kProductionSampleRate = 44100;
inline constexpr uint32_t kProductionChannels = 2;
inline constexpr uint32_t kProductionBitDepth = 16;
inline constexpr uint32_t kMagicCookieBytes = 24;

AlacCapabilityProfile alacx_normalize_profile(const AlacCapabilityProfile& profile);
AlacCapabilityVerdict describe_capability_profile(const AlacCapabilityProfile& profile);
// Bytes of an escape access unit of the profile (frames 0 = 352, channels
// 0 = 2, bit depth 0 = 16); 0 for a bit depth other than 16, 20, 24, 32.
uint64_t escape_packet_max_bytes(const AlacCapabilityProfile& profile);
// Writes the 24-byte cookie; 24, or 0 (nothing written) for a null out or an
// unsupported profile.
uint32_t make_magic_cookie_ex(uint8_t* out, const AlacCapabilityProfile& profile);
// Writes the fmtp text; true when out is usable, the profile supported and
// the whole text with its terminating zero fits (it is cut to size - 1
// characters otherwise).
bool make_raop_fmtp_ex(char* out, uint64_t size, const AlacCapabilityProfile& profile);

}  // namespace qoown::alac352

// The cookie contract record of the C-callable checks; the caller owns it.
extern "C" {
struct qoalac352_cookie_contract_result {
  uint32_t ok;
  uint32_t config_found;
  uint32_t frame_length;
  uint32_t sample_rate;
  uint32_t max_run;
  uint8_t compatible_version;
  uint8_t bit_depth;
  uint8_t pb;
  uint8_t mb;
  uint8_t kb;
  uint8_t num_channels;
  uint64_t config_offset;
  const char* reason;
};

// The production check (352 by default, 44100, 2, 16) that also accepts a
// cookie wrapped in 'frma' and/or 'alac' atoms. 1 when the contract holds.
int qoalac352_validate_magic_cookie_contract(const uint8_t* cookie, uint64_t length, uint32_t frames,
                                             qoalac352_cookie_contract_result* out);
// The check against any supported profile (null: the production profile).
bool qoalacx_validate_magic_cookie_contract(const uint8_t* cookie, uint64_t length,
                                            const qoown::alac352::AlacCapabilityProfile* profile,
                                            qoalac352_cookie_contract_result* out);
}

namespace qov {

// The production fmtp text "352 0 16 40 10 14 2 255 1412 1411200 44100".
std::string qo_t103_raop_fmtp();
// The exact cookie contract of the encoder front end: 24 bytes, version 0,
// the expected frames (0 = 352), bit depth, pb 40, mb 10, kb 14, channels
// (0 = 2), maxRun 255 and rate (0 = 44100). *reason is always written when
// reason is not null.
bool qov_validate_alac_cookie352_contract(const std::vector<uint8_t>& cookie, uint32_t frames, uint32_t sample_rate,
                                          uint32_t channels, std::string* reason, uint32_t expected_bit_depth);

}  // namespace qov
