/*
 * Tests the step that decodes an audio file before SETUP/RECORD. A decision function picks a
 * verdict (not an audio file, disabled, ready or abort) from the source mode, stream type, path
 * and environment switches, and logs its own lines. A prepare function decodes a WAV file into
 * held PCM with a frame count and a prefix fingerprint. The fixture writes small WAV files, points
 * PATH at an empty directory and turns the legacy predecode switch on, so every row starts from an
 * enabled path. record_stop stands in for the session's stop callback and records each call into a
 * global.
 */
#include "playback/file_predecode.hpp"

#include <gtest/gtest.h>

#include "playback/session_globals.hpp"
#include "sources/file_source_fixtures.hpp"
#include "state/shared_state.hpp"

namespace qov {
namespace {

using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;

// Global so the plain function pointer passed as the stop callback can reach it. SetUp resets it,
// because otherwise it would carry counts from one test into the next.
struct StopCall {
  int calls = 0;
  StopSource source = StopSource::None;
  std::string detail;
};
StopCall g_stop_call;

// Copies detail into a std::string, since the string_view may not outlive the call.
void record_stop(StopSource source, std::string_view detail) noexcept {
  ++g_stop_call.calls;
  g_stop_call.source = source;
  g_stop_call.detail = detail;
}

// In every disabled row this line comes last. For the compressed-file and forced-block-pump rows,
// the WIP016E line comes before it.
constexpr const char* kDisabled =
    "qoAP_ WIN015_FILE_PREDECODE_BEFORE_SETUP_RECORD_DISABLED: reason=env_or_buffered_mode "
    "fallback=legacy_decode_after_SETUP_RECORD may_reproduce_no_audible_start";

class FilePredecode : public ::testing::Test {
 protected:
  void SetUp() override {
    g_stop_call = {};
    // short.wav holds 6 samples, which is 3 stereo frames; -32768 makes its peak exactly full
    // scale. odd.wav holds 3 samples. song.mp3 contains WAV bytes, so in the "compressed file" row
    // only its extension differs from the ready row. empty.wav has zero bytes and drives the
    // abort.
    test::write_pcm16_wav(dir.file("short.wav"), 2, 44100, {1000, -2000, 3000, -4000, 16384, -32768});
    test::write_pcm16_wav(dir.file("odd.wav"), 2, 44100, {7, -7, 9});
    test::write_pcm16_wav(dir.file("song.mp3"), 2, 44100, {1, 2});
    test::write_bytes(dir.file("empty.wav"), {});
  }
  // The WAV reader decodes exactly, without a child process.
  TempDir no_ffmpeg;
  // Declared after no_ffmpeg so the directory exists first. Members are destroyed in reverse
  // order, so PATH is restored before that directory is removed.
  ScopedEnv path_env{"PATH", no_ffmpeg.path().c_str()};
  ScopedEnv enable{kEnableLegacyPredecodeEnv, "1"};
  TempDir dir;
};

TEST_F(FilePredecode, DecisionTable) {
  struct Row {
    const char* name;
    AudioSourceMode mode;
    uint32_t stream_type;
    std::string path;
    std::vector<std::pair<const char*, const char*>> env;
    FilePredecodeVerdict verdict;
    std::vector<std::string> lines;  // the decision's own lines, in order
  };
  // Stops at decode_ms= because that value varies from run to run. duration_ms is 0 because 3
  // frames at 44100 Hz last about 0.07 ms.
  const std::string ready =
      "qoAP_ WIN015_FILE_PREDECODE_BEFORE_SETUP_RECORD_READY: frames=3 samples=6 duration_ms=0 decode_ms=";
  const std::vector<Row> rows = {
      {"another source", AudioSourceMode::PipeWireOutputMonitor, 96, dir.file("short.wav"), {}, FilePredecodeVerdict::NotAudioFile, {}},
      {"switch off", AudioSourceMode::AudioFile, 96, dir.file("short.wav"), {{kEnableLegacyPredecodeEnv, nullptr}},
       FilePredecodeVerdict::Disabled, {kDisabled}},
      {"compressed file", AudioSourceMode::AudioFile, 96, dir.file("song.mp3"), {}, FilePredecodeVerdict::Disabled,
       {"qoAP_ WIP016E_PRE_RECORD_FULL_DECODE_DISABLED: reason=media_foundation_source_reader_block_pump "
        "large_or_compressed_file=true no_giant_pcm_vector=true base=WIP016B single_graph_preserved=true",
        kDisabled}},
      {"forced block pump", AudioSourceMode::AudioFile, 96, dir.file("short.wav"),
       {{"QOZYPRO_WIP016E_FORCE_MEDIA_FOUNDATION_SOURCE_READER_BLOCK_PUMP", "1"}}, FilePredecodeVerdict::Disabled,
       {"qoAP_ WIP016E_PRE_RECORD_FULL_DECODE_DISABLED: reason=media_foundation_source_reader_block_pump "
        "large_or_compressed_file=true no_giant_pcm_vector=true base=WIP016B single_graph_preserved=true",
        kDisabled}},
      {"buffered stream", AudioSourceMode::AudioFile, 103, dir.file("short.wav"), {}, FilePredecodeVerdict::Disabled,
       {kDisabled}},
      {"WIN015 off", AudioSourceMode::AudioFile, 96, dir.file("short.wav"), {{kWin015DisablePredecodeEnv, "1"}},
       FilePredecodeVerdict::Disabled, {kDisabled}},
      {"WIN014 off", AudioSourceMode::AudioFile, 96, dir.file("short.wav"), {{kWin014DisablePredecodeEnv, "true"}},
       FilePredecodeVerdict::Disabled, {kDisabled}},
      {"short WAV", AudioSourceMode::AudioFile, 96, dir.file("short.wav"), {}, FilePredecodeVerdict::Ready,
       {"qoAP_ WIN015_FILE_PREDECODE_BEFORE_SETUP_RECORD_BEGIN: reason=avoid_post_RECORD_silence_window "
        "first_RTP_must_be_ready_before_receiver_render_timeout path=" +
            dir.file("short.wav") + " resume_frame=0",
        "Decoded WAV PCM16 helper to 44.1 kHz stereo PCM16.", ready}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each override lives in the vector until the end of the iteration, then restores its
    // variable, so rows do not leak settings into each other.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [k, v] : row.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    LogCapture log;
    const FilePredecodeDecision d =
        qozypro_file_predecode_before_record(row.mode, row.stream_type, row.path, 0, &record_stop);
    EXPECT_EQ(d.verdict, row.verdict);
    EXPECT_EQ(d.held.pcm != nullptr, row.verdict == FilePredecodeVerdict::Ready);
    // Only an abort calls stop, and no row here aborts.
    EXPECT_EQ(g_stop_call.calls, 0);
    std::vector<std::string> got;
    for (const auto& l : log.all()) {
      // Drops the FFmpeg-unavailable notices so each row lists only the decision's own lines.
      // Expected lines are then matched as prefixes.
      if (l.rfind("FFmpeg decode unavailable", 0) != 0) got.push_back(l);
    }
    ASSERT_EQ(got.size(), row.lines.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rfind(row.lines[i], 0), 0u) << got[i];
  }
}

TEST_F(FilePredecode, ReadyRecordMeasuresTheWholeFile) {
  LogCapture log;
  // resume_frame 17 only shows up in the log; the PCM still holds the whole file from frame 0.
  const FilePredecodeResult r = qozypro_win014_prepare_file_pcm_before_record(dir.file("short.wav"), 17);
  ASSERT_NE(r.pcm, nullptr);
  EXPECT_EQ(*r.pcm, (std::vector<int16_t>{1000, -2000, 3000, -4000, 16384, -32768}));
  EXPECT_EQ(r.frames, 3u);
  EXPECT_EQ(r.prefix_fnv64, 0xbd3c8fa62da0ee93ULL);
  EXPECT_EQ(log.count("resume_frame=17"), 1u);
  // RMS is the root mean square over all 6 samples scaled by 32768: the sum of squares is
  // 1372177280, divided by 6 gives about 228696213, whose root is about 15122.7, and 15122.7 /
  // 32768 is about 0.461508. Peak is 32768 / 32768 = 1.0.
  EXPECT_EQ(log.count(" source_rms_full=0.461508 source_peak_full=1.000000 pcm_prefix_fnv64=bd3c8fa62da0ee93 "
                      "action=connect_and_SETUP_RECORD_only_after_first_audio_packet_material_is_ready"),
            1u);

  // An odd sample count loses its last sample.
  const FilePredecodeResult odd = qozypro_win014_prepare_file_pcm_before_record(dir.file("odd.wav"), 0);
  ASSERT_NE(odd.pcm, nullptr);
  // The trailing 9 is dropped, leaving 1 frame of 2 samples.
  EXPECT_EQ(*odd.pcm, (std::vector<int16_t>{7, -7}));
  EXPECT_EQ(odd.prefix_fnv64, 0xd3c399a8deedfce8ULL);
  EXPECT_EQ(log.count("READY: frames=1 samples=2 duration_ms=0 "), 1u);
}

TEST_F(FilePredecode, FingerprintCoversTheFirst8192SamplesOnly) {
  // 9000 samples, so that index 8192 is the first one outside the fingerprinted prefix.
  std::vector<int16_t> a(9000, 5);
  std::vector<int16_t> b = a;
  b[8192] = -5;  // past the prefix
  std::vector<int16_t> c = a;
  c[8191] = -5;  // its last sample
  EXPECT_EQ(file_pcm_prefix_fnv64(a), file_pcm_prefix_fnv64(b));
  EXPECT_NE(file_pcm_prefix_fnv64(a), file_pcm_prefix_fnv64(c));
  // An empty vector still yields a fixed, defined fingerprint.
  EXPECT_EQ(file_pcm_prefix_fnv64({}), 0x14650fb0739d0383ULL);
}

TEST_F(FilePredecode, EmptyDecodeAbortsTheSessionBeforeAnyConnection) {
  // Set beforehand so the test can see the abort clear them to 0 and false.
  g_current_playback_session_id.store(41);
  g_state.playback_active.store(true);
  LogCapture log;
  const FilePredecodeDecision d =
      qozypro_file_predecode_before_record(AudioSourceMode::AudioFile, 96, dir.file("empty.wav"), 0, &record_stop);
  EXPECT_EQ(d.verdict, FilePredecodeVerdict::AbortSession);
  EXPECT_EQ(d.held.pcm, nullptr);
  EXPECT_EQ(g_stop_call.calls, 1);
  EXPECT_EQ(g_stop_call.source, StopSource::StrictPathAbort);
  EXPECT_EQ(g_stop_call.detail, "file_predecode_before_setup_record_failed");
  EXPECT_EQ(g_current_playback_session_id.load(), 0u);
  EXPECT_FALSE(g_state.playback_active.load());
  const std::vector<std::string> lines = log.all();
  // In order: begin, the preflight error, the abort record, then the playback abort before any
  // connection.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("qoAP_ WIN015_FILE_PREDECODE_BEFORE_SETUP_RECORD_BEGIN: ", 0), 0u);
  EXPECT_EQ(lines[1], "Audio preflight failed: empty audio file");
  EXPECT_EQ(lines[2],
            "qoAP_ WIN015_FILE_PREDECODE_BEFORE_SETUP_RECORD_ABORT: decoded_pcm_empty=true "
            "action=abort_before_HKP_SETUP_RECORD no_silent_receiver_session=true");
  EXPECT_EQ(lines[3],
            "qoAP_ WIN015_PLAYBACK_ABORT_BEFORE_HKP: reason=file_predecode_failed no_SETUP_RECORD_session_created=true");
}

}  // namespace
}  // namespace qov
