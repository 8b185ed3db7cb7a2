// The bridge's local pacing: a late wake is made up by the blocks behind it,
// a long stall restarts the pacing at now. A buffered (type 103) stream: the
// bridge thread feeds it straight from its file through the buffered file
// pump, proven at the loopback receiver's own decoder, and the level meter
// follows what it forwards.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "alac/frame_encoder.hpp"
#include "core/env.hpp"
#include "diagnostics/level_meter.hpp"
#include "peer/rtsp/peer_media_receiver.hpp"
#include "playback/reservoir_bridge.hpp"
#include "playback/session_test_support.hpp"
#include "rtp/epoch.hpp"

namespace qov {
namespace {

TEST(ReservoirBridgePacing, LateWakesAreMadeUpLongStallsRestartAtNow) {
  // 352 frames: floor(352e6 / 44100) = 7981 us.
  EXPECT_EQ(bridge_block_period_us(352), 7981u);
  constexpr int64_t d = 7981000;
  constexpr int64_t t0 = 1000000000;
  struct Case {
    const char* what;
    int64_t now;
    int64_t next;
  };
  const Case cases[] = {
      {"woken early (a stop)", t0 - 5000000, t0 + d},
      {"on time", t0, t0 + d},
      {"late by one block", t0 + d + 1, t0 + d},
      // A 40 ms stall: the next blocks go at once until the pacing caught up.
      {"late by five blocks", t0 + 5 * d, t0 + d},
      {"late by exactly 125 blocks (998 ms)", t0 + 125 * d, t0 + d},
      // More than 125 blocks behind: the lost time is given up.
      {"late by 125 blocks and 1 ns", t0 + 125 * d + 1, t0 + 125 * d + 1 + d},
      {"a two-second stall", t0 + 2000000000, t0 + 2000000000 + d},
  };
  for (const Case& c : cases) EXPECT_EQ(bridge_next_deadline_ns(t0, c.now, d), c.next) << c.what;

  // Catching up after a 40 ms stall: one block per wake until the deadline is
  // ahead of the clock again, then one block per period.
  int64_t deadline = t0;
  const int64_t now = t0 + 5 * d;
  int immediate = 0;
  for (int i = 0; i < 10; ++i) {
    deadline = bridge_next_deadline_ns(deadline, now, d);
    if (deadline <= now) ++immediate;
  }
  EXPECT_EQ(immediate, 5);
  EXPECT_EQ(deadline, t0 + 10 * d);
}


// ---- buffered stream ----------------------------------------------------------------

constexpr uint64_t kBufferedFileFrames = 30000;  // 85 packets of 352 frames and 80 frames

// Left and right differ in every frame; every value is far from full scale.
int16_t buffered_sample(uint64_t frame, int channel) {
  return static_cast<int16_t>(channel == 0 ? static_cast<int64_t>(frame % 8000) - 4000
                                           : 3000 - static_cast<int64_t>((frame * 7) % 6000));
}

void put_le(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool write_buffered_wav(const std::string& path) {
  std::vector<uint8_t> b;
  const uint32_t data_bytes = static_cast<uint32_t>(kBufferedFileFrames * 4);
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  put_le(b, 36 + data_bytes, 4);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_le(b, 16, 4);
  put_le(b, 1, 2);
  put_le(b, 2, 2);
  put_le(b, 44100, 4);
  put_le(b, 44100 * 4, 4);
  put_le(b, 4, 2);
  put_le(b, 16, 2);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  put_le(b, data_bytes, 4);
  for (uint64_t i = 0; i < kBufferedFileFrames; ++i) {
    put_le(b, static_cast<uint16_t>(buffered_sample(i, 0)), 2);
    put_le(b, static_cast<uint16_t>(buffered_sample(i, 1)), 2);
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  return std::fclose(f) == 0 && ok;
}

// The ALACSpecificConfig of a 352-frame, 16-bit, stereo, 44100 Hz stream as
// the ALAC format defines it (big-endian fields), written out here.
std::vector<uint8_t> alac_cookie_352() {
  return {0x00, 0x00, 0x01, 0x60,  // frameLength 352
          0x00,                    // compatibleVersion
          16,   40,   10,   14,    // bitDepth, pb, mb, kb
          2,                       // numChannels
          0x00, 0xFF,              // maxRun 255
          0x00, 0x00, 0x00, 0x00,  // maxFrameBytes
          0x00, 0x00, 0x00, 0x00,  // avgBitRate
          0x00, 0x00, 0xAC, 0x44};  // sampleRate 44100
}

// The file decodes through the WAV reader: no ffmpeg on the search path.
class PathWithoutFfmpeg {
 public:
  explicit PathWithoutFfmpeg(const std::string& dir) : old_(env_get("PATH")) {
    std::string why;
    env_set("PATH", dir, why);
  }
  ~PathWithoutFfmpeg() {
    std::string why;
    if (old_) {
      env_set("PATH", *old_, why);
    } else {
      env_unset("PATH", why);
    }
  }
  PathWithoutFfmpeg(const PathWithoutFfmpeg&) = delete;
  PathWithoutFfmpeg& operator=(const PathWithoutFfmpeg&) = delete;

 private:
  std::optional<std::string> old_;
};

TEST(ReservoirBridgeBuffered, FileReachesTheReceiverPastTheReservoirAndMovesTheMeter) {
  char dir[] = "/tmp/qov_bridge_t103_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/buffered.wav";
  ASSERT_TRUE(write_buffered_wav(path));
  PathWithoutFfmpeg no_ffmpeg(dir);

  testpeer::PeerMediaReceiver rx("127.0.0.93");
  std::string reason;
  ASSERT_TRUE(rx.start(reason)) << reason;
  std::array<uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x21 + 5 * i);
  testpeer::PeerStreamSetup setup;
  setup.number = 1;
  setup.stream_key.assign(key.begin(), key.end());
  setup.cookie = alac_cookie_352();
  setup.frames_per_packet = 352;
  setup.payload_type = 96;
  setup.sender_ip = "127.0.0.1";
  rx.begin_stream(setup);
  testpeer::PeerRtpInfo record;
  record.present = true;
  record.seq = 40000;
  record.rtptime = 123456;
  rx.expect_record(record);

  RtpEpoch epoch;
  epoch.initial_seq = 40000;
  epoch.initial_rtp_timestamp = 123456;
  epoch.ssrc = 0x10203040;
  epoch.description = "RECORD accepted epoch";
  StreamHandle stream("127.0.0.93", rx.data_port(), epoch, key, MMarkerProofs{}, 352, true, 2, 103, 0, 3000, 96);
  {
    std::lock_guard lock(stream.mutex);
    ASSERT_EQ(stream.stream_type, 103u);
    ASSERT_TRUE(stream.encoder && stream.encoder->available()) << "the own ALAC lane is not available";
  }

  test::LogCapture log;
  g_level_meter.reset();
  PcmReservoir reservoir;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> resume{0};
  ReservoirBridgeArgs args;
  args.buffered_stream = true;
  args.audio_file_path = path;
  args.stream_handle = &stream;
  args.reservoir = &reservoir;
  args.capture_stop = &stop;
  args.file_resume_frame = &resume;
  args.packet_frames = 352;
  // The default plan's preroll (352800 frames) is longer than the file: it
  // goes out in burst blocks of 5632 frames, without pacing.
  run_reservoir_bridge(args);

  // The pump fed the stream itself: six blocks (5 x 5632 + 1840), none of
  // them through the reservoir's rings.
  EXPECT_EQ(resume.load(), kBufferedFileFrames);
  EXPECT_TRUE(reservoir.producer_done.load());
  EXPECT_EQ(reservoir.submitted_blocks.load(), 6u);
  EXPECT_EQ(reservoir.egress_frames.load(), kBufferedFileFrames);
  EXPECT_EQ(reservoir.hanoi_core_frames_snapshot(), 0u);
  EXPECT_EQ(g_level_meter.blocks.load(), 6u);
  EXPECT_EQ(g_level_meter.frames.load(), kBufferedFileFrames);
  EXPECT_TRUE(g_level_meter.valid.load());
  EXPECT_GT(g_level_meter.rms_left_db.load(), kLevelMeterFloorDb);
  EXPECT_GT(g_level_meter.peak_right_db.load(), kLevelMeterFloorDb);

  EXPECT_EQ(log.count("qoAP_ WIN015C11_PUMP_THREAD_ENTER: graph_mode=type103_buffered"), 1u);
  EXPECT_EQ(log.count("qoT103 DIRECT_BUFFERED_NATURAL_EOF_REACHED: frame_pos=30000 total_frames=30000 "
                      "accepted_blocks=6 "),
            1u);
  EXPECT_EQ(log.count("qoVASKgtk PUMP_THREAD_EXIT_NORMAL"), 1u);
  EXPECT_EQ(log.count("WIN015C11_SOURCE_STAGING_BRIDGE"), 0u);  // the reservoir drain never ran

  // The flush at the end pads the last packet with silence: 86 packets.
  constexpr uint64_t kPackets = (kBufferedFileFrames + 351) / 352;
  ASSERT_TRUE(rx.wait_for_decoded_frames(kPackets * 352, 60000))
      << "decoded " << rx.decoded_pcm().size() / 2 << " frames";
  stream.close();
  rx.stop();
  std::remove(path.c_str());
  ::rmdir(dir);

  for (const auto& v : rx.violations()) ADD_FAILURE() << v.kind << " " << v.detail;
  const auto pkts = rx.rtp_packets();
  ASSERT_EQ(pkts.size(), kPackets);
  for (std::size_t i = 0; i < pkts.size(); ++i) {
    EXPECT_TRUE(pkts[i].opened) << i;
    EXPECT_EQ(pkts[i].header.seq, static_cast<uint16_t>(40000 + i)) << i;
    EXPECT_EQ(pkts[i].header.timestamp, static_cast<uint32_t>(123456 + 352 * i)) << i;
  }
  const std::vector<int16_t> pcm = rx.decoded_pcm();
  ASSERT_EQ(pcm.size(), kPackets * 352 * 2);
  int64_t first_mismatch = -1;
  for (uint64_t i = 0; i < kPackets * 352 && first_mismatch < 0; ++i) {
    for (int ch = 0; ch < 2; ++ch) {
      const int16_t want = i < kBufferedFileFrames ? buffered_sample(i, ch) : 0;
      if (pcm[2 * i + static_cast<uint64_t>(ch)] != want) first_mismatch = static_cast<int64_t>(i);
    }
  }
  EXPECT_EQ(first_mismatch, -1) << "the receiver heard something else than the file";
}

}  // namespace
}  // namespace qov
