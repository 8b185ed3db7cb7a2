/*
 * Builds the SETUP phase 2 property list with libplist and reports on a built candidate in one
 * line. effective_values resolves every field from a StreamConfig once, with a zero field meaning
 * its default, using the AAC and 24-bit ALAC predicates. build_setup2_request turns those values
 * into a {streams: [stream]} tree and serialises it to binary.
 * setup2_candidate_contract_report_kix derives its codec, format and latency fields through the
 * same effective_values. The stream key is wiped from the tree and from the serialised buffer
 * before libplist releases them.
 */
#include "control/setup2_bplist.hpp"

#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>

#include "core/env.hpp"
#include "core/scope_exit.hpp"
#include "core/secure_wipe.hpp"
#include "core/text.hpp"

namespace qov::airplay_bplist {

namespace {

// These audioFormat values are used when the config gives none. The two AAC values also make
// qozypro_setup2_cfg_is_aac true on their own.
constexpr uint32_t kAudioFormatAlac16 = 0x40000;
constexpr uint32_t kAudioFormatAlac24 = 0x200000;
constexpr uint32_t kAudioFormatAac44100 = 0x400000;
constexpr uint32_t kAudioFormatAac48000 = 0x800000;

std::string lower(const std::string& s) { return qozypro_dualmoon_workers1_ascii_lower(s); }

// Every value the body carries, worked out once from the config.
struct Effective {
  bool aac = false;
  bool alac24 = false;
  uint32_t stream_type = 96;
  bool buffered = false;
  uint32_t sample_rate = 44100;
  uint32_t channels = 2;
  uint32_t frames_per_packet = 352;
  uint32_t audio_format = kAudioFormatAlac16;
  uint32_t ct = 2;
  uint32_t latency_min = kSetup2DefaultLatencyMin;
  uint32_t latency_max = kSetup2DefaultLatencyMax;
  std::string identity;
  std::string format_name;
};

// AAC is tested before 24-bit ALAC here and in every later branch, so a config that meets both
// predicates is treated as AAC. Trace for AAC with sample_rate and frames_per_packet at 0: this
// gives 48000 Hz, 1024 frames and, since cfg.sample_rate is not 44100, kAudioFormatAac48000. A
// config with nothing set gives 44100 Hz, 352 frames and kAudioFormatAlac16.
Effective effective_values(const StreamConfig& cfg) {
  Effective e;
  e.aac = qozypro_setup2_cfg_is_aac(cfg);
  e.alac24 = qozypro_setup2_cfg_is_alac24(cfg);
  e.stream_type = cfg.stream_type != 0 ? cfg.stream_type : 96;
  // Stream type 103 implies buffered whatever the flag says; this feeds the automatic audioType
  // policy.
  e.buffered = e.stream_type == 103 || cfg.buffered;
  e.sample_rate = cfg.sample_rate != 0 ? cfg.sample_rate : (e.aac ? 48000 : 44100);
  e.channels = cfg.channels != 0 ? cfg.channels : 2;
  e.frames_per_packet = cfg.frames_per_packet != 0 ? cfg.frames_per_packet : (e.aac ? 1024 : 352);
  if (cfg.audio_format != 0) {
    e.audio_format = cfg.audio_format;
  } else if (e.aac) {
    e.audio_format = cfg.sample_rate == 44100 ? kAudioFormatAac44100 : kAudioFormatAac48000;
  } else if (e.alac24) {
    e.audio_format = kAudioFormatAlac24;
  } else {
    e.audio_format = kAudioFormatAlac16;
  }
  e.ct = qozypro_setup2_ct_value(cfg);
  e.latency_min = qozypro_effective_setup2_latency_min(cfg);
  // Precedence: the override flag (even with 0 frames), then a nonzero latency_max, then
  // kSetup2DefaultLatencyMax.
  e.latency_max = cfg.use_latency_max_override ? cfg.latency_max_override_frames
                                               : (cfg.latency_max != 0 ? cfg.latency_max
                                                                              : kSetup2DefaultLatencyMax);
  if (e.aac) {
    // Any AAC rate other than 44100, including the default 48000, gets the 48000 label.
    e.identity = e.sample_rate == 44100 ? "AAC_44100_F24_2_candidate" : "AAC_48000_F24_2_candidate";
  } else if (e.alac24) {
    e.identity = "ALAC_48000_S24_2_candidate";
  } else {
    e.identity = "ALAC_44100_S16_2_production_or_ap2_realtime_candidate";
  }
  e.format_name = qozypro_setup2_format_name(cfg);
  return e;
}

// The dictionary takes each new node, so it is released together with the root.
void set_uint(plist_t dict, const char* key, uint64_t v) { plist_dict_set_item(dict, key, plist_new_uint(v)); }
void set_text(plist_t dict, const char* key, const std::string& v) {
  plist_dict_set_item(dict, key, plist_new_string(v.c_str()));
}
void set_data(plist_t dict, const char* key, const std::vector<uint8_t>& v) {
  plist_dict_set_item(dict, key, plist_new_data(reinterpret_cast<const char*>(v.data()), v.size()));
}

}  // namespace

// Any one of the three tests is enough, so compression type 4 marks AAC even under another codec
// name.
bool qozypro_setup2_cfg_is_aac(const StreamConfig& cfg) {
  return lower(cfg.codec) == "aac" || cfg.compression_type == 4 || cfg.audio_format == kAudioFormatAac44100 ||
         cfg.audio_format == kAudioFormatAac48000;
}

// All conditions must hold, so a 24-bit ALAC config at 44100 Hz is not in this family and gets the
// 16-bit defaults.
bool qozypro_setup2_cfg_is_alac24(const StreamConfig& cfg) {
  return lower(cfg.codec) == "alac" &&
         (cfg.effective_bit_depth == 24 || cfg.audio_format == kAudioFormatAlac24) && cfg.sample_rate == 48000;
}

// A nonzero configured compression type wins even when it disagrees with the codec.
uint32_t qozypro_setup2_ct_value(const StreamConfig& cfg) {
  if (cfg.compression_type != 0) return cfg.compression_type;
  return qozypro_setup2_cfg_is_aac(cfg) ? 4 : 2;
}

std::string qozypro_setup2_format_name(const StreamConfig& cfg) {
  if (qozypro_setup2_cfg_is_aac(cfg)) {
    // An AAC config with sample_rate 0 is named with 48000, matching the default rate
    // effective_values picks.
    return "AAC/F24/" + std::to_string(cfg.sample_rate != 0 ? cfg.sample_rate : 48000) + "/2";
  }
  if (qozypro_setup2_cfg_is_alac24(cfg)) return "ALAC/S24/48000/2";
  return "ALAC/S16/44100/2";
}

// A latency_min of 0 does not select the default directly. The environment variable is read first,
// and only "1", "true", "yes" or "on" in any case select 0.
uint32_t qozypro_effective_setup2_latency_min(const StreamConfig& cfg) {
  if (cfg.use_latency_min_override) return cfg.latency_min_override_frames;
  if (cfg.latency_min != 0) return cfg.latency_min;
  const auto v = env_get("QOZYPRO_ALLOW_EXPERIMENTAL_LATENCY0");
  if (v && !v->empty()) {
    const std::string l = lower(*v);
    if (l == "1" || l == "true" || l == "yes" || l == "on") return 0;
  }
  return kSetup2DefaultLatencyMin;
}

bool build_setup2_request(const StreamConfig& cfg, uint16_t control_port, uint32_t stream_connection_id,
                          const std::array<uint8_t, 32>& stream_key, const std::vector<uint8_t>& codec_config,
                          std::vector<uint8_t>& body, std::string& reason) {
  // Cleared first, so every failure return leaves an empty body.
  body.clear();
  const Effective e = effective_values(cfg);
  const bool media = e.aac || e.alac24;
  // The argument wins only when it has bytes; otherwise the config's codec_config is used.
  const std::vector<uint8_t>& config_bytes = !codec_config.empty() ? codec_config : cfg.codec_config;

  plist_t root = plist_new_dict();
  plist_t streams = plist_new_array();
  plist_t stream = plist_new_dict();
  // Nothing is linked yet, so each node is freed on its own.
  if (root == nullptr || streams == nullptr || stream == nullptr) {
    plist_free(root);
    plist_free(streams);
    plist_free(stream);
    reason = "SETUP2 body build failed: property-list nodes could not be created";
    return false;
  }
  // The tree is whole from here, so one free releases it. The stream key sits
  // in its data node and in the serialised buffer: both are wiped before
  // libplist releases them, on every way out (memory running out between two
  // steps included).
  plist_array_append_item(streams, stream);
  plist_dict_set_item(root, "streams", streams);
  plist_t shk = nullptr;
  char* bin = nullptr;
  uint32_t len = 0;
  // Declared before any key is set, so every return below runs it. It captures bin, len and shk by
  // reference, so it sees the values they hold when the function leaves.
  const ScopeExit release([&] {
    if (bin != nullptr) {
      wipe_memory(bin, len);
      plist_to_bin_free(bin);
    }
    uint64_t shk_len = 0;
    // The key bytes are wiped in place inside the data node before the root free releases them.
    if (const char* p = shk != nullptr ? plist_get_data_ptr(shk, &shk_len) : nullptr; p != nullptr) {
      wipe_memory(const_cast<char*>(p), static_cast<std::size_t>(shk_len));
    }
    plist_free(root);
  });

  set_uint(stream, "type", e.stream_type);
  set_uint(stream, "audioFormat", e.audio_format);
  // Media mode covers AAC and 24-bit ALAC. The production 16-bit ALAC stream gets "default" and
  // none of the keys in this block.
  set_text(stream, "audioMode", media ? "media" : "default");
  if (media) {
    const std::string codec = e.aac ? "aac" : "alac";
    // The payload type is 96, or 103 for stream type 103, unless the config sets one.
    set_uint(stream, "payloadType", cfg.payload_type != 0 ? cfg.payload_type : (e.stream_type == 103 ? 103 : 96));
    set_text(stream, "codec", codec);
    set_text(stream, "codecName", codec);
    set_text(stream, "formatName", e.format_name);
    set_text(stream, "streamIdentity", e.identity);
    set_uint(stream, "codecFrameSize", e.frames_per_packet);
    set_uint(stream, "sampleRate", e.sample_rate);
    set_uint(stream, "channels", e.channels);
    set_uint(stream, "effectiveBitDepth", cfg.effective_bit_depth != 0 ? cfg.effective_bit_depth : 24);
    set_uint(stream, "pcmContainerBits",
             cfg.pcm_container_bits != 0 ? cfg.pcm_container_bits : (e.aac ? 32 : 24));
    // 24-bit ALAC always carries these two keys; other media streams carry them only when the
    // config asks.
    if (cfg.emit_stream_format_keys || e.alac24) {
      set_uint(stream, "ssrcStreamFormatIdentity", e.audio_format);
      set_uint(stream, "streamFormat", e.audio_format);
    }
  }
  // A negative policy is chosen automatically: 0 for a buffered stream, 1 otherwise. Policy 0, and
  // any value outside 1 to 3, writes no audioType key.
  int32_t policy = cfg.audio_type_policy;
  if (policy < 0) policy = e.buffered ? 0 : 1;
  if (policy == 1) {
    set_uint(stream, "audioType", e.stream_type);
  } else if (policy == 2) {
    set_text(stream, "audioType", "default");
  } else if (policy == 3) {
    set_text(stream, "audioType", "media");
  }
  if (cfg.emit_is_media) plist_dict_set_item(stream, "isMedia", plist_new_bool(1));
  if (cfg.emit_supports_dynamic_stream_id) plist_dict_set_item(stream, "supportsDynamicStreamID", plist_new_bool(1));
  set_uint(stream, "ct", e.ct);
  set_uint(stream, "spf", e.frames_per_packet);
  set_uint(stream, "sr", e.sample_rate);
  set_uint(stream, "ch", e.channels);
  set_uint(stream, "latencyMin", e.latency_min);
  set_uint(stream, "latencyMax", e.latency_max);
  set_uint(stream, "controlPort", control_port);
  set_uint(stream, "streamConnectionID", stream_connection_id);
  // Kept in shk so the release step can find and wipe the key after the stream dictionary has
  // taken the node.
  shk = plist_new_data(reinterpret_cast<const char*>(stream_key.data()), stream_key.size());
  plist_dict_set_item(stream, "shk", shk);
  // AAC codec configuration is written only when bytes exist and the config asks for it. It then
  // appears under three keys with identical bytes.
  if (e.aac && !config_bytes.empty() && cfg.emit_aac_config_keys) {
    set_data(stream, "codecConfig", config_bytes);
    set_data(stream, "aacConfig", config_bytes);
    set_data(stream, "extradata", config_bytes);
  }
  if (e.aac && cfg.emit_aac_fmtp) set_text(stream, "fmtp", "AAC_48000_F24_2_candidate_no_alac_fmtp");
  // Any non-AAC stream puts its codec configuration under asc whenever bytes are present; no flag
  // is needed.
  if (!e.aac && !config_bytes.empty()) set_data(stream, "asc", config_bytes);

  plist_to_bin(root, &bin, &len);
  // Copied out so the serialised buffer, which holds the key, can be wiped and freed by the
  // release step.
  if (bin != nullptr && len > 0) body.assign(bin, bin + len);
  if (body.empty()) {
    reason = "SETUP2 body build failed: plist_to_bin produced no bytes for candidate " +
             (cfg.setup2_contract_name.empty() ? std::string("selected_setup2_contract") : cfg.setup2_contract_name);
    return false;
  }
  return true;
}

}  // namespace qov::airplay_bplist

