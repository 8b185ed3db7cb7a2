#pragma once
// Pieces shared by the playback-session tests: a capture of every logged
// record (text without its time stamp, with the steady time the stamp
// carries), a loopback receiver on port 7000 of its own address, the session
// settings of a tone run, and the tone formula worked out here, apart from
// the sender's code.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "control/rtsp_peer_support.hpp"
#include "core/log_sink.hpp"
#include "peer/rtsp/rtsp_peer.hpp"
#include "playback/loopback_receiver.hpp"
#include "playback/session_globals.hpp"
#include "playback/session_start.hpp"
#include "state/shared_state.hpp"
#include "support/wait_until.hpp"

namespace qov::test {

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct LoggedRecord {
  std::string text;
  uint64_t steady_ns = 0;
};

class LogCapture {
 public:
  LogCapture() : verbose_("QOZYGTK_GUI_VERBOSE_LOG", "1") {
    instance() = this;
    set_log_console_push(&LogCapture::push);
  }
  ~LogCapture() {
    set_log_console_push(nullptr);
    instance() = nullptr;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The next record holding the needle is kept and then its tx_log throws
  // std::bad_alloc, as the sink does when memory runs out; later records log
  // as usual.
  void throw_once_on(const std::string& needle) {
    std::lock_guard lock(mu_);
    throw_on_ = needle;
  }

  std::vector<LoggedRecord> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Records holding `part`, in order. The searches run under the lock and
  // copy only what they return: a copy of every record per poll held up
  // each thread that logs for as long as a long session's capture took.
  std::vector<LoggedRecord> with(const std::string& part) const {
    std::vector<LoggedRecord> out;
    std::lock_guard lock(mu_);
    for (const LoggedRecord& r : records_)
      if (r.text.find(part) != std::string::npos) out.push_back(r);
    return out;
  }
  std::size_t count(const std::string& part) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), [&](const LoggedRecord& r) {
      return r.text.find(part) != std::string::npos;
    }));
  }
  // Occurrences of `part` in all records (a record may hold several lines).
  std::size_t occurrences(const std::string& part) const {
    std::size_t n = 0;
    std::lock_guard lock(mu_);
    for (const LoggedRecord& r : records_)
      for (std::size_t at = r.text.find(part); at != std::string::npos; at = r.text.find(part, at + 1)) ++n;
    return n;
  }
  // Position of the first record holding `part` (npos when none).
  std::size_t index_of(const std::string& part, std::size_t from = 0) const {
    std::lock_guard lock(mu_);
    for (std::size_t i = from; i < records_.size(); ++i)
      if (records_[i].text.find(part) != std::string::npos) return i;
    return std::string::npos;
  }
  std::string first(const std::string& part) const {
    const auto w = with(part);
    return w.empty() ? std::string() : w.front().text;
  }
  // Looks only at the records that came since its last look.
  bool wait_for(const std::string& part, int timeout_ms) const {
    std::size_t seen = 0;
    return wait_until(
        [&] {
          std::lock_guard lock(mu_);
          for (; seen < records_.size(); ++seen)
            if (records_[seen].text.find(part) != std::string::npos) return true;
          return false;
        },
        std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(10));
  }

 private:
  static LogCapture*& instance() {
    static LogCapture* p = nullptr;
    return p;
  }
  static void push(const std::string* lines, std::size_t n) {
    LogCapture* self = instance();
    if (self == nullptr) return;
    std::lock_guard lock(self->mu_);
    bool fail = false;
    for (std::size_t i = 0; i < n; ++i) {
      LoggedRecord r;
      r.text = lines[i];
      const std::size_t at = r.text.find(" log_utc=");
      if (at != std::string::npos) {
        const std::size_t s = r.text.find("log_steady_ns=", at);
        if (s != std::string::npos) r.steady_ns = std::stoull(r.text.substr(s + 14));
        r.text.erase(at);
      }
      if (!self->throw_on_.empty() && r.text.find(self->throw_on_) != std::string::npos) {
        self->throw_on_.clear();
        fail = true;
      }
      self->records_.push_back(std::move(r));
    }
    if (fail) throw std::bad_alloc();
  }

  ScopedEnv verbose_;
  mutable std::mutex mu_;
  std::vector<LoggedRecord> records_;
  std::string throw_on_;  // guarded by mu_
};

