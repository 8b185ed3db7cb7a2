#pragma once
// Failing each allocation of a whole session in turn. One run of the sweep
// plays one session against the loopback receiver while exactly the k-th
// allocation made by a thread of the program fails (the countdown of
// failing_allocation.hpp; the test's own threads and the receiver's are
// exempt), for each k of a range. Whatever the failure hits, the process
// lives, and the session either plays on or ends in order: its stop
// recorded, every thread it started joined, the receiver's connections
// closed or sent a TEARDOWN, the busy flag released. A terminate prints the
// k and the stack of the failed allocation.
//
// QOV_ALLOCATION_SWEEP=full runs every k from the session's start to its
// first packets, a dense stride through the streaming, and every k from the
// stop's press to the session's end; the default is a bounded sample. QOV_ALLOCATION_SWEEP_SHARD=i/n runs every n-th
// k from the i-th (n processes side by side); QOV_ALLOCATION_SWEEP_K=k1,k2,...
// runs just those k (QOV_ALLOCATION_SWEEP_STOP_K those counted from the
// stop). Each sweep prints one summary line.
#include <execinfo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log_sink.hpp"
#include "diagnostics/stop_audit.hpp"
#include "peer/rtsp/peer_threads.hpp"
#include "playback/loopback_receiver.hpp"
#include "playback/session_globals.hpp"
#include "playback/session_start.hpp"
#include "playback/stop_requests.hpp"
#include "state/shared_state.hpp"
#include "support/failing_allocation.hpp"
#include "support/process_counts.hpp"
#include "support/wait_until.hpp"

// Present in sanitized builds only.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace qov::test {

using SweepClock = std::chrono::steady_clock;

// The last lines the program logged, kept by the test (its own allocations
// exempt), for the report of a run that went wrong.
class SweepLog {
 public:
  SweepLog() {
    instance() = this;
    set_log_console_push(&SweepLog::push);
  }
  ~SweepLog() {
    set_log_console_push(nullptr);
    instance() = nullptr;
  }
  SweepLog(const SweepLog&) = delete;
  SweepLog& operator=(const SweepLog&) = delete;

  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
    net_line_.clear();
  }
  // The lines that tell of an exception or a failure, then the last n.
  std::string tail(std::size_t n) const {
    std::lock_guard lock(mu_);
    std::string out;
    const std::size_t from = lines_.size() > n ? lines_.size() - n : 0;
    for (std::size_t i = 0; i < from; ++i)
      if (lines_[i].find("EXCEPTION") != std::string::npos || lines_[i].find("FAIL") != std::string::npos)
        out += "    " + lines_[i].substr(0, 400) + "\n";
    out += "    ...\n";
    for (std::size_t i = from; i < lines_.size(); ++i) out += "    " + lines_[i].substr(0, 400) + "\n";
    return out;
  }
  bool holds(const std::string& part) const {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  // The first line of a thread that ended in the net under every thread body
  // since the last clear: its body missed an exception of its own (empty when
  // none did).
  std::string net_line() const {
    std::lock_guard lock(mu_);
    return net_line_;
  }

 private:
  static SweepLog*& instance() {
    static SweepLog* p = nullptr;
    return p;
  }
  static void push(const std::string* lines, std::size_t n) {
    CountdownExemption exempt;
    SweepLog* self = instance();
    if (self == nullptr) return;
    std::lock_guard lock(self->mu_);
    for (std::size_t i = 0; i < n; ++i) {
      std::string line = lines[i];
      if (const std::size_t at = line.find(" log_utc="); at != std::string::npos) line.erase(at);
      if (self->net_line_.empty() && line.find("THREAD_BODY_EXCEPTION:") != std::string::npos) self->net_line_ = line;
      self->lines_.push_back(std::move(line));
      if (self->lines_.size() > kKept) self->lines_.pop_front();
    }
  }

  static constexpr std::size_t kKept = 400;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  std::string net_line_;
};

