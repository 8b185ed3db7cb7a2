/*
 * Builds and parses the two one-line files of the start barrier: a worker's status line and the
 * supervisor's go line, each written whole through the quiet IPC writer and read back through
 * dualmono_ipc_tokens and dualmono_ipc_split_token. Status parsing fills a record that the caller
 * owns, key by key, so the caller decides what counts as a fresh record. Go parsing gives a
 * waiting worker one verdict from checks run in a fixed order, and the first check that fails
 * supplies the reason.
 */
#include "dualmono/sync_files.hpp"

#include <initializer_list>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "dualmono/ipc_file.hpp"
#include "dualmono/worker_options.hpp"

namespace qov {

namespace {

std::string u(uint64_t v) { return std::to_string(v); }

// A plain unsigned decimal number: digits only, at most 2^64 - 1.
bool strict_u64(const std::string& text, uint64_t& out) {
  // At most 20 digits reach the loop, and any 20-digit value fits in 128 bits, so v cannot wrap
  // before the range check; leading zeros pass, while a sign, a space or an empty text does not.
  if (text.empty() || text.size() > 20) return false;
  unsigned __int128 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  // For example, 18446744073709551616 has 20 digits and passes the length check, but it equals
  // 2^64 and is refused here.
  if (v > UINT64_MAX) return false;
  out = static_cast<uint64_t>(v);
  return true;
}

}  // namespace

std::string dualmoon_sync_status_line(const std::string& role, const std::string& sync_epoch, const std::string& phase,
                                      AudioSourceMode source, int channel_select, uint64_t ready_qpc,
                                      uint64_t start_call_qpc, uint64_t unix_ms) {
  return "role=" + role + " phase=" + phase + " sync_epoch=" + sync_epoch + " source=" + dualmono7_source_word(source) +
         " channel_select=" + dualmono7_channel_select_word(channel_select) + " ready_qpc=" + u(ready_qpc) +
         " start_call_qpc=" + u(start_call_qpc) + " qpc_freq=" + u(kDualmoonQpcFreq) +
         " ready_qpc_us=" + u(dualmono_qpc_to_us(ready_qpc, kDualmoonQpcFreq)) +
         " start_call_qpc_us=" + u(dualmono_qpc_to_us(start_call_qpc, kDualmoonQpcFreq)) + " unix_ms=" + u(unix_ms) +
         " writer=worker_pre_audio_barrier hotpath_file_io=false\n";
}

void qozypro_dualmoon_sync_barrier1_write_worker_status_file(const std::string& path, const std::string& role,
                                                             const std::string& sync_epoch, const std::string& phase,
                                                             AudioSourceMode source, int channel_select,
                                                             uint64_t ready_qpc, uint64_t start_call_qpc) {
  // An empty path means the leg has no status file, so the call does nothing; the writer's result
  // is discarded as well.
  if (path.empty()) return;
  dualmono_ipc_write_file_quiet(path, dualmoon_sync_status_line(role, sync_epoch, phase, source, channel_select,
                                                                ready_qpc, start_call_qpc, now_unix_ms()));
}

bool dualmoon_sync_parse_status_text(const std::string& text, QoZyproDualmoonSyncBarrier1Status& out) {
  struct U64Key {
    const char* key;
    uint64_t QoZyproDualmoonSyncBarrier1Status::*field;
  };
  // Each entry pairs a key with a pointer to the member it fills, so one loop handles every 64-bit
  // field through out.*(k.field).
  static const U64Key kU64[] = {
      {"ready_qpc", &QoZyproDualmoonSyncBarrier1Status::ready_qpc},
      {"start_call_qpc", &QoZyproDualmoonSyncBarrier1Status::start_call_qpc},
      {"first_rtp_qpc", &QoZyproDualmoonSyncBarrier1Status::first_rtp_qpc},
      {"first_rtp_qpc_freq", &QoZyproDualmoonSyncBarrier1Status::first_rtp_qpc_freq},
      {"first_rtp_qpc_us", &QoZyproDualmoonSyncBarrier1Status::first_rtp_qpc_us},
      {"first_rtp_packet_index", &QoZyproDualmoonSyncBarrier1Status::first_rtp_packet_index},
      {"first_rtp_source_frame_index", &QoZyproDualmoonSyncBarrier1Status::first_rtp_source_frame_index},
      {"first_rtp_frame_delta", &QoZyproDualmoonSyncBarrier1Status::first_rtp_frame_delta},
      {"last_rtp_qpc", &QoZyproDualmoonSyncBarrier1Status::last_rtp_qpc},
      {"last_rtp_qpc_us", &QoZyproDualmoonSyncBarrier1Status::last_rtp_qpc_us},
      {"last_rtp_packet_index", &QoZyproDualmoonSyncBarrier1Status::last_rtp_packet_index},
      {"last_rtp_source_frame_index", &QoZyproDualmoonSyncBarrier1Status::last_rtp_source_frame_index},
      {"last_rtp_frame_delta", &QoZyproDualmoonSyncBarrier1Status::last_rtp_frame_delta},
      {"unix_ms", &QoZyproDualmoonSyncBarrier1Status::unix_ms},
  };
  std::string key, value;
  // Tokens without a key=value split are skipped and unknown keys are ignored; when a key repeats,
  // the last token wins because each one overwrites the field.
  for (const std::string& token : dualmono_ipc_tokens(text)) {
    if (!dualmono_ipc_split_token(token, key, value)) continue;
    if (key == "role") {
      out.role = value;
    } else if (key == "phase") {
      out.phase = value;
    } else if (key == "sync_epoch") {
      out.sync_epoch = value;
    } else if (key == "source") {
      out.source = value;
    } else {
      uint64_t v = 0;
      bool known = false;
      for (const auto& k : kU64) {
        if (key != k.key) continue;
        known = true;
        // One bad number fails the whole parse, but the fields set by earlier tokens stay changed
        // in out.
        if (!parse_decimal_u64(value, v)) return false;
        out.*(k.field) = v;
      }
      if (known) continue;
      // The first letter tells first_ keys from last_ keys; static_cast keeps only the low 32 bits
      // of a timestamp and the low 16 bits of a seq.
      if (key == "first_rtp_timestamp" || key == "last_rtp_timestamp") {
        if (!parse_decimal_u64(value, v)) return false;
        (key[0] == 'f' ? out.first_rtp_timestamp : out.last_rtp_timestamp) = static_cast<uint32_t>(v);
      } else if (key == "first_rtp_seq" || key == "last_rtp_seq") {
        if (!parse_decimal_u64(value, v)) return false;
        (key[0] == 'f' ? out.first_rtp_seq : out.last_rtp_seq) = static_cast<uint16_t>(v);
      }
    }
  }
  // Because out is never cleared, a role or phase left from an earlier parse into the same record
  // also passes this check.
  return !out.role.empty() && !out.phase.empty();
}

bool qozypro_dualmoon_sync_barrier1_parse_status_file(const std::string& path,
                                                      QoZyproDualmoonSyncBarrier1Status& out) {
  std::string text, why;
  // The read's reason text is dropped, so every read status other than Ok gives the same false.
  if (dualmono_ipc_read_file(path, text, why) != IpcReadStatus::Ok) return false;
  return dualmoon_sync_parse_status_text(text, out);
}

std::string dualmoon_sync_go_line(const QoZyproDualmoonSyncGo& go, uint64_t unix_ms) {
  return "sync_epoch=" + go.sync_epoch + " target_qpc=" + u(go.target_qpc) + " qpc_freq=" + u(kDualmoonQpcFreq) +
         " target_qpc_us=" + u(dualmono_qpc_to_us(go.target_qpc, kDualmoonQpcFreq)) +
         " left_ready_qpc=" + u(go.left_ready_qpc) + " right_ready_qpc=" + u(go.right_ready_qpc) +
         " unix_ms=" + u(unix_ms) + " reason=" + go.reason +
         " writer=supervisor_pre_audio_barrier hotpath_file_io=false\n";
}

bool qozypro_dualmoon_sync_barrier1_write_go_file(const std::string& path, const QoZyproDualmoonSyncGo& go) {
  // Unlike the worker's status write, both an empty path and a failed write are reported here, as
  // false.
  if (path.empty()) return false;
  return dualmono_ipc_write_file_quiet(path, dualmoon_sync_go_line(go, now_unix_ms()));
}

const char* go_file_verdict_name(GoFileVerdict v) {
  switch (v) {
    case GoFileVerdict::NotYet: return "not_yet";
    case GoFileVerdict::OtherEpoch: return "other_epoch";
    case GoFileVerdict::Refused: return "refused";
    case GoFileVerdict::Accepted: return "accepted";
  }
  return "unknown";
}

GoFileReading dualmoon_sync_judge_go_text(const std::string& text, const std::string& worker_epoch, uint64_t now_qpc) {
  GoFileReading r;
  std::string target_text;
  bool target_seen = false;
  std::string key, value;
  // Only sync_epoch and target_qpc matter, and a repeated key keeps its last value; the target
  // stays text until the scan ends so that its format is judged once.
  for (const std::string& token : dualmono_ipc_tokens(text)) {
    if (!dualmono_ipc_split_token(token, key, value)) continue;
    if (key == "sync_epoch") {
      r.file_epoch = value;
    } else if (key == "target_qpc") {
      target_text = value;
      target_seen = true;
    }
  }
  // The checks run in this order: no target, bad format, zero, other epoch, too far ahead. So a
  // malformed target is refused even in another launch's file, and a zero target stays not-yet
  // whatever its epoch.
  if (!target_seen) {
    r.reason = "no_target_qpc";
    return r;
  }
  uint64_t target = 0;
  if (!strict_u64(target_text, target)) {
    r.verdict = GoFileVerdict::Refused;
    r.reason = "target_qpc_not_a_plain_decimal_number";
    return r;
  }
  // target_qpc is filled even when the reading then ends as not-yet or other-epoch.
  r.target_qpc = target;
  if (target == 0) {
    r.reason = "target_qpc_zero";
    return r;
  }
  // An empty epoch on either side matches anything, so every worker takes a go file that has no
  // epoch.
  if (!(r.file_epoch.empty() || worker_epoch.empty() || r.file_epoch == worker_epoch)) {
    r.verdict = GoFileVerdict::OtherEpoch;
    r.reason = "other_epoch";
    return r;
  }
  // Only the future side is bounded, so a target already in the past is accepted. With now at 5e9
  // ns, a target of 15e9 is exactly 10 s ahead and passes, while 15e9 + 1 is refused.
  if (target > now_qpc && target - now_qpc > kGoTargetMaxAheadNs) {
    r.verdict = GoFileVerdict::Refused;
    r.reason = "target_qpc_more_than_10s_ahead";
    return r;
  }
  r.verdict = GoFileVerdict::Accepted;
  return r;
}

GoFileReading dualmoon_sync_read_go_file(const std::string& path, const std::string& worker_epoch, uint64_t now_qpc) {
  std::string text, why;
  // A Refused read becomes a Refused reading. Every other status that is not Ok becomes not-yet
  // with the read's reason, so the worker polls again.
  switch (dualmono_ipc_read_file(path, text, why)) {
    case IpcReadStatus::Ok: return dualmoon_sync_judge_go_text(text, worker_epoch, now_qpc);
    case IpcReadStatus::Refused: {
      GoFileReading r;
      r.verdict = GoFileVerdict::Refused;
      r.reason = why;
      return r;
    }
    default: {
      GoFileReading r;
      r.reason = why;
      return r;
    }
  }
}

}  // namespace qov