// The settings the Play action stores for a test-tone session on `lane`.
inline void store_tone_settings(int lane, uint32_t tone_channels = 2) {
  std::lock_guard lock(g_state.mu);
  g_state.source_mode = AudioSourceMode::TestTone;
  g_state.buffer_profile = kProfileMonitoring60;
  g_state.stream_type = 96;
  g_state.rtp_payload_type = 96;
  g_state.alac_lane = lane;
  g_state.alac_own_lane = lane >= 2 && lane <= 4;
  g_state.setup2_candidate_schema = 9;
  g_state.loop_audio_file = false;
  g_state.experiment30_lab = false;
  g_state.audio_path.clear();
  g_state.tone_channels = tone_channels;
}

// Waits until the session released the busy flag, then joins its thread.
inline bool wait_session_end(int timeout_ms) {
  if (!wait_until([] { return !g_state.playback_active.load(); }, std::chrono::milliseconds(timeout_ms),
                  std::chrono::milliseconds(10)))
    return false;
  join_playback_thread();
  return true;
}

// Frame i of the 1 kHz tone at -6 dBFS: round-to-nearest of
// sin(2 pi 1000 i / 44100) * 32767 * 10^(-6/20).
inline int16_t expected_tone_sample(uint64_t i) {
  const double amplitude = 32767.0 * std::pow(10.0, -6.0 / 20.0);  // 16422.402084...
  const double phase = static_cast<double>(i) / 44100.0 * (2.0 * 3.14159265358979323846 * 1000.0);
  return static_cast<int16_t>(std::lround(std::sin(phase) * amplitude));
}

}  // namespace qov::test

namespace qov::test {

inline void seed_scan(const std::vector<AirRxDevice>& devices) {
  std::lock_guard lock(g_state.mu);
  g_state.devices = devices;
  g_state.stereo_pair_groups.clear();
}

// What the receiver's stream must show for `packets` packets of one epoch:
// sequence +1 and timestamp +352 from packet to packet, one SSRC, the RTP
// payload type 96.
inline void expect_one_clean_epoch(const std::vector<testpeer::PeerRtpPacket>& pkts) {
  ASSERT_FALSE(pkts.empty());
  const uint32_t ssrc = pkts.front().header.ssrc;
  std::size_t bad_seq = 0, bad_ts = 0, bad_ssrc = 0, bad_pt = 0, unopened = 0;
  for (std::size_t i = 0; i < pkts.size(); ++i) {
    const auto& h = pkts[i].header;
    if (h.ssrc != ssrc) ++bad_ssrc;
    if (h.payload_type != 96) ++bad_pt;
    if (!pkts[i].opened) ++unopened;
    if (i == 0) continue;
    const auto& p = pkts[i - 1].header;
    if (static_cast<uint16_t>(p.seq + 1) != h.seq) ++bad_seq;
    if (static_cast<uint32_t>(p.timestamp + 352) != h.timestamp) ++bad_ts;
  }
  EXPECT_EQ(bad_seq, 0u);
  EXPECT_EQ(bad_ts, 0u);
  EXPECT_EQ(bad_ssrc, 0u);
  EXPECT_EQ(bad_pt, 0u);
  EXPECT_EQ(unopened, 0u);
}

// Checks the decoded PCM against the tone: `tone_frames` frames of the
// formula on both channels, then zeros up to `total_frames` (the pad).
// Returns the first mismatching frame, or -1.
inline int64_t first_tone_mismatch(const std::vector<int16_t>& pcm, uint64_t tone_frames, uint64_t total_frames) {
  if (pcm.size() < 2 * total_frames) return static_cast<int64_t>(pcm.size() / 2);
  for (uint64_t i = 0; i < total_frames; ++i) {
    const int16_t want = i < tone_frames ? expected_tone_sample(i) : 0;
    if (pcm[2 * i] != want || pcm[2 * i + 1] != want) return static_cast<int64_t>(i);
  }
  return -1;
}

inline uint64_t peak_resident_kib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  uint64_t kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %lu kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

}  // namespace qov::test
