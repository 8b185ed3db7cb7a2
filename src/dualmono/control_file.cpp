/*
 * Builds, writes and reads the supervisor-to-worker volume line, and on the worker side turns a
 * changed reading into a linear gain. The supervisor side snaps the volume, stamps it with
 * wall-clock ms and hands it to the quiet atomic writer. The worker side reads the file, takes the
 * first volume token and applies it to the playback control and the active stream.
 * WorkerControlPoll keeps the last applied dB, so an unchanged file applies nothing.
 */
#include "dualmono/control_file.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/clock.hpp"
#include "core/log_sink.hpp"
#include "core/text.hpp"
#include "dualmono/ipc_file.hpp"
#include "pipeline/stream_handle.hpp"
#include "playback/session_globals.hpp"
#include "state/shared_state.hpp"
#include "ui/volume_grid.hpp"

namespace qov {

namespace {

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.*f", decimals, v);
  return buf;
}

// strtod's reading at the start of text (after blanks); false when no number
// starts there or it is out of the range of a double.
bool leading_double(const char* text, double& out) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  // Overflow such as "1e999" sets ERANGE and is refused. Because strtod reads a prefix, "-12.5dB"
  // reads as -12.5.
  if (end == text || errno == ERANGE) return false;
  out = v;
  return true;
}

}  // namespace

std::string dualmono7_control_line(const std::string& role, double volume_db, const char* reason, uint64_t unix_ms) {
  return "role=" + role + " volume_db=" + fixed(qozygtk_volume_db_snap(volume_db), 3) +
         " reason=" + (reason != nullptr ? reason : "") + " unix_ms=" + std::to_string(unix_ms) + "\n";
}

bool qozypro_dualmono7_write_control_file(const std::string& path, const std::string& role, double volume_db,
                                          const char* reason) {
  if (path.empty()) return false;
  return dualmono_ipc_write_file_quiet(path, dualmono7_control_line(role, volume_db, reason, now_unix_ms()));
}

ControlVolumeReading dualmono7_control_volume_from_text(const std::string& text) {
  ControlVolumeReading r;
  // A finite number is snapped onto the grid (so +3 becomes 0 dB); one that
  // is no finite number has no place on it and is not taken.
  const auto take = [&r](double v) {
    if (!std::isfinite(v)) return;
    r.found = true;
    r.volume_db = qozygtk_volume_db_snap(v);
  };
  // Tokenising in place leaves i at the end of each token, which the bare "volume_db" form needs
  // in order to read the number after it.
  std::size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    if (i == start) break;
    const std::string token = text.substr(start, i - start);
    std::string key, value;
    if (dualmono_ipc_split_token(token, key, value)) {
      // Other key=value tokens (role=, reason=, unix_ms=) are skipped. The first volume_db= ends
      // the reading whether or not its value parses, so "volume_db=x volume_db=-6" finds nothing.
      if (key != "volume_db") continue;
      double v = 0;
      if (leading_double(value.c_str(), v)) take(v);
      return r;
    }
    if (token == "volume_db") {
      // The number that follows after blanks; reading ends either way.
      std::size_t j = i;
      while (j < text.size() && blank(text[j])) ++j;
      double v = 0;
      if (leading_double(text.c_str() + j, v)) take(v);
      return r;
    }
  }
  return r;
}

// The playback control takes the gain before the lock, whether or not a stream is active; false
// only says that no active stream took it.
bool dualmono7_apply_worker_gain(float gain) {
  g_state.playback.set_volume(gain);
  std::lock_guard lock(g_active_handle_mu);
  if (g_active_handle == nullptr) return false;
  g_active_handle->set_volume(gain);
  return true;
}

WorkerControlPoll::WorkerControlPoll(std::string role, std::string path, double start_volume_db)
    : role_(std::move(role)), path_(std::move(path)), last_applied_db_(start_volume_db) {}

bool WorkerControlPoll::poll() {
  if (path_.empty()) return false;
  std::string text, why;
  if (dualmono_ipc_read_file(path_, text, why) != IpcReadStatus::Ok) return false;
  const ControlVolumeReading r = dualmono7_control_volume_from_text(text);
  // The 0.0001 dB tolerance treats a rewrite of the same grid value as no change, so a new reason
  // or unix_ms alone applies nothing.
  if (!r.found || std::fabs(r.volume_db - last_applied_db_) < 0.0001) return false;
  // dB to linear amplitude: -6 dB gives about 0.501 and -20 dB gives 0.1.
  const float gain = static_cast<float>(std::pow(10.0, r.volume_db / 20.0));
  const bool active = dualmono7_apply_worker_gain(gain);
  tx_log("qoVASKgtk DUALMONO7_ALPHA04_WORKER_VOLUME_APPLIED: role=" + role_ + " volume_db=" + fixed(r.volume_db, 6) +
         " gain=" + fixed(gain, 6) + " active_handle_now=" + (active ? "true" : "false") +
         " playback_control_pending_or_applied=true control_file=\"" + path_ +
         "\" ipc=file_poll process_isolation_preserved=true no_supervisor_writeback=true");
  last_applied_db_ = r.volume_db;
  return true;
}

}  // namespace qov
