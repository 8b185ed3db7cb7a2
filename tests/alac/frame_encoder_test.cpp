// The encoder front end: every packet of every lane over long varied material
// decodes bit-exactly with libavcodec (the test's own decoder) to the
// gain-applied input, computed here independently; lanes fail closed; lane 3
// switches to its own packets only behind the background reference check and
// latches back to reference packets after a mismatch; the lane probe's frames,
// cookie and texts.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "alac/ag0_oracle_runtime.hpp"
#include "alac/av_alac_peer.hpp"
#include "alac/frame_encoder.hpp"
#include "alac/reference_encoder.hpp"
#include "alac/signal_blocks.hpp"
#include "core/env.hpp"
#include "core/log_sink.hpp"
#include "core/thread_start.hpp"

namespace qov {
namespace {

using test::AvAlacPeer;
using test::BlockKind;
using test::SignalRng;

// The production cookie, written out by hand from the stream's parameters:
// 352 frames, version 0, 16 bits, pb 40, mb 10, kb 14, 2 channels, maxRun
// 255, maxFrameBytes 1412, avgBitRate 1411200, 44100 Hz.
const std::vector<uint8_t> kCookie = {0x00, 0x00, 0x01, 0x60, 0x00, 0x10, 0x28, 0x0A, 0x0E, 0x02, 0x00, 0xFF,
                                      0x00, 0x00, 0x05, 0x84, 0x00, 0x15, 0x88, 0x80, 0x00, 0x00, 0xAC, 0x44};

// Sets an environment variable for one scope and unsets it when the scope ends, so one test's
// setting does not reach later tests. A value set before is not restored, and errors reported
// through reason are ignored.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    std::string reason;
    env_set(name, value, reason);
  }
  ~ScopedEnv() {
    std::string reason;
    env_unset(name_, reason);
  }

 private:
  // Only the pointer is stored, so the name must outlive the object; every caller passes a string
  // literal.
  const char* name_;
};

// The gain rule, computed without the front end: the product in single
// precision, rounded half away from zero, saturated to 16 bits.
int16_t expected_gain(int16_t s, float gain) {
  // The product is formed in float first, so its rounding matches single-precision arithmetic. For
  // example 3 * 0.5 = 1.5 rounds to 2, -1.5 to -2, and 20000 * 2 = 40000 saturates to 32767.
  const float product = static_cast<float>(s) * gain;
  const double p = static_cast<double>(product);
  // floor(|p| + 0.5) rounds the magnitude half up; restoring the sign then gives half away from
  // zero.
  const double mag = std::floor(std::fabs(p) + 0.5);
  const double r = p < 0 ? -mag : mag;
  if (r > 32767.0) return 32767;
  if (r < -32768.0) return -32768;
  return static_cast<int16_t>(r);
}

// One call's interleaved stereo samples and the gain applied to them.
struct Chunk {
  std::vector<int16_t> pcm;
  float gain = 1.0f;
};

// Long varied material: blocks of every kind and of partial lengths, cut into
// chunks of odd frame counts, each with its own gain (mostly 1.0).
std::vector<Chunk> varied_material(uint64_t seed, size_t total_frames) {
  SignalRng rng(seed);
  std::vector<int16_t> stream;
  uint64_t phase = 0;
  while (stream.size() < total_frames * 2) {
    const auto kind = static_cast<BlockKind>(rng.below(static_cast<uint32_t>(BlockKind::Count)));
    // Three blocks in four are 352 frames, the rest 1 to 700, so block kinds change in the middle
    // of packets.
    const uint32_t frames = rng.below(4) == 0 ? 1 + rng.below(700) : 352;
    const std::vector<int16_t> b = test::make_block(kind, frames, rng, phase);
    // phase carries on across blocks so each make_block call continues the running signal
    // position.
    phase += frames;
    stream.insert(stream.end(), b.begin(), b.end());
  }
  // Cut to the exact sample count, 2 per frame, so the stream ends in a known partial block.
  stream.resize(total_frames * 2);
  // Three of the eight gains are 1.0, so unity gain is the most common case; the others drive the
  // rounding and saturation paths.
  const float gains[] = {1.0f, 1.0f, 1.0f, 0.5f, 0.316227766f, 0.001f, 0.7777f, 3.1622776e-6f};
  std::vector<Chunk> chunks;
  size_t at = 0;
  while (at < stream.size()) {
    // 1 + 2 * below(800) gives odd counts from 1 to 1599 frames, so chunk ends rarely line up with
    // 352-frame blocks.
    const size_t frames = 1 + 2 * rng.below(800);  // odd frame counts
    // The last chunk takes whatever is left.
    const size_t n = std::min(frames * 2, stream.size() - at);
    Chunk c;
    c.pcm.assign(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.begin() + static_cast<std::ptrdiff_t>(at + n));
    c.gain = gains[rng.below(8)];
    chunks.push_back(std::move(c));
    at += n;
  }
  return chunks;
}

