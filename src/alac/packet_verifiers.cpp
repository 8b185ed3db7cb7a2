/*
 * Checks own packets by decoding them again and comparing them with the PCM they came from, and
 * holds the C entry points of the reference oracle. Escape packets are read with the own
 * BitReader. Compressed packets go first to a mirror verifier built on the codec layer's bit
 * buffer, adaptive-Golomb, predictor and matrix routines; only a packet that verifier rejects as
 * no mirror candidate falls through to the verifier of the older unpredicted, unmixed AG0 layout.
 * The oracle checks the cookie against a fixed stream contract, decodes the unit with a decoder
 * cached per thread and keyed by the cookie bytes, and demands a byte-exact match. The remaining
 * functions only format diagnostic text.
 */
#include "alac/packet_verifiers.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "alac/codec/adaptive_golomb.hpp"
#include "alac/codec/alac_decoder.hpp"
#include "alac/codec/bit_buffer.hpp"
#include "alac/codec/dynamic_predictor.hpp"
#include "alac/codec/matrix.hpp"
#include "alac/reference_encoder.hpp"
#include "core/text.hpp"

namespace qoown::alac352 {

namespace {

using qov::alac::BitBuffer;
using qov::alac::BitBufferRead;

constexpr uint32_t kFull = 352;

// frames carries the decoded count or the index of the first mismatch where the check knows one,
// and 0 otherwise.
VerifyResult fail(const char* message, uint32_t frames = 0) { return VerifyResult{false, frames, message}; }

// Returns 0 on a failed read and clears *ok. Since the reader stays failed, every later rd also
// returns 0, so callers may test ok once after a run of reads.
uint32_t rd(BitReader& r, uint32_t n, bool* ok) {
  uint32_t v = 0;
  if (!r.read_bits(n, &v)) *ok = false;
  return v;
}

}  // namespace

// Own escape layout: header, 1-bit partial, 2-bit shifted and 1-bit escape flags, an optional
// 32-bit frame count, raw 16-bit sample pairs and the end id. Bits after the end id are not
// checked.
VerifyResult verify_own_escape_roundtrip(const uint8_t* packet, uint64_t bytes, const int16_t* pcm, uint32_t frames) {
  BitReader r{packet, packet == nullptr ? 0 : bytes, 0, true};
  bool ok = true;
  if (bytes == 0 || packet == nullptr) return fail("missing ID_CPE");
  if (rd(r, 3, &ok) != 1 || !ok) return fail("missing ID_CPE");
  if (rd(r, 4, &ok) != 0 || !ok) return fail("unexpected CPE instance tag");
  // With at least 3 bytes, the 19 bits up to and including the reserved field are present, so the
  // 12-bit read that follows cannot fail.
  if (bytes < 3) return fail("segment reserved bits are not zero");
  if (rd(r, 12, &ok) != 0) return fail("segment reserved bits are not zero");
  const uint32_t partial = rd(r, 1, &ok);
  const uint32_t shifted = rd(r, 2, &ok);
  const uint32_t escape = rd(r, 1, &ok);
  if (escape != 1) return fail("not an escape packet");
  if (shifted != 0) return fail("shifted-byte escape packet not expected for PCM16");
  // A packet without the partial bit claims a full block.
  uint32_t count = kFull;
  if (partial != 0) {
    count = rd(r, 32, &ok);
    if (!ok) return fail("missing partial frame length");
  }
  if (count != frames) return fail("decoded frame count mismatch", count);
  if (pcm == nullptr) return fail("null input");
  // Each pair is checked for a short packet before it is compared, so a truncated payload reports
  // the frame where it ended.
  for (uint32_t i = 0; i < count; ++i) {
    const auto l = static_cast<int16_t>(static_cast<uint16_t>(rd(r, 16, &ok)));
    const auto rr = static_cast<int16_t>(static_cast<uint16_t>(rd(r, 16, &ok)));
    if (!ok) return fail("packet ended inside PCM payload", i);
    if (l != pcm[2 * i] || rr != pcm[2 * i + 1]) return fail("PCM mismatch", i);
  }
  if (rd(r, 3, &ok) != 7 || !ok) return fail("missing ID_END", count);
  return VerifyResult{true, count, "own WIP00008E escape roundtrip ok"};
}

// Rejects a null pcm up front, while the free function reports it only after the header has been
// checked.
VerifyResult Encoder::verify_own_escape_roundtrip(const uint8_t* packet, uint64_t bytes, const int16_t* pcm,
                                                  uint32_t frames) {
  if (packet == nullptr || pcm == nullptr || bytes == 0) return fail("null input");
  return qoown::alac352::verify_own_escape_roundtrip(packet, bytes, pcm, frames);
}

// Decodes packets in the layout of the shared stereo procedure through the codec layer's bounded
// BitBuffer and compares every frame with pcm. Its no-mirror-candidate message tells the Encoder
// wrapper to try the older AG0 layout.
VerifyResult qoown_mirror_verify_packet_lowlevel(const uint8_t* packet, uint64_t bytes, const int16_t* pcm,
                                                 uint32_t frames) {
  if (packet == nullptr || pcm == nullptr || bytes == 0) return fail("null input");
  // BitBufferInit takes a 32-bit byte count; this limit keeps both the byte count and the packet's
  // bit count within 32 bits.
  if (bytes > 0xFFFFFFFFULL / 8U) return fail("frame count mismatch");
  // Bounded reads: a read past the end yields zeros and marks the buffer.
  BitBuffer b;
  qov::alac::BitBufferInit(&b, const_cast<uint8_t*>(packet), static_cast<uint32_t>(bytes));
  if (BitBufferRead(&b, 3) != 1 || b.overrun) return fail("not_apple_mirror_compressed_candidate");
  if (BitBufferRead(&b, 4) != 0 || b.overrun) return fail("unexpected CPE instance");
  if (BitBufferRead(&b, 12) != 0 || b.overrun) return fail("reserved bits not zero");
  // The four flag bits are read at once: bit 3 is partial, bits 2..1 are shifted and bit 0 is
  // escape.
  const uint32_t flags = BitBufferRead(&b, 4);
  if (b.overrun) return fail("frame count mismatch");
  const bool partial = (flags & 8U) != 0;
  const uint32_t shifted = (flags >> 1) & 3U;
  const bool escape = (flags & 1U) != 0;
  uint32_t count = kFull;
  if (partial) {
    // The 32-bit frame count is read as two 16-bit halves, high half first.
    count = BitBufferRead(&b, 16) << 16;
    count |= BitBufferRead(&b, 16);
    if (b.overrun || count < 1 || count > kFull || count != frames) return fail("frame count mismatch", count);
  } else if (frames != kFull) {
    return fail("frame count mismatch", count);
  }
  if (escape) {
    for (uint32_t i = 0; i < count; ++i) {
      const auto l = static_cast<int16_t>(static_cast<uint16_t>(BitBufferRead(&b, 16)));
      const auto r = static_cast<int16_t>(static_cast<uint16_t>(BitBufferRead(&b, 16)));
      if (b.overrun || l != pcm[2 * i] || r != pcm[2 * i + 1]) return fail("apple-mirror escape PCM mismatch", i);
    }
    if (BitBufferRead(&b, 3) != 7 || b.overrun) return fail("missing ID_END", count);
    return VerifyResult{true, count, "WIP00008E Apple-parity mirror escape roundtrip ok"};
  }
  if (shifted != 0) return fail("shifted bytes unsupported for PCM16 mirror");
  const uint32_t mix_bits = BitBufferRead(&b, 8);
  const uint32_t mix_res = BitBufferRead(&b, 8);
  // A packet in the older layout, whose two matrix fields are both 0, lands here and gets the
  // message that hands it to the older verifier.
  if (b.overrun || mix_bits != 2 || mix_res > 4) return fail("not_apple_mirror_compressed_candidate");
  std::array<std::array<int16_t, 16>, 2> coefs{};
  std::array<int32_t, 2> order{};
  const char* param_fail[2] = {"unexpected U mirror params", "unexpected V mirror params"};
  for (int ch = 0; ch < 2; ++ch) {
    const uint32_t mode_shift = BitBufferRead(&b, 8);
    const uint32_t pb_order = BitBufferRead(&b, 8);
    const uint32_t n = pb_order & 31U;
    // Per channel, the first byte must be 0x09 (mode 0 in the high nibble, shift 9 in the low
    // nibble). The second byte holds factor 4 in its top three bits and an order of 1..16 in its
    // low five; for example, 0x82 is factor 4, order 2.
    if (b.overrun || mode_shift != 0x09 || (pb_order >> 5) != 4 || n < 1 || n > 16) return fail(param_fail[ch]);
    order[ch] = static_cast<int32_t>(n);
    for (uint32_t i = 0; i < n; ++i) coefs[ch][i] = static_cast<int16_t>(static_cast<uint16_t>(BitBufferRead(&b, 16)));
    if (b.overrun) return fail(param_fail[ch]);
  }
  std::array<std::array<int32_t, kFull>, 2> res{}, out{};
  const char* decode_fail[2] = {"U dyn_decomp failed", "V dyn_decomp failed"};
  // Both channels' residuals are decoded first, U then V, because they follow each other in the
  // bit stream; prediction and unmixing read no bits.
  for (int ch = 0; ch < 2; ++ch) {
    qov::alac::AGParamRec ag;
    qov::alac::set_ag_params(&ag, 10, 40, 14, count, count, 255);
    if (qov::alac::dyn_decomp(&ag, &b, res[ch].data(), static_cast<int32_t>(count), 17, nullptr) !=
        qov::alac::kAlacNoErr)
      return fail(decode_fail[ch]);
  }
  for (int ch = 0; ch < 2; ++ch)
    qov::alac::unpc_block(res[ch].data(), out[ch].data(), static_cast<int32_t>(count), coefs[ch].data(), order[ch],
                          17, 9);
  std::array<int16_t, 2 * kFull> decoded{};
  qov::alac::unmix16(out[0].data(), out[1].data(), decoded.data(), 2, static_cast<int32_t>(count), 2,
                     static_cast<int32_t>(mix_res));
  if (BitBufferRead(&b, 3) != 7 || b.overrun) return fail("missing ID_END", count);
  for (uint32_t i = 0; i < count; ++i) {
    if (decoded[2 * i] != pcm[2 * i] || decoded[2 * i + 1] != pcm[2 * i + 1])
      return fail("Apple-parity mirror PCM mismatch", i);
  }
  return VerifyResult{true, count, "WIP00008E Apple-parity mirror compressed roundtrip ok"};
}

// Older AG0 layout: no matrix (both matrix bytes 0), parameter bytes 0x09 and 0x80 for each
// channel, then the samples themselves coded by the own adaptive-Golomb decoder, with no predictor
// in between.
VerifyResult verify_own_ag0_compressed_roundtrip(const uint8_t* packet, uint64_t bytes, const int16_t* pcm,
                                                 uint32_t frames) {
  if (packet == nullptr || bytes == 0) return fail("missing ID_CPE");
  BitReader r{packet, bytes, 0, true};
  bool ok = true;
  if (rd(r, 3, &ok) != 1 || !ok) return fail("missing ID_CPE");
  if (rd(r, 4, &ok) != 0 || !ok) return fail("unexpected CPE instance");
  if (bytes < 3) return fail("reserved bits not zero");
  if (rd(r, 12, &ok) != 0) return fail("reserved bits not zero");
  const uint32_t partial = rd(r, 1, &ok);
  const uint32_t shifted = rd(r, 2, &ok);
  const uint32_t escape = rd(r, 1, &ok);
  if (escape != 0) return fail("not compressed");
  if (shifted != 0) return fail("shifted bytes unsupported in AG0 verifier");
  uint32_t count = kFull;
  if (partial != 0) {
    count = rd(r, 32, &ok);
    if (!ok) return fail("missing partial frames");
  }
  // A count above 352 is refused before it sizes the decode, since values holds only 352 per
  // channel.
  if (count != frames || count > kFull) return fail("frame count mismatch", count);
  if (rd(r, 8, &ok) != 0 || rd(r, 8, &ok) != 0 || !ok) return fail("not separated stereo");
  std::array<std::array<int32_t, kFull>, 2> values{};
  const char* params[2] = {"unexpected U params", "unexpected V params"};
  const char* decode[2] = {"U dyn_decomp failed", "V dyn_decomp failed"};
  for (int ch = 0; ch < 2; ++ch) {
    // Both channels' parameter bytes come before either channel's data.
    if (rd(r, 8, &ok) != 0x09 || rd(r, 8, &ok) != 0x80 || !ok) return fail(params[ch]);
  }
  for (int ch = 0; ch < 2; ++ch) {
    if (!apple_ag_dyn_decomp_unmixed(r, values[ch].data(), count, nullptr)) return fail(decode[ch]);
  }
  if (rd(r, 3, &ok) != 7 || !ok) return fail("missing ID_END", count);
  if (pcm == nullptr) return fail("null input");
  for (uint32_t i = 0; i < count; ++i) {
    if (values[0][i] != pcm[2 * i] || values[1][i] != pcm[2 * i + 1]) return fail("AG0 PCM mismatch", i);
  }
  return VerifyResult{true, count, "WIP00008E AG0 compressed internal roundtrip ok"};
}

// Tries the mirror layout first. Its verdict stands when it passes or fails for any reason other
// than not being a mirror candidate; only that one rejection falls through to the older verifier.
VerifyResult Encoder::verify_own_ag0_compressed_roundtrip(const uint8_t* packet, uint64_t bytes, const int16_t* pcm,
                                                          uint32_t frames) {
  if (packet == nullptr || pcm == nullptr || bytes == 0) return fail("null input");
  const VerifyResult mirror = qoown_mirror_verify_packet_lowlevel(packet, bytes, pcm, frames);
  if (mirror.ok || std::strcmp(mirror.message, "not_apple_mirror_compressed_candidate") != 0) return mirror;
  return qoown::alac352::verify_own_ag0_compressed_roundtrip(packet, bytes, pcm, frames);
}

// True only when check returns exactly 1. Null or empty arguments return false without calling
// check.
bool Encoder::reference_oracle_roundtrip(const uint8_t* packet, uint64_t bytes, const int16_t* pcm, uint32_t frames,
                                         ReferenceCheckFn check, void* user) {
  if (check == nullptr || packet == nullptr || bytes == 0 || pcm == nullptr || frames == 0) return false;
  // The production cookie from make_magic_cookie is handed to check together with its fixed
  // length.
  uint8_t cookie[kMagicCookieBytes];
  make_magic_cookie(cookie);
  return check(cookie, kMagicCookieBytes, packet, bytes, pcm, frames, user) == 1;
}

// Runs the oracle with the given cookie and fills result when it is non-null. An empty cookie is
// passed as null and refused as missing.
bool qoalac352_native_apple_decode_gate(const std::vector<uint8_t>& cookie, const uint8_t* packet, uint64_t packet_len,
                                        const int16_t* pcm, uint32_t frames, const char* origin, uint64_t packet_index,
                                        qoalac352_apple_reference_oracle_result* result) {
  const int rc = qoalac352_apple_reference_oracle_ex(cookie.empty() ? nullptr : cookie.data(), cookie.size(), packet,
                                                     packet_len, pcm, frames, nullptr, result);
  // The diagnostic line of the gate is built for callers that want it; it is not logged here.
  const std::string line = std::string("qoVASKgtk C3A_NATIVE_APPLE_DECODE_GATE: origin=") +
                           (origin != nullptr ? origin : "none") + " packet_index=" + std::to_string(packet_index) +
                           " passed=" + (rc == 1 ? "true" : "false");
  (void)line;
  return rc == 1;
}

void qoalac352_oracle_log_hex_chunks(const char* tag, uint64_t packet_index, const uint8_t* data, uint64_t bytes,
                                     uint64_t bytes_per_line) {
  if (data == nullptr) return;
  // A bytes_per_line of 0 means 64. The last chunk is shorter: 150 bytes at 64 per line give
  // chunks of 64, 64 and 22 at offsets 0, 64 and 128.
  const uint64_t per = bytes_per_line == 0 ? 64 : bytes_per_line;
  for (uint64_t off = 0; off < bytes; off += per) {
    const uint64_t n = bytes - off < per ? bytes - off : per;
    const std::string line = std::string("qoVASKgtk AG0_APPLE_ORACLE_PACKET_DUMP_") + (tag != nullptr ? tag : "") +
                             ": packet_index=" + std::to_string(packet_index) + " offset=" + std::to_string(off) +
                             " bytes=" + std::to_string(n) + " hex=" + qov::hex_bytes(data + off, n);
    (void)line;  // formatted only; the dump is never logged
  }
}

}  // namespace qoown::alac352

