/*
 * Builds the PCM and ALAC format descriptions and wraps each reference-encoder call so the
 * process-wide fault seam can replace or spoil its result. The seam is one function-local static,
 * so every thread reads the same atomics; tests set fields, run the code under test, then call
 * reset. With every field at its reset value, each wrapper returns exactly what the encoder itself
 * produced.
 */
#include "alac/reference_encoder.hpp"

namespace qov {

void AlacReferenceFaultSeam::reset() {
  initialize_result = 0;
  // -1 is the resting value because only sizes of zero or more override the encoder's answer.
  cookie_size = -1;
  cookie_empty = false;
  cookie_wrong_frame_length = false;
  encode_result = 0;
  report_size = 0;
  corrupt_next_packets = 0;
  kvbgold_selftest_fails = false;
  fail_next_packet_copies = 0;
}

// Constructed on first use; all callers share this one object.
AlacReferenceFaultSeam& alac_reference_fault_seam() {
  static AlacReferenceFaultSeam seam;
  return seam;
}

alac::AudioFormatDescription alac_pcm16_input_format(uint32_t sample_rate, uint32_t channels) {
  alac::AudioFormatDescription d;
  d.mSampleRate = static_cast<double>(sample_rate);
  d.mFormatID = alac::kAudioFormatLinearPCM;
  d.mFormatFlags = alac::kAudioFormatFlagIsSignedInteger | alac::kAudioFormatFlagIsPacked;
  // Two bytes per sample, so stereo gives 4 bytes per frame and per packet.
  d.mBytesPerPacket = 2U * channels;
  d.mFramesPerPacket = 1;
  d.mBytesPerFrame = 2U * channels;
  d.mChannelsPerFrame = channels;
  d.mBitsPerChannel = 16;
  d.mReserved = 0;
  return d;
}

alac::AudioFormatDescription alac_output_format(uint32_t sample_rate, uint32_t frames_per_packet, uint32_t channels) {
  alac::AudioFormatDescription d;
  d.mSampleRate = static_cast<double>(sample_rate);
  d.mFormatID = alac::kAudioFormatAppleLossless;
  d.mFormatFlags = 1;
  d.mBytesPerPacket = 0;
  d.mFramesPerPacket = frames_per_packet;
  d.mBytesPerFrame = 0;
  d.mChannelsPerFrame = channels;
  d.mBitsPerChannel = 0;
  d.mReserved = 0;
  return d;
}

std::unique_ptr<alac::ALACEncoder> make_reference_encoder(uint32_t frames_per_packet) {
  auto encoder = std::make_unique<alac::ALACEncoder>();
  encoder->SetFastMode(false);
  encoder->SetFrameSize(frames_per_packet);
  return encoder;
}

int32_t reference_initialize(alac::ALACEncoder& encoder, const alac::AudioFormatDescription& output) {
  const int32_t rc = encoder.InitializeEncoder(output);
  // The encoder is always initialised first, so an injected failure still leaves it set up.
  const int32_t injected = alac_reference_fault_seam().initialize_result.load();
  return injected != 0 ? injected : rc;
}

uint32_t reference_cookie_size(const alac::ALACEncoder& encoder, uint32_t channels) {
  const int64_t injected = alac_reference_fault_seam().cookie_size.load();
  // When overriding, the encoder is not asked at all.
  if (injected >= 0) return static_cast<uint32_t>(injected);
  return encoder.GetMagicCookieSize(channels);
}

std::vector<uint8_t> reference_fetch_cookie(const alac::ALACEncoder& encoder, uint32_t size) {
  std::vector<uint8_t> cookie(size, 0);
  // A zero size returns an empty cookie without calling the encoder.
  if (size == 0) return cookie;
  uint32_t written = size;
  encoder.GetMagicCookie(cookie.data(), &written);
  if (alac_reference_fault_seam().cookie_empty.load()) written = 0;
  // Keeps the smaller of the buffer size and the reported length, so a larger report never grows
  // the vector; cookie_empty forces length 0.
  cookie.resize(written < size ? written : size);
  if (alac_reference_fault_seam().cookie_wrong_frame_length.load() && cookie.size() >= 4) {
    cookie[0] = 0;  // frameLength 4096, big-endian
    cookie[1] = 0;
    cookie[2] = 0x10;
    cookie[3] = 0;
  }
  return cookie;
}

int32_t reference_encode(alac::ALACEncoder& encoder, const alac::AudioFormatDescription& input,
                         const alac::AudioFormatDescription& output, const uint8_t* pcm, uint8_t* out,
                         int32_t* io_bytes) {
  AlacReferenceFaultSeam& seam = alac_reference_fault_seam();
  const int32_t injected = seam.encode_result.load();
  // An injected result skips Encode entirely and reports zero bytes.
  if (injected != 0) {
    if (io_bytes != nullptr) *io_bytes = 0;
    return injected;
  }
  const int32_t rc = encoder.Encode(input, output, pcm, out, io_bytes);
  if (rc == 0 && io_bytes != nullptr && *io_bytes > 8) {
    uint32_t pending = seam.corrupt_next_packets.load();
    // Claims one corruption atomically: a failed exchange reloads pending and retries, so
    // concurrent encoders never both take the last one. The loop ends when pending reaches 0 or
    // this thread's decrement succeeds.
    while (pending > 0 && !seam.corrupt_next_packets.compare_exchange_weak(pending, pending - 1)) {
    }
    // The middle byte is altered; for a 100-byte packet that is out[50]. Packets of 8 bytes or
    // fewer are never touched.
    if (pending > 0) out[*io_bytes / 2] ^= 0x5A;
  }
  const int32_t reported = seam.report_size.load();
  // Applied after any corruption, and only on success.
  if (rc == 0 && reported != 0 && io_bytes != nullptr) *io_bytes = reported;
  return rc;
}

}  // namespace qov
