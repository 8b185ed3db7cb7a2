#pragma once
// The codec layer's own strict decoder of 16-bit ALAC access units, built on
// dyn_decomp, unpc_block and unmix16: one channel-pair (stereo) or single
// channel (mono) element, escape or compressed with prediction mode 0, then
// ID_END. Every read is bounded by the packet's length; anything else is
// refused with a reason.
#include <cstdint>

#include "alac/codec/codec_types.hpp"

namespace qov::alac {

struct PacketDecodeResult {
  int32_t status = kAlacParamError;
  uint32_t frames = 0;       // frames decoded (valid when status is 0)
  bool escape = false;       // the element was the verbatim form
  uint32_t endBit = 0;       // bit position after ID_END
  const char* reason = "not_run";
};

// Decodes one access unit described by config (bitDepth 16, 1 or 2
// channels) into out, which holds maxFrames interleaved frames of
// config.numChannels samples.
PacketDecodeResult decode_packet16(const uint8_t* packet, uint32_t bytes, const ALACSpecificConfig& config,
                                   int16_t* out, uint32_t maxFrames);

// The production stream's config: 352 frames, 16 bits, 2 channels, 44100 Hz.
ALACSpecificConfig production_specific_config();

}  // namespace qov::alac