using qoown::alac352::VerifyResult;

namespace {

// Opening libavcodec's decoder costs about as much as decoding a packet, and
// the gates check every packet of a stream against the same cookie: each
// thread keeps one decoder for the last cookie it saw. ALAC units decode
// independently, so reusing the decoder changes no verdict.
struct CachedReferenceDecoder {
  // Bytes of the cookie the decoder was initialised with, compared in full on each lookup.
  std::vector<uint8_t> cookie;
  std::unique_ptr<qov::alac::ALACDecoder> decoder;
};

// One entry per thread, so threads never share a decoder.
thread_local CachedReferenceDecoder t_reference_decoder;

// Returns the cached decoder when it exists and was set up from an identical cookie; otherwise
// builds a new one. On a miss the old entry is dropped first, so any failure below leaves the
// cache empty rather than holding a decoder for another cookie.
qov::alac::ALACDecoder* cached_reference_decoder(const uint8_t* cookie, uint64_t cookie_len, int32_t* init_status) {
  CachedReferenceDecoder& c = t_reference_decoder;
  if (c.decoder && c.cookie.size() == cookie_len && std::memcmp(c.cookie.data(), cookie, cookie_len) == 0) {
    *init_status = 0;
    return c.decoder.get();
  }
  c.decoder.reset();
  c.cookie.clear();
  // Heap exhaustion leaves init_status at -1 and the oracle reports
  // "decoder_init_failed"; nothing may unwind through its C interface.
  std::unique_ptr<qov::alac::ALACDecoder> fresh(new (std::nothrow) qov::alac::ALACDecoder());
  // *init_status is not written on this path; both callers preset it to -1.
  if (!fresh) return nullptr;
  *init_status = fresh->Init(cookie, static_cast<uint32_t>(cookie_len));
  // A nonzero Init status is passed back unchanged and nothing is cached.
  if (*init_status != 0) return nullptr;
  try {
    // The cookie is copied before the decoder is installed, so the entry never holds a decoder
    // without its key.
    c.cookie.assign(cookie, cookie + cookie_len);
  } catch (const std::bad_alloc&) {
    *init_status = -1;
    return nullptr;
  }
  c.decoder = std::move(fresh);
  return c.decoder.get();
}

// Only the decoder is dropped. The stale cookie remains but cannot produce a hit, since a hit also
// needs a decoder.
void drop_cached_reference_decoder() { t_reference_decoder.decoder.reset(); }

// A heap copy of the packet, or null when it cannot be allocated (or the
// fault seam says so).
std::unique_ptr<uint8_t[]> oracle_packet_copy(const uint8_t* packet, uint64_t packet_len) {
  // The seam's counter fails that many upcoming copies. The loop takes one from it atomically,
  // retrying when another thread changed it in between (compare_exchange_weak reloads pending),
  // and a counter that was above zero makes this call fail.
  qov::AlacReferenceFaultSeam& seam = qov::alac_reference_fault_seam();
  uint32_t pending = seam.fail_next_packet_copies.load();
  while (pending > 0 && !seam.fail_next_packet_copies.compare_exchange_weak(pending, pending - 1)) {
  }
  if (pending > 0) return nullptr;
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[packet_len]);
  if (copy) std::memcpy(copy.get(), packet, packet_len);
  return copy;
}

}  // namespace

