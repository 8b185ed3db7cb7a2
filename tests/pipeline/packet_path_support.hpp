#pragma once
// Shared pieces of the packet-path tests: handles built for a loopback
// receiver, access units, and a packet clock the test drives.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "alac/encoded_packet.hpp"
#include "pipeline/stream_handle.hpp"
#include "rtp/epoch.hpp"
#include "rtp/pacing.hpp"

namespace qov::test {

inline std::array<uint8_t, 32> test_stream_key() {
  std::array<uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0x40 + 3 * i);
  return k;
}

inline RtpEpoch test_epoch(uint16_t seq, uint32_t ts, uint32_t ssrc = 0x51525354) {
  RtpEpoch e;
  e.initial_seq = seq;
  e.initial_rtp_timestamp = ts;
  e.ssrc = ssrc;
  e.description = "test_epoch";
  return e;
}

// A stream to dst_ip:data_port (no data socket when dst_ip is empty), with a
// control endpoint when control_port is non-zero.
inline std::unique_ptr<StreamHandle> make_stream(const std::string& dst_ip, uint16_t data_port, const RtpEpoch& epoch,
                                                 const std::string& control_ip = "", uint16_t control_port = 0,
                                                 int control_fd = -1, uint16_t control_local_port = 0) {
  return std::make_unique<StreamHandle>(dst_ip, data_port, epoch, test_stream_key(), MMarkerProofs{}, 352,
                                        control_ip, control_port, control_local_port, control_fd, false, 0, 96, 0,
                                        3000, 96);
}

// One access unit as the encoder front end hands it over: captured PCM that
// passes the live admission.
inline AlacEncodedPacket real_unit(std::size_t payload_len = 200, uint8_t fill = 0x11) {
  AlacEncodedPacket p;
  p.payload.assign(payload_len, fill);
  p.frames = 352;
  p.origin = "real_pcm_audio";
  p.real_input_frames = 352;
  p.final_pcm_real_packet = true;
  p.source_peak = 16384;
  p.source_rms = 8192;
  return p;
}

// Hands one unit to the queue as the audio worker does, mutex held.
inline void queue_unit(StreamHandle& h, AlacEncodedPacket unit, uint32_t frames = 352) {
  std::lock_guard lk(h.mutex);
  std::vector<uint8_t> payload = std::move(unit.payload);
  h.queue_alac_payload_locked(std::move(payload), frames, unit);
}

// A packet clock the test drives. In free mode every sleep returns at once
// and moves the clock to the deadline; in gated mode each sleep waits until
// the test lets it go, so the test can act while the sender sleeps.
class ManualPacketClock : public PacketClock {
 public:
  explicit ManualPacketClock(int64_t start_ns) : now_(start_ns) {}

  int64_t now_ns() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  void sleep_until_ns(int64_t deadline_ns) const override {
    std::unique_lock lk(mu_);
    sleep_targets_.push_back(deadline_ns);
    cv_.notify_all();
    cv_.wait(lk, [&] { return !gated_ || releases_ > 0; });
    if (gated_) --releases_;
    now_ = std::max(now_, deadline_ns);
  }

  void advance(int64_t ns) {
    std::lock_guard lk(mu_);
    now_ += ns;
  }
  void set_gated(bool gated) {
    std::lock_guard lk(mu_);
    gated_ = gated;
    cv_.notify_all();
  }
  // Waits until the sender has entered its n-th sleep (1-based).
  bool wait_for_sleeps(std::size_t n, int timeout_ms = 20000) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return sleep_targets_.size() >= n; });
  }
  void release_one() {
    std::lock_guard lk(mu_);
    ++releases_;
    cv_.notify_all();
  }
  std::vector<int64_t> sleep_targets() const {
    std::lock_guard lk(mu_);
    return sleep_targets_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int64_t now_;
  mutable std::vector<int64_t> sleep_targets_;
  mutable int releases_ = 0;
  bool gated_ = false;
};

}  // namespace qov::test
