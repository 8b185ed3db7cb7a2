#pragma once
// Whole-file decoding of an audio file into the pipeline's format:
// interleaved int16 stereo at 44100 Hz. ffmpeg decodes and resamples; when it
// is missing or fails, the system's own reader takes 16-bit PCM WAV files as
// they are (no resampling). Every step appends its outcome, each piece ending
// in "\n", to a log text the caller logs itself. Nothing here throws.
#include <cstdint>
#include <string>
#include <vector>

namespace qov {

inline constexpr const char* kLargeFileBytesEnv = "QOZYPRO_WIP016E_LARGE_FILE_BYTES";
inline constexpr uint64_t kLargeFileBytesDefault = 536870912;  // 512 MiB

struct WavPcmData {
  uint32_t sample_rate = 0;
  int16_t channels = 0;
  int16_t bits_per_sample = 0;
  std::vector<int16_t> samples;  // the "data" chunk as stored, native channel count
  std::string error;             // empty on success
};

// Preflight, ffmpeg, WAV fallback, channel select. Empty on failure.
std::vector<int16_t> decode_audio_file_to_44100_stereo_i16(const std::string& path, std::string& log);
// True when `out` holds at least one sample; a non-zero exit status of
// ffmpeg fails the decode even when samples arrived.
bool decode_audio_with_ffmpeg_to_44100_stereo_i16(const std::string& path, std::vector<int16_t>& out,
                                                  std::string& log);
WavPcmData decode_wav_pcm16_file(const std::string& path);
// The path test the decode runs first: an existing, non-empty regular file.
bool preflight_audio_file(const std::string& path, std::string& reason);
// The size of a regular file; 0 for anything else or on any error.
uint64_t qozypro_h8_file_size_best_effort(const std::string& path);
// A compressed extension (".mp3", ".m4a", ".aac", ".flac", ".ogg", ".opus",
// ".webm", ".mkv", ".mp4", any letter case), or a size at or above
// QOZYPRO_WIP016E_LARGE_FILE_BYTES; true on any file system error.
bool qozypro_wip016e_path_is_compressed_or_large(const std::string& path);

}  // namespace qov