// Waits until lane 3's worker has published the verdict of everything handed
// over. `compared` is not enough: the worker counts it before the pass
// counters and gates of the block.
void wait_verdicts_published(Ag0AppleOracleRuntime* rt) {
  // Lanes without a reference check pass null.
  if (rt == nullptr) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls until verdicts_published reaches submitted. The ASSERT inside this void helper only
  // returns from the helper, so a hang fails the test but the caller goes on.
  while (rt->verdicts_published.load() < rt->submitted.load()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "reference-check worker hangs";
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Lane 3's worker, held before it compares one block (0: none), so the
// verdict read right after that block is handed over sees exactly the blocks
// before it compared, whatever the timing.
std::mutex g_held_mu;
std::condition_variable g_held_cv;
// 0 means no block is held.
uint64_t g_held_block = 0;  // under g_held_mu

// Installed as lane 3's worker hook. It blocks while the index about to be compared is non-zero
// and equals g_held_block; index 0 never waits.
void hold_the_held_block(uint64_t packet_index) {
  std::unique_lock lock(g_held_mu);
  g_held_cv.wait(lock, [packet_index] { return packet_index == 0 || g_held_block != packet_index; });
}

// The value changes under the lock, then every waiting hook is woken to recheck its own index.
void set_held_block(uint64_t packet_index) {
  {
    std::lock_guard lock(g_held_mu);
    g_held_block = packet_index;
  }
  g_held_cv.notify_all();
}

class FrameEncoderTest : public ::testing::Test {
 protected:
  // Faults injected through the seam would otherwise carry into the next test.
  void TearDown() override { alac_reference_fault_seam().reset(); }
};

TEST_F(FrameEncoderTest, EveryPacketOfEveryLaneDecodesToTheGainAppliedInput) {
  // 352 * 1500 + 123 frames: 1500 full packets and a 123-frame tail.
  const std::vector<Chunk> chunks = varied_material(0xA1AC5EED, 352 * 1500 + 123);
  for (int lane = 0; lane <= 4; ++lane) {
    SCOPED_TRACE("lane " + std::to_string(lane));
    AlacFrameEncoder enc(44100, 2, 352, false, lane);
    ASSERT_TRUE(enc.available()) << enc.last_error();
    AvAlacPeer peer(kCookie.data());
    ASSERT_TRUE(peer.ok());
    // Only lane 3 owns a reference-check runtime.
    Ag0AppleOracleRuntime* const rt = enc.oracle_runtime_for_test();
    ASSERT_EQ(rt != nullptr, lane == 3);
    // Lane 3 may send its own packet only after `gate` identical compares in
    // a row, so the verdict holds back every block before block `gate` (which
    // may be judged after its own compare). The test waits after each chunk
    // until every verdict is published, and holds the worker before the next
    // chunk's first block until the chunk is encoded, so that block is judged
    // with every earlier block compared and itself not yet: from block
    // gate+1 on the verdict must let it out. The other blocks of a chunk are
    // judged with the worker behind and may go either way. A block the
    // verdict lets out is still declined when the lane's own encoder escapes
    // it (the escape decision follows the encoder's state, which follows the
    // blocks it was given), so the exact bound is on the verdicts; the own
    // packets need only be the larger part of the chunk-leading blocks.
    const size_t gate = rt != nullptr ? static_cast<size_t>(rt->consecutive_required) : 0;
    if (rt != nullptr) rt->test_worker_hook = &hold_the_held_block;
    const std::string held_back = "qoown_ag0_gate_not_passed_or_oracle_lag";
    // must_pass counts the chunk-leading blocks from gate on, and leading_own counts those of them
    // sent as own packets.
    size_t must_pass = 0, leading_own = 0;
    std::vector<size_t> wrongly_held, wrongly_passed;
    std::vector<int16_t> expected;
    size_t checked = 0;
    size_t packets = 0;
    for (const Chunk& c : chunks) {
      // The expected stream is built independently with expected_gain before the chunk is encoded.
      for (int16_t s : c.pcm) expected.push_back(expected_gain(s, c.gain));
      // The chunk's first block is numbered packets + 1. Holding it makes its verdict see every
      // earlier block compared and itself not yet.
      if (lane == 3) set_held_block(packets + 1);
      std::vector<AlacEncodedPacket> out = enc.encode_pcm16_interleaved(c.pcm, c.gain);
      if (lane == 3) {
        // The worker is released and caught up, so the next chunk starts with all verdicts in.
        set_held_block(0);
        wait_verdicts_published(rt);
      }
      // before counts the packets of earlier chunks, so packet before + 1 is this chunk's first.
      const size_t before = packets;
      for (const AlacEncodedPacket& p : out) {
        ++packets;
        ASSERT_EQ(p.frames, 352u);
        ASSERT_EQ(p.real_input_frames, 352u);
        ASSERT_EQ(p.origin, "real_pcm_audio");
        ASSERT_TRUE(p.final_pcm_real_packet);
        std::vector<int16_t> decoded;
        ASSERT_TRUE(peer.decode(p.payload.data(), p.payload.size(), decoded)) << "packet " << packets;
        ASSERT_EQ(decoded.size(), 704u);
        // A packet must not decode beyond what has been fed so far.
        ASSERT_LE(checked + 704, expected.size());
        const int16_t* want = expected.data() + checked;
        ASSERT_EQ(0, std::memcmp(decoded.data(), want, 704 * sizeof(int16_t))) << "packet " << packets;
        // Peak and RMS are recomputed from the gain-applied samples. A -32768 sample gives a peak
        // of 32768, which is why peak is int32_t.
        int32_t peak = 0;
        double sum = 0;
        for (size_t i = 0; i < 704; ++i) {
          peak = std::max(peak, std::abs(static_cast<int32_t>(want[i])));
          sum += static_cast<double>(want[i]) * want[i];
        }
        ASSERT_EQ(p.source_peak, peak);
        ASSERT_NEAR(p.source_rms, std::sqrt(sum / 704.0), 1e-9);
        // digital_silence is set exactly when the peak is 0.
        ASSERT_EQ(p.digital_silence, peak == 0);
        if (lane == 3) {
          // A declined block counts as passed: the verdict let it out, but the lane's own encoder
          // escaped it and the reference packet went instead.
          const bool declined = p.packet_mode == "native_apple_fallback" &&
                                p.fallback_reason == "qoown_ag0_direct_gate_failed";
          const bool passed = p.packet_mode == "ag0_compressed" || declined;
          // Before gate compares every block must carry the held-back reason.
          if (packets < gate && p.fallback_reason != held_back) wrongly_passed.push_back(packets);
          // Only a chunk's first block is judged with the worker fully caught up, so only those
          // blocks are bound to pass.
          if (packets == before + 1 && before >= gate) {
            ++must_pass;
            if (!passed) wrongly_held.push_back(packets);
            if (p.packet_mode == "ag0_compressed") ++leading_own;
          }
        }
        checked += 704;
      }
    }
    // Whole packets only: 528123 / 352 = 1500.
    EXPECT_EQ(packets, (352u * 1500u + 123u) / 352u);
    // The 123 trailing frames, 246 samples, stay buffered and make no packet.
    EXPECT_EQ(expected.size() - checked, 123u * 2u) << "the partial tail stays pending";
    if (lane == 3) {
      // What the derivation rests on: every block was handed over and
      // compared identically.
      EXPECT_EQ(rt->submitted.load(), packets);
      // No block was lost to a full queue and each compared bit-exactly, which the bounds above
      // rest on.
      EXPECT_EQ(rt->dropped.load(), 0u);
      EXPECT_EQ(rt->payload_bitexact_passes.load(), packets);
      EXPECT_EQ(wrongly_passed, std::vector<size_t>{}) << "let out before " << gate << " compares";
      EXPECT_EQ(wrongly_held, std::vector<size_t>{}) << "held back, of " << must_pass << " chunk-leading blocks";
      EXPECT_GT(leading_own, must_pass / 2) << "lane 3 sends its own packets once checked";
    }
    // last_error must stay empty over the whole run.
    EXPECT_TRUE(enc.last_error().empty()) << enc.last_error();
  }
}

TEST_F(FrameEncoderTest, PacketRecordsCarryEachLanesTexts) {
  SignalRng rng(7);
  // One tone block per lane; each lane's texts are fixed for that block.
  const std::vector<int16_t> tone = test::make_block(BlockKind::Tone, 352, rng);
  struct Case {
    int lane;
    const char* mode;
    const char* reason;
    bool escape;
  } cases[] = {
      {0, "native_apple_only", "none", false},
      {1, "native_apple_reference_oracle_passed", "none", false},
      {2, "escape_fallback", "mode2_safe_escape_or_mode_non_ag0_policy", true},
      {3, "native_apple_fallback", "qoown_ag0_gate_not_passed_or_oracle_lag", false},
  };
  for (const Case& c : cases) {
    // Zeros select the defaults; the backend texts below show 44100 Hz, 2 channels and 352 frames
    // for this call.
    AlacFrameEncoder enc(0, 0, 0, false, c.lane);
    ASSERT_TRUE(enc.available());
    auto out = enc.encode_pcm16_interleaved(tone, 1.0f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].packet_mode, c.mode);
    EXPECT_EQ(out[0].fallback_reason, c.reason);
    EXPECT_EQ(out[0].used_escape, c.escape);
    EXPECT_EQ(out[0].zero_pad_frames, 0u);
    EXPECT_FALSE(out[0].low_energy);
    EXPECT_EQ(out[0].alac32_pcm_source_domain, "not_alac32");
  }
  AlacFrameEncoder lane1(0, 0, 0, false, 1);
  auto out = lane1.encode_pcm16_interleaved(tone, 1.0f);
  // Lane 1 marks the reference gate, the external check and the internal round trip all passed.
  EXPECT_TRUE(out[0].apple_oracle_gate_passed && out[0].external_oracle_ok && out[0].internal_roundtrip_ok);
  EXPECT_EQ(out[0].encoder_message,
            "WIP00008J Mode1 native Apple packet passed reference Decode() gate; qoOWN dry-run may be logged but "
            "native packet remains the real RTP packet");
}

// A lane-4 unit whose encoder gives no packet_mode is named by its kind;
// the sender reports this text for every packet, so it is never "unknown".
TEST_F(FrameEncoderTest, Lane4PacketModeFallsBackToTheUnitKind) {
  struct Case {
    const char* encoder_mode;
    bool compressed;
    const char* want;
  } cases[] = {
      {nullptr, true, "ag0_compressed"},
      {"", true, "ag0_compressed"},
      {nullptr, false, "escape_fallback"},
      {"", false, "escape_fallback"},
      {"kvbgold_full_ag0_compressed", true, "kvbgold_full_ag0_compressed"},
      {"kvbgold_escape_fallback", false, "kvbgold_escape_fallback"},
  };
  for (const Case& c : cases) {
    // Null or empty encoder text gives the name of the unit's kind; a non-empty text is kept as it
    // is.
    EXPECT_STREQ(alac_lane4_packet_mode(c.encoder_mode, c.compressed), c.want)
        << (c.encoder_mode == nullptr ? "null" : c.encoder_mode) << " " << c.compressed;
  }
  // A real lane-4 packet keeps its encoder's own text.
  SignalRng rng(7);
  AlacFrameEncoder enc(0, 0, 0, false, 4);
  ASSERT_TRUE(enc.available());
  const auto out = enc.encode_pcm16_interleaved(test::make_block(BlockKind::Tone, 352, rng), 1.0f);
  ASSERT_EQ(out.size(), 1u);
  // Which kind the tone comes out as is not fixed here, only that the text matches the kind.
  EXPECT_EQ(out[0].packet_mode, out[0].used_ag0_compressed ? "kvbgold_full_ag0_compressed" : "kvbgold_escape_fallback");
}

// 16-bit samples into 32-bit containers through s / 32768 in single
// precision; every expected value below is worked out by hand:
//   32767: 2147483647 * 32767 / 32768 = 2147418111.0000305 -> 2147418111
//   16384: 2147483647 / 2 = 1073741823.5, half away from zero -> 1073741824
//       1: 2147483647 / 32768 = 65535.99997 -> 65536
//  -32768: -1 * 2147483648 = INT32_MIN exactly (negative side scales by 2^31)
TEST_F(FrameEncoderTest, Alac32ConversionOfEachSample) {
  struct Case {
    int16_t in;
    int32_t want;
  } cases[] = {
      {32767, 2147418111}, {-32768, INT32_MIN}, {16384, 1073741824}, {-16384, -1073741824},
      {1, 65536},          {-1, -65536},        {0, 0},              {8192, 536870912},
  };
  // Each case converts one sample in isolation.
  for (const Case& c : cases) {
    std::vector<int32_t> out;
    QoAlac32PcmSourceProof proof;
    ASSERT_TRUE(qov_pcm16_to_alac32_s32_native_via_normalized_f32(&c.in, 1, out, proof));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], c.want) << "sample " << c.in;
    EXPECT_EQ(proof.samples, 1u);
    // Only -32768 reaches full scale; 32767 stays short of INT32_MAX at 2147418111.
    EXPECT_EQ(proof.full_scale_samples, c.in == -32768 ? 1u : 0u) << "sample " << c.in;
  }
  // The scaling step on its own: clamping, saturation and rounding.
  struct Norm {
    float x;
    int32_t want;
  } norms[] = {
      {1.0f, INT32_MAX},   {1.5f, INT32_MAX},         {-1.0f, INT32_MIN},   {-7.0f, INT32_MIN},
      {0.5f, 1073741824},  {-0.5f, -1073741824},      {0.25f, 536870912},   // 536870911.75
      {0.0f, 0},           {std::nanf(""), 0},
  };
  // At or beyond ±1 the value clamps to the int32 ends, NaN becomes 0, and 0.25 gives
  // 536870911.75, which rounds to 536870912.
  for (const Norm& n : norms) EXPECT_EQ(qov_alac32_s32_from_normalized_f32(n.x), n.want) << n.x;
}

