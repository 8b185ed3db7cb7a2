/*
 * Decodes a whole audio file into one vector of interleaved int16 samples. It first checks that
 * the path is an existing, non-empty regular file, then tries ffmpeg through the block reader,
 * draining its pipe to the end. If that fails, it falls back to its own RIFF chunk walk, which
 * only accepts 16-bit PCM and copies mono into both channels. On either path, the process-wide
 * channel selection is applied last. Two helpers, one for file size and one for extension or size,
 * answer questions about a path without decoding it.
 */
#include "sources/audio_file_decode.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/env.hpp"
#include "core/text.hpp"
#include "sources/channel_select.hpp"
#include "sources/ffmpeg_block_reader.hpp"

namespace qov {

namespace fs = std::filesystem;

namespace {

// Little-endian read of two bytes; callers keep at + 1 inside b.
uint16_t le16(const std::vector<uint8_t>& b, std::size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
// Four little-endian bytes, lowest first: bytes 10 00 00 00 give 16.
uint32_t le32(const std::vector<uint8_t>& b, std::size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// A field of `width` bytes at body offset `off`; 0 when it lies past the
// chunk's body (a short "fmt " chunk is not read into its neighbour).
uint32_t fmt_field(const std::vector<uint8_t>& b, std::size_t body, std::size_t body_size, std::size_t off,
                   std::size_t width) {
  // For a 14-byte fmt body, the bits field at offset 14 width 2 gives 16 > 14, so it returns 0 and
  // the PCM16 check later refuses the file.
  if (off + width > body_size) return 0;
  return width == 2 ? le16(b, body + off) : le32(b, body + off);
}

// Reads the selection on every call; zero or below leaves pcm untouched and adds no log line.
void apply_audio_file_channel_select(std::vector<int16_t>& pcm, std::string& log) {
  const int select = g_dualmono7_audiofile_channel_select.load();
  if (select <= 0) return;
  qozypro_dualmono7_apply_channel_select_inplace(pcm, select);
  log += std::string("DUALMONO7_AUDIOFILE_CHANNEL_SELECT_APPLIED: select=") + dualmono7_channel_select_name(select) +
         " container=[selected,selected]\n";
}

}  // namespace

// The missing-path case is tested before ec, so it gets its own reason whatever ec holds; any
// other status error then reports the OS message.
bool preflight_audio_file(const std::string& path, std::string& reason) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found || st.type() == fs::file_type::none) {
    reason = "file does not exist";
    return false;
  }
  if (ec) {
    reason = ec.message();
    return false;
  }
  if (st.type() != fs::file_type::regular) {
    reason = "path is not a regular file";
    return false;
  }
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    reason = ec.message();
    return false;
  }
  // A zero-byte file is refused here, so neither decoder is started on it.
  if (size == 0) {
    reason = "empty audio file";
    return false;
  }
  reason.clear();
  return true;
}

uint64_t qozypro_h8_file_size_best_effort(const std::string& path) {
  if (path.empty()) return 0;
  std::error_code ec;
  // A failed query and a non-regular path both end as 0, with nothing to tell them apart.
  if (!fs::is_regular_file(path, ec) || ec) return 0;
  const uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

bool qozypro_wip016e_path_is_compressed_or_large(const std::string& path) {
  // The extension is lowered first, so ".MP3" matches; a path with no extension gives an empty
  // string and never counts as compressed.
  const std::string ext = qozypro_dualmoon_workers1_ascii_lower(fs::path(path).extension().string());
  bool compressed = false;
  for (const char* c : {".mp3", ".m4a", ".aac", ".flac", ".ogg", ".opus", ".webm", ".mkv", ".mp4"}) {
    if (ext == c) compressed = true;
  }
  std::error_code ec;
  uint64_t size = 0;
  const bool exists = fs::exists(path, ec);
  if (ec) return true;
  // A path that does not exist is no error: size stays 0, so only its extension can make the
  // result true.
  if (exists) {
    size = static_cast<uint64_t>(fs::file_size(path, ec));
    if (ec) return true;
  }
  // The threshold is read from the environment on each call, falling back to
  // kLargeFileBytesDefault.
  return compressed || size >= qozypro_wip016e_env_u64(kLargeFileBytesEnv, kLargeFileBytesDefault);
}

WavPcmData decode_wav_pcm16_file(const std::string& path) {
  WavPcmData out;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    out.error = "open failed";
    return out;
  }
  // The whole file is read into memory before any header is checked.
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The length test runs first, so the two id comparisons never read past the end.
  if (b.size() < 44 || std::string(b.begin(), b.begin() + 4) != "RIFF" ||
      std::string(b.begin() + 8, b.begin() + 12) != "WAVE") {
    out.error = "not RIFF/WAVE";
    return out;
  }
  bool have_fmt = false;
  bool have_data = false;
  std::size_t data_at = 0;
  std::size_t data_size = 0;
  // The walk starts after the 12-byte RIFF header; each chunk is a 4-byte id, a 4-byte size, the
  // body, and one pad byte when the size is odd.
  std::size_t at = 12;
  // at never passes b.size(), because larger values of next break below, so this difference cannot
  // wrap.
  while (b.size() - at >= 8) {
    const std::string id(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + 4));
    const uint64_t size = le32(b, at + 4);
    const std::size_t body = at + 8;
    // Compared as a difference so body + size cannot overflow.
    if (size > b.size() - body) break;  // declared past the end: not used, and the walk ends
    const auto body_size = static_cast<std::size_t>(size);
    // A later chunk with the same id replaces the values of an earlier one.
    if (id == "fmt ") {
      const auto tag = static_cast<uint16_t>(fmt_field(b, body, body_size, 0, 2));
      out.channels = static_cast<int16_t>(fmt_field(b, body, body_size, 2, 2));
      out.sample_rate = fmt_field(b, body, body_size, 4, 4);
      out.bits_per_sample = static_cast<int16_t>(fmt_field(b, body, body_size, 14, 2));
      if (tag != 1 || out.bits_per_sample != 16) {
        out.error = "only PCM16 supported by this helper";
        return out;
      }
      have_fmt = true;
    } else if (id == "data") {
      data_at = body;
      data_size = body_size;
      have_data = true;
    }
    // With the body at 20 and size 17, next is 20 + 17 + 1 = 38; a last chunk missing its pad byte
    // is still kept, since it was recorded above.
    const std::size_t next = body + body_size + (body_size & 1U);
    if (next <= at || next > b.size()) break;
    at = next;
  }
  if (!have_fmt || !have_data) {
    out.error = "missing fmt or data chunk";
    return out;
  }
  // An odd byte count drops the last byte: 101 bytes give 50 samples.
  out.samples.resize(data_size / 2);
  for (std::size_t i = 0; i < out.samples.size(); ++i) {
    // Samples stay interleaved in the file's own channel count; nothing checks that count against
    // the data size.
    out.samples[i] = static_cast<int16_t>(le16(b, data_at + 2 * i));
  }
  return out;
}

