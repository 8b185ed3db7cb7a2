#pragma once
// Names of the audio stream shapes the sender distinguishes, the mapping of
// numbered send modes onto them, and the parse of a receiver's feature
// tokens into a service selection. Descriptive only: no streaming decision
// reads these records.
#include <cstdint>
#include <string>

namespace qoap2rt {

struct StreamIdentity {
  const char* name = "";
  const char* format_name = "";
  uint32_t audio_format = 0;
  uint32_t sample_rate = 0;
  uint32_t effective_bit_depth = 0;
  uint32_t pcm_container_bits = 0;
  uint32_t channels = 0;
  uint32_t codec_frame_size = 0;
  uint32_t rtp_payload_type = 0;
  const char* codec = "";
  const char* timing_class = "";
  const char* transport_class = "";
  const char* renderer_contract = "";
};

inline constexpr StreamIdentity kClassicRaopAlac16{
    "ALAC_44100_S16_2_classic_raop", "ALAC/44100/S16_LE/2", 0x40000, 44100, 16, 16, 2, 352, 96, "ALAC",
    "raop_realtime", "classic_raop_type96", "raop_type96_alac16_44k1_stereo_352f"};
inline constexpr StreamIdentity kAp2RealtimeAlac16{
    "ALAC_44100_S16_2_ap2_realtime_candidate", "ALAC/44100/S16_LE/2", 0x40000, 44100, 16, 16, 2, 352, 96, "ALAC",
    "ap2_realtime", "airplay2_realtime_pt96", "airplay2_realtime_alac_pt96"};
inline constexpr StreamIdentity kAp2BufferedAacF24{
    "AAC_48000_F24_2_candidate", "AAC/48000/F24_LE/2", 0x800000, 48000, 24, 32, 2, 1024, 103, "AAC",
    "ap2_buffered", "airplay2_buffered_pt103", "ap2_buffered_or_format_aware_pt103_not_raop_type96"};
inline constexpr StreamIdentity kAp2BufferedAlacS24{
    "ALAC_48000_S24_2_candidate", "ALAC/48000/S24_LE/2", 0x200000, 48000, 24, 32, 2, 352, 103, "ALAC",
    "ap2_buffered_or_realtime_format_aware", "airplay2_format_identity", "ap2_like_not_raop_type96"};

const StreamIdentity& classic_raop_alac16_realtime();
const StreamIdentity& ap2_realtime_alac16_pt96();
const StreamIdentity& ap2_buffered_aac48000_f24_pt103();
const StreamIdentity& ap2_buffered_alac48000_s24();

enum class PayloadClass : uint32_t {
  Unknown = 0,
  RealtimeAlac = 96,
  BufferedAac = 103,
};

enum class CriticalStage : uint8_t {
  BonjourCapabilityDiscovery = 0,
  HkpPairSetup = 1,
  HkpPairVerify = 2,
  SessionEncryptionReady = 3,
  RtspLikeBplistControlReady = 4,
  SetupPhase1Session = 5,
  SetupPhase2Stream = 6,
  RecordStart = 7,
  GlobalMasterClockGraphSync = 8,
  RtpTransportReady = 9,
  FeedbackAlive = 10,
};
inline constexpr int kCriticalStageCount = 11;

enum class ClockSyncMode : uint8_t {
  Unknown = 0,
  NTP = 1,
  PTP = 2,
};

// What discovery saw of one receiver.
struct CapabilityEvidence {
  bool airplay_service_seen = false;
  bool raop_service_seen = false;
  bool companion_service_seen = false;
  std::string features_hi;
  std::string features_lo;
  std::string srcvers;
  std::string model;
  std::string device_id;
  std::string host;
};

// The two feature words and the hints drawn from them; a selection carries
// them as the parse gave them.
struct FeatureWordHints {
  uint64_t features_lo = 0;
  uint64_t features_hi = 0;
  bool supports_airplay2_hint = false;
  bool supports_buffered_audio_hint = false;
  bool low_word_audio_hint = false;
  bool supports_ptp_hint = false;
  bool low_word_raop_hint = false;
  bool low_word_metadata_hint = false;
  bool high_word_extended_hint = false;
};

// The hints follow only from which feature words parsed, not from their bits.
struct FeatureTokenParse : FeatureWordHints {
  bool parsed = false;
  std::string reason;
};

struct BonjourSelection : FeatureWordHints {
  bool airplay_seen = false;
  bool raop_seen = false;
  bool companion_seen = false;
  bool airplay_selected = false;
  bool raop_legacy_fallback = false;
  std::string selected_service = "unknown";
  std::string host;
  uint16_t airplay_port = 0;
  uint16_t raop_port = 0;
  uint16_t companion_port = 0;
  bool features_parsed = false;
  std::string reason;
};

bool is_aac48000_f24_send_mode(int mode);  // 15, 16
bool is_alac48000_s24_mode(int mode);      // 12..14
bool is_ap2_lab_mode(int mode);            // 12..16
bool requires_true_ap2_taxonomy(int mode);
bool requires_hkp_pairing(int mode);
uint32_t setup_stream_type_for_mode(int mode, uint32_t configured);
uint8_t rtp_payload_type_for_mode(int mode, uint8_t configured);
uint32_t codec_frame_size_for_mode(int mode, uint32_t configured);
std::string identity_kv_for_mode(int mode);

PayloadClass payload_class_from_type(uint32_t payload_type);
const char* payload_class_label(PayloadClass c);
uint32_t normalize_payload_type(uint32_t payload_type);
const char* stage_label(CriticalStage stage);
const char* clock_sync_label(ClockSyncMode mode);
const char* bool_word(bool value);

// "0x" and eight upper-case hex digits.
std::string hex32(uint32_t value);
std::string identity_kv(const StreamIdentity& identity);
std::string dropdown_truth_for_mode(int mode);
std::string critical_path_banner();

// Hex digits of the text (after an optional 0x/0X prefix on texts longer
// than two characters); every other character is skipped. ok tells whether
// any digit was seen.
uint64_t parse_hex_token(std::string text, bool& ok);
FeatureTokenParse parse_feature_tokens(const std::string& high_word, const std::string& low_word);
BonjourSelection make_bonjour_selection(const CapabilityEvidence& evidence, uint16_t airplay_port,
                                        uint16_t raop_port, uint16_t companion_port);

}  // namespace qoap2rt