TEST_F(FrameEncoderTest, Alac32ConversionProofOfABlockAndOfNothing) {
  const int16_t in[] = {32767, -32768, 16384, 0};
  // Six stale values show that out is replaced, not appended to.
  std::vector<int32_t> out = {5, 6, 7, 8, 9, 10};
  QoAlac32PcmSourceProof proof;
  ASSERT_TRUE(qov_pcm16_to_alac32_s32_native_via_normalized_f32(in, 4, out, proof));
  EXPECT_EQ(out, (std::vector<int32_t>{2147418111, INT32_MIN, 1073741824, 0}));
  EXPECT_EQ(proof.samples, 4u);
  EXPECT_EQ(proof.full_scale_samples, 1u);
  // s32_peak is the magnitude of INT32_MIN, 2147483648, which needs an unsigned type.
  EXPECT_EQ(proof.s32_peak, 2147483648u);
  // f32_peak is 1.0 from -32768 / 32768.
  EXPECT_EQ(proof.f32_peak, 1.0);
  // sqrt((0.999969482421875^2 + 1 + 0.25 + 0) / 4)
  EXPECT_NEAR(proof.f32_rms, 0.7499898275601931, 1e-12);
  // sqrt((2147418111^2 + 2147483648^2 + 1073741824^2) / 4)
  EXPECT_NEAR(proof.s32_rms, 1610590890.5185268, 1e-3);

  // Nothing to convert: an empty out and an all-zero proof, whatever was there.
  ASSERT_TRUE(qov_pcm16_to_alac32_s32_native_via_normalized_f32(in, 0, out, proof));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(proof.samples, 0u);
  EXPECT_EQ(proof.full_scale_samples, 0u);
  EXPECT_EQ(proof.s32_peak, 0u);
  EXPECT_EQ(proof.f32_peak, 0.0);
  EXPECT_EQ(proof.f32_rms, 0.0);
  EXPECT_EQ(proof.s32_rms, 0.0);
  // No samples behind a non-zero count: refused, nothing left behind.
  out = {1, 2};
  // A successful conversion first, so the refusal has values in out and in proof to clear.
  ASSERT_TRUE(qov_pcm16_to_alac32_s32_native_via_normalized_f32(in, 2, out, proof));
  EXPECT_FALSE(qov_pcm16_to_alac32_s32_native_via_normalized_f32(nullptr, 3, out, proof));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(proof.samples, 0u);
}

TEST_F(FrameEncoderTest, Alac32StimulusSwitchAndItsLines) {
  // The variable turns the stimulus off. Only unset, empty or exactly "0" leave it on, so "00" and
  // "false" also turn it off.
  const char* const kVar = "QOZYPRO_DISABLE_ALAC32_ARTIFACT_STIMULUS";
  {
    // Unset first, so the first check does not see a value left in the process environment.
    std::string reason;
    env_unset(kVar, reason);
  }
  EXPECT_TRUE(qov_alac32_artifact_stimulus_default_on()) << "unset";
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"", true}, {"0", true}, {"1", false}, {"yes", false}, {"00", false}, {"false", false}};
  for (const Case& c : cases) {
    ScopedEnv env(kVar, c.value);
    EXPECT_EQ(qov_alac32_artifact_stimulus_default_on(), c.on) << "'" << c.value << "'";
  }

  const int16_t in[] = {32767, -32768, 16384, 0};
  std::vector<int32_t> out;
  QoAlac32PcmSourceProof proof;
  ASSERT_TRUE(qov_pcm16_to_alac32_s32_native_via_normalized_f32(in, 4, out, proof));
  EXPECT_EQ(qov_alac32_pcm_source_proof_line("unit_test", "table", proof, 4),
            "qoAP_ ALAC32_PCM_SOURCE_CONVERSION: provider=unit_test mode=table source_domain=pcm_s16_interleaved "
            "normalized_domain=f32_div_32768_clamped destination_domain=alac32_s32_native input_endian=host_native "
            "output_endian=host_native magic_cookie_endian=big_endian samples=4 converted_samples=4 "
            "f32_peak=1.000000 f32_rms=0.749990 s32_peak=2147483648 s32_rms=1610590890.518527 full_scale_samples=1");
  const std::string energy =
      "qoAP_ ALAC32_ARTIFACT_PACKET_ENERGY_PROOF: phase=post_encode lane_mode=4 lane_name=qoALACenc_OracleKVBGold "
      "packet_index=7 stimulus_applied=true stimulus_reason=default_on source_peak=32768 source_rms=0.500000 "
      "s32_peak=2147483648 s32_rms=1610590890.518527 payload_bytes=1412 stimulus_default_on=";
  // The energy line ends with the switch's state read at call time: true here, false once
  // ScopedEnv off has set it to 1.
  EXPECT_EQ(qov_alac32_artifact_energy_line("post_encode", 4, 7, true, "default_on", 32768, 0.5, proof.s32_peak,
                                            proof.s32_rms, 1412),
            energy + "true");
  ScopedEnv off(kVar, "1");
  EXPECT_EQ(qov_alac32_artifact_energy_line("post_encode", 4, 7, true, "default_on", 32768, 0.5, proof.s32_peak,
                                            proof.s32_rms, 1412),
            energy + "false");
  // Null texts and zero values give "none" and lane 0's name; only the line's prefix is checked.
  EXPECT_EQ(qov_alac32_artifact_energy_line(nullptr, 0, 0, false, nullptr, 0, 0, 0, 0, 0).rfind(
                "qoAP_ ALAC32_ARTIFACT_PACKET_ENERGY_PROOF: phase=none lane_mode=0 lane_name=auto_native_apple_ONLY "
                "packet_index=0 stimulus_applied=false stimulus_reason=none",
                0),
            0u);
}

TEST_F(FrameEncoderTest, GainRoundsHalvesAwayFromZeroAndSaturates) {
  // Lane 2 sends escape packets, so decoded samples equal the gain-applied input exactly.
  AlacFrameEncoder enc(44100, 2, 352, false, 2);
  ASSERT_TRUE(enc.available());
  AvAlacPeer peer(kCookie.data());
  std::vector<int16_t> in(704);
  // The four values repeat every 4 samples, so both channels see positive, negative, large and
  // full-scale samples.
  for (size_t i = 0; i < 704; i += 4) {
    in[i] = 3;
    in[i + 1] = -3;
    in[i + 2] = 20000;
    in[i + 3] = -32768;
  }
  struct Case {
    float gain;
    int16_t v[4];
    int32_t peak;
  } cases[] = {{1.0f, {3, -3, 20000, -32768}, 32768},
               {0.5f, {2, -2, 10000, -16384}, 16384},
               {2.0f, {6, -6, 32767, -32768}, 32768}};
  for (const Case& c : cases) {
    auto out = enc.encode_pcm16_interleaved(in, c.gain);
    ASSERT_EQ(out.size(), 1u);
    std::vector<int16_t> d;
    ASSERT_TRUE(peer.decode(out[0].payload.data(), out[0].payload.size(), d));
    for (size_t i = 0; i < 704; ++i) ASSERT_EQ(d[i], c.v[i % 4]) << "gain " << c.gain << " sample " << i;
    EXPECT_EQ(out[0].source_peak, c.peak);
  }
}

