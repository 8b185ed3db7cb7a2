// A 10 s WAV file played by a whole session to the loopback receiver: the
// file decoder, the paced router, the reservoir, the bridge, the stream and
// the receiver's own ALAC decoder in one run.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "playback/session_test_support.hpp"
#include "playback/stop_requests.hpp"

namespace qov {
namespace {

constexpr uint64_t kFileFrames = 441000;  // 10 s at 44100 Hz

// Left 440 Hz at half scale, right 1000 Hz at a quarter, worked out here.
int16_t file_sample(uint64_t frame, int channel) {
  const double pi = 3.14159265358979323846;
  const double t = static_cast<double>(frame) / 44100.0;
  const double v = channel == 0 ? 16384.0 * std::sin(2 * pi * 440.0 * t) : 8192.0 * std::sin(2 * pi * 1000.0 * t);
  return static_cast<int16_t>(std::lround(v));
}

void put_le(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A canonical 44-byte-header PCM16 stereo WAV file.
bool write_wav(const std::string& path) {
  std::vector<uint8_t> b;
  const uint32_t data_bytes = static_cast<uint32_t>(kFileFrames * 4);
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  put_le(b, 36 + data_bytes, 4);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_le(b, 16, 4);
  put_le(b, 1, 2);          // PCM
  put_le(b, 2, 2);          // channels
  put_le(b, 44100, 4);      // rate
  put_le(b, 44100 * 4, 4);  // bytes per second
  put_le(b, 4, 2);          // block align
  put_le(b, 16, 2);         // bits
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  put_le(b, data_bytes, 4);
  for (uint64_t i = 0; i < kFileFrames; ++i) {
    put_le(b, static_cast<uint16_t>(file_sample(i, 0)), 2);
    put_le(b, static_cast<uint16_t>(file_sample(i, 1)), 2);
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  return std::fclose(f) == 0 && ok;
}

TEST(FileSession, TenSecondWavReachesTheReceiver) {
  char dir[] = "/tmp/qov_file_session_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/ten seconds.wav";
  ASSERT_TRUE(write_wav(path));

  test::LogCapture log;
  auto peer = test::start_receiver(92);
  ASSERT_TRUE(peer);
  test::store_tone_settings(2);
  {
    std::lock_guard lock(g_state.mu);
    g_state.source_mode = AudioSourceMode::AudioFile;
    g_state.audio_path = path;
  }
  play_audio_to_airrx("127.0.0.92", "", 1.0f, -1, "", 0);
  const bool ended = test::wait_session_end(90000);
  std::remove(path.c_str());
  ::rmdir(dir);
  ASSERT_TRUE(ended);

  EXPECT_EQ(peer->requests_of("RECORD").size(), 1u);
  EXPECT_EQ(peer->requests_of("TEARDOWN").size(), 1u);
  const auto pkts = peer->media().rtp_packets();
  test::expect_one_clean_epoch(pkts);
  for (const auto& v : peer->media().violations()) ADD_FAILURE() << v.kind << " " << v.detail;
  EXPECT_EQ(log.count("WIN015_FILE_PREDECODE_BEFORE_SETUP_RECORD_DISABLED"), 1u);
  EXPECT_TRUE(test::contains(log.first("RC3A_FILE_FSM_FINALIZATION_EVIDENCE:"),
                             "natural_eof=true stop_requested=false open_failed=false decoded_frames=441000"))
      << log.first("RC3A_FILE_FSM_FINALIZATION_EVIDENCE:");

  // A file is fed on the sender's own clock, so it reaches the receiver
  // unresampled: every whole block of 352 frames, sample for sample, and
  // nothing else. 441000 = 1252 * 352 + 296; the bridge forwards whole
  // blocks only, so the 296 frames past the last one do not leave.
  const std::vector<int16_t> pcm = peer->media().decoded_pcm();
  const uint64_t whole = kFileFrames / 352 * 352;
  ASSERT_EQ(pcm.size() / 2, whole) << "the file came out " << static_cast<int64_t>(pcm.size() / 2) - 441000
                                   << " frames longer than it is";
  uint64_t mismatches = 0;
  int64_t first = -1;
  for (uint64_t i = 0; i < whole; ++i) {
    for (int ch = 0; ch < 2; ++ch) {
      if (pcm[2 * i + ch] != file_sample(i, ch)) {
        if (first < 0) first = static_cast<int64_t>(i);
        ++mismatches;
      }
    }
  }
  EXPECT_EQ(first, -1) << mismatches << " samples differ from the file";
}

}  // namespace
}  // namespace qov
