/*
 * Keeps the worker's egress record. Configure stores the settings under the mutex, zeroes the
 * first and last packet groups and then arms the record. From then on the sender's note overwrites
 * the last group on every packet and fills the first group once, claimed by a compare-and-swap on
 * first_rtp_qpc. The file-IPC writer copies the settings, builds one line from the atomics, writes
 * it, and logs the first-egress line at most once per configure. The packet fields are separate
 * relaxed atomics, so one status line may mix fields from two adjacent packets.
 */
#include "dualmono/rtp_egress_telemetry.hpp"

#include "core/clock.hpp"
#include "core/log_sink.hpp"
#include "core/startup_order.hpp"
#include "dualmono/ipc_file.hpp"
#include "dualmono/worker_options.hpp"
#include "pipeline/packet_path_hooks.hpp"

namespace qov {

QOV_STARTUP_OBJECT(kStartupRowRtpEgressWorker)
QoZyproDualmoonSyncRtpEgress1WorkerState g_dualmoon_sync_rtp_egress1_worker;

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

std::string u(uint64_t v) { return std::to_string(v); }

// A snapshot of the mutex-guarded settings, so a line is built from one consistent copy without
// holding the lock while formatting; path carries sync_status_file.
struct EgressConfig {
  std::string role;
  std::string sync_epoch;
  std::string path;
  AudioSourceMode source = AudioSourceMode::PipeWireOutputMonitor;
  int channel_select = 0;
};

// Holds the lock only for the copy, so the RTP thread never waits on it; the note reads no setting
// at all.
EgressConfig copy_config() {
  auto& w = g_dualmoon_sync_rtp_egress1_worker;
  std::lock_guard lock(w.mu);
  return {w.role, w.sync_epoch, w.sync_status_file, w.source_mode, w.channel_select};
}

}  // namespace

void qozypro_dualmoon_sync_rtp_egress1_configure_worker(const std::string& role, const std::string& sync_epoch,
                                                        const std::string& sync_status_file, AudioSourceMode source,
                                                        int channel_select) {
  auto& w = g_dualmoon_sync_rtp_egress1_worker;
  {
    std::lock_guard lock(w.mu);
    w.role = role;
    w.sync_epoch = sync_epoch;
    w.sync_status_file = sync_status_file;
    w.channel_select = channel_select;
    w.source_mode = source;
  }
  // Disarm while the groups are cleared, so a note racing the configure
  // cannot leave half of an old send behind.
  w.configured.store(false);
  w.first_egress_logged.store(false);
  w.start_call_qpc.store(0);
  w.first_rtp_qpc.store(0);
  // Two loops because an initializer list needs one pointer type: these are the 64-bit fields, the
  // next loop the 32-bit ones.
  for (auto* f : {&w.first_rtp_qpc_freq, &w.first_rtp_packet_index, &w.first_rtp_source_frame_index,
                  &w.first_rtp_frame_delta, &w.last_rtp_qpc, &w.last_rtp_qpc_freq, &w.last_rtp_packet_index,
                  &w.last_rtp_source_frame_index, &w.last_rtp_frame_delta}) {
    f->store(0);
  }
  for (auto* f : {&w.first_rtp_timestamp, &w.first_rtp_seq, &w.last_rtp_timestamp, &w.last_rtp_seq}) f->store(0);
  // The hook is installed on every configure, before arming, so the first armed note already
  // reaches this record.
  set_rtp_egress_note_hook(&qozypro_dualmoon_sync_rtp_egress1_note_rtp_egress);
  // Armed last: the seq_cst store pairs with the note's acquire load, so a note that sees true
  // also sees the zeroed groups. With first_rtp_qpc at 0, the next note claims the first group. An
  // empty path leaves the record disarmed, so every note returns at once.
  w.configured.store(!sync_status_file.empty());
  tx_log("qoVASKgtk DUALMOON_SYNC_RTP_EGRESS1_WORKER_TELEMETRY_CONFIGURED: role=" + role + " sync_epoch=" + sync_epoch +
         " source=" + dualmono7_source_word(source) + " channel_select=" + dualmono7_channel_select_word(channel_select) +
         " sync_status_file=\"" + sync_status_file +
         "\" rtp_thread_file_io=false callback_updates=atomics_only supervisor_reads_status_file=true");
}

// Writes the last group on every call, then tries to claim the first group; only the call whose
// compare-and-swap moves first_rtp_qpc from 0 fills the rest of the first group.
void qozypro_dualmoon_sync_rtp_egress1_note_rtp_egress(uint64_t qpc, uint64_t qpc_freq, uint16_t rtp_seq,
                                                       uint32_t rtp_timestamp, uint32_t frame_delta,
                                                       uint64_t packet_index, uint64_t source_frame_index) {
  auto& w = g_dualmoon_sync_rtp_egress1_worker;
  if (!w.configured.load(std::memory_order_acquire)) return;
  w.last_rtp_qpc.store(qpc, kRelaxed);
  w.last_rtp_qpc_freq.store(qpc_freq, kRelaxed);
  w.last_rtp_packet_index.store(packet_index, kRelaxed);
  w.last_rtp_source_frame_index.store(source_frame_index, kRelaxed);
  w.last_rtp_frame_delta.store(frame_delta, kRelaxed);
  w.last_rtp_timestamp.store(rtp_timestamp, kRelaxed);
  w.last_rtp_seq.store(rtp_seq, kRelaxed);
  uint64_t expected = 0;
  // first_rtp_qpc is both a value and the claim flag. The other first fields are stored after the
  // claim, so a reader may briefly see a nonzero first_rtp_qpc with zeros beside it.
  if (!w.first_rtp_qpc.compare_exchange_strong(expected, qpc)) return;
  w.first_rtp_qpc_freq.store(qpc_freq, kRelaxed);
  w.first_rtp_packet_index.store(packet_index, kRelaxed);
  w.first_rtp_source_frame_index.store(source_frame_index, kRelaxed);
  w.first_rtp_frame_delta.store(frame_delta, kRelaxed);
  w.first_rtp_timestamp.store(rtp_timestamp, kRelaxed);
  w.first_rtp_seq.store(rtp_seq, kRelaxed);
}