TEST_F(FrameEncoderTest, BlocksAreCutAcrossCallsAndBadCountsAreRefusedWhole) {
  AlacFrameEncoder enc(44100, 2, 352, true, 99);  // lane above 4, own flag: lane 2
  ASSERT_EQ(enc.lane_mode(), 2);
  AvAlacPeer peer(kCookie.data());
  // 1408 samples: exactly two stereo blocks.
  std::vector<int16_t> all(1408);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int16_t>(i * 37 - 9000);

  // 1000 samples are 500 frames: one packet out and 148 frames kept.
  auto first = enc.encode_pcm16_interleaved(std::vector<int16_t>(all.begin(), all.begin() + 1000), 1.0f);
  EXPECT_EQ(first.size(), 1u);
  // Three samples are not a whole number of stereo frames, so the call is refused and nothing is
  // buffered.
  auto refused = enc.encode_pcm16_interleaved({1, 2, 3}, 1.0f);
  EXPECT_TRUE(refused.empty());
  EXPECT_EQ(enc.last_error(), "input PCM sample count is not divisible by channel count");
  // The remaining 408 samples are 204 frames; 148 + 204 = 352 makes exactly one more packet,
  // samples 704 to 1407 of all.
  auto second = enc.encode_pcm16_interleaved(std::vector<int16_t>(all.begin() + 1000, all.end()), 1.0f);
  ASSERT_EQ(second.size(), 1u);
  std::vector<int16_t> d;
  ASSERT_TRUE(peer.decode(second[0].payload.data(), second[0].payload.size(), d));
  EXPECT_TRUE(std::equal(d.begin(), d.end(), all.begin() + 704)) << "the refused samples never entered";
  EXPECT_EQ(enc.last_error(), "input PCM sample count is not divisible by channel count") << "success keeps it";
  // Empty input gives nothing.
  EXPECT_TRUE(enc.encode_pcm16_interleaved({}, 1.0f).empty());

  auto silent = enc.encode_pcm16_interleaved(std::vector<int16_t>(704, 0), 1.0f);
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_TRUE(silent[0].digital_silence);
  EXPECT_EQ(silent[0].source_peak, 0);
  EXPECT_EQ(silent[0].source_rms, 0.0);

  // flush never emits; it only sets last_error.
  EXPECT_TRUE(enc.flush().empty());
  EXPECT_EQ(enc.last_error(), "strict_realpcm_origin_lock: ALAC flush/drain packet emission disabled");
}

TEST_F(FrameEncoderTest, LaneChoiceAndBackendTexts) {
  struct Case {
    int lane;
    bool own;
    int effective;
  } cases[] = {{0, true, 0}, {3, false, 3}, {7, true, 2}, {7, false, 0}, {-1, false, 0}, {-1, true, 2}, {5, false, 0}};
  for (const Case& c : cases) {
    AlacFrameEncoder enc(0, 0, 0, c.own, c.lane);
    EXPECT_EQ(enc.lane_mode(), c.effective) << c.lane << " " << c.own;
    EXPECT_TRUE(enc.available());
  }
  AlacFrameEncoder lane0(0, 0, 0, false, 0);
  // Zeros select the defaults, which the text reports.
  EXPECT_EQ(lane0.backend(),
            "native Apple open-source ALAC sample_rate=44100 channels=2 requested_frames_per_packet=352 "
            "selected_frames_per_packet=352 source_bit_depth=16 asc_len=24 lab_alac32_native_forced_send=false "
            "lane_mode=auto_native_apple_ONLY gui_authority=true env_override_applied=false "
            "rule=qoVASKgtk_Brenk_AlacEncoder_352_magic_cookie_parity");
  EXPECT_TRUE(lane0.last_error().empty());
  AlacFrameEncoder lane2(0, 0, 0, false, 2);
  EXPECT_EQ(lane2.backend(),
            "qoOWN_ALAC352_ENCODER_wip00008J GUI-lane-authority sample_rate=44100 channels=2 "
            "requested_frames_per_packet=352 selected_frames_per_packet=352 source_bit_depth=16 asc_len=24 "
            "lane_mode=qoown_safe_escape_production gui_authority=true env_override_applied=false "
            "rule=qoVASKgtk_gui_dropdown_lane_authority own_alac352_ready=false predictor_rice_connected=true "
            "compressed_send_requires_oracle=true compressed_send_enabled=false internal_oracle_allowed=false "
            "external_oracle_available=false apple_oracle_runtime_shadow=false packet_decision_log=true");
  AlacFrameEncoder lane4(0, 0, 0, false, 4);
  EXPECT_EQ(lane4.backend().rfind("qoALACenc_OracleKVBGold full compressed qoOWN GUI-lane-authority sample_rate=44100", 0),
            0u);
  {
    // Scoped, so this lane 3 front end is destroyed before the environment cases below.
    AlacFrameEncoder lane3(0, 0, 0, false, 3);
    EXPECT_NE(lane3.backend().find(" apple_oracle_runtime_shadow=true packet_decision_log=true"), std::string::npos);
    EXPECT_NE(lane3.oracle_runtime_for_test(), nullptr);
  }
  {
    // With the runtime disabled and compressed send enabled, the backend reports
    // compressed_send_enabled=true. Yet every packet is the reference one and none is submitted,
    // because there is no check to pass.
    ScopedEnv off("QOALAC352_DISABLE_APPLE_ORACLE_RUNTIME", "1");
    ScopedEnv compressed("QOALAC352_ENABLE_COMPRESSED_SEND", "yes");
    AlacFrameEncoder lane3(0, 0, 0, false, 3);
    EXPECT_TRUE(lane3.available());
    EXPECT_EQ(lane3.oracle_runtime_for_test(), nullptr);
    EXPECT_NE(lane3.backend().find(" compressed_send_enabled=true"), std::string::npos);
    EXPECT_NE(lane3.backend().find(" apple_oracle_runtime_shadow=false"), std::string::npos);
    // Without the check lane 3 sends reference packets only.
    SignalRng rng(3);
    for (int i = 0; i < 20; ++i) {
      auto out = lane3.encode_pcm16_interleaved(test::make_block(BlockKind::MusicLike, 352, rng, 352u * i), 1.0f);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].packet_mode, "native_apple_fallback");
      EXPECT_FALSE(out[0].apple_oracle_runtime_submitted);
    }
  }
}

TEST_F(FrameEncoderTest, UnsupportedFormatsFailClosed) {
  struct Case {
    uint32_t rate, channels, frames;
    int lane;
    const char* backend;
    const char* error;
  } cases[] = {
      {48000, 2, 352, 0, "native Apple ALAC unavailable unsupported_format",
       "native Apple ALAC lab/production path only supports 44.1kHz stereo 352-frame blocks in this build"},
      {44100, 300, 352, 1, "native Apple ALAC unavailable unsupported_format",
       "native Apple ALAC lab/production path only supports 44.1kHz stereo 352-frame blocks in this build"},
      {48000, 2, 352, 2, "qoOWN ALAC unavailable unsupported_format",
       "qoOWN ALAC lab/production encoders only support 44.1kHz stereo 352-frame blocks, plus lab mode14 AP2 "
       "ALAC24/48k identity-send candidate"},
      {44100, 2, 4096, 3, "qoOWN ALAC unavailable unsupported_format",
       "qoOWN ALAC lab/production encoders only support 44.1kHz stereo 352-frame blocks, plus lab mode14 AP2 "
       "ALAC24/48k identity-send candidate"},
  };
  for (const Case& c : cases) {
    // A format other than 44.1 kHz stereo 352 frames makes the front end unavailable, with one
    // fixed backend and error text for each family of lanes.
    AlacFrameEncoder enc(c.rate, c.channels, c.frames, false, c.lane);
    EXPECT_FALSE(enc.available());
    EXPECT_EQ(enc.backend(), c.backend);
    EXPECT_EQ(enc.last_error(), c.error);
    // Encoding then returns nothing and does not overwrite last_error.
    EXPECT_TRUE(enc.encode_pcm16_interleaved(std::vector<int16_t>(2000, 5), 1.0f).empty());
    EXPECT_EQ(enc.last_error(), c.error) << "an unavailable encoder leaves last_error alone";
  }
}

