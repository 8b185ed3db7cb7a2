#include "diagnostics/telemetry_snapshot.hpp"

#include <array>
#include <cstddef>

#include "core/build_identity.hpp"
#include "core/log_sink.hpp"

namespace qov {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the byte there
// does not begin one (a stray continuation byte, an overlong form, a
// surrogate, a code point past U+10FFFF or a cut-off sequence).
std::size_t utf8_sequence_length(const std::string& s, std::size_t i) {
  // Bytes are read as unsigned so the comparisons against 0x80 and above hold where char is
  // signed.
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  const std::size_t left = s.size() - i;
  // Checks that offset k from i lies inside the string and within [lo, hi]; the default range
  // accepts any continuation byte.
  const auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < left && at(i + k) >= lo && at(i + k) <= hi;
  };
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  // After 0xE0 the second byte must be at least 0xA0, which rejects overlong three-byte forms.
  if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  // After 0xED the second byte is capped at 0x9F, which excludes the surrogates U+D800..U+DFFF.
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  // After 0xF4 the second byte is capped at 0x8F, so nothing above U+10FFFF passes; after 0xF0,
  // 0x90 as a floor rejects overlong forms.
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

void append_json_string(std::string& out, const std::string& text) {
  static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      // Console lines may come with CRLF; the return carries nothing.
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(text, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      // The whole sequence is copied and i moves past it, skipping the shared increment below.
      out.append(text, i, n);
      i += n;
      continue;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
}

void append_member(std::string& out, const char* name, const std::string& value, bool last) {
  out += "  \"";
  out += name;
  out += "\": ";
  append_json_string(out, value);
  out += last ? "\n" : ",\n";
}

}  // namespace

const char* telemetry_airplay_audio_mode(uint32_t rtp_payload_type) {
  // Any other type, 0 included, reports the type 96 realtime mode.
  return rtp_payload_type == 103 ? "type103_buffered_audio" : "type96_realtime_audio";
}

std::string snapshot_to_json(const TelemetrySnapshot& s) {
  std::string out;
  // Only a capacity hint; escaping can make the output longer, and the string still grows as
  // needed.
  out.reserve(512 + s.logs.size() + s.receiver_summary.size() + s.runtime_summary.size() + s.audio_path.size());
  out += "{\n";
  out += "  \"unix_ms\": " + std::to_string(s.unix_ms) + ",\n";
  append_member(out, "build_id", s.build_id, false);
  append_member(out, "fix_id", qozeqx_build_package(), false);
  append_member(out, "build_banner", qozeqx_build_banner(), false);
  append_member(out, "source_mode", s.source_mode, false);
  append_member(out, "buffer_profile", s.buffer_profile, false);
  append_member(out, "airplay_audio_mode", s.airplay_audio_mode, false);
  append_member(out, "audio_path", s.audio_path, false);
  append_member(out, "receiver_summary", s.receiver_summary, false);
  append_member(out, "runtime_summary", s.runtime_summary, false);
  // Last member, so no trailing comma, which keeps the object valid JSON.
  append_member(out, "logs", s.logs, true);
  out += "}\n";
  return out;
}

void save_json_telemetry(const std::string& /*path*/) {
  // The path is ignored and nothing is written; only this log line records the call.
  tx_log("qoVASK TELEMETRY_SAVE_DISABLED: release_total_disk_silent=true action=ignored");
}

}  // namespace qov
