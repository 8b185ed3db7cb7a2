#include "dualmono/pair_broker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/contained.hpp"
#include "core/log_sink.hpp"
#include "core/scope_exit.hpp"
#include "core/text.hpp"
#include "core/thread_start.hpp"
#include "dualmono/worker_entry.hpp"
#include "sources/pair_record.hpp"
#include "sources/pipewire_capture.hpp"

namespace qov {

std::atomic<bool> g_alpha09_pair_broker_stop{true};
std::mutex g_alpha09_pair_broker_mu;

namespace {

constexpr std::size_t kRecordSamples = kAlpha09PairRecordSamples;  // 704
constexpr std::size_t kBacklogLimitBytes = 22528;
constexpr uint64_t kBridgeAfterNs = 35ULL * 1000000ULL;
constexpr int kBridgeRecordsPerTick = 8;
constexpr int kEscalateRetries = 8;
constexpr uint64_t kHealthyCaptureRecords = 257;

std::mutex g_cfg_mu;
PairCaptureFn g_capture_override;              // under g_cfg_mu
PairBrokerTimings g_timings;                   // under g_cfg_mu

PairBrokerTimings timings() {
  std::lock_guard lock(g_cfg_mu);
  return g_timings;
}

void sleep_ns(uint64_t ns) {
  timespec req{static_cast<time_t>(ns / 1000000000ULL), static_cast<long>(ns % 1000000000ULL)};
  timespec rem{};
  while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// A write to a pipe whose reader went away raises SIGPIPE at the writing
// thread. The process ignores that signal from start-up on (a dead reader
// must come back as EPIPE, not end the process); the broker's threads also
// keep it blocked and take a pending one back, so their writes fail with
// EPIPE even where the broker runs without that start-up (an embedding
// program, a test) and the process lives on.
void block_sigpipe_on_this_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void drain_pending_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  timespec zero{0, 0};
  while (::sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
  }
}

struct BrokerState {
  int left_fd = -1;
  int right_fd = -1;
  uint16_t base_rtp_seq = 0;
  uint32_t base_rtp_ts = 0;
  uint64_t pair_start_mono_ns = 0;
  uint64_t pair_start_ntp64 = 0;
  std::atomic<uint64_t> serial{0};
  std::atomic<uint64_t> last_capture_ns{0};
  uint64_t capture_records = 0;
  uint64_t bridge_records = 0;
  uint64_t write_failures = 0;
  std::atomic<bool> transport_failed{false};
  std::atomic<bool> bridge_stop{false};
  std::vector<int16_t> backlog;
  std::mutex write_mutex;
  std::chrono::milliseconds write_wait{2000};
};

}  // namespace

bool pair_broker_write_all(int fd, const uint8_t* data, std::size_t size, int& err) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (n == 0) {
      err = 0;  // nothing written and no error named
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool pair_broker_write_both(int left_fd, int right_fd, const uint8_t* data, std::size_t size, int& err) {
  // The error number is taken at the failing write itself: whatever runs
  // afterwards (the second write, taking back a pending SIGPIPE) overwrites
  // errno, and the fault line must name the write's own error (EPIPE).
  err = 0;
  int left_err = 0;
  int right_err = 0;
  const bool l = pair_broker_write_all(left_fd, data, size, left_err);
  const bool r = pair_broker_write_all(right_fd, data, size, right_err);
  drain_pending_sigpipe();
  if (!l) {
    err = left_err;
  } else if (!r) {
    err = right_err;
  }
  return l && r;
}

namespace {

// With st.write_mutex held.
bool write_pair_record(BrokerState& st, const int16_t* pcm, uint32_t flags) {
  // After a fault the record stream has ended: nothing more is written or reported.
  if (st.transport_failed.load()) return false;
  if (st.pair_start_mono_ns == 0) {
    const PairClockStart clock = pair_clock_arm(steady_clock_ns(), static_cast<int64_t>(system_clock_ns()));
    st.pair_start_mono_ns = clock.pair_start_mono_ns;
    st.pair_start_ntp64 = clock.pair_start_ntp64;
    tx_log("qoVASKgtk ALPHA11_IMMUTABLE_PAIR_CLOCK_ARM: start_ns=" + std::to_string(st.pair_start_mono_ns) +
           " seq=" + std::to_string(st.base_rtp_seq) + " ts=" + std::to_string(st.base_rtp_ts) + " no_rebase=1");
  }
  QoAlpha09PairPcmRecord rec;
  rec.serial = st.serial.load();
  rec.pair_start_mono_ns = st.pair_start_mono_ns;
  rec.pair_start_ntp64 = st.pair_start_ntp64;
  rec.base_rtp_ts = st.base_rtp_ts;
  rec.base_rtp_seq = st.base_rtp_seq;
  rec.flags = flags;
  if (pcm != nullptr) std::copy(pcm, pcm + kRecordSamples, rec.pcm.begin());
  const PairRecordBytes bytes = encode_pair_record(rec);

  bool ok = false;
  int fault_errno = 0;  // the failing write's error; 0 when no write was made or none named one
  const uint64_t deadline = steady_clock_ns() + static_cast<uint64_t>(st.write_wait.count()) * 1000000ULL;
  bool told = false;
  for (;;) {
    if (g_alpha09_pair_broker_stop.load() || steady_clock_ns() >= deadline) break;
    pollfd fds[2] = {{st.left_fd, POLLOUT, 0}, {st.right_fd, POLLOUT, 0}};
    const int n = ::poll(fds, 2, 20);
    constexpr short kMask = POLLOUT | POLLERR | POLLHUP | POLLNVAL;
    if (n > 0 && (fds[0].revents & kMask) == POLLOUT && (fds[1].revents & kMask) == POLLOUT) {
      // Both writes are made, so neither leg ever gets a record the other lacks
      // unless the pair ends right here.
      ok = pair_broker_write_both(st.left_fd, st.right_fd, bytes.data(), bytes.size(), fault_errno);
      break;
    }
    if (!told) {
      told = true;
      tx_log("qoVASKgtk ALPHA11_PAIR_FIFO_BACKPRESSURE: action=bounded_wait timeout_ms=" +
             std::to_string(st.write_wait.count()) + " pair_clock_preserved=1");
    }
  }
  if (ok) {
    st.serial.fetch_add(1);
    return true;
  }
  ++st.write_failures;
  tx_log("qoVASKgtk ALPHA11_PAIR_TRANSPORT_FAULT: serial=" + std::to_string(rec.serial) +
         " failures=" + std::to_string(st.write_failures) + " errno=" + std::to_string(fault_errno));
  st.transport_failed.store(true);
  g_alpha09_pair_broker_stop.store(true);
  return false;
}

bool on_pair_capture_block(BrokerState& st, const std::vector<int16_t>& samples, uint32_t sample_rate,
                           uint16_t channels, const WasapiLoopbackBlockInfo& info) {
  if (g_alpha09_pair_broker_stop.load()) return false;
  if (sample_rate != 44100 || channels != 2) {
    tx_log("qoVASKgtk ALPHA10B_CAPTURE_FORMAT_FAULT: rate=" + std::to_string(sample_rate) +
           " channels=" + std::to_string(channels));
    return false;
  }
  st.last_capture_ns.store(steady_clock_ns());
  st.backlog.insert(st.backlog.end(), samples.begin(), samples.end());
  if (const std::size_t drop = pair_broker_backlog_trim(st.backlog.size()); drop > 0) {
    st.backlog.erase(st.backlog.begin(), st.backlog.begin() + static_cast<std::ptrdiff_t>(drop));
    tx_log("qoVASKgtk ALPHA11_SOURCE_BACKLOG_TRIM: samples=" + std::to_string(drop));
  }
  const uint32_t flags = info.data_discontinuity ? kAlpha09PairFlagDiscontinuity
                         : info.silent           ? kAlpha09PairFlagSilence
                                                 : kAlpha09PairFlagCaptured;
  std::size_t used = 0;
  while (st.backlog.size() - used >= kRecordSamples) {
    std::lock_guard lock(st.write_mutex);
    if (!write_pair_record(st, st.backlog.data() + used, flags)) {
      st.backlog.erase(st.backlog.begin(), st.backlog.begin() + static_cast<std::ptrdiff_t>(used));
      return false;
    }
    used += kRecordSamples;
    ++st.capture_records;
  }
  st.backlog.erase(st.backlog.begin(), st.backlog.begin() + static_cast<std::ptrdiff_t>(used));
  return true;
}

// The line of an exception that ended a broker thread; building it may fail
// as well, and nothing may leave the thread body.
void log_thread_exception(const char* thread, const char* what) noexcept {
  tx_log_contained([thread, what] {
    return std::string("qoVASKgtk ALPHA09_PAIR_SOURCE_THREAD_EXCEPTION: thread=") + thread + " what=\"" +
           escape_peer_text(what) + "\"";
  });
}

void run_pair_source_bridge(BrokerState& st) {
  block_sigpipe_on_this_thread();
  // Only an allocation (a line, a record) can throw here: the bridge ends and
  // the capture goes on alone.
  run_contained([&st] {
    while (!g_alpha09_pair_broker_stop.load() && !st.bridge_stop.load()) {
      if (st.last_capture_ns.load() + kBridgeAfterNs < steady_clock_ns()) {
        std::lock_guard lock(st.write_mutex);
        const uint64_t now0 = steady_clock_ns();
        for (int i = 0; i < kBridgeRecordsPerTick; ++i) {
          if (st.pair_start_mono_ns == 0 || g_alpha09_pair_broker_stop.load()) break;
          if (!(st.last_capture_ns.load() + kBridgeAfterNs < now0)) break;
          if (now0 < pair_broker_record_due_ns(st.pair_start_mono_ns, st.serial.load())) break;
          if (!write_pair_record(st, nullptr, kAlpha09PairFlagSilence)) break;
          ++st.bridge_records;
        }
      }
      sleep_ns(1000000ULL);
    }
  }, [](const char* what) noexcept { log_thread_exception("bridge", what); }, "non-standard exception");
}

void run_pair_source_broker(std::string left, std::string right, int endpoint_ordinal, std::string endpoint_id,
                            uint16_t base_seq, uint32_t base_ts) {
  block_sigpipe_on_this_thread();
  tx_log("qoVASKgtk ALPHA09_PAIR_SOURCE_BROKER_WAIT_READERS: one_pipewire_capture=true left_fifo=\"" +
         escape_peer_text(left) + "\" right_fifo=\"" + escape_peer_text(right) +
         "\" requested_rate=44100 packet_frames=352 target_read_ahead_packets=8");
  const int left_fd = qoalpha09_open_fifo_writer_wait(left);
  const int right_fd = qoalpha09_open_fifo_writer_wait(right);
  if (left_fd < 0 || right_fd < 0) {
    if (left_fd >= 0) ::close(left_fd);
    if (right_fd >= 0) ::close(right_fd);
    tx_log("qoVASKgtk ALPHA09_PAIR_SOURCE_BROKER_ABORT: reason=worker_fifo_reader_timeout_or_open_error");
    return;
  }
  const PairBrokerTimings t = timings();
  BrokerState st;
  st.left_fd = left_fd;
  st.right_fd = right_fd;
  // The descriptors are closed and the bridge joined on every way out, so
  // each worker reads the end of its pipe and no thread outlives the state.
  std::thread bridge;
  const auto end_run = [&st, &bridge] {
    st.bridge_stop.store(true);
    if (bridge.joinable()) bridge.join();
    if (st.left_fd >= 0) ::close(st.left_fd);
    if (st.right_fd >= 0) ::close(st.right_fd);
    st.left_fd = -1;
    st.right_fd = -1;
  };
  const ScopeExit end_run_on_exit(end_run);
  st.base_rtp_seq = base_seq;
  st.base_rtp_ts = base_ts;
  st.write_wait = t.write_wait;
  st.last_capture_ns.store(steady_clock_ns());

  WasapiLoopbackConfig cfg;
  cfg.endpoint_ordinal = endpoint_ordinal;
  cfg.endpoint_id = endpoint_id;
  cfg.output_sample_rate = 44100;
  cfg.output_channels = 2;
  cfg.packet_frames = 352;
  cfg.graph_sample_rate = 44100;
  cfg.capture_buffer_ms = 60;
  cfg.idle_sleep_ms = 1;
  cfg.gain = 1.0f;
  cfg.allow_reconnect = true;
  cfg.link_wait_ms = 15000;
  cfg.logger = [](const std::string& line) { tx_log(line); };

  PairCaptureFn capture;
  {
    std::lock_guard lock(g_cfg_mu);
    capture = g_capture_override;
  }
  if (!capture) capture = stream_wasapi_loopback_to_callback_stamped;

  std::string bridge_error;
  if (!start_named_thread(bridge, "pair source bridge", [&st] { run_pair_source_bridge(st); }, bridge_error)) {
    // Without the bridge a capture stall would starve both legs: the broker
    // ends as when a reader never came, and the workers see their pipes end.
    tx_log("qoVASKgtk ALPHA09_PAIR_SOURCE_BROKER_ABORT: reason=bridge_thread_start_failed detail=\"" +
           escape_peer_text(bridge_error) + "\"");
    return;
  }
  tx_log(
      "qoVASKgtk ALPHA11_PAIR_SOURCE_START: independent_capture_epoch=1 bridge=shared_exact352 bridge_ms=35 "
      "hard_late_packets=64 fifo_stall_ms=2000 pair_clock=sole_media_time_authority retry=bounded_hysteresis");
  int retries = 0;
  uint64_t opened = 0;
  uint64_t repaired = 0;
  const CaptureBlockCallback on_block = [&st](const std::vector<int16_t>& samples, uint32_t rate, uint16_t channels,
                                              const WasapiLoopbackBlockInfo& info) {
    return on_pair_capture_block(st, samples, rate, channels, info);
  };
  while (!g_alpha09_pair_broker_stop.load()) {
    st.backlog.clear();
    st.last_capture_ns.store(steady_clock_ns());
    st.capture_records = 0;
    opened = repaired + 1;
    tx_log("qoVASKgtk ALPHA11_CAPTURE_OPEN: capture_epoch=" + std::to_string(opened) +
           " pair_serial=" + std::to_string(st.serial.load()) + " rtp_epoch_preserved=1");
    const WasapiLoopbackResult result = capture(cfg, g_alpha09_pair_broker_stop, on_block);
    if (g_alpha09_pair_broker_stop.load() || st.transport_failed.load()) break;
    retries = pair_broker_next_retries(retries, st.capture_records);
    tx_log("qoVASKgtk ALPHA11_CAPTURE_REPAIR_BRIDGE: capture_epoch=" + std::to_string(opened) +
           " packets=" + std::to_string(st.capture_records) + " retries=" + std::to_string(retries) +
           " pair_serial=" + std::to_string(st.serial.load()) + " error=\"" + escape_peer_text(result.error) +
           "\" rtp_epoch_preserved=1");
    if (retries >= kEscalateRetries) {
      tx_log("qoVASKgtk ALPHA11_CAPTURE_ESCALATE: attempts=8 action=pair_stop");
      repaired = opened;
      break;
    }
    const uint64_t wait_ns = static_cast<uint64_t>(retries) * static_cast<uint64_t>(t.reopen_step.count()) * 1000000ULL;
    const uint64_t until = steady_clock_ns() + wait_ns;
    while (!g_alpha09_pair_broker_stop.load() && steady_clock_ns() < until) sleep_ns(20000000ULL);
    repaired = opened;
  }
  end_run();
  tx_log("qoVASKgtk ALPHA11_PAIR_SOURCE_BROKER_END: serial=" + std::to_string(st.serial.load()) +
         " bridge_packets=" + std::to_string(st.bridge_records) + " capture_epochs=" + std::to_string(opened) +
         " recovery_cycles=" + std::to_string(repaired) + " transport_failed=" + (st.transport_failed.load() ? "1" : "0"));
}

// The broker thread's body: what the run throws (an allocation of a line or
// a backlog) ends the broker after its bridge was joined and its pipe ends
// closed, and never the process.
void run_pair_source_broker_thread(std::string left, std::string right, int endpoint_ordinal, std::string endpoint_id,
                                   uint16_t base_seq, uint32_t base_ts) noexcept {
  run_contained(
      [&] {
        run_pair_source_broker(std::move(left), std::move(right), endpoint_ordinal, std::move(endpoint_id), base_seq,
                               base_ts);
      },
      [](const char* what) noexcept { log_thread_exception("broker", what); }, "non-standard exception");
}

}  // namespace

PairBrokerTimings pair_broker_default_timings() { return PairBrokerTimings{}; }

void set_pair_broker_capture_for_test(PairCaptureFn capture) {
  std::lock_guard lock(g_cfg_mu);
  g_capture_override = std::move(capture);
}

void set_pair_broker_timings_for_test(const PairBrokerTimings& t) {
  std::lock_guard lock(g_cfg_mu);
  g_timings = t;
}

std::size_t pair_broker_backlog_trim(std::size_t samples) {
  if (samples * sizeof(int16_t) <= kBacklogLimitBytes) return 0;
  const std::size_t whole = samples / kRecordSamples;
  return whole > 8 ? (whole - 8) * kRecordSamples : 0;
}

int pair_broker_next_retries(int retries, uint64_t records) {
  return records < kHealthyCaptureRecords ? retries + 1 : 1;
}

uint64_t pair_broker_record_due_ns(uint64_t pair_start_mono_ns, uint64_t serial) {
  return pair_start_mono_ns +
         static_cast<uint64_t>(static_cast<unsigned __int128>(serial) * 352u * 1000000000u / 44100u);
}

int qoalpha09_open_fifo_writer_wait(const std::string& path) {
  const uint64_t deadline = steady_clock_ns() + static_cast<uint64_t>(timings().reader_wait.count()) * 1000000ULL;
  for (;;) {
    if (g_alpha09_pair_broker_stop.load()) return -1;
    if (steady_clock_ns() >= deadline) return -1;
    // Non-blocking: the open fails with ENXIO until a reader has the pipe
    // open, so the wait sees the stop flag and its deadline. No link is
    // followed, and only a pipe is taken.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        ::close(fd);
        return -1;
      }
      return fd;
    }
    if (errno != ENXIO && errno != EINTR) return -1;
    sleep_ns(20000000ULL);
  }
}

