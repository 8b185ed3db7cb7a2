#pragma once
// A point-in-time copy of what the window knows (source, buffer profile,
// stream type, the first receiver, the runtime's lifecycle, the console
// lines), its JSON rendering, and the save that deliberately writes nothing.
// The copy itself is taken from the shared state by make_snapshot
// (state/telemetry_capture.hpp); rendering and saving touch nothing shared.
#include <cstdint>
#include <string>

namespace qov {

struct TelemetrySnapshot {
  uint64_t unix_ms = 0;
  std::string build_id;
  std::string fix_id;        // left empty by make_snapshot; the JSON takes it from the build identity
  std::string build_banner;  // likewise
  std::string source_mode;
  std::string buffer_profile;
  std::string airplay_audio_mode;
  std::string audio_path;
  std::string receiver_summary;  // empty when no receiver was found
  std::string runtime_summary;
  std::string logs;
};

// "type103_buffered_audio" for payload type 103, else "type96_realtime_audio".
const char* telemetry_airplay_audio_mode(uint32_t rtp_payload_type);

// The snapshot as a JSON object of eleven members, one per line, two spaces
// of indent, "unix_ms" first as a bare number. "fix_id" carries the build's
// package label and "build_banner" the build banner, both read now. Receiver
// names and console lines are outside text, so every string is escaped to
// stay valid JSON whatever bytes it holds: line feed as \n, carriage returns
// dropped, quote and backslash escaped, other control bytes as \u00XX, and a
// byte that is not part of well-formed UTF-8 as \ufffd.
std::string snapshot_to_json(const TelemetrySnapshot& snapshot);

// Writes no file and ignores the path: telemetry never lands on disk. Logs
// one line saying so.
void save_json_telemetry(const std::string& path);

}  // namespace qov
