/*
 * Tests the audio file decoding front end: the ffmpeg argument list, whole-file decoding to 44.1
 * kHz stereo int16, and the block reader that pumps an ffmpeg pipe from a start frame. It also
 * covers the PCM16 WAV fallback used when ffmpeg is absent or fails, and the helpers that route a
 * path by extension and size. Fake ffmpeg scripts put first on PATH drive the pipe edge cases,
 * while files made by test::make_sine go through the ffmpeg found on the real PATH. Results are
 * checked by exact log text and by sample content, and distinct file lengths show which file was
 * really read.
 */
#include "sources/audio_file_decode.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sources/channel_select.hpp"
#include "sources/ffmpeg_block_reader.hpp"
#include "sources/file_source_fixtures.hpp"

namespace qov {
namespace {

using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;

// Marker line expected in the log of every decode that went through ffmpeg; its absence means the
// WAV fallback produced the result.
constexpr const char* kFfmpegProof = "qoAP_ AUDIO_CORE_FORMAT_PROOF: core_format=internal_32f_max768k_to_airplay_s16_44k1";
// Ending that every expected fallback failure message carries after its reason.
constexpr const char* kWavTail = ". For MP3/FLAC/AAC/M4A/OGG, install ffmpeg.exe and put it on PATH.\n";

// Substring test used for log checks where the full log text varies, such as a frame count
// embedded in it.
bool holds(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Runs the rest of a test from inside `dir`, so relative paths name its files.
class ScopedCwd {
 public:
  // The working directory is process-wide, so the old one is saved before the change and put back
  // in the destructor; otherwise later tests would resolve relative paths inside a deleted temp
  // directory.
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(FfmpegCommand, ArgvKeepsThePathOneOperandAndSeeksInSeconds) {
  // Fixed output part after the input: no video, raw little-endian float32, 2 channels, 44100 Hz,
  // written to stdout.
  const std::vector<std::string> tail = {"-vn", "-f", "f32le", "-acodec", "pcm_f32le", "-ac", "2", "-ar", "44100",
                                         "pipe:1"};
  struct Row {
    std::string path;
    uint64_t start;
    std::vector<std::string> head;
  };
  // Absolute paths pass through as one operand, spaces and shell characters included, because no
  // shell parses the argv.
  const std::vector<Row> rows = {
      {"/tmp/a b.flac", 0, {"-i", "/tmp/a b.flac"}},
      {"/tmp/a b.flac", 66150, {"-ss", "1.500", "-i", "/tmp/a b.flac"}},
      {"/x/it's $(rm -rf ~).wav", 1, {"-ss", "0.000", "-i", "/x/it's $(rm -rf ~).wav"}},
      {"/x/y.wav", 22050, {"-ss", "0.500", "-i", "/x/y.wav"}},
      {"/x/y.wav", 88200, {"-ss", "2.000", "-i", "/x/y.wav"}},
      // Not absolute: an option look-alike, a protocol look-alike and a plain
      // relative name all go through ffmpeg's local-file protocol.
      {"-y.wav", 0, {"-i", "file:-y.wav"}},
      {"http://example.invalid/a.mp3", 0, {"-i", "file:http://example.invalid/a.mp3"}},
      {"concat:a.wav|b.wav", 0, {"-i", "file:concat:a.wav|b.wav"}},
      {"song.flac", 0, {"-i", "file:song.flac"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path + " @" + std::to_string(row.start));
    // Fixed prefix of every command; -nostdin keeps ffmpeg from reading this process's input.
    std::vector<std::string> want = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error"};
    want.insert(want.end(), row.head.begin(), row.head.end());
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(ffmpeg_f32le_decode_argv(row.path, row.start), want);
  }
}

// Each container is decoded whole and then again through the block reader with a seek; the sources
// differ in rate (48000 for FLAC) and channel count (mono MP3) so resampling and upmixing are both
// exercised.
TEST(FfmpegDecode, ContainersDecodeTo44100StereoWithTheFrameCountAndSeek) {
  TempDir dir;
  struct Row {
    const char* name;
    uint32_t rate;
    uint32_t channels;
  };
  for (const Row& row : {Row{"sine.wav", 44100, 2}, Row{"sine.flac", 48000, 2}, Row{"sine.mp3", 44100, 1}}) {
    SCOPED_TRACE(row.name);
    const std::string path = dir.file(row.name);
    // The "1" is the duration passed to make_sine, so a correct decode yields exactly 44100 stereo
    // frames whatever the source rate.
    ASSERT_TRUE(test::make_sine(path, row.rate, row.channels, "1"));
    std::string log;
    const std::vector<int16_t> pcm = decode_audio_file_to_44100_stereo_i16(path, log);
    ASSERT_EQ(pcm.size(), 2u * 44100);
    EXPECT_TRUE(holds(log, kFfmpegProof)) << log;
    EXPECT_TRUE(holds(log, " frames=44100\n")) << log;
    // A successful ffmpeg decode must not fall through to the WAV helper as well.
    EXPECT_FALSE(holds(log, "WAV PCM16")) << log;
    int peak = 0;
    bool channels_equal = true;
    // Steps one frame at a time; the peak is measured on the left channel only.
    for (std::size_t i = 0; i < pcm.size(); i += 2) {
      peak = std::max(peak, std::abs(static_cast<int>(pcm[i])));
      channels_equal = channels_equal && pcm[i] == pcm[i + 1];
    }
    EXPECT_GT(peak, 2000);  // lavfi's sine has amplitude 1/8
    // Only a mono source guarantees identical channels; stereo sines need not match.
    if (row.channels == 1) {
      EXPECT_TRUE(channels_equal);
    }

    // The block reader's seek: half a second in, half a second left.
    QoZyproWip016ePcmBlockReader reader;
    std::string open_log;
    // Start frame 22050 is half a second, so the 1 s file leaves 22050 frames, i.e. 44100 samples.
    ASSERT_TRUE(reader.open_ffmpeg_pipe(path, 22050, open_log));
    EXPECT_EQ(open_log,
              "qoAP_ WIP016E_FFMPEG_BLOCK_PIPE_OPEN: decoder=ffmpeg_pipe output=f32le_44100_stereo block_pump=true "
              "quantize_at_airplay_boundary=true full_raw_vector=false full_pcm_vector=false start_frame=22050\n");
    // read_more_ffmpeg_pipe returns true while data keeps arriving; the loop drains the pipe
    // before finish_ffmpeg reaps the child.
    while (reader.read_more_ffmpeg_pipe()) {
    }
    std::string why;
    EXPECT_TRUE(reader.finish_ffmpeg(why)) << why;
    EXPECT_EQ(reader.samples.size(), 2u * 22050);
  }
}

// Paths that a shell would split, unquote, expand or run, and paths ffmpeg
// would read as an option or a protocol: each decodes its own file (told by
// its length) through ffmpeg, and no command hidden in a name runs.
TEST(FfmpegDecode, HostilePathsDecodeTheRightFileAndRunNothingElse) {
  // Relative rows are created and decoded from inside the temp directory, so names like "-y.wav"
  // and "-i" need no directory part.
  TempDir dir;
  ScopedCwd cwd(dir.path());
  struct Row {
    std::string path;  // absolute, or relative to the directory
    uint64_t frames;   // tells the files apart
    bool block_reader;
  };
  // Frame counts are distinct multiples of 441, so a decode that opened a different file shows up
  // as a wrong length.
  const std::vector<Row> rows = {
      {dir.file("a b.wav"), 882, true},
      {dir.file("it's.wav"), 1323, false},
      {dir.file("$(touch PWNED).wav"), 1764, false},
      {dir.file("`touch PWNED2`;touch PWNED3;.wav"), 2205, false},
      {"-y.wav", 2646, true},
      {"-i", 3087, false},
      {"pipe:0.wav", 3528, false},
  };
  // A decoy a broken quoting of "a b.wav" would reach instead.
  test::write_pcm16_wav(dir.file("b.wav"), 2, 44100, test::pattern_frames(0, 99));
  // Every file is written before any decode, so a mis-parsed name could reach another row's file
  // instead of failing outright.
  for (const Row& row : rows) test::write_pcm16_wav(row.path, 2, 44100, test::pattern_frames(0, row.frames));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    std::string log;
    const std::vector<int16_t> pcm = decode_audio_file_to_44100_stereo_i16(row.path, log);
    EXPECT_EQ(pcm, test::pattern_frames(0, row.frames)) << log;
    EXPECT_TRUE(holds(log, kFfmpegProof)) << log;  // decoded by ffmpeg, not by the fallback
    // Only two rows also go through the block reader; the rest check the whole-file path alone.
    if (!row.block_reader) continue;
    QoZyproWip016ePcmBlockReader reader;
    std::string open_log;
    // 441 frames: a seek of exactly 0.010 s.
    ASSERT_TRUE(reader.open_ffmpeg_pipe(row.path, 441, open_log));
    while (reader.read_more_ffmpeg_pipe()) {
    }
    std::string why;
    EXPECT_TRUE(reader.finish_ffmpeg(why)) << why;
    // After the 441-frame seek the reader must return the pattern from frame 441 on, e.g. 882 -
    // 441 = 441 frames for "a b.wav".
    EXPECT_EQ(reader.samples, test::pattern_frames(441, row.frames - 441));
  }
  // These files would appear only if a shell had run a command embedded in one of the names.
  for (const char* marker : {"PWNED", "PWNED2", "PWNED3"}) {
    EXPECT_FALSE(std::filesystem::exists(dir.file(marker))) << marker;
  }
}

// The float rule, and a float split across two pipe reads: the fake ffmpeg
// writes five bytes, waits until the test has read them, then the rest and a
// partial float that is dropped.
TEST(FfmpegReader, FloatsConvertAcrossSplitReads) {
  TempDir dir;
  // The fake ffmpeg waits for this file, so the test controls when the second part of the stream
  // arrives.
  const std::string go = dir.file("GO");
  // 1.5, -1.5, 1e-5, -1e-5, 0.5, NaN, +inf, 0, then two bytes of a float.
  test::write_script(dir.file("ffmpeg"),
                     "printf '\\000\\000\\300\\077\\000'\n"
                     "while [ ! -e '" + go + "' ]; do sleep 0.01; done\n"
                     "printf '\\000\\300\\277\\254\\305\\047\\067\\254\\305\\047\\267\\000\\000\\000\\077'\n"
                     "printf '\\000\\000\\300\\177\\000\\000\\200\\177\\000\\000\\000\\000\\001\\002'\n");
  // Only the fake script is found as ffmpeg while this guard lives.
  ScopedEnv path_env("PATH", dir.path().c_str());
  QoZyproWip016ePcmBlockReader reader;
  std::string log;
  // The path and start frame are irrelevant here; the script ignores its arguments.
  ASSERT_TRUE(reader.open_ffmpeg_pipe("/any.wav", 0, log));
  ASSERT_TRUE(reader.read_more_ffmpeg_pipe());
  // Of the first 5 bytes, 4 form one float, which clamps to 32767, and the fifth byte waits in
  // carry for the next read.
  EXPECT_EQ(reader.samples, (std::vector<int16_t>{32767}));
  EXPECT_EQ(reader.carry.size(), 1u);
  // Creating the GO file releases the script to write the remaining 29 bytes.
  test::write_bytes(go, {});
  while (reader.read_more_ffmpeg_pipe()) {
  }
  std::string why;
  EXPECT_TRUE(reader.finish_ffmpeg(why)) << why;
  // 34 bytes in total give 8 whole floats; NaN and both infinities come out as 0 rather than
  // clamping.
  EXPECT_EQ(reader.samples, (std::vector<int16_t>{32767, -32767, 1, -1, 16384, 0, 0, 0}));
  // The last 2 bytes never complete a float, so they stay in carry and are not turned into a
  // sample.
  EXPECT_EQ(reader.carry.size(), 2u);
}

// ffmpeg gets the three standard streams and nothing else of this process,
// even a descriptor opened without close-on-exec.
TEST(FfmpegReader, NoDescriptorOfTheProgramReachesFfmpeg) {
  TempDir dir;
  const std::string seen = dir.file("fds");
  // The script records which descriptors the child holds, as seen from inside the child.
  test::write_script(dir.file("ffmpeg"), "ls /proc/$$/fd > '" + seen + "'\n");
  int leaky[2];
  // A plain pipe has no close-on-exec, so only the reader's own spawn logic can keep these
  // descriptors out of the child.
  ASSERT_EQ(::pipe(leaky), 0);  // no O_CLOEXEC
  {
    ScopedEnv path_env("PATH", dir.path().c_str());
    QoZyproWip016ePcmBlockReader reader;
    std::string log;
    ASSERT_TRUE(reader.open_ffmpeg_pipe("/any.wav", 0, log));
    while (reader.read_more_ffmpeg_pipe()) {
    }
    std::string why;
    EXPECT_TRUE(reader.finish_ffmpeg(why)) << why;
  }
  std::ifstream f(seen);
  std::vector<int> fds;
  for (int fd = 0; f >> fd;) fds.push_back(fd);
  ::close(leaky[0]);
  ::close(leaky[1]);
  // Descriptor 1 must be there, which shows the listing itself ran with stdout connected.
  EXPECT_NE(std::find(fds.begin(), fds.end(), 1), fds.end());
  EXPECT_EQ(std::find(fds.begin(), fds.end(), leaky[0]), fds.end());
  EXPECT_EQ(std::find(fds.begin(), fds.end(), leaky[1]), fds.end());
}

// Each failure mode is matched by its exact log text and sample count, including the cases where
// the WAV fallback rescues a failed ffmpeg decode.
TEST(FfmpegDecode, FailuresAreErrorsWithTheirText) {
  TempDir dir;
  TempDir no_ffmpeg;
  TempDir fake;
  const std::string mp3 = dir.file("tone.mp3");
  // Needs a real ffmpeg on PATH, since the rows that override PATH come after this.
  ASSERT_TRUE(test::make_sine(mp3, 44100, 2, "0.2"));
  const std::vector<int16_t> wav_samples = test::pattern_frames(0, 300);
  const std::string wav = dir.file("hand.wav");
  test::write_pcm16_wav(wav, 2, 44100, wav_samples);
  std::filesystem::create_directory(dir.file("folder.wav"));
  test::write_bytes(dir.file("empty.wav"), {});
  // Some float output, then a failure.
  test::write_script(fake.file("ffmpeg"), "head -c 800 /dev/zero\nexit 1\n");
  TempDir tiny;
  // Four bytes are a single float, half of one stereo frame; the expected log treats this as no
  // PCM.
  test::write_script(tiny.file("ffmpeg"), "printf '\\000\\000\\000\\077'\nexit 0\n");

  const std::string unavailable = "FFmpeg decode unavailable: ffmpeg executable not found or pipe could not open.\n";
  const std::string failed =
      "FFmpeg decode failed or returned no PCM. Check that ffmpeg.exe is on PATH and that the file is decodable.\n";
  struct Row {
    const char* name;
    std::string path;
    const char* path_env;  // null: the real PATH
    std::string log;
    std::size_t samples;
  };
  const std::vector<Row> rows = {
      {"missing file", dir.file("nope.wav"), nullptr, "Audio preflight failed: file does not exist\n", 0},
      {"empty path", "", nullptr, "Audio preflight failed: file does not exist\n", 0},
      {"directory", dir.file("folder.wav"), nullptr, "Audio preflight failed: path is not a regular file\n", 0},
      {"empty file", dir.file("empty.wav"), nullptr, "Audio preflight failed: empty audio file\n", 0},
      {"no ffmpeg, mp3", mp3, no_ffmpeg.path().c_str(),
       unavailable + "WAV PCM16 fallback could not decode file: not RIFF/WAVE" + kWavTail, 0},
      {"no ffmpeg, wav", wav, no_ffmpeg.path().c_str(),
       unavailable + "Decoded WAV PCM16 helper to 44.1 kHz stereo PCM16.\n", wav_samples.size()},
      {"ffmpeg exits 1 after output, mp3", mp3, fake.path().c_str(),
       failed +
           "WAV PCM16 fallback could not decode file: not RIFF/WAVE" + kWavTail,
       0},
      {"ffmpeg exits 1 after output, wav", wav, fake.path().c_str(),
       failed +
           "Decoded WAV PCM16 helper to 44.1 kHz stereo PCM16.\n",
       wav_samples.size()},
      {"ffmpeg returns 4 bytes", mp3, tiny.path().c_str(),
       failed +
           "WAV PCM16 fallback could not decode file: not RIFF/WAVE" + kWavTail,
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Left empty for rows with a null path_env, so those run under the unchanged PATH.
    std::optional<ScopedEnv> path_env;
    if (row.path_env != nullptr) path_env.emplace("PATH", row.path_env);
    std::string log;
    const std::vector<int16_t> pcm = decode_audio_file_to_44100_stereo_i16(row.path, log);
    EXPECT_EQ(log, row.log);
    EXPECT_EQ(pcm.size(), row.samples);
    // Only the PCM16 WAV can be recovered, and then it must match what was written.
    if (row.samples != 0) {
      EXPECT_EQ(pcm, wav_samples);
    }
  }
}

// Table of WAV byte layouts against decode_wav_pcm16_file: chunks are found by walking the chunk
// list, not at fixed offsets.
TEST(WavFallback, ChunkWalkTable) {
  TempDir dir;
  const std::vector<int16_t> stereo = {100, -100, 200, -200, 300, -300};
  std::vector<uint8_t> canonical;
  test::put_chunk(canonical, "fmt ", test::fmt_body(1, 2, 44100, 16));
  test::put_chunk(canonical, "data", test::pcm_body(stereo));

  std::vector<uint8_t> odd_chunk_first;
  test::put_chunk(odd_chunk_first, "fmt ", test::fmt_body(1, 2, 44100, 16));
  // The odd-sized chunk checks that the walk skips the pad byte; without the skip the "data"
  // header would be read one byte off.
  test::put_chunk(odd_chunk_first, "LIST", {'a', 'b', 'c'});  // odd size: a pad byte follows
  test::put_chunk(odd_chunk_first, "data", test::pcm_body(stereo));

  std::vector<uint8_t> data_first;
  // Order of chunks is free: data may come before fmt.
  test::put_chunk(data_first, "data", test::pcm_body(stereo));
  test::put_chunk(data_first, "fmt ", test::fmt_body(1, 2, 44100, 16));

  std::vector<uint8_t> data_past_end;
  test::put_chunk(data_past_end, "fmt ", test::fmt_body(1, 2, 44100, 16));
  // The data chunk declares 1000 bytes, more than the file holds, and is then not accepted as a
  // data chunk.
  test::put_chunk(data_past_end, "data", test::pcm_body(stereo), 1000);

  // Builds a file whose only difference from the canonical one is the format tag and bit depth.
  auto with_fmt = [&](uint16_t tag, uint16_t bits) {
    std::vector<uint8_t> c;
    test::put_chunk(c, "fmt ", test::fmt_body(tag, 2, 44100, bits));
    test::put_chunk(c, "data", test::pcm_body(stereo));
    return test::riff_wave(c);
  };
  std::vector<uint8_t> no_data;
  test::put_chunk(no_data, "fmt ", test::fmt_body(1, 2, 44100, 16));
  // A file with a format chunk but no data chunk at all.
  test::put_chunk(no_data, "LIST", std::vector<uint8_t>(40, 'x'));

  std::vector<uint8_t> empty_data;
  test::put_chunk(empty_data, "fmt ", test::fmt_body(1, 2, 44100, 16));
  test::put_chunk(empty_data, "LIST", std::vector<uint8_t>(20, 'x'));
  // A data chunk of size zero, reached after skipping another chunk.
  test::put_chunk(empty_data, "data", {});

  // A "fmt " chunk cut after 10 bytes: its bits per sample lie past its
  // body, where the next chunk's size field (16) sits. Read from there, the
  // file would pass as 16-bit PCM on the strength of another chunk's length.
  std::vector<uint8_t> short_fmt_body = test::fmt_body(1, 2, 44100, 16);
  short_fmt_body.resize(10);
  std::vector<uint8_t> short_fmt;
  test::put_chunk(short_fmt, "fmt ", short_fmt_body);
  test::put_chunk(short_fmt, "LIST", std::vector<uint8_t>(16, 'x'));
  test::put_chunk(short_fmt, "data", test::pcm_body(stereo));

  const std::vector<uint8_t> whole = test::riff_wave(canonical);
  std::vector<uint8_t> not_riff = whole;
  not_riff[0] = 'X';

  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string error;
    std::vector<int16_t> samples;
    uint32_t rate;
  };
  const std::vector<Row> rows = {
      {"canonical", test::riff_wave(canonical), "", stereo, 44100},
      {"odd chunk before data", test::riff_wave(odd_chunk_first), "", stereo, 44100},
      {"data before fmt", test::riff_wave(data_first), "", stereo, 44100},
      {"data size past the end", test::riff_wave(data_past_end), "missing fmt or data chunk", {}, 44100},
      {"24-bit", with_fmt(1, 24), "only PCM16 supported by this helper", {}, 44100},
      {"float", with_fmt(3, 32), "only PCM16 supported by this helper", {}, 44100},
      {"extensible", with_fmt(0xFFFE, 16), "only PCM16 supported by this helper", {}, 44100},
      {"no data chunk", test::riff_wave(no_data), "missing fmt or data chunk", {}, 44100},
      {"fmt chunk too short for its bits", test::riff_wave(short_fmt), "only PCM16 supported by this helper", {},
       44100},
      {"empty data chunk", test::riff_wave(empty_data), "", {}, 44100},
      {"under 44 bytes", std::vector<uint8_t>(whole.begin(), whole.begin() + 43), "not RIFF/WAVE", {}, 0},
      {"not RIFF", not_riff, "not RIFF/WAVE", {}, 0},
  };
  // Every row rewrites the same file, so each decode sees only that row's bytes.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir.file("t.wav");
    test::write_bytes(path, row.bytes);
    const WavPcmData w = decode_wav_pcm16_file(path);
    EXPECT_EQ(w.error, row.error);
    EXPECT_EQ(w.samples, row.samples);
    // Format fields are checked only on success; on error only the error text and empty samples
    // are compared.
    if (row.error.empty()) {
      EXPECT_EQ(w.sample_rate, row.rate);
      EXPECT_EQ(w.channels, 2);
      EXPECT_EQ(w.bits_per_sample, 16);
    }
  }
  // A path that cannot be opened gives a distinct error from one that opens but is not a WAV.
  EXPECT_EQ(decode_wav_pcm16_file(dir.file("missing.wav")).error, "open failed");
}

// Without ffmpeg the fallback never resamples: mono is doubled, other rates
// pass unchanged with a note; then the channel select.
TEST(WavFallback, ShapingAndChannelSelectWithoutFfmpeg) {
  TempDir dir;
  TempDir no_ffmpeg;
  // An empty directory as PATH makes ffmpeg unavailable for the whole test.
  ScopedEnv path_env("PATH", no_ffmpeg.path().c_str());
  const std::string unavailable = "FFmpeg decode unavailable: ffmpeg executable not found or pipe could not open.\n";
  const std::string note =
      "Decoded WAV PCM16 helper. Non-44.1 kHz WAV resampling still requires FFmpeg for exact rate conversion.\n";

  test::write_pcm16_wav(dir.file("mono.wav"), 1, 44100, {5, -7, 9});
  std::string log;
  // Mono input is duplicated into both channels: 5, -7, 9 become 5, 5, -7, -7, 9, 9.
  EXPECT_EQ(decode_audio_file_to_44100_stereo_i16(dir.file("mono.wav"), log),
            (std::vector<int16_t>{5, 5, -7, -7, 9, 9}));
  EXPECT_EQ(log, unavailable + note);

  // At 48000 Hz the samples come back unchanged, and only the log note marks that no rate
  // conversion took place.
  test::write_pcm16_wav(dir.file("48k.wav"), 2, 48000, {1, 2, 3, 4});
  log.clear();
  EXPECT_EQ(decode_audio_file_to_44100_stereo_i16(dir.file("48k.wav"), log), (std::vector<int16_t>{1, 2, 3, 4}));
  EXPECT_EQ(log, unavailable + note);

  test::write_pcm16_wav(dir.file("st.wav"), 2, 44100, {100, -300, 7, 8, 1, 2});
  struct Row {
    int select;
    const char* name;
    std::vector<int16_t> pcm;
  };
  // Select values 1 to 4; the mono mix averages left and right with truncation, e.g. (100 + -300)
  // / 2 = -100 and (7 + 8) / 2 = 7.
  const std::vector<Row> rows = {
      {1, "source_channel_1_of_2", {100, 100, 7, 7, 1, 1}},
      {2, "source_channel_2_of_2", {-300, -300, 8, 8, 2, 2}},
      {3, "mono_mix_1_plus_2", {-100, -100, 7, 7, 1, 1}},
      {4, "silence", {0, 0, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The selection is a process-wide atomic read during decode, not a parameter of the call.
    g_dualmono7_audiofile_channel_select.store(row.select);
    log.clear();
    EXPECT_EQ(decode_audio_file_to_44100_stereo_i16(dir.file("st.wav"), log), row.pcm);
    EXPECT_EQ(log, unavailable + "Decoded WAV PCM16 helper to 44.1 kHz stereo PCM16.\n" +
                       "DUALMONO7_AUDIOFILE_CHANNEL_SELECT_APPLIED: select=" + row.name +
                       " container=[selected,selected]\n");
  }
  // Reset so the selection does not leak into later tests that share the process.
  g_dualmono7_audiofile_channel_select.store(0);
}

// Classifies paths for the routing helper by extension and size, with the size limit taken from an
// environment variable.
TEST(FileRouting, CompressedOrLargeAndFileSize) {
  TempDir dir;
  test::write_bytes(dir.file("a.wav"), std::vector<uint8_t>(1000, 0));
  // The uppercase extension still counts as compressed, so the extension match ignores case.
  test::write_bytes(dir.file("b.MP3"), std::vector<uint8_t>(10, 0));
  test::write_bytes(dir.file(".mp3"), std::vector<uint8_t>(10, 0));
  std::filesystem::create_directory(dir.file("d.wav"));
  struct Row {
    std::string path;
    const char* limit;  // QOZYPRO_WIP016E_LARGE_FILE_BYTES, null: unset
    bool expected;
  };
  const std::vector<Row> rows = {
      {dir.file("a.wav"), nullptr, false},
      {dir.file("b.MP3"), nullptr, true},
      {dir.file(".mp3"), nullptr, false},  // a name that only begins with a dot has no extension
      {dir.file("missing.wav"), nullptr, false},
      {dir.file("missing.Opus"), nullptr, true},
      {dir.file("d.wav"), nullptr, true},  // the size of a directory is an error
      {dir.file("a.wav"), "1001", false},
      {dir.file("a.wav"), "1000", true},
      {dir.file("a.wav"), "0", true},
      {dir.file("a.wav"), "", false},
      {dir.file("a.wav"), "x12", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path + " limit=" + (row.limit ? row.limit : "unset"));
    // ScopedEnv with a null value leaves the variable unset for the row.
    ScopedEnv limit(kLargeFileBytesEnv, row.limit);
    EXPECT_EQ(qozypro_wip016e_path_is_compressed_or_large(row.path), row.expected);
  }
  // The best-effort size is 0 for an empty path, a missing file and a directory, so 0 also stands
  // for an unknown size.
  EXPECT_EQ(qozypro_h8_file_size_best_effort(dir.file("a.wav")), 1000u);
  EXPECT_EQ(qozypro_h8_file_size_best_effort(""), 0u);
  EXPECT_EQ(qozypro_h8_file_size_best_effort(dir.file("missing.wav")), 0u);
  EXPECT_EQ(qozypro_h8_file_size_best_effort(dir.file("d.wav")), 0u);
  std::string why;
  EXPECT_TRUE(preflight_audio_file(dir.file("a.wav"), why));
  // Preflight refuses directories and leaves its reason in the out-parameter.
  EXPECT_FALSE(preflight_audio_file(dir.file("d.wav"), why));
  EXPECT_EQ(why, "path is not a regular file");
}

}  // namespace
}  // namespace qov
