#pragma once
// The eleven milestone health flags of one streaming session, filled from its
// transport markers by the session's lifecycle proof.
#include <string>

namespace qov {

struct SessionHealth {
  bool discovery_ok = false;
  bool endpoint_ok = false;
  bool setup_record_ok = false;
  bool crypto_material_ok = false;
  bool rtp_worker_started = false;
  bool first_rtp_packet_sent = false;
  bool pt84_sent = false;
  bool pt85_rtx_fulfilled = false;
  bool feedback_ok = false;
  bool buffer_progress_ok = false;
  bool strict_homepod_audio_ok = false;

  // "discovery_ok=<1|0> ... strict_homepod_audio_ok=<1|0>", flags as 1 or 0,
  // no newline.
  std::string summary() const;
};

}  // namespace qov