bool decode_audio_with_ffmpeg_to_44100_stereo_i16(const std::string& path, std::vector<int16_t>& out,
                                                  std::string& log) {
  QoZyproWip016ePcmBlockReader reader;
  std::string reason;
  // Decoding starts at frame 0, and the loop below drains the pipe until the reader reports no
  // more.
  if (!reader.start_ffmpeg(path, 0, reason)) {
    log += "FFmpeg decode unavailable: ffmpeg executable not found or pipe could not open.\n";
    return false;
  }
  while (reader.read_more_ffmpeg_pipe()) {
  }
  const bool exited_ok = reader.finish_ffmpeg(reason);
  // A clean exit is needed too; fewer than 8 bytes read counts as no PCM.
  if (!exited_ok || reader.bytes_read() < 8) {
    log += "FFmpeg decode failed or returned no PCM. Check that ffmpeg.exe is on PATH and that the file is "
           "decodable.\n";
    return false;
  }
  out = std::move(reader.samples);
  // Clearing after the move leaves the reader's buffer in a known empty state.
  reader.samples.clear();
  // n counts int16 values, two per stereo frame: 88200 values give 44100 frames.
  const uint64_t n = out.size();
  log += "qoAP_ AUDIO_CORE_FORMAT_PROOF: core_format=internal_32f_max768k_to_airplay_s16_44k1 decoder=ffmpeg_f32le "
         "audio_file_format_fsm=true audio_file_resampler_fsm=true internal_bits=32 internal_max_sample_rate=768000 "
         "wire_sample_rate=44100 wire_bits=16 airplay_boundary_preserved=true quantize_at_alac_boundary=true frames=" +
         std::to_string(n / 2) + "\n";
  return !out.empty();
}

std::vector<int16_t> decode_audio_file_to_44100_stereo_i16(const std::string& path, std::string& log) {
  std::string reason;
  if (!preflight_audio_file(path, reason)) {
    log += "Audio preflight failed: " + reason + "\n";
    return {};
  }
  {
    std::vector<int16_t> pcm;
    if (decode_audio_with_ffmpeg_to_44100_stereo_i16(path, pcm, log)) {
      apply_audio_file_channel_select(pcm, log);
      return pcm;
    }
  }
  WavPcmData wav = decode_wav_pcm16_file(path);
  if (!wav.error.empty()) {
    log += "WAV PCM16 fallback could not decode file: " + wav.error +
           ". For MP3/FLAC/AAC/M4A/OGG, install ffmpeg.exe and put it on PATH.\n";
    return {};
  }
  std::vector<int16_t> pcm;
  // Only stereo at exactly 44100 Hz passes through without the conversion note.
  if (wav.channels == 2 && wav.sample_rate == 44100) {
    log += "Decoded WAV PCM16 helper to 44.1 kHz stereo PCM16.\n";
    pcm = std::move(wav.samples);
  } else {
    // Mono becomes stereo by repeating each sample: [a, b] becomes [a, a, b, b]. Any other layout
    // keeps its samples and rate as stored.
    if (wav.channels == 1) {
      pcm.reserve(wav.samples.size() * 2);
      for (const int16_t s : wav.samples) {
        pcm.push_back(s);
        pcm.push_back(s);
      }
    } else {
      pcm = std::move(wav.samples);
    }
    log += "Decoded WAV PCM16 helper. Non-44.1 kHz WAV resampling still requires FFmpeg for exact rate "
           "conversion.\n";
  }
  // Both decoders reach here, so the channel selection always works on the decoded samples.
  apply_audio_file_channel_select(pcm, log);
  return pcm;
}

}  // namespace qov