// Warms this thread's decoder cache for the cookie; true when a decoder for it is ready.
bool qoown::alac352::qoalac352_open_decode_gate_decoder(const std::vector<uint8_t>& cookie) {
  if (cookie.empty()) return false;
  int32_t status = -1;
  return cached_reference_decoder(cookie.data(), cookie.size(), &status) != nullptr;
}


// Fills the result record in stages so a caller can see how far the check got: input presence,
// frame count, cookie contract, decoder init, decode and byte comparison. Returns 1 only for a
// byte-exact match and 0 otherwise.
extern "C" int qoalac352_apple_reference_oracle_ex(const uint8_t* cookie, uint64_t cookie_len, const uint8_t* packet,
                                                   uint64_t packet_len, const int16_t* pcm, uint32_t frames,
                                                   void* /*context*/, qoalac352_apple_reference_oracle_result* result) {
  qoalac352_apple_reference_oracle_result own;
  // Without a caller record the function writes into a local one, so every later step can fill r
  // without a null test.
  qoalac352_apple_reference_oracle_result& r = result != nullptr ? *result : own;
  std::memset(&r, 0, sizeof r);
  r.available = 1;
  r.channels = 2;
  r.bit_depth = 16;
  r.expected_frames = frames;
  r.asc_len = cookie_len;
  r.alac_bytes = packet_len;
  // Four bytes per 16-bit stereo frame.
  r.pcm_bytes = static_cast<uint64_t>(frames) * 4U;
  r.pcm_hash = pcm != nullptr && frames != 0 ? qov::fnv64(reinterpret_cast<const uint8_t*>(pcm), r.pcm_bytes) : 0;
  r.init_status = -1;
  r.decode_status = -1;
  r.message = "submitted";
  // Each refusal sets the message and returns 0 in one comma expression.
  if (cookie == nullptr || cookie_len == 0) return r.message = "missing_magic_cookie", 0;
  if (packet == nullptr || packet_len == 0) return r.message = "missing_alac_packet", 0;
  if (pcm == nullptr || frames == 0) return r.message = "missing_original_pcm", 0;
  if (frames != 352) return r.message = "frame_count_not_exact_352_contract", 0;
  if (cookie_len < 24) return r.message = "invalid_magic_cookie_contract_before_decoder_init", 0;
  // Offset of the specific config inside the cookie, negative when none is found. The config is
  // still read from offset 0 in that case, so the diagnostics show what was there before the
  // refusal.
  const int64_t at = qov::alac::locate_specific_config(cookie, cookie_len);
  const uint8_t* c = cookie + (at >= 0 ? at : 0);
  const qov::alac::ALACSpecificConfig cfg = qov::alac::read_specific_config(c);
  r.cookie_frame_length = cfg.frameLength;
  r.cookie_sample_rate = cfg.sampleRate;
  r.cookie_max_run = cfg.maxRun;
  r.cookie_compatible_version = cfg.compatibleVersion;
  r.cookie_bit_depth = cfg.bitDepth;
  r.cookie_pb = cfg.pb;
  r.cookie_mb = cfg.mb;
  r.cookie_kb = cfg.kb;
  r.cookie_num_channels = cfg.numChannels;
  r.magic_cookie_raw24_or_valid_wrapped = at >= 0 ? 1U : 0U;
  if (at < 0) return r.message = "invalid_magic_cookie_contract_before_decoder_init", 0;
  // The cookie must describe exactly the stream this oracle decodes: 352-frame units, 16-bit
  // stereo at 44100 Hz, compatible version 0, pb 40, mb 10, kb 14 and max run 255.
  if (cfg.frameLength != 352 || cfg.compatibleVersion != 0 || cfg.bitDepth != 16 || cfg.pb != 40 || cfg.mb != 10 ||
      cfg.kb != 14 || cfg.numChannels != 2 || cfg.maxRun != 255 || cfg.sampleRate != 44100)
    return r.message = "invalid_magic_cookie_contract_before_decoder_init", 0;
  r.magic_cookie_valid = 1;
  qov::alac::ALACDecoder* decoder = cached_reference_decoder(cookie, cookie_len, &r.init_status);
  if (decoder == nullptr) return r.message = "decoder_init_failed", 0;
  r.init_ok = 1;
  // Oversized units are refused after init, so init_ok is already set in that result.
  if (packet_len > 65536) return r.message = "packet_too_large_for_reference_oracle", 0;
  // The decoder reads a private copy of the unit. Allocation failure is a
  // verdict of this C interface like any other; nothing may unwind through it.
  std::unique_ptr<uint8_t[]> copy = oracle_packet_copy(packet, packet_len);
  if (!copy) return r.message = "packet_copy_alloc_failed", 0;
  qov::alac::BitBuffer bits;
  qov::alac::BitBufferInit(&bits, copy.get(), static_cast<uint32_t>(packet_len));
  // Room for 352 stereo frames, the only frame count that reaches this point.
  std::array<int16_t, 704> samples{};
  uint32_t decoded = 0;
  r.decode_status = decoder->Decode(&bits, reinterpret_cast<uint8_t*>(samples.data()), 352, 2, &decoded);
  r.decode_ok = r.decode_status == 0 ? 1U : 0U;
  // A decoder that refused a unit is not trusted with the next one.
  if (r.decode_ok == 0) drop_cached_reference_decoder();
  r.decoded_frames = decoded;
  r.frame_count_ok = decoded == 352 ? 1U : 0U;
  // Hashed even after a failed decode, over the zero-initialised buffer and whatever the decoder
  // wrote into it.
  r.decoded_hash = qov::fnv64(reinterpret_cast<const uint8_t*>(samples.data()), r.pcm_bytes);
  // 1408 bytes are 352 frames of 4 bytes each; frames is 352 here, so pcm holds exactly that many.
  r.byte_exact_ok = (r.decode_ok != 0 && r.frame_count_ok != 0 && std::memcmp(samples.data(), pcm, 1408) == 0) ? 1U : 0U;
  if (r.byte_exact_ok != 0) {
    r.apple_oracle_gate_passed = 1;
    r.message = "apple_reference_decode_pcm_byte_exact";
    return 1;
  }
  r.message = "apple_reference_decode_mismatch";
  return 0;
}