bool qoalpha09_pair_source_broker_start(const std::string& left_fifo, const std::string& right_fifo,
                                        int endpoint_ordinal, const std::string& endpoint_id, uint16_t base_rtp_seq,
                                        uint32_t base_rtp_ts) {
  qoalpha09_pair_source_broker_stop();
  // A start that fails leaves no pipe behind, whichever step failed: the
  // body below and the names kept for the stop are built with allocations
  // that may throw after the pipes exist.
  bool started = false;
  const ScopeExit remove_pipes_unless_started([&left_fifo, &right_fifo, &started] {
    if (started) return;
    ::unlink(left_fifo.c_str());
    ::unlink(right_fifo.c_str());
  });
  // Built before any pipe exists; it holds its own copies of the names (not
  // const, so they can be moved). The thread runs it once and moves them on:
  // a copy there would allocate before the thread's contained part begins.
  std::function<void()> body = [left = left_fifo, right = right_fifo, endpoint_ordinal, id = endpoint_id,
                                base_rtp_seq, base_rtp_ts]() mutable {
    run_pair_source_broker_thread(std::move(left), std::move(right), endpoint_ordinal, std::move(id), base_rtp_seq,
                                  base_rtp_ts);
  };
  ::unlink(left_fifo.c_str());
  ::unlink(right_fifo.c_str());
  int err = 0;
  if (::mkfifo(left_fifo.c_str(), 0600) != 0) {
    err = errno;
  } else if (::mkfifo(right_fifo.c_str(), 0600) != 0) {
    err = errno;
  }
  if (err != 0) {
    tx_log("qoVASKgtk ALPHA09_PAIR_SOURCE_BROKER_CREATE_FAIL: left=\"" + escape_peer_text(left_fifo) + "\" right=\"" +
           escape_peer_text(right_fifo) + "\" errno=" + std::to_string(err));
    return false;
  }
  std::lock_guard lock(g_alpha09_pair_broker_mu);
  g_alpha09_pair_left_fifo = left_fifo;
  g_alpha09_pair_right_fifo = right_fifo;
  g_alpha09_pair_broker_stop.store(false);
  // The slot is empty: the stop above joined any earlier broker.
  std::string why;
  if (!start_named_thread(g_alpha09_pair_broker_thread, "pair source broker", std::move(body), why)) {
    g_alpha09_pair_broker_stop.store(true);
    g_alpha09_pair_left_fifo.clear();
    g_alpha09_pair_right_fifo.clear();
    tx_log("qoVASKgtk ALPHA09_PAIR_SOURCE_BROKER_CREATE_FAIL: left=\"" + escape_peer_text(left_fifo) + "\" right=\"" +
           escape_peer_text(right_fifo) + "\" errno=" + std::to_string(EAGAIN));
    return false;
  }
  started = true;
  return true;
}

void qoalpha09_pair_source_broker_stop() {
  g_alpha09_pair_broker_stop.store(true);
  std::thread t;
  std::string left, right;
  {
    std::lock_guard lock(g_alpha09_pair_broker_mu);
    t = std::move(g_alpha09_pair_broker_thread);
    left.swap(g_alpha09_pair_left_fifo);
    right.swap(g_alpha09_pair_right_fifo);
  }
  if (t.joinable()) t.join();
  if (!left.empty()) ::unlink(left.c_str());
  if (!right.empty()) ::unlink(right.c_str());
}

}  // namespace qov