namespace qov {

// Codec, format name, identity, audioFormat, ct and latencies come from effective_values, the same
// derivation the builder uses. The body is read only for its length and first eight bytes, and
// codec configuration is taken from the config alone.
std::string setup2_candidate_contract_report_kix(const StreamConfig& cfg, const std::vector<uint8_t>& body,
                                                 uint16_t control_port, uint32_t stream_connection_id) {
  using namespace airplay_bplist;
  const Effective e = effective_values(cfg);
  auto b = [](bool v) { return v ? "true" : "false"; };
  const uint32_t st = cfg.stream_type != 0 ? cfg.stream_type : 96;
  const char* stream_class = st == 96 ? "type96_realtime" : st == 103 ? "type103_buffered" : "unknown_or_lab";
  char af_hex[16];
  // Uppercase hex without leading zeros; a uint32_t needs at most eight digits, well inside the
  // buffer.
  std::snprintf(af_hex, sizeof af_hex, "%X", e.audio_format);
  const uint32_t fpp = cfg.frames_per_packet != 0 ? cfg.frames_per_packet : 352;
  const std::string cfg_len = std::to_string(cfg.codec_config.size());
  const std::string cfg_fp = fnv64_hex(cfg.codec_config);

  std::string out;
  out += "setup2_contract_name=" +
         (cfg.setup2_contract_name.empty() ? std::string("selected_setup2_contract") : cfg.setup2_contract_name);
  out += " bplist_header=" + (body.size() < 8 ? std::string("short") : std::string(body.begin(), body.begin() + 8));
  out += " body_len=" + std::to_string(body.size());
  out += " stream_type=" + std::to_string(st);
  out += std::string(" stream_class=") + stream_class;
  out += " rtp_payload_type=" + std::to_string(cfg.payload_type);
  out += std::string(" airplay_buffered_audio=") + b(cfg.buffered || st == 103);
  out += " audioType_policy=" + std::to_string(cfg.audio_type_policy);
  out += std::string(" emit_isMedia=") + b(cfg.emit_is_media);
  out += std::string(" emit_supportsDynamicStreamID=") + b(cfg.emit_supports_dynamic_stream_id);
  out += std::string(" codec=") + (e.aac ? "aac" : "alac");
  out += " format_name=" + e.format_name;
  out += " stream_identity=" + e.identity;
  out += std::string(" audioFormat=0x") + af_hex;
  out += " ct=" + std::to_string(e.ct);
  out += " spf=" + std::to_string(fpp);
  out += " codec_frame_size=" + std::to_string(fpp);
  out += " sr=" + std::to_string(cfg.sample_rate != 0 ? cfg.sample_rate : 44100);
  out += " ch=" + std::to_string(cfg.channels != 0 ? cfg.channels : 2);
  out += " latencyMin=" + std::to_string(e.latency_min);
  out += " latencyMax=" + std::to_string(e.latency_max);
  out += " local_control_port=" + std::to_string(control_port);
  out += " streamConnectionID=" + std::to_string(stream_connection_id);
  // Fixed at 32 because the builder's key parameter is a 32-byte array; the key itself is never
  // printed.
  out += " shk_len=32";
  // Length and fingerprint go under the AAC names or the ALAC names depending on the codec, and
  // the other pair gets a placeholder.
  out += " aac_config_len=" + (e.aac ? cfg_len : std::string("0"));
  out += " aac_config_hash_only=" + (e.aac ? cfg_fp : std::string("none"));
  out += " alac_asc_len=" + (e.aac ? std::string("0") : cfg_len);
  out += " asc_hash_only=" + (e.aac ? std::string("none_for_aac") : cfg_fp);
  out += std::string(" raop_fmtp_absent_for_aac=") + b(e.aac && !cfg.emit_aac_fmtp);
  out += std::string(" qoT103_native_alac_mirror_reused=") + b(!e.aac && !e.alac24 && st == 103);
  out += " no_raw_keys=true";
  return out;
}

}  // namespace qov