TEST_F(FrameEncoderTest, ReferenceLanesFailClosedWhenTheirEncoderCannotBeSetUp) {
  AlacReferenceFaultSeam& seam = alac_reference_fault_seam();
  struct Case {
    const char* what;
    int lane;
    const char* error;
  } cases[] = {
      {"init", 0,
       "ALACEncoder::InitializeEncoder failed: 5; GUI native-only/reference lanes fail closed; no FFmpeg fallback"},
      {"init", 1,
       "ALACEncoder::InitializeEncoder failed: 5; GUI native-only/reference lanes fail closed; no FFmpeg fallback"},
      {"empty", 0,
       "native Apple ALAC C3A exact magic-cookie gate failed: ALACEncoder::GetMagicCookie returned empty; synthetic "
       "cookie fallback disabled"},
      {"frames", 1,
       "native Apple ALAC C3A exact magic-cookie contract failed: cookie_contract_mismatch frameLength=4096 "
       "compatibleVersion=0 bitDepth=16 expectedBitDepth=16 pb=40 mb=10 kb=14 channels=2 maxRun=255 sampleRate=44100"},
      {"init", 3, "Mode3 requires live Native Apple fallback, but ALACEncoder::InitializeEncoder failed: 5"},
      {"empty", 3, "Mode3 native fallback magic-cookie contract failed: empty_cookie"},
      {"kvb", 4,
       "qoALACenc_OracleKVBGold standalone selftest failed: OracleKVBGold selftest failed by injected fault"},
  };
  for (const Case& c : cases) {
    seam.reset();
    // Each case injects one setup fault before construction; the error text also stands as the
    // backend text.
    if (std::strcmp(c.what, "init") == 0) seam.initialize_result = 5;
    if (std::strcmp(c.what, "empty") == 0) seam.cookie_empty = true;
    if (std::strcmp(c.what, "frames") == 0) seam.cookie_wrong_frame_length = true;
    if (std::strcmp(c.what, "kvb") == 0) seam.kvbgold_selftest_fails = true;
    AlacFrameEncoder enc(0, 0, 0, false, c.lane);
    EXPECT_FALSE(enc.available()) << c.lane;
    EXPECT_EQ(enc.last_error(), c.error);
    EXPECT_EQ(enc.backend(), c.error);
    // Resetting before encoding shows the refusal comes from the failed setup, not from a fault
    // still in force.
    seam.reset();
    EXPECT_TRUE(enc.encode_pcm16_interleaved(std::vector<int16_t>(704, 100), 1.0f).empty()) << "no other lane steps in";
    if (c.lane == 3) {
      // Lane 3's runtime is created before the reference encoder fails.
      EXPECT_NE(enc.oracle_runtime_for_test(), nullptr) << "the check stays until destruction";
    }
  }
}

TEST_F(FrameEncoderTest, ReferenceLaneDropsABlockThatFailsTheDecodeGateAndGoesOn) {
  for (int lane : {0, 1}) {
    AlacFrameEncoder enc(0, 0, 0, false, lane);
    ASSERT_TRUE(enc.available());
    AvAlacPeer peer(kCookie.data());
    SignalRng rng(11);
    // Three consecutive 352-frame music blocks.
    std::vector<int16_t> three;
    for (int i = 0; i < 3; ++i) {
      auto b = test::make_block(BlockKind::MusicLike, 352, rng, 352u * i);
      three.insert(three.end(), b.begin(), b.end());
    }
    alac_reference_fault_seam().corrupt_next_packets = 1;  // block 1's packet is damaged
    auto out = enc.encode_pcm16_interleaved(three, 1.0f);
    // The damaged packet's block is dropped and the call goes on: two packets, for the second and
    // third blocks.
    ASSERT_EQ(out.size(), 2u);
    // Only the prefix is fixed; the gate's detail follows it.
    EXPECT_EQ(enc.last_error().rfind("native Apple ALAC C3A reference decode gate failed: apple_reference_decode_", 0),
              0u)
        << enc.last_error();
    for (size_t k = 0; k < 2; ++k) {
      std::vector<int16_t> d;
      ASSERT_TRUE(peer.decode(out[k].payload.data(), out[k].payload.size(), d));
      EXPECT_TRUE(std::equal(d.begin(), d.end(), three.begin() + static_cast<std::ptrdiff_t>(704 * (k + 1))));
    }
    // An encoder failure ends the call: its block is lost, later blocks wait.
    alac_reference_fault_seam().encode_result = -50;
    // The same three blocks again: the first fails to encode and is lost, and the other two stay
    // buffered.
    out = enc.encode_pcm16_interleaved(three, 1.0f);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(enc.last_error(), "native ALAC Encode failed before C3A oracle gate: -50");
    alac_reference_fault_seam().encode_result = 0;
    out = enc.encode_pcm16_interleaved({}, 1.0f);
    EXPECT_TRUE(out.empty()) << "empty input does not run the loop";
    // One more frame makes three whole blocks' worth minus one: the two buffered blocks come out
    // and the new frame stays pending.
    out = enc.encode_pcm16_interleaved(std::vector<int16_t>(2, 0), 1.0f);
    ASSERT_EQ(out.size(), 2u) << "the two blocks after the lost one were kept";
    std::vector<int16_t> d;
    ASSERT_TRUE(peer.decode(out[0].payload.data(), out[0].payload.size(), d));
    EXPECT_TRUE(std::equal(d.begin(), d.end(), three.begin() + 704));
  }
}

// The gate's packet copy cannot be allocated for one block: that block is
// dropped with the gate's reason, the next one is encoded and sent.
TEST_F(FrameEncoderTest, ReferenceLaneDropsABlockWhosePacketCopyCannotBeAllocated) {
  for (int lane : {0, 1}) {
    AlacFrameEncoder enc(0, 0, 0, false, lane);
    ASSERT_TRUE(enc.available());
    AvAlacPeer peer(kCookie.data());
    SignalRng rng(12);
    std::vector<int16_t> two;
    for (int i = 0; i < 2; ++i) {
      auto b = test::make_block(BlockKind::MusicLike, 352, rng, 352u * i);
      two.insert(two.end(), b.begin(), b.end());
    }
    // Only the next gate copy fails to allocate.
    alac_reference_fault_seam().fail_next_packet_copies = 1;
    const auto out = enc.encode_pcm16_interleaved(two, 1.0f);
    ASSERT_EQ(out.size(), 1u) << "lane " << lane;
    EXPECT_EQ(enc.last_error(), "native Apple ALAC C3A reference decode gate failed: packet_copy_alloc_failed");
    // Dropping a block does not make the front end unavailable.
    EXPECT_TRUE(enc.available());
    std::vector<int16_t> d;
    ASSERT_TRUE(peer.decode(out[0].payload.data(), out[0].payload.size(), d));
    EXPECT_TRUE(std::equal(d.begin(), d.end(), two.begin() + 704)) << "the second block's packet";
  }
}

TEST_F(FrameEncoderTest, AReferencePacketLargerThanItsBufferIsRefusedBeforeTheGateReadsIt) {
  // The encoder claims 70000 bytes for a 65536-byte buffer: the size guard
  // must stop the call before the decode gate copies that many bytes (the
  // sanitizer would report the over-read).
  for (int lane : {0, 1, 3}) {
    // Lane 3 runs without its reference check here, so the guard is met on the reference path
    // alone.
    ScopedEnv off("QOALAC352_DISABLE_APPLE_ORACLE_RUNTIME", "1");
    AlacFrameEncoder enc(0, 0, 0, false, lane);
    ASSERT_TRUE(enc.available());
    // The seam makes the encoder report 70000 bytes.
    alac_reference_fault_seam().report_size = 70000;
    EXPECT_TRUE(enc.encode_pcm16_interleaved(std::vector<int16_t>(704, 300), 1.0f).empty());
    EXPECT_EQ(enc.last_error(), "NATIVE_ALAC32_ARTIFACT_ABORT_OUTPUT_SIZE_OVERFLOW_GUARD") << lane;
    // With the reported size cleared, the next block encodes normally.
    alac_reference_fault_seam().report_size = 0;
    EXPECT_EQ(enc.encode_pcm16_interleaved(std::vector<int16_t>(704, 300), 1.0f).size(), 1u);
  }
}