// The same check without the detailed record.
extern "C" int qoalac352_apple_reference_oracle(const uint8_t* cookie, uint64_t cookie_len, const uint8_t* packet,
                                                uint64_t packet_len, const int16_t* pcm, uint32_t frames,
                                                void* context) {
  return qoalac352_apple_reference_oracle_ex(cookie, cookie_len, packet, packet_len, pcm, frames, context, nullptr);
}

// Formats the header fields of a unit into out for diagnostics, reading each field only while
// earlier reads succeeded; fields never reached stay 0. Returns false when any read ran out of
// packet, but out is still filled.
extern "C" bool qoalac352_describe_access_unit_prefix(const uint8_t* packet, uint64_t bytes, char* out,
                                                      uint64_t size) {
  if (out == nullptr || size == 0) return false;
  if (packet == nullptr || bytes == 0) {
    std::snprintf(out, static_cast<size_t>(size), "valid=false,reason=null_or_empty_packet");
    return false;
  }
  using qoown::alac352::rd;
  qoown::alac352::BitReader r{packet, bytes, 0, true};
  bool ok = true;
  uint32_t v[4] = {};
  v[0] = rd(r, 3, &ok);                  // element id
  v[1] = ok ? rd(r, 4, &ok) : 0;         // instance
  v[2] = ok ? rd(r, 12, &ok) : 0;        // reserved
  v[3] = ok ? rd(r, 4, &ok) : 0;         // flags
  const uint32_t partial = (v[3] >> 3) & 1U, shifted = (v[3] >> 1) & 3U, escape = v[3] & 1U;
  uint32_t explicit_frames = 0, mix_bits = 0, mix_res = 0, mode = 0, den = 0, pbf = 0, num = 0;
  if (ok && partial != 0) explicit_frames = rd(r, 32, &ok);
  // Matrix and first-predictor fields exist only in compressed units.
  if (ok && escape == 0) {
    mix_bits = rd(r, 8, &ok);
    if (ok) mix_res = rd(r, 8, &ok);
    if (ok) mode = rd(r, 4, &ok);
    if (ok) den = rd(r, 4, &ok);
    if (ok) pbf = rd(r, 3, &ok);
    if (ok) num = rd(r, 5, &ok);
  }
  const std::string hex = qov::hex_bytes(packet, bytes < 16 ? bytes : 16);
  std::string upper = hex;
  // Upper-cases the hex digits a..f by subtracting 32 from their character codes.
  for (char& ch : upper) ch = static_cast<char>(ch >= 'a' && ch <= 'f' ? ch - 32 : ch);
  // snprintf truncates to size and always terminates, so a short out yields a cut-off but
  // terminated string.
  std::snprintf(out, static_cast<size_t>(size),
                "valid=%s,first16_hex=%s,element_id=%u,element_tag=%u,reserved12=%u,flags=0x%X,partial=%u,"
                "bytesShifted=%u,escape=%u,explicitFrames=%u,mixBits=%u,mixRes=%u,uMode=%u,uDenShift=%u,uPbFactor=%u,"
                "uNumCoefs=%u,nextBit=%zu",
                ok ? "true" : "false", upper.c_str(), v[0], v[1], v[2], v[3], partial, shifted, escape,
                explicit_frames, mix_bits, mix_res, mode, den, pbf, num, static_cast<size_t>(r.bit_position));
  return ok;
}
