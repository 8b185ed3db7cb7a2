// Feeds arbitrary bytes to every decoder routine of the codec layer: the own
// strict decoder, the libavcodec-backed decoder object and dyn_decomp /
// unpc_block / unmix16 directly. None may crash or read outside its input.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "alac/codec/adaptive_golomb.hpp"
#include "alac/codec/alac_decoder.hpp"
#include "alac/codec/bit_buffer.hpp"
#include "alac/codec/dynamic_predictor.hpp"
#include "alac/codec/matrix.hpp"
#include "alac/codec/packet_decoder.hpp"

extern "C" {
#include <libavutil/log.h>
}

using namespace qov::alac;

namespace {

// Random bytes rarely look like a unit; half of the inputs are made to start
// with a valid channel-pair header so the decoders get deep into them.
std::array<uint8_t, 2048> g_unit;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)once;
  if (size == 0) return 0;
  const size_t n = size < g_unit.size() ? size : g_unit.size();
  std::memcpy(g_unit.data(), data, n);
  if ((data[0] & 1U) != 0 && n >= 4) {
    g_unit[0] = 0x20;  // ID_CPE, instance 0
    g_unit[1] = 0x00;
    g_unit[2] = static_cast<uint8_t>(g_unit[2] & 0x1D);  // reserved 0, no shift
    if ((data[0] & 2U) != 0 && n >= 6) {
      g_unit[3] = 0x04;  // compressed: mix bits 2
      g_unit[5] = 0x09;  // U: mode 0, shift 9
    }
  }
  const auto len = static_cast<uint32_t>(n);
  static std::array<int16_t, 2 * kMaxFrameLength> pcm;

  const PacketDecodeResult r = decode_packet16(g_unit.data(), len, production_specific_config(), pcm.data(), 352);
  if (r.status == kAlacNoErr && (r.frames == 0 || r.frames > 352 || r.endBit > len * 8U)) __builtin_trap();

  static ALACDecoder decoder;
  static const bool ready = [] {
    const ALACSpecificConfig c = production_specific_config();
    uint8_t cookie[24];
    write_specific_config(c, cookie);
    return decoder.Init(cookie, 24) == kAlacNoErr;
  }();
  if (!ready) __builtin_trap();
  BitBuffer bits;
  BitBufferInit(&bits, g_unit.data(), len);
  uint32_t frames = 0;
  if (decoder.Decode(&bits, reinterpret_cast<uint8_t*>(pcm.data()), 352, 2, &frames) == kAlacNoErr &&
      (frames == 0 || frames > 352))
    __builtin_trap();

  // The routines on their own, with parameters taken from the input.
  AGParamRec ag;
  set_ag_params(&ag, data[0], 40, 1U + (data[size - 1] % 20U), 352, 352, 255);
  static std::array<int32_t, 352> u, v, out;
  BitBufferInit(&bits, g_unit.data(), len);
  const int32_t count = static_cast<int32_t>(size % 353);
  if (dyn_decomp(&ag, &bits, u.data(), count, 1 + static_cast<int32_t>(data[0] % 32U), nullptr) == kAlacNoErr) {
    if (bits.overrun || BitBufferGetPosition(&bits) > len * 8U) __builtin_trap();
    int16_t coefs[16];
    for (int i = 0; i < 16; ++i) coefs[i] = static_cast<int16_t>(g_unit[(static_cast<size_t>(i) * 2) % n] << 8);
    const int32_t order = static_cast<int32_t>(data[size / 2] % 33U);
    unpc_block(u.data(), out.data(), count, coefs, order, 1U + data[0] % 32U, 1U + data[size - 1] % 15U);
    std::memcpy(v.data(), out.data(), sizeof v);
    unmix16(u.data(), v.data(), pcm.data(), 2, count, data[0] % 9, data[size / 2]);
  }
  return 0;
}