TEST_F(FrameEncoderTest, Lane3SwitchesToItsOwnPacketsAfterEightComparesAndLatchesBackAfterAMismatch) {
  AlacFrameEncoder enc(0, 0, 0, false, 3);
  ASSERT_TRUE(enc.available());
  Ag0AppleOracleRuntime* rt = enc.oracle_runtime_for_test();
  ASSERT_NE(rt, nullptr);
  AvAlacPeer peer(kCookie.data());
  SignalRng rng(99);
  std::vector<std::string> modes;
  // Every fifth block is a sweep. Each step checks an exact decode, records mode and reason, and
  // waits for the verdicts, so the next block is judged with this one compared.
  auto step = [&](uint64_t i) {
    const auto block = test::make_block(i % 5 == 4 ? BlockKind::Sweep : BlockKind::MusicLike, 352, rng, 352u * i);
    auto out = enc.encode_pcm16_interleaved(block, 1.0f);
    ASSERT_EQ(out.size(), 1u);
    std::vector<int16_t> d;
    ASSERT_TRUE(peer.decode(out[0].payload.data(), out[0].payload.size(), d));
    ASSERT_EQ(d, block);
    EXPECT_TRUE(out[0].apple_oracle_runtime_submitted);
    modes.push_back(out[0].packet_mode + "/" + out[0].fallback_reason);
    wait_verdicts_published(rt);
  };
  for (uint64_t i = 1; i <= 12; ++i) step(i);
  const std::string fallback = "native_apple_fallback/qoown_ag0_gate_not_passed_or_oracle_lag";
  // Block 8 may be judged after its own compare (the worker can finish it
  // between hand-over and verdict read); every earlier one cannot.
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(modes[i], fallback) << "block " << i + 1;
  // From block 9 on, the run of 8 identical compares stands, so own packets go out.
  for (size_t i = 8; i < 12; ++i) EXPECT_EQ(modes[i], "ag0_compressed/none") << "block " << i + 1;
  EXPECT_TRUE(rt->gate_bitexact_passed.load());

  rt->test_corrupt_own_packet_index = 13;  // the worker's own packet of block 13 differs
  for (uint64_t i = 13; i <= 40; ++i) step(i);
  // Block 13 itself goes either way, as block 8 did.
  for (size_t i = 13; i < 40; ++i) EXPECT_EQ(modes[i], fallback) << "block " << i + 1;
  // 40 blocks compared with one mismatch: 39 passes.
  EXPECT_EQ(rt->payload_bitexact_passes.load(), 39u);
  EXPECT_EQ(rt->compared.load(), 40u);
  EXPECT_TRUE(rt->gate_bitexact_passed.load()) << "the latch reopened, the mismatch still holds the lane";
}

TEST_F(FrameEncoderTest, Lane3VerdictNeedsTheLatchACleanRecordAndALagOfAtMostOne) {
  struct Case {
    uint64_t submitted, compared, bitexact, own_exact;
    bool latch;
    uint64_t lag;
    bool allowed;
  } cases[] = {
      {9, 8, 8, 8, true, 1, true},     // the usual read: the block just handed over is not compared yet
      {8, 8, 8, 8, true, 0, true},     // caught up
      {10, 8, 8, 8, true, 2, false},   // two behind
      {9, 8, 7, 8, true, 1, false},    // one own packet differed, ever
      {9, 8, 8, 7, true, 1, false},    // one own packet did not decode back, ever
      {9, 8, 8, 8, false, 1, false},   // run too short
      {1, 0, 0, 0, true, 1, false},    // nothing compared yet
      {3, 5, 5, 5, true, 999999999, false},
  };
  for (const Case& c : cases) {
    const auto rt = ag0_oracle_runtime_create();
    rt->submitted = c.submitted;
    rt->compared = c.compared;
    rt->payload_bitexact_passes = c.bitexact;
    rt->qoown_pcm_exact_passes = c.own_exact;
    rt->gate_bitexact_passed = c.latch;
    // lag is submitted minus compared, e.g. 9 - 8 = 1. When compared exceeds submitted the lag
    // reads as the last row's value and the verdict refuses.
    const Ag0OracleVerdict v = ag0_oracle_runtime_verdict(*rt);
    EXPECT_EQ(v.lag, c.lag) << c.submitted << "/" << c.compared;
    EXPECT_EQ(v.own_packet_allowed, c.allowed) << c.submitted << "/" << c.compared << "/" << c.bitexact;
  }
}

TEST_F(FrameEncoderTest, DestructionDrainsTheReferenceCheck) {
  const auto rt_owner = ag0_oracle_runtime_create();
  Ag0AppleOracleRuntime& rt = *rt_owner;
  SignalRng rng(21);
  // Blocks handed over before the start wait in the queue, so the worker finds all six at once.
  for (uint64_t i = 1; i <= 6; ++i)
    ASSERT_TRUE(ag0_oracle_runtime_hand_over(rt, i, test::make_block(BlockKind::MusicLike, 352, rng, 352u * i).data(),
                                             352));
  ag0_oracle_runtime_start(rt);
  ag0_oracle_runtime_stop(rt);  // stop right away: the queued blocks are compared first
  EXPECT_EQ(rt.compared.load(), 6u);
  EXPECT_EQ(rt.payload_bitexact_passes.load(), 6u);
  EXPECT_EQ(rt.apple_pcm_exact_passes.load(), 6u);
  EXPECT_TRUE(rt.queue.empty());

  // A front end destroyed right after encoding leaves nothing running.
  for (int k = 0; k < 3; ++k) {
    // Each lane 3 front end is destroyed at the end of its iteration with blocks likely still
    // queued; the loop finishing without a hang is the check.
    AlacFrameEncoder enc(0, 0, 0, false, 3);
    std::vector<int16_t> pcm;
    for (int i = 0; i < 20; ++i) {
      auto b = test::make_block(BlockKind::FullNoise, 352, rng);
      pcm.insert(pcm.end(), b.begin(), b.end());
    }
    EXPECT_EQ(enc.encode_pcm16_interleaved(pcm, 1.0f).size(), 20u);
  }
}

std::vector<std::string> g_pushed_lines;  // filled by the log sink's console push
void keep_pushed_lines(const std::string* lines, std::size_t n) {
  // Console push callback: keeps every line of each batch in arrival order.
  g_pushed_lines.insert(g_pushed_lines.end(), lines, lines + n);
}

// A reference check whose worker the system refuses to start is disabled:
// nothing is handed over (so the gates never open and lane 3 sends
// reference packets), nothing is left to join, and a line says why.
TEST_F(FrameEncoderTest, AReferenceCheckWithoutItsWorkerIsDisabled) {
  // Verbose logging makes the start-failure line reach the console push.
  ScopedEnv verbose("QOZYGTK_GUI_VERBOSE_LOG", "1");
  g_pushed_lines.clear();
  set_log_console_push(&keep_pushed_lines);
  const auto rt = ag0_oracle_runtime_create();
  // Refuses by name only the thread "lane 3 reference check", and is cleared right after so later
  // starts go normally.
  set_refused_thread_starts_for_test({"lane 3 reference check"});
  ag0_oracle_runtime_start(*rt);
  set_refused_thread_starts_for_test({});
  set_log_console_push(nullptr);
  EXPECT_FALSE(rt->enabled);
  EXPECT_FALSE(rt->worker.joinable());
  std::vector<int16_t> pcm(704, 1);
  // A disabled runtime refuses hand-over, so no verdict can allow an own packet.
  EXPECT_FALSE(ag0_oracle_runtime_hand_over(*rt, 1, pcm.data(), 352));
  EXPECT_FALSE(ag0_oracle_runtime_verdict(*rt).own_packet_allowed);
  ag0_oracle_runtime_stop(*rt);
  const std::string line = "qoVASKgtk AG0_ORACLE_RUNTIME_START_FAILED: reason=\"lane 3 reference check thread could "
                           "not start: thread start refused for test: " +
                           std::make_error_code(std::errc::resource_unavailable_try_again).message() +
                           "\" action=send_reference_packets";
  std::size_t found = 0;
  // Lines are matched by prefix; exactly one must be found.
  for (const std::string& l : g_pushed_lines) found += l.rfind(line, 0) == 0 ? 1 : 0;
  EXPECT_EQ(found, 1u);
}

// What the reference check's worker throws (as the check's allocations may)
// never reaches the process: it ends with one line as a failed start does.
// Both gates are closed, as they were or for good, nothing more is compared,
// and lane 3 keeps sending reference packets.
void throw_as_it_starts(uint64_t index) {
  // Worker hooks: one is called with index 0 and throws std::bad_alloc, one throws at block 12,
  // and the third throws an int.
  if (index == 0) throw std::bad_alloc();
}
void throw_at_block_12(uint64_t index) {
  if (index == 12) throw std::bad_alloc();
}
// An int does not derive from std::exception, so the line reports "unknown exception".
void throw_a_number_as_it_starts(uint64_t index) {
  if (index == 0) throw 7;
}

