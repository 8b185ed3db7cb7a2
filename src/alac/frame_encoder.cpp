/*
 * Cuts interleaved 16-bit PCM into fixed blocks and turns each block into a packet record, using
 * one of five lanes chosen at construction. Lanes 0 and 1 encode with the reference encoder and
 * pass each packet through a decode gate against its magic cookie. Lane 2 writes own escape
 * packets. Lane 3 sends own compressed packets only when the background oracle verdict and a
 * round-trip check allow it, and otherwise falls back to the reference encoder. Lane 4 runs the
 * reference-exact own encoder. AlacFrameEncoderImpl holds the pending samples, the lane's encoders
 * and buffers, and packet counters. encode_pcm16_interleaved appends gain-scaled samples and
 * drains every whole block; the file also holds the lane names, the float-to-s32 conversion with
 * its key=value log lines, and the configuration probe.
 */
#include "alac/frame_encoder.hpp"

#include <atomic>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "alac/ag0_oracle_runtime.hpp"
#include "alac/avcodec_backend.hpp"
#include "alac/oracle_kvb_gold.hpp"
#include "alac/own_encoder.hpp"
#include "alac/packet_verifiers.hpp"
#include "alac/reference_encoder.hpp"
#include "alac/stream_profile.hpp"
#include "core/env.hpp"
#include "core/log_sink.hpp"

namespace qov {

namespace {

// Production configuration; the constructor marks any other explicit rate, channel count or block
// length unsupported.
constexpr uint32_t kProductionRate = 44100;
constexpr uint32_t kProductionChannels = 2;
constexpr uint32_t kProductionFrames = 352;
// 1412 bytes = 23 header bits + 11264 sample bits + 3 end bits + 6 pad bits.
constexpr size_t kOwnPacketBytes = 1412;  // the escape packet of the production profile
// Reference packets go into this buffer; each returned size is checked against it before the gate
// reads the packet.
constexpr size_t kReferencePacketBytes = 65536;

const char* const kOwnUnsupported =
    "qoOWN ALAC lab/production encoders only support 44.1kHz stereo 352-frame blocks, plus lab mode14 AP2 "
    "ALAC24/48k identity-send candidate";
const char* const kReferenceUnsupported =
    "native Apple ALAC lab/production path only supports 44.1kHz stereo 352-frame blocks in this build";
const char* const kLaneDecisionTail =
    " gui_authority=true env_override_applied=false rule=qoVASKgtk_gui_dropdown_lane_authority "
    "own_alac352_ready=false predictor_rice_connected=true";

// Lane 4's first-packet lines, at most one per packet kind per process.
std::atomic<bool> kvbgold_first_packet_logged{false};
std::atomic<bool> kvbgold_first_compressed_logged{false};
std::atomic<bool> kvbgold_first_escape_logged{false};

// Returned by reference from the text accessors when impl_ is null, as after a move.
const std::string kEmpty;

const char* tf(bool b) { return b ? "true" : "false"; }
const char* text_or_unknown(const char* s) { return (s != nullptr && s[0] != '\0') ? s : "unknown"; }

// Lanes 0 to 4 pass through; any other value picks lane 2 when own_encoder is set, otherwise lane
// 0 (for example, -1 with own_encoder gives 2).
int normalise_lane(int lane_mode, bool own_encoder) {
  if (lane_mode >= 0 && lane_mode <= 4) return lane_mode;
  return own_encoder ? 2 : 0;
}

// Lanes 2, 3 and 4 use the own encoders; 0 and 1 use the reference encoder.
bool is_own_lane(int lane) { return lane >= 2 && lane <= 4; }

// The reference-exact own encoder's self-test; the fault seam can fail it.
qoown::oraclekvbgold::GoldSelftestResult kvbgold_selftest() {
  // The injected fault is checked before the real selftest runs.
  if (alac_reference_fault_seam().kvbgold_selftest_fails.load()) {
    qoown::oraclekvbgold::GoldSelftestResult r;
    r.selftest_message = "OracleKVBGold selftest failed by injected fault";
    return r;
  }
  return qoown::oraclekvbgold::Encoder::selftest();
}

std::string compressed_flag_keys(const qoown::alac352::RuntimeFlags& f) {
  return std::string(" compressed_send_requires_oracle=") + tf(f.compressed_send_requires_oracle) +
         " compressed_send_enabled=" + tf(f.compressed_send_enabled) +
         " internal_oracle_allowed=" + tf(f.internal_oracle_allowed) +
         " external_oracle_available=" + tf(f.external_oracle_available);
}

// s * gain in single precision, rounded half away from zero, saturated.
inline int16_t apply_gain(int16_t s, float gain) {
  // Saturation is tested before rounding. Examples: 20000 * 2.0 gives 32767, 3 * 0.5 = 1.5 gives
  // 2, and -3 * 0.5 gives -2 (lroundf rounds halves away from zero).
  const float v = static_cast<float>(s) * gain;
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  // A NaN fails both clamp comparisons and reaches this test; 0 * infinity is one such case.
  if (!(v == v)) return 0;  // a NaN gain silences rather than guesses
  return static_cast<int16_t>(std::lroundf(v));
}

struct BlockFacts {
  int32_t peak = 0;
  double rms = 0;
  bool digital_silence = true;
};

// An empty block keeps the defaults: peak 0, rms 0, digital silence.
BlockFacts measure_block(const int16_t* s, size_t n) {
  BlockFacts f;
  if (n == 0) return f;
  // Squares of 16-bit samples sum exactly in 64 bits for any block this
  // front end cuts, so the extended-precision sum is this integer exactly.
  uint64_t sum = 0;
  int32_t peak = 0;
  for (size_t i = 0; i < n; ++i) {
    const int32_t v = s[i];
    // Done in 32 bits, so -32768 becomes 32768 without overflow.
    const int32_t m = v < 0 ? -v : v;
    peak = m > peak ? m : peak;
    sum += static_cast<uint64_t>(static_cast<int64_t>(v) * v);
  }
  f.peak = peak;
  f.digital_silence = peak == 0;
  // Example: samples {3, -4} sum to 25 over n = 2, so rms = sqrt(12.5), about 3.536.
  f.rms = std::sqrt(static_cast<double>(static_cast<long double>(sum) / static_cast<long double>(n)));
  return f;
}

}  // namespace

// One encoder's whole state: configuration, lane choice, the pending-sample queue, the lane's
// encoders and buffers, and per-lane packet counters.
struct AlacFrameEncoderImpl {
  uint32_t sample_rate = kProductionRate;
  uint8_t channels = kProductionChannels;
  uint32_t frames_per_packet = kProductionFrames;
  // Set only by a successful lane setup; every public encode call checks it first.
  bool available = false;
  bool own_lane = false;
  int lane_mode = 0;
  bool own_encoder_ready = false;
  // Replaced at setup by either a description of the lane or the error text.
  std::string backend = "ffmpeg/libavcodec ALAC";
  std::string last_error;
  // Gain-applied samples not yet cut into a block: [pending_head, size).
  std::vector<int16_t> pending_pcm;
  // The consumed prefix is erased lazily, by compact_pending at the next append.
  size_t pending_head = 0;
  qoown::alac352::Encoder own_alac352_encoder{};
  qoown::oraclekvbgold::Encoder oraclekvbgold_encoder;
  std::vector<uint8_t> own_packet_buffer;
  uint64_t own_packet_index = 0;
  // Created only in lane 3, and only when the disabling environment switch is not truthy.
  std::unique_ptr<Ag0AppleOracleRuntime> oracle_runtime;
  // Set up in lanes 0, 1 and 3; released again when a cookie check fails.
  std::unique_ptr<alac::ALACEncoder> reference_encoder;
  alac::AudioFormatDescription input_format;
  alac::AudioFormatDescription output_format;
  std::vector<uint8_t> magic_cookie;
  std::vector<uint8_t> reference_packet_buffer;
  uint64_t reference_packet_index = 0;
  AlacAvcodecBackend avcodec;
  // Reserved to one block in the constructor when the lane is available.
  std::vector<int16_t> block;  // the block being encoded