// What one run came to.
enum class SweepOutcome {
  NotReached,     // the session made fewer than k allocations
  NeverStarted,   // the failure ended the Play before the session thread ran
  EndedInOrder,   // the session ended on its own, in order
  PlayedOn,       // the session streamed on past the failure and ended at the test's stop
};

// Where a run's k counts from: Play (the start and the streaming) or the
// stop's press.
enum class SweepRange { Start, Stream, Stop };

struct SweepTally {
  uint64_t runs = 0;
  uint64_t stop_runs = 0;
  uint64_t not_reached = 0;
  uint64_t never_started = 0;
  uint64_t ended_in_order = 0;
  uint64_t played_on = 0;
  std::vector<std::string> faults;

  void add(SweepOutcome o) {
    ++runs;
    switch (o) {
      case SweepOutcome::NotReached: ++not_reached; break;
      case SweepOutcome::NeverStarted: ++never_started; break;
      case SweepOutcome::EndedInOrder: ++ended_in_order; break;
      case SweepOutcome::PlayedOn: ++played_on; break;
    }
  }
  std::string summary(const char* name) const {
    return std::string("allocation sweep ") + name + ": runs=" + std::to_string(runs) +
           " failed_allocations=" + std::to_string(runs - not_reached) +
           " ended_in_order=" + std::to_string(ended_in_order) + " played_on=" + std::to_string(played_on) +
           " ended_before_the_session_thread=" + std::to_string(never_started) +
           " not_reached=" + std::to_string(not_reached) + " counted_from_the_stop=" +
           std::to_string(stop_runs) + " faults=" + std::to_string(faults.size());
  }
};

// The k being run, for the terminate handler.
inline std::atomic<uint64_t>& sweep_current_k() {
  static std::atomic<uint64_t> k{0};
  return k;
}
// How the k being run counts: from Play, or from the stop's press.
inline const char* sweep_k_origin(bool from_stop) { return from_stop ? "stop_k" : "k"; }
inline std::atomic<bool>& sweep_current_from_stop() {
  static std::atomic<bool> from_stop{false};
  return from_stop;
}

[[noreturn]] inline void sweep_terminate() {
  char line[160];
  std::snprintf(line, sizeof line, "\nallocation sweep: std::terminate while the %s=%llu-th allocation failed\n",
                sweep_k_origin(sweep_current_from_stop().load()),
                static_cast<unsigned long long>(sweep_current_k().load()));
  (void)!write(2, line, std::strlen(line));
  print_failed_allocation_stack(2);
  static const char kHere[] = "where the process was ended:\n";
  (void)!write(2, kHere, sizeof kHere - 1);
  if (__sanitizer_print_stack_trace != nullptr) {
    __sanitizer_print_stack_trace();
  } else {
    void* frames[48];
    backtrace_symbols_fd(frames, backtrace(frames, 48), 2);
  }
  std::abort();
}

// How one session of the sweep is started, and how long it streams before the
// test's stop when the failure has not come by then.
struct SweepSession {
  const char* name = "tone";
  int receiver_host = 0;
  std::function<void(const std::string& receiver_ip)> play;
  // A live capture may fail on the failed allocation and end the session
  // through its teardown, as the end of a source does: the log then names the
  // source's failure. A tone never ends within a run.
  bool source_may_fail = false;
};

// The k to run.
struct SweepPlan {
  std::vector<uint64_t> start;   // from Play to the first packets
  std::vector<uint64_t> stream;  // streaming and the stop
  std::vector<uint64_t> stop;    // from the stop's press to the end
};

inline std::vector<uint64_t> sweep_k_list(const char* text) {
  std::vector<uint64_t> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(std::stoull(item));
  return out;
}

// The allocations of one clean session: to its first packet, to its end
// after `stream_ms` of streaming and the stop, and from the stop's press to
// the end.
struct SweepCalibration {
  uint64_t to_first_packet = 0;
  uint64_t to_end = 0;
  uint64_t stop_to_end = 0;
};

// How many k of each range the bounded sample runs.
struct SweepSample {
  std::size_t start = 0;
  std::size_t stream = 0;
  std::size_t stop = 0;
};

