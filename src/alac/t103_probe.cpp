/*
 * Wraps the reference ALAC encoder for buffered sessions. configure builds a fresh encoder for
 * exactly 44100 Hz, stereo and 352 frames, fetches its cookie, and accepts it only when the shared
 * cookie check passes. encode_exact_352_pcm16 then encodes one block and releases it only after
 * the reference decoder oracle gives back the input byte for byte. All state lives in Impl, which
 * configure replaces on each call, so encoding needs a successful configure first. The probe
 * function runs configure on a throwaway holder and copies out what it reports.
 */
#include "alac/t103_probe.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "alac/packet_verifiers.hpp"
#include "alac/reference_encoder.hpp"
#include "alac/stream_profile.hpp"

namespace qov {

// available becomes true only at the very end of a successful configure. backend holds either the
// descriptive line or, after a failure, the error text.
struct QoT103NativeOpenAlac352::Impl {
  uint32_t sample_rate = 44100;
  uint32_t channels = 2;
  uint32_t frames_per_packet = 352;
  bool available = false;
  std::vector<uint8_t> magic_cookie;
  std::vector<uint8_t> scratch;
  std::string backend = "native Apple/open-ALAC unavailable";
  std::string last_error;
  uint64_t packet_index = 0;
  std::unique_ptr<alac::ALACEncoder> encoder;
  alac::AudioFormatDescription input_format;
  alac::AudioFormatDescription output_format;
};

namespace {
// These are returned by the accessors when impl_ is null, so they can still hand back references.
const std::vector<uint8_t> kNoCookie;
const std::string kNoText;
}  // namespace

QoT103NativeOpenAlac352::QoT103NativeOpenAlac352() : impl_(std::make_unique<Impl>()) {}
QoT103NativeOpenAlac352::~QoT103NativeOpenAlac352() = default;

bool QoT103NativeOpenAlac352::available() const { return impl_ && impl_->available; }
const std::vector<uint8_t>& QoT103NativeOpenAlac352::magic_cookie() const {
  return impl_ ? impl_->magic_cookie : kNoCookie;
}
const std::string& QoT103NativeOpenAlac352::backend() const { return impl_ ? impl_->backend : kNoText; }
const std::string& QoT103NativeOpenAlac352::last_error() const { return impl_ ? impl_->last_error : kNoText; }

bool QoT103NativeOpenAlac352::configure(uint32_t sample_rate, uint32_t channels, uint32_t frames_per_packet,
                                        std::string* status) {
  // Replacing impl_ drops any earlier encoder, cookie and packet counter before validation starts,
  // so a failed reconfigure leaves the holder unavailable rather than keeping the old setup.
  impl_ = std::make_unique<Impl>();
  Impl& s = *impl_;
  auto failed = [&](std::string error) {
    s.available = false;
    s.last_error = std::move(error);
    s.backend = s.last_error;
    if (status != nullptr) *status = s.last_error;
    return false;
  };
  s.sample_rate = sample_rate == 0 ? 44100U : sample_rate;
  s.channels = channels == 0 ? 2U : channels;
  s.frames_per_packet = frames_per_packet == 0 ? 352U : frames_per_packet;
  // Defaults are applied first, so any non-default value fails here, for example 48000 Hz or 4096
  // frames.
  if (s.sample_rate != 44100 || s.channels != 2 || s.frames_per_packet != 352)
    return failed("T103 native Apple/open-ALAC mirror supports only 44.1kHz stereo 352-frame PCM16 blocks");

  s.encoder = make_reference_encoder(352);
  s.input_format = alac_pcm16_input_format(s.sample_rate, s.channels);
  s.output_format = alac_output_format(s.sample_rate, 352, s.channels);
  const int32_t rc = reference_initialize(*s.encoder, s.output_format);
  if (rc != 0) return failed("ALACEncoder::InitializeEncoder failed rc=" + std::to_string(rc));
  const uint32_t n = reference_cookie_size(*s.encoder, s.channels);
  // Sizes 1 to 4096 are accepted; zero or anything larger stops before the cookie is fetched.
  if (n == 0 || n > 4096) return failed("ALACEncoder::GetMagicCookieSize invalid size=" + std::to_string(n));
  s.magic_cookie = reference_fetch_cookie(*s.encoder, n);
  if (s.magic_cookie.empty())
    return failed("ALACEncoder::GetMagicCookie returned empty; synthetic cookie fallback disabled");

  qoalac352_cookie_contract_result c{};
  const bool check = qoalac352_validate_magic_cookie_contract(s.magic_cookie.data(), s.magic_cookie.size(), 352, &c) == 1;
  // The shared check fixes 44100 and 2 itself; comparing the reported rate and channels with the
  // configured values keeps the gate tied to this setup.
  const bool holds = check && c.sample_rate == s.sample_rate && c.num_channels == s.channels;
  const std::string text =
      std::string(holds ? "shared_alac352_cookie_contract_ok" : "shared_alac352_cookie_contract_mismatch") +
      " cookie_len=" + std::to_string(s.magic_cookie.size()) + " config_offset=" + std::to_string(c.config_offset) +
      " raw24_or_wrapped=" + std::to_string(c.config_found) + " frameLength=" + std::to_string(c.frame_length) +
      " compatibleVersion=" + std::to_string(c.compatible_version) + " bitDepth=" + std::to_string(c.bit_depth) +
      " pb=" + std::to_string(c.pb) + " mb=" + std::to_string(c.mb) + " kb=" + std::to_string(c.kb) +
      " channels=" + std::to_string(c.num_channels) + " maxRun=" + std::to_string(c.max_run) +
      " sampleRate=" + std::to_string(c.sample_rate) +
      " validator_message=" + ((c.reason != nullptr && c.reason[0] != '\0') ? c.reason : "unknown");
  if (!holds) return failed("native Apple/open-ALAC exact cookie contract failed: " + text);

  // The scratch buffer gives 65536 bytes of output room; the encode step refuses a reported packet
  // size beyond it.
  s.scratch.assign(65536, 0);
  s.available = true;
  s.backend = "qoT103 native Apple/open-ALAC mirror sample_rate=" + std::to_string(s.sample_rate) +
              " channels=" + std::to_string(s.channels) + " frames_per_packet=" + std::to_string(s.frames_per_packet) +
              " asc_len=" + std::to_string(s.magic_cookie.size()) +
              " encoder_contract=SetFrameSize_352_GetMagicCookie_exact "
              "shared_cookie_validator=qoalac352_validate_magic_cookie_contract raop_fmtp=\"" +
              qo_t103_raop_fmtp() + "\" oracle_gate=AppleDecoder_before_RTP type103_safe_source=file_media_only";
  if (status != nullptr) *status = text;
  return true;
}

QoT103EncodeResult QoT103NativeOpenAlac352::encode_exact_352_pcm16(const int16_t* pcm, uint32_t frames) {
  QoT103EncodeResult r;
  if (!available()) {
    r.message = "T103 native Apple/open-ALAC encoder is not configured";
    return r;
  }
  Impl& s = *impl_;
  // frames 0 means 352. Any count other than the configured 352, or a null pcm, is refused before
  // the encoder is touched.
  const uint32_t n = frames == 0 ? 352U : frames;
  r.frames = n;
  if (pcm == nullptr || n != s.frames_per_packet) {
    r.message = "T103 native Apple/open-ALAC encode requires exactly one 352-frame stereo PCM16 block";
    return r;
  }
  // The index counts attempts, including ones that fail later, so a failure message names the
  // packet that failed.
  ++s.packet_index;
  if (s.scratch.empty()) s.scratch.assign(65536, 0);
  // bytes goes in as the input size, 352*2*2 = 1408, and afterwards holds the packet size. A
  // failure code, a non-positive size or a size beyond the scratch buffer is treated as failure.
  int32_t bytes = static_cast<int32_t>(n * s.channels * 2U);
  const int32_t rc = reference_encode(*s.encoder, s.input_format, s.output_format,
                                      reinterpret_cast<const uint8_t*>(pcm), s.scratch.data(), &bytes);
  if (rc != 0 || bytes <= 0 || static_cast<size_t>(bytes) > s.scratch.size()) {
    s.last_error = "ALACEncoder::Encode failed rc=" + std::to_string(rc) + " bytes=" + std::to_string(bytes);
    r.message = s.last_error;
    return r;
  }
  r.encode_ok = true;
  r.packet.assign(s.scratch.begin(), s.scratch.begin() + bytes);
  r.packet_bytes = static_cast<uint64_t>(bytes);
  qoalac352_apple_reference_oracle_result o{};
  // The oracle decodes the packet with the vended cookie and compares it with pcm. Only verdict 1
  // releases the packet; decode_ok is reported separately.
  const int verdict = qoalac352_apple_reference_oracle_ex(s.magic_cookie.data(), s.magic_cookie.size(),
                                                          r.packet.data(), r.packet.size(), pcm, n, nullptr, &o);
  r.decode_ok = o.decode_ok != 0;
  r.oracle_ok = verdict == 1;
  if (r.oracle_ok) {
    // Peak and RMS feed only the message. v is widened from int16 first, so -32768 gives a peak of
    // 32768 without overflow. The sum of squares over the 704 samples is kept in long double.
    int32_t peak = 0;
    long double sum = 0;
    const uint32_t samples = n * s.channels;
    for (uint32_t i = 0; i < samples; ++i) {
      const int32_t v = pcm[i];
      peak = std::max(peak, v < 0 ? -v : v);
      sum += static_cast<long double>(v) * v;
    }
    char rms[64];
    std::snprintf(rms, sizeof rms, "%.6f", std::sqrt(static_cast<double>(sum / samples)));
    r.ok = true;
    r.message = "T103 native Apple/open-ALAC packet passed reference Decode() byte-exact gate before RTP; packet_index=" +
                std::to_string(s.packet_index) + " bytes=" + std::to_string(bytes) +
                " source_peak=" + std::to_string(peak) + " source_rms=" + rms;
    return r;
  }
  // On a gate failure the first bytes of the packet are described into the message. The packet
  // stays in r, but ok remains false.
  char prefix[512];
  qoalac352_describe_access_unit_prefix(r.packet.data(), r.packet.size(), prefix, sizeof prefix);
  s.last_error = "T103 native Apple/open-ALAC reference decode gate failed packet_index=" +
                 std::to_string(s.packet_index) + " available=" + std::to_string(o.available != 0 ? 1 : 0) +
                 " decode_ok=" + std::to_string(o.decode_ok != 0 ? 1 : 0) +
                 " byte_exact=" + std::to_string(o.byte_exact_ok != 0 ? 1 : 0) +
                 " message=" + ((o.message != nullptr && o.message[0] != '\0') ? o.message : "unknown") +
                 " access_unit_prefix={" + prefix + "}";
  r.message = s.last_error;
  return r;
}

QoT103NativeAlacProbe qo_t103_probe_native_open_alac352(uint32_t sample_rate, uint32_t channels,
                                                         uint32_t frames_per_packet) {
  QoT103NativeAlacProbe p;
  // The reported shape uses the same defaults that configure applies, while configure itself gets
  // the raw values. On failure the message is last_error, which equals the status configure wrote.
  p.sample_rate = sample_rate == 0 ? 44100U : sample_rate;
  p.channels = channels == 0 ? 2U : channels;
  p.frames_per_packet = frames_per_packet == 0 ? 352U : frames_per_packet;
  QoT103NativeOpenAlac352 holder;
  std::string status;
  holder.configure(sample_rate, channels, frames_per_packet, &status);
  p.available = holder.available();
  p.magic_cookie = holder.magic_cookie();
  p.backend = holder.backend();
  p.message = p.available ? status : holder.last_error();
  return p;
}

}  // namespace qov
