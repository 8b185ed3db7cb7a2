/*
 * Converts the 24-byte ALAC specific config between its big-endian wire bytes and the host struct.
 * It also finds where that config starts inside a magic cookie that may carry atom headers in
 * front of it.
 */
#include "alac/codec/codec_types.hpp"

#include "core/big_endian.hpp"

namespace qov::alac {

namespace {

// Compares only the four type bytes; the literal's terminating nul is not compared.
bool atom_type_is(const uint8_t* p, const char (&type)[5]) {
  return p[0] == static_cast<uint8_t>(type[0]) && p[1] == static_cast<uint8_t>(type[1]) &&
         p[2] == static_cast<uint8_t>(type[2]) && p[3] == static_cast<uint8_t>(type[3]);
}

}  // namespace

void write_specific_config(const ALACSpecificConfig& c, uint8_t out[kMagicCookieBytes]) {
  put_be32(out, c.frameLength);
  out[4] = c.compatibleVersion;
  out[5] = c.bitDepth;
  out[6] = c.pb;
  out[7] = c.mb;
  out[8] = c.kb;
  out[9] = c.numChannels;
  put_be16(out + 10, c.maxRun);
  put_be32(out + 12, c.maxFrameBytes);
  put_be32(out + 16, c.avgBitRate);
  put_be32(out + 20, c.sampleRate);
}

ALACSpecificConfig read_specific_config(const uint8_t in[kMagicCookieBytes]) {
  ALACSpecificConfig c;
  c.frameLength = get_be32(in);
  c.compatibleVersion = in[4];
  c.bitDepth = in[5];
  c.pb = in[6];
  c.mb = in[7];
  c.kb = in[8];
  c.numChannels = in[9];
  c.maxRun = get_be16(in + 10);
  c.maxFrameBytes = get_be32(in + 12);
  c.avgBitRate = get_be32(in + 16);
  c.sampleRate = get_be32(in + 20);
  return c;
}

int64_t locate_specific_config(const uint8_t* cookie, uint64_t length, bool* wrapped) {
  if (wrapped != nullptr) *wrapped = false;
  if (cookie == nullptr || length < kMagicCookieBytes) return -1;
  uint64_t offset = 0;
  bool skipped = false;
  // An atom's type follows its 4-byte size, hence cookie + 4; length was already checked to be at
  // least 24, so these bytes exist.
  if (atom_type_is(cookie + 4, "frma")) {
    offset = 12;
    skipped = true;
    // A 'frma' atom followed by an 'alac' atom header puts the config at 12 + 12 = 24.
    if (length >= 20 && atom_type_is(cookie + 16, "alac")) offset = 24;
  } else if (atom_type_is(cookie + 4, "alac")) {
    offset = 12;
    skipped = true;
  }
  if (wrapped != nullptr) *wrapped = skipped;
  if (skipped) {
    // The test is split to avoid unsigned wrap: a 30-byte doubly wrapped cookie leaves 6 bytes
    // after offset 24 and is refused.
    if (length < offset || length - offset < kMagicCookieBytes) return -1;
    return static_cast<int64_t>(offset);
  }
  return length == kMagicCookieBytes ? 0 : -1;
}

}  // namespace qov::alac