inline SweepPlan sweep_plan(const SweepCalibration& c, const SweepSample& sample) {
  SweepPlan plan;
  const char* ks = std::getenv("QOV_ALLOCATION_SWEEP_K");
  const char* stop_ks = std::getenv("QOV_ALLOCATION_SWEEP_STOP_K");
  if ((ks != nullptr && *ks != '\0') || (stop_ks != nullptr && *stop_ks != '\0')) {
    if (ks != nullptr) plan.start = sweep_k_list(ks);
    if (stop_ks != nullptr) plan.stop = sweep_k_list(stop_ks);
    return plan;
  }
  const char* mode = std::getenv("QOV_ALLOCATION_SWEEP");
  const bool full = mode != nullptr && std::string(mode) == "full";
  // Runs differ a little from one another: the start range reaches a tenth
  // past the calibration's first packet, the stream range to its end.
  const uint64_t start_end = c.to_first_packet + c.to_first_packet / 10;
  const uint64_t stream_end = std::max(c.to_end, start_end + 1);
  const uint64_t stop_end = std::max<uint64_t>(1, c.stop_to_end + c.stop_to_end / 10);
  if (full) {
    for (uint64_t k = 1; k <= start_end; ++k) plan.start.push_back(k);
    const uint64_t stride = std::max<uint64_t>(1, (stream_end - start_end) / 400);
    for (uint64_t k = start_end + 1; k <= stream_end; k += stride) plan.stream.push_back(k);
    for (uint64_t k = 1; k <= stop_end; ++k) plan.stop.push_back(k);
  } else {
    // The first allocations one by one (the thread's own start), then an
    // even spread with a varying offset, so that runs in turn cover other k.
    for (uint64_t k = 1; k <= std::min<uint64_t>(8, start_end); ++k) plan.start.push_back(k);
    const uint64_t step = std::max<uint64_t>(1, start_end / sample.start);
    const uint64_t offset = static_cast<uint64_t>(SweepClock::now().time_since_epoch().count()) % step;
    for (uint64_t k = 9 + offset; k <= start_end; k += step) plan.start.push_back(k);
    const uint64_t stream_step = std::max<uint64_t>(1, (stream_end - start_end) / sample.stream);
    for (uint64_t k = start_end + 1 + offset % stream_step; k <= stream_end; k += stream_step) plan.stream.push_back(k);
    const uint64_t stop_step = std::max<uint64_t>(1, stop_end / sample.stop);
    for (uint64_t k = 1 + offset % stop_step; k <= stop_end; k += stop_step) plan.stop.push_back(k);
    // Enough to run the same k again: QOV_ALLOCATION_SWEEP_K takes them.
    std::printf("allocation sweep: sample offset=%llu step=%llu stream_step=%llu\n",
                static_cast<unsigned long long>(offset), static_cast<unsigned long long>(step),
                static_cast<unsigned long long>(stream_step));
  }
  if (const char* shard = std::getenv("QOV_ALLOCATION_SWEEP_SHARD"); shard != nullptr && *shard != '\0') {
    const std::string s = shard;
    const std::size_t slash = s.find('/');
    const uint64_t i = std::stoull(s.substr(0, slash));
    const uint64_t n = std::max<uint64_t>(1, std::stoull(s.substr(slash + 1)));
    for (std::vector<uint64_t>* list : {&plan.start, &plan.stream, &plan.stop}) {
      std::vector<uint64_t> kept;
      for (std::size_t at = 0; at < list->size(); ++at)
        if (at % n == i) kept.push_back((*list)[at]);
      list->swap(kept);
    }
  }
  return plan;
}

class AllocationSweep {
 public:
  // How long a run streams before the test's stop when its failure has not
  // come yet, and how long the stream must be seen to go on after it.
  static constexpr int kStreamMs = 3000;
  static constexpr int kLivenessMs = 5000;
  // How long a run counted from the stop streams before it.
  static constexpr int kStreamBeforeStopMs = 300;

