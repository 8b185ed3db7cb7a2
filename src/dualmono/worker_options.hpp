#pragma once
// The command line of a dual-mono worker: the marker, then 23 options, each
// as "--name=value" or as "--name" followed by the value. Reading never fails:
// a missing or unreadable option gives its default. A value that must not
// reach the audio (a volume that is not a finite number) is refused with a
// reason and replaced by the safe default; a finite volume is kept as given
// and snapped onto the dB grid where it becomes a gain.
#include <cstdint>
#include <string>
#include <vector>

#include "sources/source_types.hpp"

namespace qov {

struct QoZyproDualmono7WorkerOptions {
  std::string role = "unknown";
  std::string target_ip;
  int endpoint_ordinal = -1;
  std::string endpoint_id;
  int channel_select = 1;  // 0 unchanged, 1 ch1 to both, 2 ch2 to both, 3 mono mix, 4 silence
  int seconds = 0;         // > 0 a finite run; 0 or less runs until the session ends
  double volume_db = -110.0;
  int alac_backend_mode = 2;
  bool force_own_alac352 = true;
  std::string control_file;
  std::string meter_file;
  std::string alpha15_health_file;
  std::string tone_status_file;
  std::string sync_epoch = "0";
  std::string sync_ready_file;
  std::string sync_go_file;
  AudioSourceMode source_mode = AudioSourceMode::PipeWireOutputMonitor;
  std::string audio_path;
  bool loop_audio_file = false;
  int tone_channels = 2;
  uint64_t start_unix_ms = 0;
  std::string alpha09_shared_pcm_fifo;
  uint16_t alpha09_pair_seq = 0;
  uint32_t alpha09_pair_ts = 0;
  // One "option=... reason=..." text per value that was refused.
  std::vector<std::string> refused;
};

// The text of option `name` (with its leading "--"): the argument after an
// exact "name", or the rest of a "name=..." argument; the first match wins.
std::string qozypro_dualmono7_arg_value(int argc, char** argv, const std::string& name, const std::string& fallback);
// Leading base-10 integer of the value (white space and a sign allowed, the
// rest ignored); the default without digits or outside the int range.
int qozypro_dualmono7_parse_int_arg(int argc, char** argv, const std::string& name, int fallback);
// The same as an unsigned 64-bit number; a leading minus negates modulo 2^64.
uint64_t qozypro_dualmono7_parse_u64_arg(int argc, char** argv, const std::string& name, uint64_t fallback);

// The conversions of one value text (unsigned ones: parse_decimal_u64 of
// core/text.hpp).
bool dualmono7_text_to_int(const std::string& text, int& out);
// strtod's reading of the leading number; false when there is none or it is
// out of the range of a double.
bool dualmono7_text_to_double(const std::string& text, double& out);

// Channel words ("1", "1/2", "left", "ch1", ...); the role's default
// (2 for "right", else 1) for anything else.
int dualmono7_channel_select_from_text(const std::string& text, const std::string& role);
// Source words, lowered first: the tone words give the test tone, every
// other word the PipeWire output monitor (a worker never plays a file).
AudioSourceMode dualmono7_source_from_text(const std::string& text);

// A planned start further ahead than this is refused (the worker starts at once).
inline constexpr uint64_t kWorkerStartMaxAheadMs = 60000;

// Reads the 23 options in their fixed order. now_unix_ms is the default of
// "--start-unix-ms".
QoZyproDualmono7WorkerOptions qozypro_dualmono7_read_worker_options(int argc, char** argv, uint64_t now_unix_ms);

// Texts the worker's lines and files print for its settings.
// "1/2_only", "2/2_only", "mono_mix_1_plus_2", "silence", else "role_default".
const char* dualmono7_channel_select_word(int channel_select);
// "testtone" for the test tone, else "pipewire".
const char* dualmono7_source_word(AudioSourceMode source);
// "testtone", "audiofile" or "pipewire".
const char* dualmono7_source_word_egress(AudioSourceMode source);

}  // namespace qov
