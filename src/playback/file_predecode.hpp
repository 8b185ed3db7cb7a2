#pragma once
// An audio-file session may decode the whole file before it connects, so
// that the first RTP packets have audio the moment RECORD is accepted and the
// receiver never waits on a silent stream. The session thread asks once, on
// its first pass, after the receiver is chosen and before connect and pair.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/stop_audit.hpp"
#include "sources/source_types.hpp"

namespace qov {

inline constexpr const char* kEnableLegacyPredecodeEnv = "QOZYPRO_WIP016E_ENABLE_LEGACY_FILE_PREDECODE_BEFORE_RECORD";
inline constexpr const char* kWin015DisablePredecodeEnv = "QOZYPRO_WIN015_DISABLE_FILE_PREDECODE_BEFORE_RECORD";
inline constexpr const char* kWin014DisablePredecodeEnv = "QOZYPRO_WIN014_DISABLE_FILE_PREDECODE_BEFORE_RECORD";

struct FilePredecodeResult {
  std::shared_ptr<std::vector<int16_t>> pcm;  // whole frames; null when nothing was decoded
  uint64_t frames = 0;
  double rms = 0.0;   // over all samples, each / 32768
  double peak = 0.0;  // largest |sample| / 32768
  uint64_t prefix_fnv64 = 0;
  uint64_t decode_ms = 0;
};

// Decodes the whole file and measures it, with its BEGIN and READY (or
// ABORT) lines. `resume_frame` is only reported.
FilePredecodeResult qozypro_win014_prepare_file_pcm_before_record(const std::string& path, uint64_t resume_frame);

// FNV-1a-style over the low and then the high byte of each of the first
// 8192 samples, from 0x14650fb0739d0383.
uint64_t file_pcm_prefix_fnv64(const std::vector<int16_t>& samples);

enum class FilePredecodeVerdict : uint32_t {
  NotAudioFile,  // another source: nothing to decide, no line
  Disabled,      // no PCM held; the file pump decodes later
  Ready,         // `held` carries the PCM for the file pump
  AbortSession,  // stop requested, busy flag released: the session thread returns
};

struct FilePredecodeDecision {
  FilePredecodeVerdict verdict = FilePredecodeVerdict::NotAudioFile;
  FilePredecodeResult held;
};

// request_playback_stop_only of the playback session.
using PlaybackStopRequestFn = void (*)(StopSource source, std::string_view detail) noexcept;

// The session thread's decision. On AbortSession it has already requested
// the stop (StrictPathAbort, "file_predecode_before_setup_record_failed"),
// logged the abort line, set g_current_playback_session_id to 0 and released
// the busy flag; nothing is connected yet, so the caller just returns.
FilePredecodeDecision qozypro_file_predecode_before_record(AudioSourceMode source_mode, uint32_t stream_type,
                                                           const std::string& path, uint64_t resume_frame,
                                                           PlaybackStopRequestFn request_stop);

}  // namespace qov
