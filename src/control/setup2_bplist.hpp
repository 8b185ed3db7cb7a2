#pragma once
// The body of SETUP phase 2: a binary property list {streams: [stream]}
// announcing the audio stream, and the predicates that decide which codec
// family (AAC, 24-bit ALAC, production 16-bit ALAC) a StreamConfig describes.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "session/stream_config.hpp"

namespace qov::airplay_bplist {

constexpr uint32_t kSetup2DefaultLatencyMin = 22050;
constexpr uint32_t kSetup2DefaultLatencyMax = 132300;

// Serialises the SETUP phase 2 body for one candidate. The codec
// configuration argument, when not empty, replaces the config's
// codec_config. False with a reason (and an empty body) when the property
// list cannot be built; an empty body must never be sent as if it were one.
bool build_setup2_request(const StreamConfig& cfg, uint16_t control_port, uint32_t stream_connection_id,
                          const std::array<uint8_t, 32>& stream_key, const std::vector<uint8_t>& codec_config,
                          std::vector<uint8_t>& body, std::string& reason);

// Codec name "aac" (any case), else compression type 4, else an AAC audioFormat bit.
bool qozypro_setup2_cfg_is_aac(const StreamConfig& cfg);
// Codec name "alac" (any case) with 24 bits (depth or audioFormat bit) at 48000 Hz.
bool qozypro_setup2_cfg_is_alac24(const StreamConfig& cfg);
// The ct value: the configured compression type, else 4 for AAC and 2 otherwise.
uint32_t qozypro_setup2_ct_value(const StreamConfig& cfg);
// "AAC/F24/<rate>/2", "ALAC/S24/48000/2" or "ALAC/S16/44100/2".
std::string qozypro_setup2_format_name(const StreamConfig& cfg);
// The latencyMin sent: a set override, else latency_min, else 0 when
// QOZYPRO_ALLOW_EXPERIMENTAL_LATENCY0 is on, else 22050. Reads the variable
// on every call.
uint32_t qozypro_effective_setup2_latency_min(const StreamConfig& cfg);

}  // namespace qov::airplay_bplist

namespace qov {

// One line describing a SETUP phase 2 candidate and its body. Codec
// configuration appears only as length and fingerprint.
std::string setup2_candidate_contract_report_kix(const StreamConfig& cfg, const std::vector<uint8_t>& body,
                                                 uint16_t control_port, uint32_t stream_connection_id);

}  // namespace qov