TEST_F(FrameEncoderTest, AnExceptionInTheReferenceCheckEndsItWithTheGatesClosed) {
  struct Row {
    const char* name;
    void (*hook)(uint64_t);
    uint64_t compared_before;  // blocks compared before the exception
    const char* what;
  };
  const Row rows[] = {
      {"out of memory as it starts", &throw_as_it_starts, 0, "std::bad_alloc"},
      {"out of memory at block 12, the gates open", &throw_at_block_12, 11, "std::bad_alloc"},
      {"a non-standard exception as it starts", &throw_a_number_as_it_starts, 0, "unknown exception"},
  };
  ScopedEnv verbose("QOZYGTK_GUI_VERBOSE_LOG", "1");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    g_pushed_lines.clear();
    set_log_console_push(&keep_pushed_lines);
    const auto rt = ag0_oracle_runtime_create();
    rt->test_worker_hook = row.hook;
    ag0_oracle_runtime_start(*rt);
    SignalRng rng(5);
    const auto block = [&rng](uint64_t i) { return test::make_block(BlockKind::MusicLike, 352, rng, 352u * i); };
    // Blocks are handed over one by one with a wait after each, so exactly compared_before are
    // compared before the hook throws.
    for (uint64_t i = 1; i <= row.compared_before; ++i) {
      ASSERT_TRUE(ag0_oracle_runtime_hand_over(*rt, i, block(i).data(), 352));
      wait_verdicts_published(rt.get());
    }
    // In the block-12 row, 11 compares exceed the 8 needed, so the gates must have opened first.
    if (row.compared_before >= 8) {
      EXPECT_TRUE(rt->gate_bitexact_passed.load()) << "the gates had opened";
    }
    // The blocks after the exception wait in the queue; none is compared.
    for (uint64_t i = row.compared_before + 1; i <= row.compared_before + 10; ++i)
      ASSERT_TRUE(ag0_oracle_runtime_hand_over(*rt, i, block(i).data(), 352));
    // Polls up to 20 s for the latch to clear, then waits 50 ms more so a compare after the
    // exception would show in the counter.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (rt->gate_bitexact_passed.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Ag0OracleVerdict v = ag0_oracle_runtime_verdict(*rt);
    EXPECT_FALSE(v.gate_bitexact_passed);
    EXPECT_FALSE(v.apple_reference_gate_passed);
    EXPECT_FALSE(v.own_packet_allowed);
    EXPECT_EQ(rt->compared.load(), row.compared_before);
    ag0_oracle_runtime_stop(*rt);  // joins the ended worker
    set_log_console_push(nullptr);
    EXPECT_FALSE(rt->worker.joinable());
    EXPECT_EQ(rt->compared.load(), row.compared_before) << "a block was compared after the exception";
    const std::string line = "qoVASKgtk AG0_ORACLE_RUNTIME_THREAD_EXCEPTION: what=\"" + std::string(row.what) +
                             "\" action=send_reference_packets";
    std::size_t found = 0;
    for (const std::string& l : g_pushed_lines) found += l.rfind(line, 0) == 0 ? 1 : 0;
    EXPECT_EQ(found, 1u) << line;
  }
}

TEST_F(FrameEncoderTest, ReferenceCheckQueueSettingsAndLatchRuns) {
  {
    const auto rt = ag0_oracle_runtime_create();  // no worker: nothing is consumed
    EXPECT_EQ(rt->queue_capacity, 32u);
    EXPECT_EQ(rt->consecutive_required, 8u);
    std::vector<int16_t> pcm(704, 1);
    // The queue holds 32 blocks; the 33rd is refused and counted as dropped.
    for (uint64_t i = 1; i <= 33; ++i) EXPECT_EQ(ag0_oracle_runtime_hand_over(*rt, i, pcm.data(), 352), i <= 32);
    EXPECT_EQ(rt->submitted.load(), 32u);
    EXPECT_EQ(rt->dropped.load(), 1u);
    const Ag0OracleVerdict v = ag0_oracle_runtime_verdict(*rt);
    // Nothing is compared, so the lag equals submitted, 32.
    EXPECT_EQ(v.lag, 32u);
    EXPECT_FALSE(v.own_packet_allowed);
    // A disabled runtime refuses without counting a drop.
    rt->enabled = false;
    EXPECT_FALSE(ag0_oracle_runtime_hand_over(*rt, 40, pcm.data(), 352));
    EXPECT_EQ(rt->dropped.load(), 1u);
  }
  struct Setting {
    const char* value;
    uint64_t expected;
  } settings[] = {{"1", 1}, {"0", 8}, {"abc", 8}, {"", 8}, {"0x10", 16}, {"010", 8}, {"12xyz", 12}};
  for (const Setting& s : settings) {
    // A hex prefix is accepted ("0x10" gives 16) and trailing text is ignored ("12xyz" gives 12);
    // 0, empty and non-numeric values give 8.
    ScopedEnv env("QOALAC352_APPLE_ORACLE_CONSECUTIVE_PASS", s.value);
    EXPECT_EQ(ag0_oracle_runtime_create()->consecutive_required, s.expected) << "'" << s.value << "'";
  }
  {
    // Only every fourth index is queued: of 1 to 13, just 4, 8 and 12.
    ScopedEnv every("QOALAC352_APPLE_ORACLE_SAMPLE_EVERY", "4");
    const auto rt = ag0_oracle_runtime_create();
    std::vector<int16_t> pcm(704, 1);
    std::vector<uint64_t> queued;
    for (uint64_t i = 1; i <= 13; ++i)
      if (ag0_oracle_runtime_hand_over(*rt, i, pcm.data(), 352)) queued.push_back(i);
    EXPECT_EQ(queued, (std::vector<uint64_t>{4, 8, 12}));
  }
  {
    // One identical compare sets the latch when the run length is 1; a block
    // whose record does not claim 352 frames changes nothing.
    ScopedEnv one("QOALAC352_APPLE_ORACLE_CONSECUTIVE_PASS", "1");
    const auto rt = ag0_oracle_runtime_create();
    SignalRng rng(4);
    // A block pushed straight into the queue with 351 frames is skipped without being counted;
    // only the real block is compared.
    Ag0AppleOracleRuntimeBlock odd;
    odd.frames = 351;
    rt->queue.push_back(odd);
    ASSERT_TRUE(ag0_oracle_runtime_hand_over(*rt, 1, test::make_block(BlockKind::Tone, 352, rng).data(), 352));
    // Start then stop drains the queue, as DestructionDrainsTheReferenceCheck shows.
    ag0_oracle_runtime_start(*rt);
    ag0_oracle_runtime_stop(*rt);
    EXPECT_EQ(rt->compared.load(), 1u);
    EXPECT_TRUE(rt->gate_bitexact_passed.load());
    EXPECT_TRUE(rt->apple_reference_gate_passed.load());
  }
  {
    // The reference side failing on a block clears both runs and latches.
    ScopedEnv one("QOALAC352_APPLE_ORACLE_CONSECUTIVE_PASS", "1");
    const auto rt = ag0_oracle_runtime_create();
    std::vector<int16_t> pcm(704, 77);
    ag0_oracle_runtime_start(*rt);
    ASSERT_TRUE(ag0_oracle_runtime_hand_over(*rt, 1, pcm.data(), 352));
    wait_verdicts_published(rt.get());
    EXPECT_TRUE(rt->gate_bitexact_passed.load());
    // The reference encode fails for block 2.
    alac_reference_fault_seam().encode_result = -50;
    ASSERT_TRUE(ag0_oracle_runtime_hand_over(*rt, 2, pcm.data(), 352));
    wait_verdicts_published(rt.get());
    ag0_oracle_runtime_stop(*rt);
    EXPECT_FALSE(rt->gate_bitexact_passed.load());
    EXPECT_FALSE(rt->apple_reference_gate_passed.load());
    EXPECT_EQ(rt->bitexact_consecutive_passes.load(), 0u);
    EXPECT_EQ(rt->qoown_pcm_exact_passes.load(), 2u) << "the own side is still checked";
  }
  {
    // A worker whose reference encoder cannot start never opens the gates.
    alac_reference_fault_seam().initialize_result = 5;
    const auto rt = ag0_oracle_runtime_create();
    ag0_oracle_runtime_start(*rt);
    // After its reference encoder fails to initialize, the worker ends on its own, so it can be
    // joined directly.
    rt->worker.join();  // it ends by itself
    alac_reference_fault_seam().initialize_result = 0;
    std::vector<int16_t> pcm(704, 1);
    // Hand-over is still accepted, but nothing is ever compared.
    EXPECT_TRUE(ag0_oracle_runtime_hand_over(*rt, 1, pcm.data(), 352));
    EXPECT_EQ(rt->compared.load(), 0u);
    EXPECT_FALSE(ag0_oracle_runtime_verdict(*rt).own_packet_allowed);
    ag0_oracle_runtime_stop(*rt);
  }
}

