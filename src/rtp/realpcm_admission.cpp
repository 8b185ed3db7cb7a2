/*
 * Checks one packet against fixed rules in a set order and reports the first failure. The order is
 * frame counts, then the underflow flag, forbidden origin substrings, the marker, the real-PCM
 * flag, and last an exact origin match.
 */
#include "rtp/realpcm_admission.hpp"

namespace qov {

bool qozypro_strict_wasapi_realpcm_packet_ok(uint32_t frame_delta, uint32_t meta_samples, const std::string& origin,
                                             uint32_t real_input_frames, uint32_t zero_pad_frames, bool underflow,
                                             bool marker_applied, bool final_pcm_real, std::string& reason) {
  auto refuse = [&reason](std::string why) {
    reason = std::move(why);
    return false;
  };
  if (frame_delta != 352) return refuse("frame_delta_not_352");
  if (meta_samples != 352) return refuse("meta_samples_not_352");
  if (real_input_frames != 352) return refuse("real_input_frames_not_352");
  if (zero_pad_frames != 0) return refuse("zero_pad_frames_nonzero");
  if (underflow) return refuse("underflow_metadata_true");
  // The substring tests come before the exact match, so an origin such as real_pcm_drain is
  // refused as forbidden_origin_drain_real_pcm_drain, not as origin_not_real_pcm.
  if (origin.find("flush") != std::string::npos) return refuse("forbidden_origin_flush_" + origin);
  if (origin.find("drain") != std::string::npos) return refuse("forbidden_origin_drain_" + origin);
  if (origin.find("underflow") != std::string::npos) return refuse("forbidden_origin_underflow_" + origin);
  if (marker_applied) return refuse("final_pcm_marker_applied");
  if (!final_pcm_real) return refuse("final_pcm_real_packet_false");
  if (origin != "real_pcm_audio" && origin != "real_pcm_low_energy") return refuse("origin_not_real_pcm_" + origin);
  reason = "ok";
  return true;
}

}  // namespace qov