  AlacFrameEncoderImpl() = default;
  AlacFrameEncoderImpl(const AlacFrameEncoderImpl&) = delete;
  AlacFrameEncoderImpl& operator=(const AlacFrameEncoderImpl&) = delete;
  ~AlacFrameEncoderImpl() {
    // The worker borrows the runtime record: drain and join it before the
    // record goes, then the reference encoder, then the libavcodec handles.
    if (oracle_runtime) {
      ag0_oracle_runtime_stop(*oracle_runtime);
      oracle_runtime.reset();
    }
    reference_encoder.reset();
    avcodec.release();
  }

  size_t block_samples() const { return static_cast<size_t>(channels) * frames_per_packet; }
  size_t pending_samples() const { return pending_pcm.size() - pending_head; }

  // Takes the first block out of pending_pcm into `block`.
  void take_block() {
    // Precondition: pending_samples() >= b; both loops call it only under that test.
    const size_t b = block_samples();
    block.assign(pending_pcm.begin() + static_cast<std::ptrdiff_t>(pending_head),
                 pending_pcm.begin() + static_cast<std::ptrdiff_t>(pending_head + b));
    pending_head += b;
  }

  void compact_pending() {
    if (pending_head == 0) return;
    pending_pcm.erase(pending_pcm.begin(), pending_pcm.begin() + static_cast<std::ptrdiff_t>(pending_head));
    pending_head = 0;
  }

  // Compacts before growing, so the vector holds only unconsumed samples plus the new input.
  void append_with_gain(const std::vector<int16_t>& in, float gain) {
    compact_pending();
    const size_t old = pending_pcm.size();
    pending_pcm.resize(old + in.size());
    int16_t* dst = pending_pcm.data() + old;
    // Exact comparison: a gain of exactly 1.0 copies bit for bit, and any other value goes through
    // apply_gain's rounding and saturation.
    if (gain == 1.0f) {
      std::memcpy(dst, in.data(), in.size() * sizeof(int16_t));
      return;
    }
    for (size_t i = 0; i < in.size(); ++i) dst[i] = apply_gain(in[i], gain);
  }

  // Reference encoder for this stream; the InitializeEncoder result.
  int32_t set_up_reference_encoder() {
    // Builds the encoder and both formats, then returns the initialization code, where 0 means
    // success.
    reference_encoder = make_reference_encoder(frames_per_packet);
    input_format = alac_pcm16_input_format(sample_rate, channels);
    output_format = alac_output_format(sample_rate, frames_per_packet, channels);
    return reference_initialize(*reference_encoder, output_format);
  }

  void fetch_cookie() {
    // The size is queried first and the cookie fetched at that size; the result may be empty.
    const uint32_t n = reference_cookie_size(*reference_encoder, channels);
    magic_cookie = reference_fetch_cookie(*reference_encoder, n);
  }

  // The error also becomes the backend text, so backend() reports why the lane is down.
  void fail(std::string error) {
    available = false;
    last_error = std::move(error);
    backend = last_error;
  }

  void set_up_own_lane(bool supported);
  void set_up_reference_lane(bool supported);

  void fill_common(AlacEncodedPacket& p, const uint8_t* payload, size_t bytes, const BlockFacts& f) const {
    p.payload.assign(payload, payload + bytes);
    p.frames = frames_per_packet;
    p.real_input_frames = frames_per_packet;
    p.zero_pad_frames = 0;
    p.origin = "real_pcm_audio";
    p.source_peak = f.peak;
    p.source_rms = f.rms;
    p.low_energy = false;
    p.underflow = false;
    p.final_pcm_marker_applied = false;
    p.digital_silence = f.digital_silence;
    p.final_pcm_real_packet = true;
  }

