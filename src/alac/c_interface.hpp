/*
 * Declares, with C linkage, the encoder's entry points. There is a version string, magic-cookie
 * and RAOP fmtp builders, and capability queries. The packet encoders either take a profile
 * pointer or take no profile and read 16-bit PCM. Each encoder writes one packet into out, bounded
 * by out_len, and reports its length through bytes_out. The capability record carries a profile's
 * properties as fixed-width integers and a reason pointer, so C callers need no C++ types.
 */
#pragma once
// The own encoder's operations as plain C-callable functions (records as
// plain structures, results as int or size); null arguments give the
// documented results and are never written through.
#include <cstddef>
#include <cstdint>

#include "alac/packet_verifiers.hpp"
#include "alac/stream_profile.hpp"

extern "C" {

// Output record of qoalacx_describe_capability, holding only fixed-width integers and one string
// pointer.
struct qoalacx_capability_description {
  uint32_t supported;
  uint32_t is_32bit;
  uint32_t production;
  uint32_t frames_per_packet;
  uint32_t sample_rate;
  uint32_t channels;
  uint32_t bit_depth;
  uint64_t escape_max_bytes;
  const char* reason;
};

const char* qoalac352_encoder_version();
size_t qoalac352_make_magic_cookie(uint8_t* out);
int qoalac352_make_raop_fmtp(char* out, size_t size);
int qoalacx_describe_capability(const qoown::alac352::AlacCapabilityProfile* profile,
                                qoalacx_capability_description* out);
size_t qoalacx_make_magic_cookie(const qoown::alac352::AlacCapabilityProfile* profile, uint8_t* out);
int qoalacx_make_raop_fmtp(const qoown::alac352::AlacCapabilityProfile* profile, char* out, size_t size);
uint64_t qoalacx_escape_packet_max_bytes(const qoown::alac352::AlacCapabilityProfile* profile);
int qoalacx_encode_pcm32_interleaved_escape(const int32_t* pcm, const qoown::alac352::AlacCapabilityProfile* profile,
                                            uint8_t* out, size_t out_len, size_t* bytes_out);
int qoalac352_rice_selftest();
int qoalac352_encode_pcm16_interleaved_escape(const int16_t* pcm, uint8_t* out, size_t out_len, size_t* bytes_out);
// These take the same inputs as the plain 16-bit escape encoder, plus two int out-parameters that
// the call fills next to bytes_out.
int qoalac352_encode_pcm16_interleaved_wip00002_hybrid(const int16_t* pcm, uint8_t* out, size_t out_len,
                                                       size_t* bytes_out, int* used_escape_out, int* analyzed_out);
int qoalac352_encode_pcm16_interleaved_wip00003_hybrid(const int16_t* pcm, uint8_t* out, size_t out_len,
                                                       size_t* bytes_out, int* used_escape_out, int* analyzed_out);
int qoalac352_encode_pcm16_interleaved_wip00003_hybrid_impl(const int16_t* pcm, uint8_t* out, size_t out_len,
                                                            size_t* bytes_out, int* used_escape_out,
                                                            int* analyzed_out);
}
