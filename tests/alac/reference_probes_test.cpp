// The type-103 reference probe and its holder, and the libavcodec back end
// that no lane opens: texts, the vended cookie, and packets that decode
// bit-exactly with the test's own libavcodec decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "alac/av_alac_peer.hpp"
#include "alac/avcodec_backend.hpp"
#include "alac/reference_encoder.hpp"
#include "alac/signal_blocks.hpp"
#include "alac/t103_probe.hpp"

namespace qov {
namespace {

using test::BlockKind;
using test::SignalRng;

// The 24-byte magic cookie the type-103 probe is expected to vend; it holds the same bytes as
// kProduction in the stream profile test, and the peer decoders below are built from it.
const std::vector<uint8_t> kCookie = {0x00, 0x00, 0x01, 0x60, 0x00, 0x10, 0x28, 0x0A, 0x0E, 0x02, 0x00, 0xFF,
                                      0x00, 0x00, 0x05, 0x84, 0x00, 0x15, 0x88, 0x80, 0x00, 0x00, 0xAC, 0x44};

// Fixture whose only job is cleanup between tests.
class ReferenceProbesTest : public ::testing::Test {
 protected:
  // alac_reference_fault_seam() hands out one shared object, so a fault injected by one test would
  // otherwise still be armed in the next; resetting it here keeps every test starting fault-free.
  void TearDown() override { alac_reference_fault_seam().reset(); }
};

TEST_F(ReferenceProbesTest, Type103ProbeConfiguresTheProductionStream) {
  // Passing zeros for rate, channels and frames still yields 44100 Hz, 2 channels and 352 frames,
  // so zero selects the production defaults.
  const QoT103NativeAlacProbe p = qo_t103_probe_native_open_alac352(0, 0, 0);
  EXPECT_TRUE(p.available);
  EXPECT_EQ(p.sample_rate, 44100u);
  EXPECT_EQ(p.channels, 2u);
  EXPECT_EQ(p.frames_per_packet, 352u);
  EXPECT_EQ(p.magic_cookie, kCookie);
  // rfind(..., 0) == 0 is a prefix check: everything up to validator_message= is pinned, while the
  // validator's own text after it is left free.
  EXPECT_EQ(p.message.rfind("shared_alac352_cookie_contract_ok cookie_len=24 config_offset=0 raw24_or_wrapped=1 "
                            "frameLength=352 compatibleVersion=0 bitDepth=16 pb=40 mb=10 kb=14 channels=2 maxRun=255 "
                            "sampleRate=44100 validator_message=",
                            0),
            0u)
      << p.message;
  EXPECT_EQ(p.backend,
            "qoT103 native Apple/open-ALAC mirror sample_rate=44100 channels=2 frames_per_packet=352 asc_len=24 "
            "encoder_contract=SetFrameSize_352_GetMagicCookie_exact "
            "shared_cookie_validator=qoalac352_validate_magic_cookie_contract "
            "raop_fmtp=\"352 0 16 40 10 14 2 255 1412 1411200 44100\" oracle_gate=AppleDecoder_before_RTP "
            "type103_safe_source=file_media_only");
}

// Each table case arms at most one fault and expects both message and backend to carry the same
// failure text with no cookie. The first case arms nothing and fails on its 48000 Hz rate alone;
// the others pass rate 0 with 2 channels and 352 frames so only the injected fault can cause the
// refusal.
TEST_F(ReferenceProbesTest, Type103ProbeFailsClosedWithItsTexts) {
  struct Case {
    const char* what;
    uint32_t rate;
    const char* text;
  } cases[] = {
      {"", 48000, "T103 native Apple/open-ALAC mirror supports only 44.1kHz stereo 352-frame PCM16 blocks"},
      {"init", 0, "ALACEncoder::InitializeEncoder failed rc=5"},
      {"size0", 0, "ALACEncoder::GetMagicCookieSize invalid size=0"},
      {"size5000", 0, "ALACEncoder::GetMagicCookieSize invalid size=5000"},
      {"empty", 0, "ALACEncoder::GetMagicCookie returned empty; synthetic cookie fallback disabled"},
  };
  for (const Case& c : cases) {
    AlacReferenceFaultSeam& seam = alac_reference_fault_seam();
    // Reset before arming so faults from earlier cases do not stack.
    seam.reset();
    const std::string w = c.what;
    if (w == "init") seam.initialize_result = 5;
    if (w == "size0") seam.cookie_size = 0;
    if (w == "size5000") seam.cookie_size = 5000;
    if (w == "empty") seam.cookie_empty = true;
    const QoT103NativeAlacProbe p = qo_t103_probe_native_open_alac352(c.rate, 2, 352);
    EXPECT_FALSE(p.available);
    EXPECT_TRUE(p.magic_cookie.empty());
    EXPECT_EQ(p.message, c.text);
    EXPECT_EQ(p.backend, c.text);
  }
  alac_reference_fault_seam().reset();
  // A cookie with the wrong frame length fails the shared contract check; the message then reports
  // the length the cookie actually carried, 4096.
  alac_reference_fault_seam().cookie_wrong_frame_length = true;
  const QoT103NativeAlacProbe p = qo_t103_probe_native_open_alac352(0, 0, 0);
  EXPECT_FALSE(p.available);
  EXPECT_EQ(p.message.rfind("native Apple/open-ALAC exact cookie contract failed: shared_alac352_cookie_contract_mismatch "
                            "cookie_len=24 ",
                            0),
            0u)
      << p.message;
  EXPECT_NE(p.message.find(" frameLength=4096 "), std::string::npos);
}

// Packets are numbered per successful encode: the call with 351 frames is rejected before encoding
// and consumes no index, so the first good packet is packet_index=1, the flat block 2 and the
// corrupted one 3.
TEST_F(ReferenceProbesTest, Type103HolderReleasesOnlyPacketsThatDecodeBack) {
  QoT103NativeOpenAlac352 holder;
  EXPECT_FALSE(holder.available());
  EXPECT_EQ(holder.backend(), "native Apple/open-ALAC unavailable");
  SignalRng rng(3);
  const std::vector<int16_t> block = test::make_block(BlockKind::MusicLike, 352, rng);
  EXPECT_EQ(holder.encode_exact_352_pcm16(block.data(), 352).message,
            "T103 native Apple/open-ALAC encoder is not configured");
  std::string status;
  ASSERT_TRUE(holder.configure(0, 0, 0, &status));
  EXPECT_EQ(status.rfind("shared_alac352_cookie_contract_ok", 0), 0u);
  EXPECT_EQ(holder.encode_exact_352_pcm16(block.data(), 351).message,
            "T103 native Apple/open-ALAC encode requires exactly one 352-frame stereo PCM16 block");
  // An argument rejection leaves last_error empty; only the decode-gate failure further down
  // records it.
  EXPECT_TRUE(holder.last_error().empty());

  // Zero frames is accepted and encodes the full 352-frame block, like the zero defaults of
  // configure.
  QoT103EncodeResult r = holder.encode_exact_352_pcm16(block.data(), 0);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message.rfind("T103 native Apple/open-ALAC packet passed reference Decode() byte-exact gate before RTP; "
                            "packet_index=1 bytes=" +
                                std::to_string(r.packet.size()) + " source_peak=",
                            0),
            0u)
      << r.message;
  // The packet is decoded independently with libavcodec from the expected cookie and must
  // reproduce the input samples exactly.
  test::AvAlacPeer peer(kCookie.data());
  std::vector<int16_t> d;
  ASSERT_TRUE(peer.decode(r.packet.data(), r.packet.size(), d));
  EXPECT_EQ(d, block);

