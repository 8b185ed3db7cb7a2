#pragma once
// Constants and records of the ALAC access-unit format shared by the codec
// layer's encoder, decoders and the adaptive-Golomb and predictor routines.
#include <cstdint>

namespace qov::alac {

// Result codes of the codec layer's objects and routines; 0 is success.
inline constexpr int32_t kAlacNoErr = 0;
inline constexpr int32_t kAlacParamError = -50;
inline constexpr int32_t kAlacMemFullError = -108;
inline constexpr int32_t kAlacUnimplementedError = -4;
inline constexpr int32_t kAlacBitstreamError = -70;  // malformed or truncated access unit
inline constexpr int32_t kAlacDecoderError = -71;    // the decoding library refused the unit

// Element tags of an access unit (3 bits each).
inline constexpr uint32_t kIdSce = 0;  // single channel
inline constexpr uint32_t kIdCpe = 1;  // channel pair
inline constexpr uint32_t kIdEnd = 7;

// Fixed parameters of every stream this system writes: the adaptive-Golomb
// history multiplier, initial history, Rice limit and run limit of the
// magic cookie, and the predictor and stereo-matrix constants of the encoder.
inline constexpr uint32_t kAgPb = 40;
inline constexpr uint32_t kAgMb = 10;
inline constexpr uint32_t kAgKb = 14;
inline constexpr uint32_t kAgMaxRun = 255;
inline constexpr uint32_t kDenShift = 9;
inline constexpr uint32_t kPbFactor = 4;
inline constexpr uint32_t kMixBits = 2;
inline constexpr uint32_t kMaxMixRes = 4;
inline constexpr uint32_t kMaxCoefs = 16;     // predictor orders 1..16 are representable
inline constexpr uint32_t kMaxFrameLength = 4096;
inline constexpr uint32_t kDefaultFrameLength = 352;
inline constexpr uint32_t kMagicCookieBytes = 24;

// The 24-byte ALACSpecificConfig of the published format, in host order.
struct ALACSpecificConfig {
  uint32_t frameLength = 0;
  uint8_t compatibleVersion = 0;
  uint8_t bitDepth = 0;
  uint8_t pb = 0;
  uint8_t mb = 0;
  uint8_t kb = 0;
  uint8_t numChannels = 0;
  uint16_t maxRun = 0;
  uint32_t maxFrameBytes = 0;
  uint32_t avgBitRate = 0;
  uint32_t sampleRate = 0;
};

// Writes the config as its 24 big-endian wire bytes.
void write_specific_config(const ALACSpecificConfig& config, uint8_t out[kMagicCookieBytes]);
// Reads 24 wire bytes into a config (no checks).
ALACSpecificConfig read_specific_config(const uint8_t in[kMagicCookieBytes]);
// Finds the config inside a cookie that may be wrapped in a 12-byte 'frma'
// atom and/or a 12-byte 'alac' atom header. Returns the byte offset of the
// config, or -1 when fewer than 24 bytes remain after the atoms or a plain
// cookie is not exactly 24 bytes. wrapped (when given) tells whether atom
// headers were found, so callers can tell the two refusals apart.
int64_t locate_specific_config(const uint8_t* cookie, uint64_t length, bool* wrapped = nullptr);

}  // namespace qov::alac
