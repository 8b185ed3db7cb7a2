#include "sources/pair_pipe_consumer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/log_sink.hpp"
#include "core/scope_exit.hpp"
#include "core/text.hpp"
#include "diagnostics/level_meter.hpp"
#include "pipeline/pcm_reservoir.hpp"
#include "pipeline/stream_handle.hpp"
#include "rtp/pair_clock.hpp"
#include "sources/channel_select.hpp"
#include "sources/pair_record.hpp"

namespace qov {

namespace {

// How often a wait for the pipe looks at the stop flag.
constexpr int kStopPollMs = 20;

enum class ReadEnd { Whole, Stopped, EndOfData };

// Fills buf with one whole record, looking at stop before every read.
ReadEnd read_record(int fd, uint8_t* buf, std::atomic<bool>& stop) {
  std::size_t got = 0;
  while (got < kAlpha09PairRecordBytes) {
    if (stop.load(std::memory_order_acquire)) return ReadEnd::Stopped;
    pollfd p{fd, POLLIN, 0};
    const int pr = ::poll(&p, 1, kStopPollMs);
    if (pr < 0 && errno != EINTR) return ReadEnd::EndOfData;
    if (pr <= 0) continue;
    const ssize_t n = ::read(fd, buf + got, kAlpha09PairRecordBytes - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return ReadEnd::EndOfData;  // every writer closed, or a read error
  }
  return ReadEnd::Whole;
}

}  // namespace

bool qoalpha09_consume_pair_fifo_to_reservoir(const std::string& fifo_path, StreamHandle& stream,
                                              PcmReservoir& reservoir, std::atomic<bool>& stop) {
  g_alpha09_pair_clock_active.store(false, std::memory_order_release);
  const std::string shown = escape_peer_text(fifo_path);
  // Opened without waiting for the writer: the reads below wait for data and
  // look at stop meanwhile, so a session asked to stop never hangs here.
  const int fd = ::open(fifo_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    tx_log("qoVASKgtk ALPHA09_PAIR_SOURCE_WORKER_OPEN_FAIL: fifo=\"" + shown + "\" errno=" + std::to_string(errno));
    return false;
  }

  uint64_t accepted = 0;
  bool fault = false;
  bool gap = false;
  {
    // The pipe is closed and the pair clock unbound on every way out, a
    // failed allocation in the loop included.
    const ScopeExit release([fd] {
      ::close(fd);
      g_alpha09_pair_clock_active.store(false, std::memory_order_release);
    });
    std::vector<uint8_t> buf(kAlpha09PairRecordBytes);
    while (!stop.load(std::memory_order_acquire)) {
      const ReadEnd end = read_record(fd, buf.data(), stop);
      if (end == ReadEnd::Stopped) break;
      if (end == ReadEnd::EndOfData) {
        if (stop.load(std::memory_order_acquire)) break;
        tx_log("qoVASKgtk ALPHA11_PAIR_SOURCE_UNEXPECTED_EOF: action=request_playback_stop fault=true");
        fault = true;
        break;
      }
      const QoAlpha09PairPcmRecord record = decode_pair_record(buf.data());
      std::string why;
      if (!pair_record_header_ok(record, why)) {
        tx_log("qoVASKgtk ALPHA09_PAIR_SOURCE_RECORD_FAULT: " + why + " action=fail_closed");
        fault = true;
        break;
      }
      if (record.serial != accepted) {
        tx_log("qoVASKgtk ALPHA09_PAIR_SOURCE_SERIAL_GAP: expected=" + std::to_string(accepted) +
               " actual=" + std::to_string(record.serial) + " gaps=1 action=fail_closed_no_independent_catchup");
        fault = true;
        gap = true;
        break;
      }
      if (accepted == 0) {
        // Values first, flag last: a reader that sees the flag sees the values.
        g_alpha09_pair_start_mono_ns.store(record.pair_start_mono_ns, std::memory_order_relaxed);
        g_alpha09_pair_start_ntp64.store(record.pair_start_ntp64, std::memory_order_relaxed);
        g_alpha09_pair_base_rtp_ts.store(record.base_rtp_ts, std::memory_order_relaxed);
        g_alpha09_pair_base_rtp_seq.store(record.base_rtp_seq, std::memory_order_relaxed);
        g_alpha09_pair_clock_active.store(true, std::memory_order_release);
        std::string detail;
        stream.send_pt84_resync_burst(3, 5, detail);
        tx_log("qoVASKgtk ALPHA09_PAIR_CLOCK_WORKER_BOUND: fifo=\"" + shown +
               "\" pair_start_mono_ns=" + std::to_string(record.pair_start_mono_ns) +
               " base_rtp_seq=" + std::to_string(record.base_rtp_seq) +
               " base_rtp_ts=" + std::to_string(record.base_rtp_ts) +
               " corrective_pt84_burst=true no_clock_rebase=true" +
               (detail.empty() ? std::string() : " detail=\"" + escape_peer_text(detail) + "\""));
      }
      ++accepted;
      std::vector<int16_t> block(record.pcm.begin(), record.pcm.end());
      const int select = g_dualmono7_wasapi_channel_select.load(std::memory_order_relaxed);
      if (select > 0) qozypro_dualmono7_apply_channel_select_inplace(block, select);
      qozygtk_publish_stereo_meter_from_pcm16(block);
      std::string reason;
      reservoir.ingest_pcm16_stereo(block, reason);
    }
  }
  tx_log("qoVASKgtk ALPHA11_PAIR_SOURCE_WORKER_END: fifo=\"" + shown + "\" packets=" + std::to_string(accepted) +
         " serial_gaps=" + (gap ? "1" : "0") + " rtp_epoch_preserved=true");
  return !fault && !gap;
}

}  // namespace qov