  explicit AllocationSweep(SweepSession session) : session_(std::move(session)) {
    exempt_this_thread_from_countdown();
    testpeer::set_peer_thread_entry(&exempt_this_thread_from_countdown);
    previous_terminate_ = std::set_terminate(&sweep_terminate);
    // The stream's close after a stop is kept short: the sweep runs many
    // sessions, and the delay's own lines are made all the same.
    set_stop_close_delay(200, "allocation_sweep");
    // A run that hangs names its k and the failed allocation's stack, rather
    // than being ended by the test runner without either.
    watchdog_ = std::thread([this] {
      exempt_this_thread_from_countdown();
      std::unique_lock lock(watchdog_mu_);
      while (!watchdog_cv_.wait_for(lock, std::chrono::seconds(1), [this] { return watchdog_stop_; })) {
        const int64_t began = run_began_ns_.load();
        if (began != 0 && SweepClock::now().time_since_epoch().count() - began > kHungRunNs) sweep_hung();
      }
    });
  }
  ~AllocationSweep() {
    {
      std::lock_guard lock(watchdog_mu_);
      watchdog_stop_ = true;
    }
    watchdog_cv_.notify_all();
    watchdog_.join();
    disarm_allocation_countdown();
    set_stop_close_delay(1200, "");
    std::set_terminate(previous_terminate_);
    testpeer::set_peer_thread_entry(nullptr);
  }
  AllocationSweep(const AllocationSweep&) = delete;
  AllocationSweep& operator=(const AllocationSweep&) = delete;

  const SweepTally& tally() const { return tally_; }
  const char* name() const { return session_.name; }

  // One clean session, counting its allocations.
  bool calibrate(SweepCalibration& out, std::string& why) {
    auto peer = start_receiver(session_.receiver_host);
    if (!peer) {
      why = "the loopback receiver did not start";
      return false;
    }
    log_.clear();
    arm_allocation_countdown(0);
    start_session();
    if (!peer->media().wait_for_rtp(1, 60000)) {
      disarm_allocation_countdown();
      stop_session();
      why = "the clean session sent no packet:\n" + log_.tail(40);
      return false;
    }
    out.to_first_packet = allocations_counted();
    std::this_thread::sleep_for(std::chrono::milliseconds(kStreamMs));
    const uint64_t at_stop = allocations_counted();
    stop_session();
    const bool ended = wait_for_end(30000);
    out.to_end = disarm_allocation_countdown();
    out.stop_to_end = out.to_end - at_stop;
    if (!ended) {
      why = "the clean session did not end:\n" + log_.tail(40);
      return false;
    }
    return true;
  }

