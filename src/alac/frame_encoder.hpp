#pragma once
// The ALAC encoder front end of one stream: it sets up one of five encoder
// lanes when it is constructed and turns the stream's interleaved 16-bit PCM
// into the access units that go on the wire.
//
//   lane 0  reference encoder; every packet passes the reference decode gate
//   lane 1  the same packets as lane 0, reported as gate-passed packets
//   lane 2  own escape encoder
//   lane 3  own adaptive-Golomb packets while the background reference check
//           shows them byte-identical to the reference packets, else the
//           reference encoder's packet
//   lane 4  own reference-exact encoder (qoALACenc_OracleKVBGold)
//
// Every lane fails closed: a lane that cannot be set up leaves the front end
// unavailable, and an unavailable front end produces no packet at all; no
// other lane or back end is tried in its place.
//
// Threads: constructed by the thread that builds the stream, used by the
// stream's audio worker only (one call at a time), destroyed after the
// stream's threads have been joined. Lane 3 owns one more thread, the
// reference-check worker, which the destructor drains and joins.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "alac/encoded_packet.hpp"

namespace qov {

struct AlacFrameEncoderImpl;
struct Ag0AppleOracleRuntime;

// The answer of the static lane probe the playback session runs before the
// handshake; no encoder outlives the probe.
struct AlacEncoderProbe {
  uint32_t frames_per_packet = 0;
  std::vector<uint8_t> magic_cookie;  // empty when the lane cannot work
  std::string message;
  bool available = false;
};

// Window label and text name of a lane: lane 0, and anything outside 1..16,
// is "auto_native_apple_ONLY".
const char* alac_lane_name(int lane_mode);
const char* alac_lane_label(int lane_mode);

// The packet_mode of a lane-4 packet: the encoder's own text, or, when it
// gives none, the kind of unit it made ("ag0_compressed" for a compressed
// unit, "escape_fallback" for a verbatim one). Never "unknown": the sender
// reports this text for every packet.
const char* alac_lane4_packet_mode(const char* encoder_mode, bool used_ag0_compressed);

// What one conversion of 16-bit PCM into 32-bit containers produced. x is
// the normalised single-precision value of a sample (s / 32768).
struct QoAlac32PcmSourceProof {
  double f32_rms = 0;             // root mean square of the x values
  double f32_peak = 0;            // largest |x|
  uint64_t s32_peak = 0;          // largest 32-bit magnitude (2^31 for INT32_MIN)
  uint64_t samples = 0;           // samples converted
  uint64_t full_scale_samples = 0;  // samples with x = -1 or x = 1
  double s32_rms = 0;             // root mean square of the 32-bit values
};

// True unless QOZYPRO_DISABLE_ALAC32_ARTIFACT_STIMULUS holds a non-empty
// value other than "0". Read anew on every call.
bool qov_alac32_artifact_stimulus_default_on();
// One normalised value into a signed 32-bit sample: x is clamped to [-1, 1]
// and scaled by 2147483647 (x >= 0) or 2147483648 (x < 0) in double
// precision, rounded half away from zero and saturated to the int32 range.
// A NaN gives 0.
int32_t qov_alac32_s32_from_normalized_f32(float x);
// out := count 32-bit samples, one per input sample (x = s / 32768 in single
// precision, then as above); proof describes them. A count of 0 gives an
// empty out and an all-zero proof. False, with out empty and the proof zero,
// when samples is null for a non-zero count or out cannot be allocated.
bool qov_pcm16_to_alac32_s32_native_via_normalized_f32(const int16_t* samples, size_t count, std::vector<int32_t>& out,
                                                        QoAlac32PcmSourceProof& proof);
// "qoAP_ ALAC32_PCM_SOURCE_CONVERSION:" line of one conversion.
std::string qov_alac32_pcm_source_proof_line(const char* provider, const char* mode,
                                             const QoAlac32PcmSourceProof& proof, uint64_t samples);
// "qoAP_ ALAC32_ARTIFACT_PACKET_ENERGY_PROOF:" line of one packet.
std::string qov_alac32_artifact_energy_line(const char* phase, int lane, uint64_t packet_index, bool stimulus_applied,
                                            const char* stimulus_reason, int32_t source_peak, double source_rms,
                                            uint64_t s32_peak, double s32_rms, uint64_t payload_bytes);

class AlacFrameEncoder {
 public:
  // 0 in sample_rate, channels or frames_per_packet stands for 44100, 2 and
  // 352. lane_mode 0..4 selects the lane (own_encoder is then ignored); any
  // other value selects lane 2 when own_encoder is true, else lane 0.
  AlacFrameEncoder(uint32_t sample_rate, uint32_t channels, uint32_t frames_per_packet, bool own_encoder,
                   int lane_mode);
  ~AlacFrameEncoder();
  AlacFrameEncoder(const AlacFrameEncoder&) = delete;
  AlacFrameEncoder& operator=(const AlacFrameEncoder&) = delete;
  AlacFrameEncoder(AlacFrameEncoder&&) noexcept;
  AlacFrameEncoder& operator=(AlacFrameEncoder&&) noexcept;

  // Fixed at construction; false for a moved-from front end.
  bool available() const;
  // One line describing the lane that was set up, or why it could not be.
  const std::string& backend() const;
  // The latest failure; empty until something fails. A successful call does
  // not clear it.
  const std::string& last_error() const;
  uint32_t frames_per_packet() const;
  // The effective lane, 0..4 (0 for a moved-from front end).
  int lane_mode() const;

  // Lanes that check each packet by decoding it (0, 1 and lane 3's
  // fallback) open the calling thread's check decoder now, so that the first
  // packet does not pay for it. Call it on the thread that will encode;
  // other lanes have nothing to open. False when the decoder cannot be opened.
  bool open_packet_check_on_this_thread();

  // Applies gain (clamped by the caller to at most 1.0) to every sample,
  // appends them to the samples still pending from earlier calls and
  // returns one packet per complete block of frames_per_packet frames, in
  // order. A sample count that is not a multiple of the channel count is
  // refused whole. Failures are reported through last_error() and fewer
  // packets; nothing is logged except lane 4's first-packet lines.
  std::vector<AlacEncodedPacket> encode_pcm16_interleaved(const std::vector<int16_t>& interleaved, float gain);
  // Emits nothing: the stream never drains a partial block.
  std::vector<AlacEncodedPacket> flush();

  // Checks a lane without keeping any encoder: the frames per packet it will
  // use, the cookie it will announce, whether it can work, and a text line.
  static AlacEncoderProbe probe_encoder_config(uint32_t sample_rate, uint32_t channels, uint32_t frames_per_packet,
                                               bool own_encoder, int lane_mode);
  // probe_encoder_config's frames; its message is copied when message is not null.
  static uint32_t probe_frames_per_packet(uint32_t sample_rate, uint32_t channels, uint32_t frames_per_packet,
                                          std::string* message, bool own_encoder, int lane_mode);

  // Lane 3's reference-check record (null in every other lane, and in lane 3
  // when the check is switched off). Tests and benchmarks read its counters
  // and use its fault seam; the stream itself never needs it.
  Ag0AppleOracleRuntime* oracle_runtime_for_test();

 private:
  std::unique_ptr<AlacFrameEncoderImpl> impl_;
};

}  // namespace qov
