#pragma once
// The checks that prove an own ALAC access unit against the PCM it was made
// from: the internal verifiers of the escape, parity-mirror and legacy
// packet forms, and the reference oracle that decodes a unit with the codec
// layer's decoder object (libavcodec) and demands a byte-exact match. Every
// reader stays within the packet's length.
#include <cstdint>
#include <vector>

#include "alac/own_encoder.hpp"

namespace qoown::alac352 {

struct VerifyResult {
  bool ok = false;
  uint32_t frames = 0;
  const char* message = "";
};

VerifyResult verify_own_escape_roundtrip(const uint8_t* packet, uint64_t bytes, const int16_t* pcm, uint32_t frames);
VerifyResult qoown_mirror_verify_packet_lowlevel(const uint8_t* packet, uint64_t bytes, const int16_t* pcm,
                                                 uint32_t frames);
VerifyResult verify_own_ag0_compressed_roundtrip(const uint8_t* packet, uint64_t bytes, const int16_t* pcm,
                                                 uint32_t frames);

// The signature of the reference check handed to reference_oracle_roundtrip.
using ReferenceCheckFn = int (*)(const uint8_t* cookie, uint64_t cookie_len, const uint8_t* packet,
                                 uint64_t packet_len, const int16_t* pcm, uint32_t frames, void* user);

}  // namespace qoown::alac352

extern "C" {
struct qoalac352_apple_reference_oracle_result {
  uint32_t available;
  uint32_t init_ok;
  uint32_t decode_ok;
  uint32_t frame_count_ok;
  uint32_t byte_exact_ok;
  uint32_t apple_oracle_gate_passed;
  int32_t init_status;
  int32_t decode_status;
  uint32_t expected_frames;
  uint32_t decoded_frames;
  uint32_t channels;
  uint32_t bit_depth;
  uint32_t magic_cookie_valid;
  uint32_t magic_cookie_raw24_or_valid_wrapped;
  uint32_t cookie_frame_length;
  uint32_t cookie_sample_rate;
  uint32_t cookie_max_run;
  uint8_t cookie_compatible_version;
  uint8_t cookie_bit_depth;
  uint8_t cookie_pb;
  uint8_t cookie_mb;
  uint8_t cookie_kb;
  uint8_t cookie_num_channels;
  uint64_t asc_len;
  uint64_t alac_bytes;
  uint64_t pcm_bytes;
  uint64_t pcm_hash;
  uint64_t decoded_hash;
  const char* message;
};

int qoalac352_apple_reference_oracle_ex(const uint8_t* cookie, uint64_t cookie_len, const uint8_t* packet,
                                        uint64_t packet_len, const int16_t* pcm, uint32_t frames, void* context,
                                        qoalac352_apple_reference_oracle_result* result);
int qoalac352_apple_reference_oracle(const uint8_t* cookie, uint64_t cookie_len, const uint8_t* packet,
                                     uint64_t packet_len, const int16_t* pcm, uint32_t frames, void* context);
bool qoalac352_describe_access_unit_prefix(const uint8_t* packet, uint64_t bytes, char* out, uint64_t size);
}

namespace qoown::alac352 {

// The reference decode gate of the reference lanes: 1 from the oracle.
// origin and packet_index only feed a diagnostic text that is not logged.
bool qoalac352_native_apple_decode_gate(const std::vector<uint8_t>& cookie, const uint8_t* packet, uint64_t packet_len,
                                        const int16_t* pcm, uint32_t frames, const char* origin, uint64_t packet_index,
                                        qoalac352_apple_reference_oracle_result* result);
// Opens the calling thread's gate decoder for cookie ahead of the first
// packet (opening it costs far more than a decode, tens of milliseconds on a
// busy machine). The gate's verdicts are unchanged; false when the decoder
// cannot be opened, which the first gate then reports.
bool qoalac352_open_decode_gate_decoder(const std::vector<uint8_t>& cookie);
// Formats hex dump lines of the bytes and logs none of them.
void qoalac352_oracle_log_hex_chunks(const char* tag, uint64_t packet_index, const uint8_t* data, uint64_t bytes,
                                     uint64_t bytes_per_line);

}  // namespace qoown::alac352