  // Runs k; a fault is recorded in the tally with its report.
  void run(uint64_t k, SweepRange range) {
    const bool stream_range = range == SweepRange::Stream;
    const std::string k_name = std::string(sweep_k_origin(range == SweepRange::Stop)) + "=" + std::to_string(k);
    sweep_current_k().store(k);
    sweep_current_from_stop().store(range == SweepRange::Stop);
    run_began_ns_.store(SweepClock::now().time_since_epoch().count());
    const std::size_t fds_before = open_descriptor_count();
    auto peer = start_receiver(session_.receiver_host);
    if (!peer) {
      tally_.faults.push_back(k_name + ": the loopback receiver did not start");
      run_began_ns_.store(0);
      return;
    }
    const std::size_t threads_before = running_thread_count();
    log_.clear();
    std::string fault;
    const auto add_fault = [&fault](const std::string& what) { fault += (fault.empty() ? "" : "; ") + what; };
    // The session streamed on past its failure until the test stopped it.
    bool played_on = false;
    // The session's first stop was the test's own.
    bool stopped_by_test = false;

    // Counted from the stop's press, the run streams clean until then.
    arm_allocation_countdown(range == SweepRange::Stop ? 0 : k);
    const bool started = start_session();
    if (!started) {
      if (g_state.playback_active.load()) add_fault("Play ended without its session thread but left the process busy");
    } else {
      // To the first packets, or the session's own end.
      const auto until = SweepClock::now() + std::chrono::seconds(40);
      while (SweepClock::now() < until && g_state.playback_active.load() && peer->media().rtp_packets().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (g_state.playback_active.load() && peer->media().rtp_packets().empty()) {
        add_fault("the session neither sent a packet nor ended within 40 s");
      }
      if (fault.empty() && g_state.playback_active.load() && stream_range) {
        // Streams until its failure comes, or for a while.
        const auto stream_until = SweepClock::now() + std::chrono::milliseconds(kStreamMs);
        while (SweepClock::now() < stream_until && g_state.playback_active.load() &&
               !allocation_countdown_fired())
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (fault.empty() && g_state.playback_active.load() && range == SweepRange::Stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kStreamBeforeStopMs));
        if (g_state.playback_active.load() && !stop_recorded()) {
          stopped_by_test = true;
          arm_allocation_countdown(k);
          stop_session();
        } else {
          add_fault("the session ended before the stop with no failed allocation");
        }
      }
      if (fault.empty() && g_state.playback_active.load() && allocation_countdown_fired() && !stop_recorded()) {
        // Playing on means sound still reaches the receiver, or the session
        // ends (its own stop, which a fault raises).
        const std::size_t seen = peer->media().decoded_pcm().size();
        const bool alive = wait_until(
            [&] { return !g_state.playback_active.load() || stop_recorded() || sound_since(*peer, seen); },
            std::chrono::milliseconds(kLivenessMs), std::chrono::milliseconds(20));
        if (!alive) add_fault("the session went silent after the failure but did not end");
      }
      if (g_state.playback_active.load() && !stop_recorded()) {
        played_on = allocation_countdown_fired();
        stopped_by_test = true;
        stop_session();
      }
      if (!wait_for_end(30000)) add_fault("the session did not end");
    }
    disarm_allocation_countdown();
    const bool fired = allocation_countdown_fired();

    if (fault.empty()) {
      const std::string wrong = check_ended_in_order(*peer, threads_before, started, stopped_by_test);
      if (!wrong.empty()) add_fault(wrong);
    }
    if (const std::string net = log_.net_line(); !net.empty()) {
      add_fault("a thread body let an exception through to the net under it: " + net);
    }
    SweepOutcome outcome = SweepOutcome::NotReached;
    if (fired) {
      if (!started) {
        outcome = SweepOutcome::NeverStarted;
      } else {
        // A failure in the stop's own work ends in order like any other.
        outcome = played_on ? SweepOutcome::PlayedOn : SweepOutcome::EndedInOrder;
      }
    }
    // With the receiver gone too, every descriptor the session opened
    // (sockets, pipes, files) is closed.
    peer.reset();
    if (!wait_until([&] { return open_descriptor_count() <= fds_before; }, std::chrono::seconds(10),
                    std::chrono::milliseconds(20))) {
      add_fault("descriptors outlived the session (" + std::to_string(open_descriptor_count()) + " for " +
                std::to_string(fds_before) + ")");
    }
    run_began_ns_.store(0);
    tally_.add(outcome);
    if (range == SweepRange::Stop) ++tally_.stop_runs;
    if (tally_.runs % 250 == 0) std::fprintf(stderr, "%s (at %s)\n", tally_.summary(session_.name).c_str(), k_name.c_str());
    if (!fault.empty()) {
      const std::string report = k_name + ": " + fault + "\n  last lines:\n" + log_.tail(30);
      tally_.faults.push_back(report);
      std::fprintf(stderr, "%s", report.c_str());
      print_failed_allocation_stack(2);
    }
  }

 private:
  // Play, as the window's Play press calls it (its allocations counted). True
  // when the session thread was started.
  bool start_session() {
    {
      CountdownCounted counted;
      session_.play("127.0.0." + std::to_string(session_.receiver_host));
    }
    std::lock_guard lock(g_playback_thread_mu);
    return g_playback_thread.joinable();
  }

  void stop_session() {
    CountdownCounted counted;
    request_playback_stop_only(StopSource::UserButton, "allocation_sweep_stop");
  }

