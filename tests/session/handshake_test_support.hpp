#pragma once
// Pieces shared by the handshake tests: the live session's stream
// configuration, a paired runtime against the loopback test receiver, and
// small text helpers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "control/rtsp_peer_support.hpp"
#include "session/airplay_runtime.hpp"
#include "session/runtime_test_support.hpp"

namespace qov::test {

// The configuration the playback session builds for a live stream: ALAC
// 16-bit stereo at 44100 Hz in 352-frame packets, type 96, the production
// SETUP2 candidate, and the buffer profile's SETUP latencies (values here
// chosen apart from the candidate's own 22050 / 44100).
inline StreamConfig live_stream_config() {
  StreamConfig c;
  c.sample_rate = 44100;
  c.channels = 2;
  c.frames_per_packet = 352;
  c.stream_type = 96;
  c.payload_type = 96;
  c.t103_burst_rate_x1000 = 3000;
  c.latency_min = 11025;
  c.latency_max = 88200;
  c.codec = "ALAC";
  c.audio_type_policy = -1;
  c.emit_is_media = true;
  c.emit_supports_dynamic_stream_id = true;
  c.emit_aac_config_keys = true;
  c.emit_stream_format_keys = true;
  c.setup2_schema_index = 9;
  c.setup2_schema_label = "D: production Type96/PT96";
  return c;
}

inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The whole line that starts with `prefix`, without its newline; "" when none.
inline std::string line_starting(const std::string& text, const std::string& prefix) {
  std::size_t at = text.rfind("\n" + prefix);
  if (at != std::string::npos) {
    at += 1;
  } else if (text.rfind(prefix, 0) == 0) {
    at = 0;
  } else {
    return "";
  }
  const std::size_t end = text.find('\n', at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

inline std::string hex_of(const uint8_t* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

inline uint32_t be32_at(const std::vector<uint8_t>& b, std::size_t at) {
  return (static_cast<uint32_t>(b[at]) << 24) | (static_cast<uint32_t>(b[at + 1]) << 16) |
         (static_cast<uint32_t>(b[at + 2]) << 8) | b[at + 3];
}

// Clears the handshake's fault seam when the test ends, however it ends.
class FaultHookGuard {
 public:
  explicit FaultHookGuard(std::function<bool(const std::string&)> hook) {
    QoOwnedAirplayRuntime::handshake_fault_hook_for_test = std::move(hook);
  }
  ~FaultHookGuard() { QoOwnedAirplayRuntime::handshake_fault_hook_for_test = nullptr; }
  FaultHookGuard(const FaultHookGuard&) = delete;
  FaultHookGuard& operator=(const FaultHookGuard&) = delete;
};

}  // namespace qov::test
