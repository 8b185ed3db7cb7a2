/*
 * Reads a worker's command line into its options. qozypro_dualmono7_arg_value finds each option's
 * text, and the strtoll, strtod and parse_decimal_u64 helpers convert it.
 * qozypro_dualmono7_read_worker_options then settles each field, falling back to a default on
 * unreadable values and recording a refused entry only for a non-finite volume or a start too far
 * ahead.
 */
#include "dualmono/worker_options.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/text.hpp"
#include "ui/volume_grid.hpp"

namespace qov {

// Scanning starts at 1, so the program's own path is never taken as an option. For "--seconds",
// both {"exe", "--seconds", "5"} and {"exe", "--seconds=5"} give "5". An exact name as the last
// argument has no value, and the scan goes on.
std::string qozypro_dualmono7_arg_value(int argc, char** argv, const std::string& name, const std::string& fallback) {
  if (argv == nullptr) return fallback;
  const std::string prefix = name + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i] != nullptr ? argv[i] : "";
    if (arg == name) {
      if (i + 1 < argc && argv[i + 1] != nullptr) return argv[i + 1];
      continue;
    }
    if (arg.compare(0, prefix.size(), prefix) == 0) return arg.substr(prefix.size());
  }
  return fallback;
}

bool dualmono7_text_to_int(const std::string& text, int& out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll sets errno only on failure, so it is cleared first; a stale ERANGE would otherwise
  // reject a good value.
  errno = 0;
  const long long v = std::strtoll(begin, &end, 10);
  // No digits (end == begin) or a value beyond int fails. Trailing text is ignored, so "12abc"
  // gives 12.
  if (end == begin || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

bool dualmono7_text_to_double(const std::string& text, double& out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(begin, &end);
  if (end == begin || errno == ERANGE) return false;
  out = v;
  return true;
}

int qozypro_dualmono7_parse_int_arg(int argc, char** argv, const std::string& name, int fallback) {
  int v = fallback;
  // A missing option yields the fallback's own text, which parses back to the fallback; only a
  // present but unreadable value reaches the right arm.
  return dualmono7_text_to_int(qozypro_dualmono7_arg_value(argc, argv, name, std::to_string(fallback)), v) ? v
                                                                                                             : fallback;
}

uint64_t qozypro_dualmono7_parse_u64_arg(int argc, char** argv, const std::string& name, uint64_t fallback) {
  uint64_t v = fallback;
  return parse_decimal_u64(qozypro_dualmono7_arg_value(argc, argv, name, std::to_string(fallback)), v) ? v
                                                                                                              : fallback;
}

int dualmono7_channel_select_from_text(const std::string& text, const std::string& role) {
  static const struct {
    const char* word;
    int select;
  } kWords[] = {
      {"1", 1}, {"1/2", 1}, {"left", 1}, {"ch1", 1}, {"2", 2},   {"2/2", 2},      {"right", 2},
      {"ch2", 2}, {"3", 3}, {"mix", 3}, {"mono_mix", 3}, {"4", 4}, {"silence", 4},
  };
  // Words match exactly and case-sensitively, so "Left" is no word and, not being a number, falls
  // to the role default.
  for (const auto& w : kWords) {
    if (text == w.word) return w.select;
  }
  int v = -1;
  // Numbers not in the table still count when in 0..4, so "03" gives 3 and "0" gives 0, while "5"
  // gives the role default.
  if (dualmono7_text_to_int(text, v) && v >= 0 && v <= 4) return v;
  return role == "right" ? 2 : 1;
}

AudioSourceMode dualmono7_source_from_text(const std::string& text) {
  const std::string s = qozypro_dualmoon_workers1_ascii_lower(text);
  for (const char* w : {"testtone", "test-tone", "tone", "puretone", "pure-tone"}) {
    if (s == w) return AudioSourceMode::TestTone;
  }
  return AudioSourceMode::PipeWireOutputMonitor;
}

QoZyproDualmono7WorkerOptions qozypro_dualmono7_read_worker_options(int argc, char** argv, uint64_t now_unix_ms) {
  QoZyproDualmono7WorkerOptions o;
  const auto text = [&](const char* name, const char* fallback) {
    return qozypro_dualmono7_arg_value(argc, argv, name, fallback);
  };
  o.role = text("--role", "unknown");
  o.target_ip = text("--target-ip", "");
  o.endpoint_ordinal = qozypro_dualmono7_parse_int_arg(argc, argv, "--endpoint-ordinal", -1);
  o.endpoint_id = text("--endpoint-id", "");
  // The default channel text follows the role read just above, so --role must be read before this
  // line.
  o.channel_select = dualmono7_channel_select_from_text(text("--channel-select", o.role == "right" ? "2" : "1"), o.role);
  o.seconds = qozypro_dualmono7_parse_int_arg(argc, argv, "--seconds", 0);

  // The start volume is kept as given; it is snapped onto the dB grid (and
  // so into -110..0 dB) only where it becomes a gain. A value that is no
  // finite number has no place on the grid: it plays at the floor.
  const std::string volume_text = text("--volume-db", "-110.000000");
  double volume = kVolumeDbMin;
  // A text with no number, or one beyond a double's range such as "1e999", plays at the floor
  // without a refused entry; only nan and inf are recorded below.
  if (!dualmono7_text_to_double(volume_text, volume)) volume = kVolumeDbMin;
  if (!std::isfinite(volume)) {
    o.refused.push_back("option=--volume-db reason=not_a_finite_number value=\"" + escape_peer_text(volume_text) + "\"");
    volume = kVolumeDbMin;
  }
  o.volume_db = volume;

  int lane = qozypro_dualmono7_parse_int_arg(argc, argv, "--alac-backend-mode", 2);
  // Any lane outside 0..4 becomes 2, and lanes 2, 3 and 4 set force_own_alac352.
  if (lane < 0 || lane > 4) lane = 2;
  o.alac_backend_mode = lane;
  o.force_own_alac352 = lane >= 2;
  o.control_file = text("--control-file", "");
  o.meter_file = text("--meter-file", "");
  o.alpha15_health_file = text("--alpha15-health-file", "");
  o.tone_status_file = text("--tone-status-file", "");
  o.sync_epoch = text("--sync-epoch", "0");
  o.sync_ready_file = text("--sync-ready-file", "");
  o.sync_go_file = text("--sync-go-file", "");
  o.source_mode = dualmono7_source_from_text(text("--source", "pipewire"));
  o.audio_path = text("--audio-path", "");
  const std::string loop = qozypro_dualmoon_workers1_ascii_lower(text("--loop-audio-file", "0"));
  o.loop_audio_file = loop == "1" || loop == "true" || loop == "yes" || loop == "on";
  // Only exactly 1 gives a single tone channel; 0, 3 or an unreadable value all give 2.
  o.tone_channels = qozypro_dualmono7_parse_int_arg(argc, argv, "--tone-channels", 2) == 1 ? 1 : 2;
  o.start_unix_ms = qozypro_dualmono7_parse_u64_arg(argc, argv, "--start-unix-ms", now_unix_ms);
  // The supervisor plans the start under two seconds ahead; a start further
  // out would hold the worker at its barrier for that long.
  if (o.start_unix_ms > now_unix_ms && o.start_unix_ms - now_unix_ms > kWorkerStartMaxAheadMs) {
    o.refused.push_back("option=--start-unix-ms reason=more_than_60000_ms_ahead value=" +
                        std::to_string(o.start_unix_ms));
    o.start_unix_ms = now_unix_ms;
  }
  o.alpha09_shared_pcm_fifo = text("--alpha09-pcm-fifo", "");
  // The casts keep the low bits: a pair sequence of 65537 becomes 1.
  o.alpha09_pair_seq = static_cast<uint16_t>(qozypro_dualmono7_parse_u64_arg(argc, argv, "--alpha09-pair-seq", 0));
  o.alpha09_pair_ts = static_cast<uint32_t>(qozypro_dualmono7_parse_u64_arg(argc, argv, "--alpha09-pair-ts", 0));
  return o;
}

// 0 and every value outside 1..4 print "role_default".
const char* dualmono7_channel_select_word(int channel_select) {
  switch (channel_select) {
    case 1: return "1/2_only";
    case 2: return "2/2_only";
    case 3: return "mono_mix_1_plus_2";
    case 4: return "silence";
    default: return "role_default";
  }
}

// An audio-file source prints "pipewire" here; only the egress word below tells it apart.
const char* dualmono7_source_word(AudioSourceMode source) {
  return source == AudioSourceMode::TestTone ? "testtone" : "pipewire";
}

const char* dualmono7_source_word_egress(AudioSourceMode source) {
  switch (source) {
    case AudioSourceMode::TestTone: return "testtone";
    case AudioSourceMode::AudioFile: return "audiofile";
    default: return "pipewire";
  }
}

}  // namespace qov