  static bool stop_recorded() {
    std::lock_guard lock(g_stop_audit.mu);
    return g_stop_audit.stop_requested;
  }

  // A 100 ms stretch of sound (left channel above -20 dBFS) among what the
  // receiver decoded after its first `from` samples.
  static bool sound_since(const testpeer::RtspTestPeer& peer, std::size_t from) {
    const std::vector<int16_t> pcm = peer.media().decoded_pcm();
    constexpr std::size_t kWindow = 2 * 4410;
    const double threshold = std::pow(10.0, -20.0 / 20.0) * 32768.0;
    for (std::size_t at = from - from % 2; at + kWindow <= pcm.size(); at += kWindow) {
      double sum = 0;
      for (std::size_t i = at; i < at + kWindow; i += 2) sum += static_cast<double>(pcm[i]) * pcm[i];
      if (std::sqrt(sum / (kWindow / 2)) > threshold) return true;
    }
    return false;
  }

  [[noreturn]] static void sweep_hung() {
    char line[160];
    std::snprintf(line, sizeof line, "\nallocation sweep: the run of %s=%llu hung for over %lld s\n",
                  sweep_k_origin(sweep_current_from_stop().load()), static_cast<unsigned long long>(sweep_current_k().load()),
                  static_cast<long long>(kHungRunNs / 1000000000));
    (void)!write(2, line, std::strlen(line));
    print_failed_allocation_stack(2);
    std::abort();
  }

  static bool wait_for_end(int timeout_ms) {
    if (!wait_until([] { return !g_state.playback_active.load(); }, std::chrono::milliseconds(timeout_ms),
                    std::chrono::milliseconds(10)))
      return false;
    join_playback_thread();
    return true;
  }

  // The marks of an ordered end; empty when all hold, else what is wrong.
  std::string check_ended_in_order(testpeer::RtspTestPeer& peer, std::size_t threads_before, bool started,
                                   bool stopped_by_test) const {
    std::string wrong;
    const auto add = [&](const std::string& what) { wrong += (wrong.empty() ? "" : "; ") + what; };
    if (g_state.playback_active.load()) add("the process is still busy");
    if (g_current_playback_session_id.load() != 0) add("a session is still current");
    {
      std::lock_guard lock(g_active_handle_mu);
      if (g_active_handle != nullptr) add("a stream handle is still published");
    }
    // A session that ended before the test's stop stopped itself on its
    // fault, its stop recorded with the fault's source; or its source failed
    // (a capture), and the teardown ended it as a source's end does.
    if (started && !stopped_by_test) {
      std::string source;
      {
        std::lock_guard lock(g_stop_audit.mu);
        source = g_stop_audit.stop_requested ? g_stop_audit.source : "";
      }
      const bool fault_stop = source == "PlaybackWorkerFault" || source == "StrictPathAbort" ||
                              source == "SetupRecordAbort" || source == "AudioWorkerException";
      const bool source_failed = session_.source_may_fail && log_.holds("WIP016H4_WASAPI_SOURCE_FAIL:");
      if (!fault_stop && !source_failed) {
        add("the session ended by itself with " +
            (source.empty() ? std::string("no stop recorded") : "the stop source " + source) +
            " and no failure of its source");
      }
    }
    // The receiver met nothing malformed: every request, frame and packet the
    // sender put on the wire was whole.
    for (const std::string& e : peer.events()) {
      for (const char* bad : {"bad_request", "bad_content_length", "bad_encrypted_request", "frame_open_failed",
                              "seal_failed", "pairing_failed"}) {
        if (e.rfind(bad, 0) == 0) add("the receiver noted " + e);
      }
    }
    for (const auto& v : peer.media().violations()) {
      for (const char* bad : {"bad_header", "open_failed", "decode_failed", "nonce_not_increasing", "trailer",
                              "ssrc_changed", "payload_type", "after_teardown"}) {
        if (v.kind == bad) add("the receiver's stream check failed: " + v.kind + " " + v.detail);
      }
    }
    // Every connection the receiver accepted was closed by the sender or
    // carried a TEARDOWN.
    const auto closed_or_torn_down = [&] {
      const std::vector<std::string> events = peer.events();
      for (const std::string& e : events) {
        if (e.rfind("accepted connection=", 0) != 0) continue;
        const std::string number = e.substr(std::string("accepted connection=").size());
        const bool closed = std::find(events.begin(), events.end(), "closed connection=" + number) != events.end();
        bool torn_down = false;
        for (const auto& r : peer.requests())
          if (r.stage == "TEARDOWN" && std::to_string(r.connection) == number) torn_down = true;
        if (!closed && !torn_down) return false;
      }
      return true;
    };
    if (!wait_until(closed_or_torn_down, std::chrono::seconds(10), std::chrono::milliseconds(20)))
      add("the receiver was left connected without a TEARDOWN");
    if (!wait_until([&] { return running_thread_count() <= threads_before; }, std::chrono::seconds(10),
                    std::chrono::milliseconds(20)))
      add("threads outlived the session (" + std::to_string(running_thread_count()) + " for " +
          std::to_string(threads_before) + ")");
    return wrong;
  }