  void reference_lane_loop(std::vector<AlacEncodedPacket>& out);
  void own_lane_loop(std::vector<AlacEncodedPacket>& out);
  bool lane3_reference_fallback(const char* reason, const BlockFacts& f, bool handed_over, bool bitexact_latch,
                                std::vector<AlacEncodedPacket>& out);
};

// Unsupported formats leave the lane unavailable. Lane 3 also needs the oracle runtime (unless
// disabled), a working reference encoder and a valid cookie for its fallbacks. Lane 4 needs its
// selftest to pass. Only then are available and own_encoder_ready set.
void AlacFrameEncoderImpl::set_up_own_lane(bool supported) {
  if (!supported) {
    available = false;
    last_error = kOwnUnsupported;
    backend = "qoOWN ALAC unavailable unsupported_format";
    return;
  }
  own_packet_buffer.assign(kOwnPacketBytes, 0);
  if (lane_mode == 3) {
    if (!qoalac_raw_env_truthy("QOALAC352_DISABLE_APPLE_ORACLE_RUNTIME")) {
      oracle_runtime = ag0_oracle_runtime_create();
      ag0_oracle_runtime_start(*oracle_runtime);
    }
    // If this fails, a runtime already started stays until the destructor stops it.
    const int32_t rc = set_up_reference_encoder();
    if (rc != 0) {
      fail("Mode3 requires live Native Apple fallback, but ALACEncoder::InitializeEncoder failed: " +
           std::to_string(rc));
      reference_encoder.reset();
      return;
    }
    fetch_cookie();
    // Preset because the empty test short-circuits, so the validator never fills the reason for an
    // empty cookie.
    std::string reason = "empty_cookie";
    const bool ok = !magic_cookie.empty() &&
                    qov_validate_alac_cookie352_contract(magic_cookie, frames_per_packet, sample_rate, channels,
                                                         &reason, 16);
    if (!ok) {
      fail("Mode3 native fallback magic-cookie contract failed: " + reason);
      reference_encoder.reset();
      return;
    }
    reference_packet_buffer.assign(kReferencePacketBytes, 0);
  }
  if (lane_mode == 4) {
    const qoown::oraclekvbgold::GoldSelftestResult st = kvbgold_selftest();
    if (!st.selftest_ok) {
      fail(std::string("qoALACenc_OracleKVBGold standalone selftest failed: ") +
           text_or_unknown(st.selftest_message));
      return;
    }
  }
  // own_encoder_ready sends encode_pcm16_interleaved to own_lane_loop.
  available = true;
  own_encoder_ready = true;
  const std::string f = std::to_string(frames_per_packet);
  backend = std::string(lane_mode == 4 ? "qoALACenc_OracleKVBGold full compressed qoOWN GUI-lane-authority"
                                       : "qoOWN_ALAC352_ENCODER_wip00008J GUI-lane-authority") +
            " sample_rate=" + std::to_string(sample_rate) + " channels=" + std::to_string(channels) +
            " requested_frames_per_packet=" + f + " selected_frames_per_packet=" + f +
            " source_bit_depth=16 asc_len=24 lane_mode=" + alac_lane_name(lane_mode) + kLaneDecisionTail +
            compressed_flag_keys(qoown::alac352::Encoder::runtime_flags()) +
            " apple_oracle_runtime_shadow=" + tf(oracle_runtime != nullptr) + " packet_decision_log=true";
}

// Lanes 0 and 1: the encoder must initialize, vend a non-empty cookie and pass the 352-frame
// cookie contract before the lane is available.
void AlacFrameEncoderImpl::set_up_reference_lane(bool supported) {
  if (!supported) {
    available = false;
    last_error = kReferenceUnsupported;
    backend = "native Apple ALAC unavailable unsupported_format";
    return;
  }
  const int32_t rc = set_up_reference_encoder();
  if (rc != 0) {
    // The encoder object stays until destruction and does no work.
    fail("ALACEncoder::InitializeEncoder failed: " + std::to_string(rc) +
         "; GUI native-only/reference lanes fail closed; no FFmpeg fallback");
    return;
  }
  fetch_cookie();
  // Checked apart from the contract so an empty cookie gets its own message.
  if (magic_cookie.empty()) {
    fail(
        "native Apple ALAC C3A exact magic-cookie gate failed: ALACEncoder::GetMagicCookie returned empty; synthetic "
        "cookie fallback disabled");
    reference_encoder.reset();
    return;
  }
  std::string reason;
  if (!qov_validate_alac_cookie352_contract(magic_cookie, frames_per_packet, sample_rate, channels, &reason, 16)) {
    fail("native Apple ALAC C3A exact magic-cookie contract failed: " + reason);
    reference_encoder.reset();
    return;
  }
  reference_packet_buffer.assign(kReferencePacketBytes, 0);
  available = true;
  const std::string f = std::to_string(frames_per_packet);
  backend = "native Apple open-source ALAC sample_rate=" + std::to_string(sample_rate) +
            " channels=" + std::to_string(channels) + " requested_frames_per_packet=" + f +
            " selected_frames_per_packet=" + f + " source_bit_depth=16 asc_len=" +
            std::to_string(magic_cookie.size()) + " lab_alac32_native_forced_send=false lane_mode=" +
            alac_lane_name(lane_mode) +
            " gui_authority=true env_override_applied=false rule=qoVASKgtk_Brenk_AlacEncoder_352_magic_cookie_parity";
}

// Encodes every whole pending block. An encode or size failure returns with later samples still
// pending; a gate failure drops that block only and moves on to the next.
void AlacFrameEncoderImpl::reference_lane_loop(std::vector<AlacEncodedPacket>& out) {
  const size_t b = block_samples();
  while (pending_samples() >= b) {
    take_block();
    const BlockFacts f = measure_block(block.data(), b);
    // Counted before encoding, so a failed block still uses up an index.
    ++reference_packet_index;
    // In: the input byte count, 2 per sample (704 samples give 1408). Out: the packet size.
    int32_t size = static_cast<int32_t>(2 * b);
    const int32_t rc = reference_encode(*reference_encoder, input_format, output_format,
                                        reinterpret_cast<const uint8_t*>(block.data()),
                                        reference_packet_buffer.data(), &size);
    if (rc != 0 || size <= 0) {
      last_error = "native ALAC Encode failed before C3A oracle gate: " + std::to_string(rc);
      return;
    }
    // The size is checked before the gate reads the packet out of the buffer.
    if (static_cast<size_t>(size) > reference_packet_buffer.size()) {
      last_error = "NATIVE_ALAC32_ARTIFACT_ABORT_OUTPUT_SIZE_OVERFLOW_GUARD";
      return;
    }
    qoalac352_apple_reference_oracle_result gate{};
    if (!qoown::alac352::qoalac352_native_apple_decode_gate(magic_cookie, reference_packet_buffer.data(),
                                                            static_cast<uint64_t>(size), block.data(),
                                                            frames_per_packet, "real_pcm_audio",
                                                            reference_packet_index, &gate)) {
      last_error = std::string("native Apple ALAC C3A reference decode gate failed: ") + text_or_unknown(gate.message);
      // No packet is produced for this block; last_error keeps the gate message.
      continue;
    }
    AlacEncodedPacket p;
    fill_common(p, reference_packet_buffer.data(), static_cast<size_t>(size), f);
    p.fallback_reason = "none";
    // Lanes 1 and 0 differ only in the mode and message text.
    if (lane_mode == 1) {
      p.packet_mode = "native_apple_reference_oracle_passed";
      p.encoder_message =
          "WIP00008J Mode1 native Apple packet passed reference Decode() gate; qoOWN dry-run may be logged but "
          "native packet remains the real RTP packet";
    } else {
      p.packet_mode = "native_apple_only";
      p.encoder_message =
          "WIP00008J Mode0 native Apple open-source ALAC ONLY; no qoOWN dry-run, no shadow oracle, no fallback";
    }
    p.internal_roundtrip_ok = true;
    p.external_oracle_ok = true;
    p.external_oracle_available = true;
    p.external_oracle_attempted = true;
    p.apple_oracle_runtime_submitted = true;
    p.apple_oracle_gate_passed = true;
    out.push_back(std::move(p));
  }
}

// Emits the reference encoder's packet for the current block in place of an own packet. Returns
// false, pushing nothing, outside lane 3, without an encoder, or when encoding or the gate fails;
// the caller then stops its loop.
bool AlacFrameEncoderImpl::lane3_reference_fallback(const char* reason, const BlockFacts& f, bool handed_over,
                                                    bool bitexact_latch, std::vector<AlacEncodedPacket>& out) {
  if (lane_mode != 3) return false;
  if (!reference_encoder) {
    last_error = "Mode3 native Apple fallback requested but native encoder is not initialized";
    return false;
  }
  // Allocated here on first use if setup left it empty.
  if (reference_packet_buffer.empty()) reference_packet_buffer.assign(kReferencePacketBytes, 0);
  int32_t size = static_cast<int32_t>(block.size() * sizeof(int16_t));
  int32_t rc = reference_encode(*reference_encoder, input_format, output_format,
                                reinterpret_cast<const uint8_t*>(block.data()), reference_packet_buffer.data(), &size);
  if (rc != 0 || size <= 0) {
    last_error = "Mode3 native Apple fallback encode failed: " + std::to_string(rc);
    return false;
  }
  // The size is checked before the gate reads the packet out of the buffer.
  if (static_cast<size_t>(size) > reference_packet_buffer.size()) {
    last_error = "NATIVE_ALAC32_ARTIFACT_ABORT_OUTPUT_SIZE_OVERFLOW_GUARD";
    return false;
  }
  // Unlike reference_lane_loop, the index advances only after a successful encode.
  ++reference_packet_index;
  // Blocks are always whole here, so a block without samples never reaches
  // the fallback; the origin follows the same rule as the dispatch's.
  const bool no_samples = block.empty();
  const char* origin = no_samples ? "real_pcm_low_energy" : "real_pcm_audio";
  qoalac352_apple_reference_oracle_result gate{};
  if (!qoown::alac352::qoalac352_native_apple_decode_gate(magic_cookie, reference_packet_buffer.data(),
                                                          static_cast<uint64_t>(size), block.data(), frames_per_packet,
                                                          origin, reference_packet_index, &gate)) {
    last_error = std::string("Mode3 native Apple fallback decode gate failed: ") + text_or_unknown(gate.message);
    return false;
  }
  AlacEncodedPacket p;
  fill_common(p, reference_packet_buffer.data(), static_cast<size_t>(size), f);
  p.origin = origin;
  // frames_per_packet is never 0 after the constructor's defaults, so this is true.
  p.final_pcm_real_packet = frames_per_packet != 0;
  p.packet_mode = "native_apple_fallback";
  p.fallback_reason = reason;
  p.encoder_message = "WIP00008J Mode3 hybrid: qoOWN AG0 rejected/not-ready, native Apple fallback packet sent";
  p.internal_roundtrip_ok = true;
  p.external_oracle_ok = true;
  p.external_oracle_available = true;
  p.external_oracle_attempted = true;
  // Marks that the own packet was not sent for this block.
  p.blocked_by_oracle = true;
  p.apple_oracle_runtime_submitted = handed_over;
  p.apple_oracle_gate_passed = bitexact_latch;
  out.push_back(std::move(p));
  return true;
}

// Encodes every whole pending block in lanes 2 to 4. Each block is first handed to the oracle
// runtime when one exists; then lane 4 uses its encoder, lane 3 either an own compressed packet or
// the reference fallback, and lane 2 an escape packet. A failure returns with later samples still
// pending.
void AlacFrameEncoderImpl::own_lane_loop(std::vector<AlacEncodedPacket>& out) {
  const size_t b = block_samples();
  uint8_t* const obuf = own_packet_buffer.data();
  const uint64_t ocap = own_packet_buffer.size();
  while (pending_samples() >= b) {
    take_block();
    const BlockFacts f = measure_block(block.data(), b);
    // Pre-increment: the first block gets index 1.
    const uint64_t index = ++own_packet_index;
    bool handed_over = false;
    Ag0OracleVerdict verdict;
    if (oracle_runtime) {
      // The runtime receives the block and a fresh verdict is read right after, before this block
      // is encoded.
      handed_over = ag0_oracle_runtime_hand_over(*oracle_runtime, index, block.data(), kProductionFrames);
      verdict = ag0_oracle_runtime_verdict(*oracle_runtime);
    }
    const bool runtime_present = oracle_runtime != nullptr;
    AlacEncodedPacket p;

    if (lane_mode == 4) {
      const qoown::oraclekvbgold::GoldEncodeResult r =
          oraclekvbgold_encoder.encode(block.data(), frames_per_packet, obuf, ocap);
      // A lane-4 failure stops the loop; this block is dropped.
      if (!r.encode_ok || !r.internal_roundtrip_ok) {
        last_error = std::string(
                         "Mode4 qoALACenc_OracleKVBGold full compressed encode/standard-decoder gate failed: ") +
                     text_or_unknown(r.message);
        return;
      }
      // exchange returns the previous value, so only the first caller sees false. The process logs
      // at most two such lines: the first packet, which also claims its kind, and the first packet
      // of the other kind.
      const bool first = !kvbgold_first_packet_logged.exchange(true);
      const bool first_kind = r.used_ag0_compressed ? !kvbgold_first_compressed_logged.exchange(true)
                                                    : !kvbgold_first_escape_logged.exchange(true);
      if (first || first_kind) {
        const std::string line =
            std::string(
                "qoVASKgtk ORACLEKVBGOLD_FULL_PACKET: external_apple_alac_runtime_required=false "
                "vendored_lowlevel_primitives=true packet_mode=") +
            text_or_unknown(r.packet_mode) + " payload_bytes=" + std::to_string(r.packet_bytes) +
            " used_ag0_compressed=" + tf(r.used_ag0_compressed) + " used_qoown_escape=" + tf(r.used_qoown_escape) +
            " internal_roundtrip_ok=" + tf(r.internal_roundtrip_ok) + " standard_decoder_roundtrip_ok=true" +
            " mix_res=" + std::to_string(r.mix_res) + " predictor_order_u=" + std::to_string(r.predictor_order_u) +
            " predictor_order_v=" + std::to_string(r.predictor_order_v);
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
        tx_log(line);
      }
      // Zero bytes count as failure even when the encoder reports success.
      if (r.packet_bytes == 0) {
        last_error = std::string("qoOWN_ALAC352 encode failed: ") + text_or_unknown(r.message);
        return;
      }
      fill_common(p, obuf, r.packet_bytes, f);
      p.packet_mode = alac_lane4_packet_mode(r.packet_mode, r.used_ag0_compressed);
      p.fallback_reason = text_or_unknown(r.fallback_reason);
      p.encoder_message = text_or_unknown(r.message);
      p.used_escape = r.used_qoown_escape;
      p.used_ag0_compressed = r.used_ag0_compressed;
      p.compressed_candidate_analyzed = true;
      // Smaller means compressed and under the 1412-byte escape size.
      p.candidate_smaller = r.used_ag0_compressed && r.packet_bytes < kOwnPacketBytes;
      p.internal_roundtrip_ok = r.standard_decoder_roundtrip_ok;
      p.external_oracle_ok = r.internal_roundtrip_ok;
      p.external_oracle_available = true;
      p.external_oracle_attempted = true;
      p.compressed_env_enabled = true;
      p.ag0_candidate_bytes = r.used_ag0_compressed ? r.packet_bytes : 0;
      p.ag0_candidate_bits = r.used_ag0_compressed ? static_cast<uint32_t>(8U * r.packet_bytes) : 0;
      out.push_back(std::move(p));
      continue;
    }

    qoown::alac352::EncodeResult r;
    if (lane_mode == 3) {
      // Without the verdict's permission the block goes straight to the fallback, and a failed
      // fallback ends the loop.
      if (!verdict.own_packet_allowed) {
        if (!lane3_reference_fallback("qoown_ag0_gate_not_passed_or_oracle_lag", f, handed_over,
                                      verdict.gate_bitexact_passed, out))
          return;
        continue;
      }
      r = own_alac352_encoder.encode_pcm16_interleaved_ag0_compressed_candidate(block.data(), frames_per_packet, obuf,
                                                                               ocap);
      // The round trip is checked only when encoding succeeded, and it decodes the packet now in
      // obuf.
      const bool roundtrip = r.encode_ok && qoown::alac352::Encoder::verify_own_ag0_compressed_roundtrip(
                                                obuf, r.packet_bytes, block.data(), frames_per_packet)
                                                .ok;
      // All four must hold: encoded, round-trip equal, parity mirror used, and the mirror not
      // escaped; otherwise the fallback is sent.
      if (!(r.encode_ok && roundtrip && r.ag0_apple_parity_mirror_used && !r.ag0_apple_parity_mirror_escape)) {
        if (!lane3_reference_fallback("qoown_ag0_direct_gate_failed", f, handed_over, verdict.gate_bitexact_passed,
                                      out))
          return;
        continue;
      }
    } else {
      // Lane 2 always takes the escape form.
      r = qoown::alac352::Encoder::encode_pcm16_interleaved_escape(block.data(), frames_per_packet, obuf, ocap);
    }
    // Reached by lane 2 and by lane-3 blocks whose own packet was accepted.
    if (r.packet_bytes == 0 || !r.encode_ok) {
      last_error = std::string("qoOWN_ALAC352 encode failed: ") + text_or_unknown(r.message);
      return;
    }
    fill_common(p, obuf, r.packet_bytes, f);
    p.compressed_candidate_analyzed = r.compressed_candidate_analyzed;
    p.candidate_smaller = r.compressed_candidate_smaller;
    p.internal_oracle_allowed = r.unsafe_internal_oracle;
    p.apple_oracle_runtime_submitted = handed_over;
    p.apple_oracle_gate_passed = verdict.gate_bitexact_passed;
    p.ag0_candidate_bytes = r.ag0_candidate_bytes;
    p.ag0_candidate_bits = r.ag0_candidate_bits;
    if (lane_mode == 3) {
      p.packet_mode = "ag0_compressed";
      p.fallback_reason = "none";
      p.encoder_message =
          "WIP00008J Mode3 hybrid: qoOWN AG0 compressed selected after native oracle gate pass, no mismatch, and "
          "bounded lag; native Apple fallback unused";
      p.used_ag0_compressed = true;
      p.internal_roundtrip_ok = true;
      p.external_oracle_ok = true;
      p.external_oracle_available = true;
      p.external_oracle_attempted = true;
      p.compressed_env_enabled = true;
      p.apple_oracle_lab_send = true;
    } else {
      p.packet_mode = "escape_fallback";
      p.fallback_reason = "mode2_safe_escape_or_mode_non_ag0_policy";
      p.encoder_message = text_or_unknown(r.message);
      p.used_escape = true;
      p.internal_roundtrip_ok = r.compressed_internal_roundtrip_ok;
      p.external_oracle_ok = r.external_oracle_ok || verdict.apple_reference_gate_passed;
      p.external_oracle_available = r.external_oracle_available || runtime_present;
      p.external_oracle_attempted = r.external_oracle_attempted || handed_over;
      p.blocked_by_oracle = r.compressed_send_blocked_by_oracle;
    }
    out.push_back(std::move(p));
  }
}

// Any value outside 1 to 4 gets lane 0's name, as in normalise_lane's default.
const char* alac_lane_name(int lane_mode) {
  switch (lane_mode) {
    case 1: return "native_apple_reference_decode_gate";
    case 2: return "qoown_safe_escape_production";
    case 3: return "qoown_ag0_gated_HYBRID_send_native_fallback";
    case 4: return "qoALACenc_OracleKVBGold";
    default: return "auto_native_apple_ONLY";
  }
}

const char* alac_lane_label(int lane_mode) {
  switch (lane_mode) {
    case 1: return "Native Apple: Reference Decode Gate";
    case 2: return "qoOWN: Safe Escape Production";
    case 3: return "qoOWN AG0: Hybrid Send + Native Fallback";
    case 4: return "qoALACenc_OracleKVBGold";
    default: return "Native Apple ONLY";
  }
}

// The encoder's own mode text wins when it is non-empty.
const char* alac_lane4_packet_mode(const char* encoder_mode, bool used_ag0_compressed) {
  if (encoder_mode != nullptr && encoder_mode[0] != '\0') return encoder_mode;
  return used_ag0_compressed ? "ag0_compressed" : "escape_fallback";
}

namespace {

// Locale-independent fixed-point text: a GTK process may switch the C
// locale's decimal separator, and these lines are parsed as key=value.
std::string fixed6(double v) {
  char buf[64];
  // A NaN prints as "nan". A value whose fixed form exceeds 64 characters (about 1e58 and up)
  // fails and also yields "nan".
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  if (r.ec != std::errc{}) return "nan";
  return std::string(buf, r.ptr);
}

const char* text_or_none(const char* s) { return (s != nullptr && s[0] != '\0') ? s : "none"; }

}  // namespace

bool qov_alac32_artifact_stimulus_default_on() {
  const std::optional<std::string> v = env_get("QOZYPRO_DISABLE_ALAC32_ARTIFACT_STIMULUS");
  // Unset, empty or "0" leaves the stimulus on; any other value, such as "1", turns it off.
  return !v || v->empty() || *v == "0";
}

// Asymmetric scale: 1.0 maps to INT32_MAX and -1.0 to INT32_MIN. Example: 0.5 gives 1073741823.5,
// which rounds to 1073741824. NaN gives 0.
int32_t qov_alac32_s32_from_normalized_f32(float x) {
  if (std::isnan(x)) return 0;
  const float c = x > 1.0f ? 1.0f : (x < -1.0f ? -1.0f : x);
  const double scaled = static_cast<double>(c) * (c >= 0.0f ? 2147483647.0 : 2147483648.0);
  const double r = std::round(scaled);  // halves away from zero
  if (r >= 2147483647.0) return INT32_MAX;
  if (r <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(r);
}

bool qov_pcm16_to_alac32_s32_native_via_normalized_f32(const int16_t* samples, size_t count, std::vector<int32_t>& out,
                                                        QoAlac32PcmSourceProof& proof) {
  // Both outputs are reset first. Zero samples succeed with empty output; a null pointer with
  // samples fails.
  proof = QoAlac32PcmSourceProof{};
  out.clear();
  if (count == 0) return true;
  if (samples == nullptr) return false;
  // An allocation failure is reported as false with out left empty.
  try {
    out.resize(count);
  } catch (const std::bad_alloc&) {
    out.clear();
    return false;
  } catch (const std::length_error&) {
    out.clear();
    return false;
  }
  double x_square_sum = 0;
  long double s32_square_sum = 0;  // squares up to 2^62 each: beyond u64 after a few samples
  for (size_t i = 0; i < count; ++i) {
    // Division by 32768 keeps every 16-bit sample within [-1, 1). Only -32768 reaches full scale:
    // -1.0 gives INT32_MIN, magnitude 2^31.
    const float x = static_cast<float>(samples[i]) / 32768.0f;
    const int32_t v = qov_alac32_s32_from_normalized_f32(x);
    out[i] = v;
    const float cx = x > 1.0f ? 1.0f : (x < -1.0f ? -1.0f : x);
    const double ax = std::fabs(static_cast<double>(cx));
    if (ax > proof.f32_peak) proof.f32_peak = ax;
    if (ax == 1.0) ++proof.full_scale_samples;
    x_square_sum += ax * ax;
    const int64_t wide = v;
    const uint64_t mag = static_cast<uint64_t>(wide < 0 ? -wide : wide);
    if (mag > proof.s32_peak) proof.s32_peak = mag;
    s32_square_sum += static_cast<long double>(wide) * static_cast<long double>(wide);
  }
  proof.samples = count;
  // count > 0 here, so the division is defined.
  proof.f32_rms = std::sqrt(x_square_sum / static_cast<double>(count));
  proof.s32_rms = std::sqrt(static_cast<double>(s32_square_sum / static_cast<long double>(count)));
  return true;
}

// samples is the caller's count and is printed beside proof.samples, the count actually converted.
std::string qov_alac32_pcm_source_proof_line(const char* provider, const char* mode,
                                             const QoAlac32PcmSourceProof& proof, uint64_t samples) {
  return std::string("qoAP_ ALAC32_PCM_SOURCE_CONVERSION: provider=") + text_or_none(provider) +
         " mode=" + text_or_none(mode) +
         " source_domain=pcm_s16_interleaved normalized_domain=f32_div_32768_clamped"
         " destination_domain=alac32_s32_native input_endian=host_native output_endian=host_native"
         " magic_cookie_endian=big_endian" +
         " samples=" + std::to_string(samples) + " converted_samples=" + std::to_string(proof.samples) +
         " f32_peak=" + fixed6(proof.f32_peak) + " f32_rms=" + fixed6(proof.f32_rms) +
         " s32_peak=" + std::to_string(proof.s32_peak) + " s32_rms=" + fixed6(proof.s32_rms) +
         " full_scale_samples=" + std::to_string(proof.full_scale_samples);
}

std::string qov_alac32_artifact_energy_line(const char* phase, int lane, uint64_t packet_index, bool stimulus_applied,
                                            const char* stimulus_reason, int32_t source_peak, double source_rms,
                                            uint64_t s32_peak, double s32_rms, uint64_t payload_bytes) {
  return std::string("qoAP_ ALAC32_ARTIFACT_PACKET_ENERGY_PROOF: phase=") + text_or_none(phase) +
         " lane_mode=" + std::to_string(lane) + " lane_name=" + alac_lane_name(lane) +
         " packet_index=" + std::to_string(packet_index) + " stimulus_applied=" + tf(stimulus_applied) +
         " stimulus_reason=" + text_or_none(stimulus_reason) + " source_peak=" + std::to_string(source_peak) +
         " source_rms=" + fixed6(source_rms) + " s32_peak=" + std::to_string(s32_peak) +
         " s32_rms=" + fixed6(s32_rms) + " payload_bytes=" + std::to_string(payload_bytes) +
         " stimulus_default_on=" + tf(qov_alac32_artifact_stimulus_default_on());
}

// A zero argument takes the production value, and channels above 255 clamp to 255. supported uses
// the raw arguments, so any explicit non-production value (say channels = 1) makes the chosen lane
// unavailable.
AlacFrameEncoder::AlacFrameEncoder(uint32_t sample_rate, uint32_t channels, uint32_t frames_per_packet,
                                   bool own_encoder, int lane_mode)
    : impl_(std::make_unique<AlacFrameEncoderImpl>()) {
  AlacFrameEncoderImpl& s = *impl_;
  s.oraclekvbgold_encoder.reset();
  s.sample_rate = sample_rate == 0 ? kProductionRate : sample_rate;
  s.channels = static_cast<uint8_t>(channels == 0 ? kProductionChannels : (channels > 255 ? 255 : channels));
  s.frames_per_packet = frames_per_packet == 0 ? kProductionFrames : frames_per_packet;
  const bool supported = (sample_rate == 0 || sample_rate == kProductionRate) &&
                         (channels == 0 || channels == kProductionChannels) &&
                         (frames_per_packet == 0 || frames_per_packet == kProductionFrames);
  s.lane_mode = normalise_lane(lane_mode, own_encoder);
  s.own_lane = is_own_lane(s.lane_mode);
  if (s.own_lane) {
    s.set_up_own_lane(supported);
  } else {
    s.set_up_reference_lane(supported);
  }
  if (s.available) s.block.reserve(s.block_samples());
}

AlacFrameEncoder::~AlacFrameEncoder() = default;
// A moved-from encoder has a null impl_; every accessor checks for that.
AlacFrameEncoder::AlacFrameEncoder(AlacFrameEncoder&&) noexcept = default;
AlacFrameEncoder& AlacFrameEncoder::operator=(AlacFrameEncoder&&) noexcept = default;

bool AlacFrameEncoder::available() const { return impl_ && impl_->available; }
const std::string& AlacFrameEncoder::backend() const { return impl_ ? impl_->backend : kEmpty; }
const std::string& AlacFrameEncoder::last_error() const { return impl_ ? impl_->last_error : kEmpty; }
uint32_t AlacFrameEncoder::frames_per_packet() const { return impl_ ? impl_->frames_per_packet : 0; }
int AlacFrameEncoder::lane_mode() const { return impl_ ? impl_->lane_mode : 0; }

// Returns false when unavailable. The reference lanes and lane 3 with its fallback encoder open
// the decode-gate decoder on the calling thread; lanes 2 and 4, and lane 3 without an encoder,
// return true without opening it.
bool AlacFrameEncoder::open_packet_check_on_this_thread() {
  if (!impl_ || !impl_->available) return false;
  const AlacFrameEncoderImpl& s = *impl_;
  // The reference lanes check every packet; lane 3 only its fallbacks.
  const bool checked = !s.own_encoder_ready || (s.lane_mode == 3 && s.reference_encoder != nullptr);
  if (!checked) return true;
  return qoown::alac352::qoalac352_open_decode_gate_decoder(s.magic_cookie);
}

std::vector<AlacEncodedPacket> AlacFrameEncoder::encode_pcm16_interleaved(const std::vector<int16_t>& interleaved,
                                                                          float gain) {
  std::vector<AlacEncodedPacket> out;
  // Empty input returns nothing and leaves last_error as it was.
  if (!impl_ || !impl_->available || interleaved.empty()) return out;
  AlacFrameEncoderImpl& s = *impl_;
  // channels is at least 1 after construction. Example: 705 samples in stereo are refused and
  // nothing is appended.
  if (interleaved.size() % s.channels != 0) {
    s.last_error = "input PCM sample count is not divisible by channel count";
    return out;
  }
  s.append_with_gain(interleaved, gain);
  // Samples past the last whole block stay pending for the next call.
  if (s.own_encoder_ready) {
    s.own_lane_loop(out);
  } else {
    s.reference_lane_loop(out);
  }
  return out;
}

std::vector<AlacEncodedPacket> AlacFrameEncoder::flush() {
  // No partial block is ever padded and sent; pending samples stay queued.
  if (impl_) impl_->last_error = "strict_realpcm_origin_lock: ALAC flush/drain packet emission disabled";
  return {};
}

// Reference lanes build a temporary encoder and report the cookie only when it passes the
// contract. Own lanes report the fixed own cookie and 352 frames whatever was asked; lane 4 also
// runs the selftest.
AlacEncoderProbe AlacFrameEncoder::probe_encoder_config(uint32_t sample_rate, uint32_t channels,
                                                        uint32_t frames_per_packet, bool own_encoder, int lane_mode) {
  AlacEncoderProbe p;
  const uint32_t frames = frames_per_packet == 0 ? kProductionFrames : frames_per_packet;
  p.frames_per_packet = frames;
  const uint32_t rate = sample_rate == 0 ? kProductionRate : sample_rate;
  const uint32_t ch = channels == 0 ? kProductionChannels : channels;
  const int lane = normalise_lane(lane_mode, own_encoder);

  if (!is_own_lane(lane)) {
    std::unique_ptr<alac::ALACEncoder> encoder = make_reference_encoder(frames);
    std::string reason;
    std::vector<uint8_t> cookie;
    const int32_t rc = reference_initialize(*encoder, alac_output_format(rate, frames, ch));
    if (rc != 0) {
      reason = "InitializeEncoder_failed_rc_" + std::to_string(rc);
    } else {
      const uint32_t n = reference_cookie_size(*encoder, ch);
      // Sizes outside 1 to 4096 are refused before fetching.
      if (n < 1 || n > 4096) {
        reason = "invalid_magic_cookie_size_" + std::to_string(n);
      } else {
        cookie = reference_fetch_cookie(*encoder, n);
        if (cookie.empty()) {
          reason = "GetMagicCookie_returned_empty";
        } else {
          std::string check;
          if (qov_validate_alac_cookie352_contract(cookie, frames, rate, ch, &check, 16)) {
            reason = "encoder_vended_magic_cookie;" + check;
          } else {
            reason = check;
            cookie.clear();
          }
        }
      }
    }
    encoder.reset();
    p.magic_cookie = std::move(cookie);
    // available follows the cookie: empty after any failure, since a failed contract clears it.
    p.available = !p.magic_cookie.empty();
    const std::string f = std::to_string(frames);
    p.message = "native Apple open-source ALAC probe requested_frames_per_packet=" + f +
                " selected_frames_per_packet=" + f + " sample_rate=" + std::to_string(rate) +
                " channels=" + std::to_string(ch) + " source_bit_depth=16 asc_len=" +
                std::to_string(p.magic_cookie.size()) + " asc_present=" + tf(p.available) +
                " magic_cookie_source=Apple_ALACEncoder_GetMagicCookie magic_cookie_reason=" + reason +
                " synthetic_cookie_fallback=false lane_mode=" + alac_lane_name(lane) +
                " gui_authority=true env_override_applied=false rule=qoVASKgtk_C3A_exact_encoder_vended_magic_cookie";
    return p;
  }

  // Overrides the requested length; the own encoders only make 352-frame packets.
  p.frames_per_packet = kProductionFrames;
  p.magic_cookie.assign(qoown::alac352::kMagicCookieBytes, 0);
  qoown::alac352::Encoder::make_magic_cookie(p.magic_cookie.data());
  p.available = true;
  std::string m = std::string(lane == 4 ? "qoALACenc_OracleKVBGold full matrix/predictor/AG production probe"
                                        : "qoOWN_ALAC352_ENCODER_wip00008E Apple-parity mirror AG0 diagnostic probe") +
                  " requested_frames_per_packet=" + std::to_string(frames) +
                  " selected_frames_per_packet=352 sample_rate=" + std::to_string(rate) +
                  " channels=" + std::to_string(ch) + " source_bit_depth=16 asc_len=24 asc_present=true";
  if (lane == 4) {
    const qoown::oraclekvbgold::GoldSelftestResult st = kvbgold_selftest();
    // Lane 4's availability follows its selftest result.
    p.available = st.selftest_ok;
    m += std::string(
             " kvbgold_full_compressed=true external_apple_alac_runtime_required=false "
             "vendored_lowlevel_primitives=true kvbgold_selftest_ok=") +
         tf(st.selftest_ok) + " kvbgold_selftest_cases=" + std::to_string(st.selftest_cases) +
         " kvbgold_compressed_cases=" + std::to_string(st.compressed_cases) +
         " kvbgold_escape_cases=" + std::to_string(st.escape_cases) +
         " kvbgold_decoder_verified_cases=" + std::to_string(st.decoder_verified_cases) +
         " kvbgold_selftest_message=" + text_or_unknown(st.selftest_message);
  }
  m += std::string(" lane_mode=") + alac_lane_name(lane) + kLaneDecisionTail +
       compressed_flag_keys(qoown::alac352::Encoder::runtime_flags()) + " packet_decision_log=true";
  p.message = std::move(m);
  return p;
}

uint32_t AlacFrameEncoder::probe_frames_per_packet(uint32_t sample_rate, uint32_t channels, uint32_t frames_per_packet,
                                                   std::string* message, bool own_encoder, int lane_mode) {
  AlacEncoderProbe p = probe_encoder_config(sample_rate, channels, frames_per_packet, own_encoder, lane_mode);
  if (message != nullptr) *message = p.message;
  return p.frames_per_packet;
}

// Null when moved-from or when no runtime was created (any lane but 3, or lane 3 with the runtime
// disabled).
Ag0AppleOracleRuntime* AlacFrameEncoder::oracle_runtime_for_test() {
  return impl_ ? impl_->oracle_runtime.get() : nullptr;
}

}  // namespace qov
