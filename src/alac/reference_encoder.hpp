#pragma once
// The one way every part of the encoder front end drives the codec layer's
// reference encoder (ALACEncoder): the PCM and ALAC format descriptions of a
// stream, and the encoder's calls routed through a fault seam so tests can
// make set-up, the cookie or single packets fail the way a broken platform
// encoder would. With the seam at rest every call is the encoder's own.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "alac/codec/alac_encoder.hpp"

namespace qov {

// Faults injected into reference-encoder calls (tests only; all at rest by
// default). Process-wide: every front end, probe and reference-check worker
// sees them.
struct AlacReferenceFaultSeam {
  // Non-zero: InitializeEncoder reports this result (after doing its work).
  std::atomic<int32_t> initialize_result{0};
  // >= 0: GetMagicCookieSize reports this size instead.
  std::atomic<int64_t> cookie_size{-1};
  // true: GetMagicCookie returns nothing.
  std::atomic<bool> cookie_empty{false};
  // true: the vended cookie announces 4096 frames per packet.
  std::atomic<bool> cookie_wrong_frame_length{false};
  // Non-zero: Encode reports this result and no bytes.
  std::atomic<int32_t> encode_result{0};
  // Non-zero: a successful Encode reports this many bytes instead (a size
  // beyond the caller's buffer shows whether the caller checks it first).
  std::atomic<int32_t> report_size{0};
  // The next this many successful Encode calls return a packet with one
  // payload byte flipped (so it decodes to other PCM, or not at all).
  std::atomic<uint32_t> corrupt_next_packets{0};
  // true: the reference-exact own encoder's self-test is reported failed.
  std::atomic<bool> kvbgold_selftest_fails{false};
  // The next this many packet copies of the reference oracle fail as an
  // exhausted heap would.
  std::atomic<uint32_t> fail_next_packet_copies{0};

  void reset();
};

AlacReferenceFaultSeam& alac_reference_fault_seam();

// PCM side: signed packed 16-bit interleaved, one frame per packet.
alac::AudioFormatDescription alac_pcm16_input_format(uint32_t sample_rate, uint32_t channels);
// ALAC side: format flags 1, frames_per_packet frames per packet.
alac::AudioFormatDescription alac_output_format(uint32_t sample_rate, uint32_t frames_per_packet, uint32_t channels);

// A reference encoder with fast mode off and the given frame size, not yet
// initialised.
std::unique_ptr<alac::ALACEncoder> make_reference_encoder(uint32_t frames_per_packet);
int32_t reference_initialize(alac::ALACEncoder& encoder, const alac::AudioFormatDescription& output);
uint32_t reference_cookie_size(const alac::ALACEncoder& encoder, uint32_t channels);
// Fetches the cookie into `size` zeroed bytes and trims it to what the
// encoder reports.
std::vector<uint8_t> reference_fetch_cookie(const alac::ALACEncoder& encoder, uint32_t size);
int32_t reference_encode(alac::ALACEncoder& encoder, const alac::AudioFormatDescription& input,
                         const alac::AudioFormatDescription& output, const uint8_t* pcm, uint8_t* out,
                         int32_t* io_bytes);

}  // namespace qov