// Each qpc is turned into microseconds with the frequency saved alongside it, so the first and
// last times stay right even if the frequency differs between them.
std::string dualmoon_rtp_egress_status_line(uint64_t unix_ms) {
  auto& w = g_dualmoon_sync_rtp_egress1_worker;
  const EgressConfig c = copy_config();
  const uint64_t first_qpc = w.first_rtp_qpc.load(kRelaxed);
  const uint64_t first_freq = w.first_rtp_qpc_freq.load(kRelaxed);
  const uint64_t last_qpc = w.last_rtp_qpc.load(kRelaxed);
  const uint64_t last_freq = w.last_rtp_qpc_freq.load(kRelaxed);
  return "role=" + c.role + " phase=rtp_egress sync_epoch=" + c.sync_epoch +
         " source=" + dualmono7_source_word_egress(c.source) +
         " channel_select=" + dualmono7_channel_select_word(c.channel_select) +
         " start_call_qpc=" + u(w.start_call_qpc.load(kRelaxed)) + " first_rtp_qpc=" + u(first_qpc) +
         " first_rtp_qpc_freq=" + u(first_freq) + " first_rtp_qpc_us=" + u(dualmono_qpc_to_us(first_qpc, first_freq)) +
         " first_rtp_seq=" + u(w.first_rtp_seq.load(kRelaxed)) +
         " first_rtp_timestamp=" + u(w.first_rtp_timestamp.load(kRelaxed)) +
         " first_rtp_frame_delta=" + u(w.first_rtp_frame_delta.load(kRelaxed)) +
         " first_rtp_packet_index=" + u(w.first_rtp_packet_index.load(kRelaxed)) +
         " first_rtp_source_frame_index=" + u(w.first_rtp_source_frame_index.load(kRelaxed)) +
         " last_rtp_qpc=" + u(last_qpc) + " last_rtp_qpc_us=" + u(dualmono_qpc_to_us(last_qpc, last_freq)) +
         " last_rtp_seq=" + u(w.last_rtp_seq.load(kRelaxed)) +
         " last_rtp_timestamp=" + u(w.last_rtp_timestamp.load(kRelaxed)) +
         " last_rtp_frame_delta=" + u(w.last_rtp_frame_delta.load(kRelaxed)) +
         " last_rtp_packet_index=" + u(w.last_rtp_packet_index.load(kRelaxed)) +
         " last_rtp_source_frame_index=" + u(w.last_rtp_source_frame_index.load(kRelaxed)) + " unix_ms=" + u(unix_ms) +
         " writer=worker_below_normal_ipc_thread rtp_thread_file_io=false correction=none telemetry_only=true\n";
}

void qozypro_dualmoon_sync_rtp_egress1_worker_write_status_file_once(bool allow_first_egress_line) {
  auto& w = g_dualmoon_sync_rtp_egress1_worker;
  // Nothing is written until a configured record has a claimed first packet, so the file never
  // holds an all-zero egress line.
  if (!w.configured.load(std::memory_order_acquire)) return;
  if (w.first_rtp_qpc.load(kRelaxed) == 0) return;
  const EgressConfig c = copy_config();
  if (c.path.empty()) return;
  // A failed write returns before the log, so the first-egress line waits for a write that
  // succeeded.
  if (!dualmono_ipc_write_file_quiet(c.path, dualmoon_rtp_egress_status_line(now_unix_ms()))) return;
  // The exchange lets only one call log until configure clears first_egress_logged. When
  // allow_first_egress_line is false the flag stays unset, so a later allowed call can still log
  // the line.
  if (!allow_first_egress_line || w.first_egress_logged.exchange(true)) return;
  const uint64_t first_qpc = w.first_rtp_qpc.load(kRelaxed);
  const uint64_t first_freq = w.first_rtp_qpc_freq.load(kRelaxed);
  tx_log("qoVASKgtk DUALMOON_SYNC_FIRST_RTP_EGRESS: role=" + c.role + " sync_epoch=" + c.sync_epoch +
         " source=" + dualmono7_source_word_egress(c.source) + " first_rtp_qpc=" + u(first_qpc) +
         " first_rtp_qpc_us=" + u(dualmono_qpc_to_us(first_qpc, first_freq)) + " qpc_freq=" + u(first_freq) +
         " first_rtp_seq=" + u(w.first_rtp_seq.load(kRelaxed)) +
         " first_rtp_timestamp=" + u(w.first_rtp_timestamp.load(kRelaxed)) +
         " first_rtp_frame_delta=" + u(w.first_rtp_frame_delta.load(kRelaxed)) +
         " first_rtp_packet_index=" + u(w.first_rtp_packet_index.load(kRelaxed)) +
         " first_rtp_source_frame_index=" + u(w.first_rtp_source_frame_index.load(kRelaxed)) +
         " marker_scope=actual_successful_udp_media_sendto rtp_thread_file_io=false correction=none telemetry_only=true");
}

}  // namespace qov