// The line's flags live for the whole process, so the check runs in a fresh
// child process of its own.
int lane4_first_packet_lines() {
  // Exit codes tell the parent what failed: 10 unavailable encoder, 11 noise not escaped, 12 wrong
  // line count, 13 missing or misordered lines.
  AlacFrameEncoder enc(0, 0, 0, false, 4);
  if (!enc.available()) return 10;
  SignalRng rng(8);
  testing::internal::CaptureStderr();
  // Four tone blocks, two noise blocks, then a tone: each kind occurs more than once, yet each
  // line must appear just once.
  for (int i = 0; i < 4; ++i) enc.encode_pcm16_interleaved(test::make_block(BlockKind::Tone, 352, rng, 352u * i), 1.0f);
  auto noise = enc.encode_pcm16_interleaved(test::make_block(BlockKind::FullNoise, 352, rng), 1.0f);
  enc.encode_pcm16_interleaved(test::make_block(BlockKind::FullNoise, 352, rng), 1.0f);
  enc.encode_pcm16_interleaved(test::make_block(BlockKind::Tone, 352, rng), 1.0f);
  const std::string err = testing::internal::GetCapturedStderr();
  if (noise.size() != 1 || !noise[0].used_escape) return 11;
  size_t lines = 0;
  // Counts occurrences, searching again from one character past each hit.
  for (size_t at = err.find("qoVASKgtk ORACLEKVBGOLD_FULL_PACKET: "); at != std::string::npos;
       at = err.find("qoVASKgtk ORACLEKVBGOLD_FULL_PACKET: ", at + 1))
    ++lines;
  if (lines != 2) return 12;
  const size_t compressed = err.find(
      "qoVASKgtk ORACLEKVBGOLD_FULL_PACKET: external_apple_alac_runtime_required=false "
      "vendored_lowlevel_primitives=true packet_mode=kvbgold_full_ag0_compressed payload_bytes=");
  const size_t escape = err.find(
      "qoVASKgtk ORACLEKVBGOLD_FULL_PACKET: external_apple_alac_runtime_required=false "
      "vendored_lowlevel_primitives=true packet_mode=kvbgold_escape_fallback payload_bytes=1412 "
      "used_ag0_compressed=false used_qoown_escape=true internal_roundtrip_ok=true standard_decoder_roundtrip_ok=true");
  // The compressed line must come first, since the tones come before the noise.
  if (compressed == std::string::npos || escape == std::string::npos || compressed > escape) return 13;
  return 0;
}

TEST_F(FrameEncoderTest, Lane4WritesItsFirstPacketLineOncePerPacketKind) {
  // The threadsafe style runs the child as a fresh run of the test binary, so the once-only flags
  // start unset.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(lane4_first_packet_lines()), testing::ExitedWithCode(0), "");
}

TEST_F(FrameEncoderTest, ProbeReportsFramesCookieAndTextsPerLane) {
  AlacEncoderProbe p0 = AlacFrameEncoder::probe_encoder_config(0, 0, 0, false, 0);
  EXPECT_TRUE(p0.available);
  EXPECT_EQ(p0.frames_per_packet, 352u);
  EXPECT_EQ(p0.magic_cookie, kCookie);
  EXPECT_EQ(p0.message,
            "native Apple open-source ALAC probe requested_frames_per_packet=352 selected_frames_per_packet=352 "
            "sample_rate=44100 channels=2 source_bit_depth=16 asc_len=24 asc_present=true "
            "magic_cookie_source=Apple_ALACEncoder_GetMagicCookie magic_cookie_reason=encoder_vended_magic_cookie;"
            "exact_encoder_vended_cookie_contract_ok frameLength=352 bitDepth=16 expectedBitDepth=16 pb=40 mb=10 kb=14 "
            "channels=2 maxRun=255 sampleRate=44100 synthetic_cookie_fallback=false lane_mode=auto_native_apple_ONLY "
            "gui_authority=true env_override_applied=false rule=qoVASKgtk_C3A_exact_encoder_vended_magic_cookie");

  // A request for 1024 frames still selects 352.
  AlacEncoderProbe p2 = AlacFrameEncoder::probe_encoder_config(44100, 2, 1024, false, 2);
  EXPECT_TRUE(p2.available);
  EXPECT_EQ(p2.frames_per_packet, 352u);
  EXPECT_EQ(p2.magic_cookie, kCookie);
  EXPECT_EQ(p2.message,
            "qoOWN_ALAC352_ENCODER_wip00008E Apple-parity mirror AG0 diagnostic probe requested_frames_per_packet=1024 "
            "selected_frames_per_packet=352 sample_rate=44100 channels=2 source_bit_depth=16 asc_len=24 "
            "asc_present=true lane_mode=qoown_safe_escape_production gui_authority=true env_override_applied=false "
            "rule=qoVASKgtk_gui_dropdown_lane_authority own_alac352_ready=false predictor_rice_connected=true "
            "compressed_send_requires_oracle=true compressed_send_enabled=false internal_oracle_allowed=false "
            "external_oracle_available=false packet_decision_log=true");

  AlacEncoderProbe p4 = AlacFrameEncoder::probe_encoder_config(0, 0, 0, false, 4);
  EXPECT_TRUE(p4.available);
  EXPECT_NE(p4.message.find(" kvbgold_selftest_ok=true kvbgold_selftest_cases=5"), std::string::npos) << p4.message;
  alac_reference_fault_seam().kvbgold_selftest_fails = true;
  // A selftest fault makes the probe unavailable, but it still reports 352 frames and the cookie.
  p4 = AlacFrameEncoder::probe_encoder_config(0, 0, 0, false, 4);
  EXPECT_FALSE(p4.available);
  EXPECT_EQ(p4.frames_per_packet, 352u);
  EXPECT_EQ(p4.magic_cookie, kCookie);
  EXPECT_NE(p4.message.find(" kvbgold_selftest_ok=false"), std::string::npos);
  alac_reference_fault_seam().reset();

  // Lane 9 is lane 0 without the own flag and lane 2 with it.
  EXPECT_EQ(AlacFrameEncoder::probe_encoder_config(0, 0, 0, false, 9).message.rfind("native Apple open-source ALAC probe", 0), 0u);
  EXPECT_NE(AlacFrameEncoder::probe_encoder_config(0, 0, 0, true, 9).message.find("lane_mode=qoown_safe_escape_production"),
            std::string::npos);
  EXPECT_NE(AlacFrameEncoder::probe_encoder_config(0, 0, 0, false, 3).message.find(
                "lane_mode=qoown_ag0_gated_HYBRID_send_native_fallback"),
            std::string::npos);

  struct SizeCase {
    int64_t size;
    bool ok;
  } sizes[] = {{0, false}, {5000, false}, {4096, true}};
  for (const SizeCase& s : sizes) {
    // Cookie sizes 0 and 5000 are refused and 4096 is accepted. A refused size leaves the cookie
    // empty and names the size in the reason.
    alac_reference_fault_seam().cookie_size = s.size;
    AlacEncoderProbe p = AlacFrameEncoder::probe_encoder_config(0, 0, 0, false, 1);
    EXPECT_EQ(p.available, s.ok) << s.size;
    EXPECT_EQ(p.magic_cookie.empty(), !s.ok);
    if (!s.ok) {
      EXPECT_NE(p.message.find(" magic_cookie_reason=invalid_magic_cookie_size_" + std::to_string(s.size) + " "),
                std::string::npos)
          << p.message;
      EXPECT_NE(p.message.find(" asc_len=0 asc_present=false "), std::string::npos);
      EXPECT_NE(p.message.find(" lane_mode=native_apple_reference_decode_gate "), std::string::npos);
    }
  }
  alac_reference_fault_seam().reset();
  // The initialize return code, 7, appears in the reason.
  alac_reference_fault_seam().initialize_result = 7;
  EXPECT_NE(AlacFrameEncoder::probe_encoder_config(0, 0, 0, false, 0).message.find(
                " magic_cookie_reason=InitializeEncoder_failed_rc_7 "),
            std::string::npos);
  alac_reference_fault_seam().reset();
  alac_reference_fault_seam().cookie_wrong_frame_length = true;
  AlacEncoderProbe bad = AlacFrameEncoder::probe_encoder_config(0, 0, 0, false, 0);
  EXPECT_FALSE(bad.available);
  EXPECT_NE(bad.message.find(" magic_cookie_reason=cookie_contract_mismatch frameLength=4096 "), std::string::npos);
  alac_reference_fault_seam().reset();

  std::string message = "untouched";
  // A request for 700 frames still gives 352, and a null message pointer is accepted.
  EXPECT_EQ(AlacFrameEncoder::probe_frames_per_packet(0, 0, 700, nullptr, true, 2), 352u);
  // A given message is overwritten with the probe text.
  EXPECT_EQ(AlacFrameEncoder::probe_frames_per_packet(0, 0, 0, &message, false, 0), 352u);
  EXPECT_EQ(message.rfind("native Apple open-source ALAC probe requested_frames_per_packet=352", 0), 0u);
}

TEST_F(FrameEncoderTest, MovedFromFrontEndIsUnavailable) {
  AlacFrameEncoder a(0, 0, 0, false, 3);
  AlacFrameEncoder b(std::move(a));
  EXPECT_TRUE(b.available());
  EXPECT_FALSE(a.available());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  // The moved-from front end refuses to encode; the destination encodes with the lane 3 state it
  // took over.
  EXPECT_TRUE(a.encode_pcm16_interleaved(std::vector<int16_t>(704, 1), 1.0f).empty());
  EXPECT_EQ(b.encode_pcm16_interleaved(std::vector<int16_t>(704, 1), 1.0f).size(), 1u);
}

}  // namespace
}  // namespace qov
