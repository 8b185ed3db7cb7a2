#pragma once
// The reference-encoder check a buffered (type 103) session runs before it
// announces its codec: can the reference encoder be configured for 44100 Hz,
// 2 channels and 352-frame packets, and which cookie does it vend. It fails
// closed: no fallback encoder and no made-up cookie.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qov {

struct QoT103NativeAlacProbe {
  bool available = false;
  uint32_t sample_rate = 0;
  uint32_t channels = 0;
  uint32_t frames_per_packet = 0;
  std::vector<uint8_t> magic_cookie;
  std::string backend;
  std::string message;  // the cookie-contract status when available, else the error
};

struct QoT103EncodeResult {
  bool ok = false;
  std::vector<uint8_t> packet;
  uint32_t frames = 0;
  uint64_t packet_bytes = 0;
  bool encode_ok = false;
  bool oracle_ok = false;
  bool decode_ok = false;
  std::string message;
};

// A holder of one configured reference encoder.
class QoT103NativeOpenAlac352 {
 public:
  QoT103NativeOpenAlac352();
  ~QoT103NativeOpenAlac352();
  QoT103NativeOpenAlac352(const QoT103NativeOpenAlac352&) = delete;
  QoT103NativeOpenAlac352& operator=(const QoT103NativeOpenAlac352&) = delete;

  // 0 stands for 44100, 2 and 352; only exactly those are accepted. Always
  // starts from a fresh state. status (when given) receives the contract
  // status text on success and the error on failure.
  bool configure(uint32_t sample_rate, uint32_t channels, uint32_t frames_per_packet, std::string* status);
  bool available() const;
  const std::vector<uint8_t>& magic_cookie() const;
  const std::string& backend() const;
  const std::string& last_error() const;
  // One block (frames 0 = 352) through the encoder, released only when the
  // reference decoder turns it back into the same PCM byte for byte.
  QoT103EncodeResult encode_exact_352_pcm16(const int16_t* pcm, uint32_t frames);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

QoT103NativeAlacProbe qo_t103_probe_native_open_alac352(uint32_t sample_rate, uint32_t channels,
                                                         uint32_t frames_per_packet);

}  // namespace qov
