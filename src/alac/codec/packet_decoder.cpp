/*
 * Decodes one ALAC access unit of 16-bit mono or stereo audio into interleaved samples, and
 * refuses any other form with a reason string. The element header comes first. Then come either
 * raw escape samples, or per-channel predictor headers followed by adaptive-Golomb residuals for
 * every channel, inverse prediction and, for stereo, unmixing. The unit must close with ID_END,
 * and the result reports the frame count and the bit position after it. A fixed config describing
 * the stream this system writes is also built here.
 */
#include "alac/codec/packet_decoder.hpp"

#include <array>
#include <cstddef>

#include "alac/codec/adaptive_golomb.hpp"
#include "alac/codec/bit_buffer.hpp"
#include "alac/codec/dynamic_predictor.hpp"
#include "alac/codec/matrix.hpp"

namespace qov::alac {

namespace {

// The 32 coefficient slots cover the 5-bit order field's full range 0..31, so reading the
// coefficients stays inside the array before the order is checked.
struct ChannelHeader {
  uint32_t mode = 0;
  uint32_t denShift = 0;
  uint32_t pbFactor = 0;
  int32_t numCoefs = 0;
  std::array<int16_t, 32> coefs{};
};

// Keeps any fields already set on r, such as escape, and marks it as a bitstream error.
PacketDecodeResult refuse(PacketDecodeResult r, const char* reason) {
  r.status = kAlacBitstreamError;
  r.reason = reason;
  return r;
}

// Wire order is 4-bit mode, 4-bit denominator shift, 3-bit pb factor and 5-bit order, then that
// many signed 16-bit coefficients. A short buffer makes the reads return 0, and overrun is checked
// once at the end.
bool read_channel_header(BitBuffer* bits, ChannelHeader* h) {
  h->mode = BitBufferRead(bits, 4);
  h->denShift = BitBufferRead(bits, 4);
  h->pbFactor = BitBufferRead(bits, 3);
  h->numCoefs = static_cast<int32_t>(BitBufferRead(bits, 5));
  for (int32_t i = 0; i < h->numCoefs; ++i)
    h->coefs[static_cast<std::size_t>(i)] = static_cast<int16_t>(static_cast<uint16_t>(BitBufferRead(bits, 16)));
  return !bits->overrun;
}

}  // namespace

// The config describes 352 frames of 16-bit stereo at 44100 Hz. maxFrameBytes is the escape form
// of a full packet: 23 header bits, 352*2*16 sample bits and 3 end bits make 11290 bits, which
// round up to 1412 bytes. avgBitRate is 44100*2*16 = 1411200.
ALACSpecificConfig production_specific_config() {
  ALACSpecificConfig c;
  c.frameLength = kDefaultFrameLength;
  c.bitDepth = 16;
  c.pb = kAgPb;
  c.mb = kAgMb;
  c.kb = kAgKb;
  c.numChannels = 2;
  c.maxRun = kAgMaxRun;
  c.maxFrameBytes = 1412;
  c.avgBitRate = 1411200;
  c.sampleRate = 44100;
  return c;
}

PacketDecodeResult decode_packet16(const uint8_t* packet, uint32_t bytes, const ALACSpecificConfig& config,
                                   int16_t* out, uint32_t maxFrames) {
  PacketDecodeResult r;
  // These refusals do not go through refuse, so status keeps the result's default rather than
  // kAlacBitstreamError.
  if (packet == nullptr || bytes == 0 || out == nullptr || maxFrames == 0) {
    r.reason = "null_input";
    return r;
  }
  const uint32_t channels = config.numChannels;
  // Only 16-bit samples, one or two channels, a frame length of 1..4096, a kb of 1..31 and
  // compatible version 0 are decoded.
  if (config.bitDepth != 16 || (channels != 1 && channels != 2) || config.frameLength == 0 ||
      config.frameLength > kMaxFrameLength || config.kb == 0 || config.kb > 31 || config.compatibleVersion != 0) {
    r.reason = "unsupported_config";
    return r;
  }
  BitBuffer bits;
  BitBufferInit(&bits, const_cast<uint8_t*>(packet), bytes);  // only read here

  const uint32_t tag = BitBufferRead(&bits, 3);
  const uint32_t expectedTag = channels == 2 ? kIdCpe : kIdSce;
  if (bits.overrun || tag != expectedTag) return refuse(r, "unexpected_element_tag");
  BitBufferRead(&bits, 4);  // element instance
  const uint32_t reserved = BitBufferRead(&bits, 12);
  const uint32_t partial = BitBufferRead(&bits, 1);
  const uint32_t shifted = BitBufferRead(&bits, 2);
  const uint32_t escape = BitBufferRead(&bits, 1);
  if (bits.overrun) return refuse(r, "truncated_element_header");
  if (reserved != 0) return refuse(r, "reserved_bits_not_zero");
  if (shifted != 0) return refuse(r, "shifted_bytes_unsupported_for_16_bit");
  uint32_t frames = config.frameLength;
  if (partial != 0) {
    // A partial unit carries its own frame count in 1..frameLength; otherwise the unit holds
    // exactly frameLength frames.
    frames = BitBufferRead(&bits, 32);
    if (bits.overrun) return refuse(r, "truncated_frame_count");
    if (frames == 0 || frames > config.frameLength) return refuse(r, "frame_count_out_of_range");
  }
  // Checked for both paths, so out never receives more than maxFrames frames.
  if (frames > maxFrames) return refuse(r, "frame_count_exceeds_output");
  r.escape = escape != 0;

  if (escape != 0) {
    // Escape samples are stored raw and interleaved. Checking the whole amount first means a short
    // unit writes nothing to out.
    const uint64_t needed = static_cast<uint64_t>(frames) * channels * 16U;
    if (BitBufferRemaining(&bits) < needed) return refuse(r, "truncated_escape_samples");
    for (uint64_t i = 0; i < static_cast<uint64_t>(frames) * channels; ++i)
      out[i] = static_cast<int16_t>(static_cast<uint16_t>(BitBufferRead(&bits, 16)));
  } else {
    uint32_t mixBits = 0, mixRes = 0;
    if (channels == 2) {
      mixBits = BitBufferRead(&bits, 8);
      mixRes = BitBufferRead(&bits, 8);
      if (mixBits > 16) return refuse(r, "stereo_matrix_out_of_range");
    }
    std::array<ChannelHeader, 2> headers;
    for (uint32_t ch = 0; ch < channels; ++ch) {
      if (!read_channel_header(&bits, &headers[ch])) return refuse(r, "truncated_channel_header");
      const ChannelHeader& h = headers[ch];
      if (h.mode != 0) return refuse(r, "prediction_mode_unsupported");
      if (h.denShift == 0) return refuse(r, "denominator_shift_zero");
      // Orders 0..16 and 31, the first difference, are accepted, which is the range unpc_block
      // takes.
      if (h.numCoefs > static_cast<int32_t>(kMaxCoefs) && h.numCoefs != 31)
        return refuse(r, "predictor_order_unsupported");
    }
    // Stereo channels are 17 bits, because V = L - R of two 16-bit values needs 17 bits; mono
    // stays at 16.
    const uint32_t chanBits = 16U + (channels - 1U);
    // Per-thread scratch: a frame of up to 4096 samples per channel is too
    // large for the stack of the audio threads, and decoding must not allocate.
    static thread_local std::array<std::array<int32_t, kMaxFrameLength>, 2> residuals;
    static thread_local std::array<std::array<int32_t, kMaxFrameLength>, 2> samples;
    // All residual blocks are decoded before any prediction, because they follow every channel
    // header back to back in the unit.
    for (uint32_t ch = 0; ch < channels; ++ch) {
      AGParamRec ag;
      // The history multiplier is the config's pb scaled by pbFactor / 4: pb 40 with factor 4
      // stays 40.
      set_ag_params(&ag, config.mb, (config.pb * headers[ch].pbFactor) / 4U, config.kb, frames, frames,
                    config.maxRun);
      const int32_t s = dyn_decomp(&ag, &bits, residuals[ch].data(), static_cast<int32_t>(frames),
                                   static_cast<int32_t>(chanBits), nullptr);
      if (s != kAlacNoErr) return refuse(r, "adaptive_golomb_decode_failed");
    }
    for (uint32_t ch = 0; ch < channels; ++ch) {
      ChannelHeader& h = headers[ch];
      // unpc_block adapts h.coefs in place; they are this unit's copy, so no predictor state
      // carries over to the next call.
      if (!unpc_block(residuals[ch].data(), samples[ch].data(), static_cast<int32_t>(frames), h.coefs.data(),
                      h.numCoefs, chanBits, h.denShift))
        return refuse(r, "predictor_parameters_invalid");
    }
    if (channels == 2) {
      unmix16(samples[0].data(), samples[1].data(), out, 2, static_cast<int32_t>(frames),
              static_cast<int32_t>(mixBits), static_cast<int32_t>(mixRes));
    } else {
      for (uint32_t i = 0; i < frames; ++i)
        out[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(samples[0][i])));
    }
  }
  const uint32_t end = BitBufferRead(&bits, 3);
  if (bits.overrun || end != kIdEnd) return refuse(r, "missing_id_end");
  r.status = kAlacNoErr;
  r.frames = frames;
  // endBit counts every bit read, including ID_END, so a caller can compare it with bytes * 8.
  r.endBit = BitBufferGetPosition(&bits);
  r.reason = "ok";
  return r;
}

}  // namespace qov::alac
