#pragma once
// The transport milestone record: ten flags that together say whether one
// receiver session carried audio end to end, four further flags, seven
// counters and a detail text per flag. It describes and never steers; each
// holder keeps it under its own mutex and formats copies outside the lock.
#include <cstdint>
#include <string>

namespace qov {

struct MMarkerProofs {
  bool m1 = false;   // RTP sender thread started
  bool m2 = false;   // first sealed RTP/ALAC packet sent in full
  bool m3 = false;   // RECORD accepted with key material bound
  bool m4 = false;   // first PT84 sent
  bool m5 = false;   // receiver-origin PT85 fulfilled
  bool m6 = false;   // /feedback answered 2xx
  bool m7 = false;   // discovery services merged into one receiver
  bool m8 = false;   // RAOP endpoint proven
  bool m9 = false;   // owned stream route
  bool m10 = false;  // buffer progress without closed events
  bool m11 = false;  // render continuity (session's final record only)
  bool m13 = false;  // receiver volume accepted
  bool m14 = false;  // local ALAC decode proof (no setter in use)
  bool m15 = true;   // PCM quality proof: true unless someone proves otherwise
  uint64_t packets = 0;
  uint64_t bytes = 0;
  uint64_t ingress_frames = 0;
  uint64_t egress_frames = 0;
  uint64_t submitted_blocks = 0;
  uint64_t backpressure = 0;
  uint64_t closed = 0;
  std::string m1_detail;
  std::string m2_detail;
  std::string m3_detail;
  std::string m4_detail;
  std::string m5_detail;
  std::string m6_detail;
  std::string m7_detail;
  std::string m8_detail;
  std::string m9_detail;
  std::string m10_detail;
  std::string m11_detail;
  std::string m13_detail;
  std::string m14_detail;
  std::string m15_detail;
  std::string receiver_capability_dump;
  std::string stream_identity_audit;
  std::string spare_text;

  // All ten of M1..M10; M11..M15 do not count.
  bool strict_homepod_audio_ok() const;
  // "<label>: M1=.. M10=.. m1_m10_transport_ok=.. packets=.. ... closed=..", no newline.
  std::string one_line(const std::string& label) const;
  // The multi-line proof report, every line ending in "\n".
  std::string report() const;
  // The PENDING state: RECORD accepted, nothing sent yet.
  bool is_post_record_pending() const;
};

// The detail a stream handle writes with M9 whenever it is constructed.
inline constexpr const char* kMMarkerOwnedRouteDetail =
    "owned_kix_stream_handle=true legacy_sender_present=false fallback_route_enabled=false";

// The record update behind StreamHandle::mark_m10_progress, for the handle to
// apply under its own mutex: stores the five counts, decides M10 and rewrites
// its detail. `worker_exception_text` is the audio worker's exception text
// (empty when it ended normally).
void mmarker_apply_m10_progress(MMarkerProofs& rec, uint64_t ingress_frames, uint64_t egress_frames,
                                uint64_t submitted_blocks, uint64_t backpressure_events,
                                uint64_t closed_events, bool worker_exception,
                                const std::string& worker_exception_text);

}  // namespace qov