  // A run is hung when it lasts this long: the longest ordered end (three
  // connection attempts and their waits, then the session's teardown) takes
  // well under a minute even on a loaded machine.
  static constexpr int64_t kHungRunNs = 240'000'000'000;

  SweepSession session_;
  // Every line reaches the sweep's log, not only the console's.
  ScopedEnv verbose_{"QOZYGTK_GUI_VERBOSE_LOG", "1"};
  SweepLog log_;
  SweepTally tally_;
  std::terminate_handler previous_terminate_ = nullptr;
  std::atomic<int64_t> run_began_ns_{0};
  std::mutex watchdog_mu_;
  std::condition_variable watchdog_cv_;
  bool watchdog_stop_ = false;  // guarded by watchdog_mu_
  std::thread watchdog_;
};

// The whole sweep of one session: a clean calibration run, then each k of the
// plan (`sample` k of each range in the bounded sample), `before_each` first
// (it returns false to end the sweep), then the summary line and the verdict.
inline void run_allocation_sweep(AllocationSweep& sweep, const SweepSample& sample,
                                 const std::function<bool()>& before_each) {
  const char* const name = sweep.name();
  SweepCalibration calibration;
  std::string why;
  ASSERT_TRUE(sweep.calibrate(calibration, why)) << why;
  std::printf("allocation sweep %s: calibration to_first_packet=%llu to_end=%llu stop_to_end=%llu\n", name,
              static_cast<unsigned long long>(calibration.to_first_packet),
              static_cast<unsigned long long>(calibration.to_end),
              static_cast<unsigned long long>(calibration.stop_to_end));
  const SweepPlan plan = sweep_plan(calibration, sample);
  for (const auto& [list, range] : {std::pair{&plan.start, SweepRange::Start}, std::pair{&plan.stream, SweepRange::Stream},
                                    std::pair{&plan.stop, SweepRange::Stop}}) {
    for (uint64_t k : *list) {
      ASSERT_TRUE(before_each());
      sweep.run(k, range);
    }
  }
  const SweepTally& tally = sweep.tally();
  std::printf("%s\n", tally.summary(name).c_str());
  EXPECT_TRUE(tally.faults.empty()) << tally.faults.size() << " runs went wrong; the first:\n"
                                    << (tally.faults.empty() ? "" : tally.faults.front());
  // The sweep reached what it sweeps: most runs failed an allocation.
  EXPECT_GT(tally.runs - tally.not_reached, tally.runs / 2);
}

// The receiver's address of a sweep: its own, and one past it for each shard,
// so shards run side by side, also beside the unsharded sample.
inline int sweep_receiver_host(int first) {
  const char* shard = std::getenv("QOV_ALLOCATION_SWEEP_SHARD");
  return shard != nullptr && *shard != '\0' ? first + 1 + std::atoi(shard) : first;
}

}  // namespace qov::test