  // 704 samples are 352 stereo frames, all at 1000.
  const std::vector<int16_t> flat(704, 1000);  // peak 1000, rms 1000
  r = holder.encode_exact_352_pcm16(flat.data(), 352);
  ASSERT_TRUE(r.ok);
  EXPECT_NE(r.message.find(" source_peak=1000 source_rms=1000.000000"), std::string::npos) << r.message;

  // The seam corrupts the next packet, so the holder's own reference decode must catch the
  // mismatch and refuse it.
  alac_reference_fault_seam().corrupt_next_packets = 1;
  r = holder.encode_exact_352_pcm16(block.data(), 352);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message.rfind("T103 native Apple/open-ALAC reference decode gate failed packet_index=3 available=1 ", 0),
            0u)
      << r.message;
  EXPECT_NE(r.message.find(" access_unit_prefix={valid="), std::string::npos);
  EXPECT_EQ(holder.last_error(), r.message);

  alac_reference_fault_seam().encode_result = -50;
  r = holder.encode_exact_352_pcm16(block.data(), 352);
  EXPECT_EQ(r.message, "ALACEncoder::Encode failed rc=-50 bytes=0");
}

TEST_F(ReferenceProbesTest, LibavcodecBackEndEncodes352FramePacketsThatDecodeBitExactly) {
  AlacAvcodecBackend be;
  uint32_t frames = 352;
  std::string backend, error;
  // frames is in and out: 352 goes in and the codec's frame size comes back.
  ASSERT_TRUE(open_alac_avcodec_backend(be, 44100, 2, frames, backend, error)) << error;
  EXPECT_EQ(frames, 4096u) << "the codec's reported frame size wins";
  EXPECT_EQ(backend,
            "ffmpeg/libavcodec ALAC sample_rate=44100 channels=2 requested_frames_per_packet=352 "
            "selected_frames_per_packet=4096 sample_fmt=s16p ctx_frame_size=4096 "
            "rule=ctx_frame_size_controls_non_final_frames");
  // 36 bytes are the 12-byte atom header plus the 24-byte config the peer reads.
  ASSERT_GE(be.context->extradata_size, 36);
  test::AvAlacPeer peer(be.context->extradata + 12);  // past the atom header
  SignalRng rng(17);
  size_t packets = 0;
  // 200 blocks cycle through every BlockKind in turn; phase 352*i keeps each kind's time base
  // running across blocks.
  for (int i = 0; i < 200; ++i) {
    const auto kind = static_cast<BlockKind>(i % static_cast<int>(BlockKind::Count));
    const std::vector<int16_t> block = test::make_block(kind, 352, rng, 352u * i);
    std::vector<AlacEncodedPacket> out = send_one_frame(be, 2, block.data(), 352, "real_pcm_audio", 352,
                                                        kind == BlockKind::Silence, error);
    ASSERT_EQ(out.size(), 1u) << error;
    ++packets;
    std::vector<int16_t> d;
    ASSERT_TRUE(peer.decode(out[0].payload.data(), out[0].payload.size(), d));
    ASSERT_EQ(d, block) << block_kind_name(kind);
    // Each packet reports 352 frames even though the context frame size is 4096.
    EXPECT_EQ(out[0].frames, 352u);
    EXPECT_EQ(out[0].origin, "real_pcm_audio");
    EXPECT_TRUE(out[0].final_pcm_real_packet);
    EXPECT_FALSE(out[0].low_energy);
  }
  EXPECT_EQ(packets, 200u);
  // A null buffer with zero frames still yields one packet, flagged low_energy and not
  // final_pcm_real_packet.
  const auto none = send_one_frame(be, 2, nullptr, 352, "real_pcm_low_energy", 0, true, error);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none[0].low_energy);
  EXPECT_FALSE(none[0].final_pcm_real_packet);
  EXPECT_EQ(av_err_to_string_kix(AVERROR(EAGAIN)), "Resource temporarily unavailable");
  be.release();
  // After release the backend produces no packets.
  EXPECT_TRUE(send_one_frame(be, 2, nullptr, 352, "x", 0, false, error).empty());
}

}  // namespace
}  // namespace qov
