#pragma once
// The start point of one RTP stream: first sequence number, first RTP
// timestamp and SSRC, chosen from environment overrides or at random.
#include <cstdint>
#include <string>

namespace qov {

// The SSRC used when an override or a draw gives 0.
inline constexpr uint32_t kFallbackRtpSsrc = 0x514F2807;
// Random first sequence numbers lie in 1..4095, leaving at least 61441
// packets (over eight minutes) before the first wrap.
inline constexpr uint16_t kRtpSeqSafeMin = 1;
inline constexpr uint16_t kRtpSeqSafeMax = 4095;

struct RtpEpoch {
  uint16_t initial_seq = 0;
  uint32_t initial_rtp_timestamp = 0;
  uint32_t ssrc = 0;
  std::string description;
};

// Reads QOZYGTK_INITIAL_RTP_SEQ, QOZYGTK_INITIAL_RTP_SSRC,
// QOZYGTK_WASAPI_QPC_100NS and QOZYGTK_INITIAL_RTP_TIMESTAMP_44100; every
// call draws new random values.
RtpEpoch make_rtp_epoch();

}  // namespace qov
