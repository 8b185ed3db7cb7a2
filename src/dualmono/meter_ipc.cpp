#include "dualmono/meter_ipc.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "core/contained.hpp"
#include "core/log_sink.hpp"
#include "core/text.hpp"
#include "core/thread_start.hpp"
#include "diagnostics/level_meter.hpp"
#include "dualmono/health_poll.hpp"
#include "dualmono/ipc_file.hpp"
#include "dualmono/pair_recovery.hpp"
#include "dualmono/runtime_health.hpp"
#include "dualmono/supervisor_records.hpp"
#include "dualmono/sync_observer.hpp"
#include "dualmono/tonetest_supervisor.hpp"
#include "ui/leg_meter_labels.hpp"
#include "dualmono/worker_entry.hpp"

namespace qov {

std::mutex g_dualmoon_supervisor_meter_ipc_mu;
std::atomic<bool> g_dualmoon_supervisor_meter_ipc_stop{true};
std::atomic<uint64_t> g_dualmoon_supervisor_meter_ipc_polls{0};
std::atomic<uint64_t> g_dualmono7_left_leg_meter_blocks{0};
std::atomic<uint64_t> g_dualmono7_right_leg_meter_blocks{0};

namespace {

struct LegReading {
  float rms;
  float peak;
  uint64_t blocks;
};

bool read_level(const std::string& value, float& out) {
  if (value.empty()) return false;
  const char* begin = value.c_str();
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(begin, &end);
  if (end == begin || errno == ERANGE || !std::isfinite(v) || v < -200.0 || v > 20.0) return false;
  out = static_cast<float>(v);
  return true;
}

}  // namespace

void dualmoon_supervisor_meter_tick() {
  const auto handles = dualmono7_copy_worker_handles();

  // 1. Levels: each leg keeps its last good reading; the window's meter shows
  // this tick's readings (-110 for a leg that has none).
  std::optional<LegReading> left, right;
  for (const auto& h : handles) {
    float rms = -110.0f, peak = -110.0f;
    uint64_t blocks = 0;
    if (!qozypro_dualmono7_parse_meter_file(h.meter_file, rms, peak, blocks)) continue;
    if (h.role == "left") {
      g_dualmono7_left_leg_meter_db.store(rms);
      g_dualmono7_left_leg_peak_db.store(peak);
      g_dualmono7_left_leg_meter_blocks.store(blocks);
      left = LegReading{rms, peak, blocks};
    } else if (h.role == "right") {
      g_dualmono7_right_leg_meter_db.store(rms);
      g_dualmono7_right_leg_peak_db.store(peak);
      g_dualmono7_right_leg_meter_blocks.store(blocks);
      right = LegReading{rms, peak, blocks};
    }
  }
  if (left || right) {
    const LegReading none{kLevelMeterFloorDb, kLevelMeterFloorDb, 0};
    const LegReading& l = left ? *left : none;
    const LegReading& r = right ? *right : none;
    g_level_meter.rms_left_db.store(l.rms);
    g_level_meter.peak_left_db.store(l.peak);
    g_level_meter.rms_right_db.store(r.rms);
    g_level_meter.peak_right_db.store(r.peak);
    g_level_meter.blocks.store(std::max(l.blocks, r.blocks));
    g_level_meter.valid.store(true);
  }

  // 2. Exits: each worker's end is collected once, in the live list.
  std::vector<std::string> lines;
  std::vector<WorkerExit> exits;
  {
    std::lock_guard lock(g_dualmono7_supervisor_mu);
    for (auto& h : g_dualmono7_worker_handles) {
      if (h.reaped || h.pid <= 0) continue;
      int status = 0;
      if (::waitpid(h.pid, &status, WNOHANG) != h.pid) continue;
      h.reaped = true;
      h.wait_status = status;
      WorkerExit e = dualmono7_decode_wait_status(status);
      e.role = h.role;
      lines.push_back("qoVASKgtk DUALMONO7_WORKER_EXIT_DETECTED: role=" + h.role + " pid=" + std::to_string(h.pid) +
                      " exit_code=" + std::to_string(e.exit_code) + " term_signal=" + std::to_string(e.term_signal) +
                      " action=alpha15_pair_generation_recovery_if_armed");
      exits.push_back(std::move(e));
    }
  }
  for (const auto& line : lines) tx_log(line);
  for (const auto& e : exits) {
    qoalpha15_request_pair_generation_recovery(
        e.exit_code == 75 ? "worker_transport_fault_exit75" : "unexpected_worker_exit", e.role, e.exit_code,
        e.term_signal);
  }

  // 3. The periodic checks of the pair, in their order, each on its own schedule.
  qoalpha15_supervisor_poll_transport_health();
  qoalpha17_supervisor_runtime_health_60s();
  qozypro_dualmoon_tonetest_workers2_supervisor_poll_worker_status();
  qozypro_dualmoon_sync_rtp_egress1_logfix2_supervisor_poll_last_known_state();
  g_dualmoon_supervisor_meter_ipc_polls.fetch_add(1);
}

WorkerExit dualmono7_decode_wait_status(int status) {
  WorkerExit e;
  const int low = status & 0x7f;
  if (low == 0) {
    e.exit_code = (status >> 8) & 0xff;
  } else if (low != 0x7f) {
    e.term_signal = low;
  }
  return e;
}

bool dualmono7_parse_meter_text(const std::string& text, float& rms_db, float& peak_db, uint64_t& blocks) {
  bool rms_seen = false;
  bool peak_seen = false;
  for (const auto& token : dualmono_ipc_tokens(text)) {
    std::string key, value;
    if (!dualmono_ipc_split_token(token, key, value)) continue;
    if (key == "rms_db") {
      if (!read_level(value, rms_db)) return false;
      rms_seen = true;
    } else if (key == "peak_db") {
      if (!read_level(value, peak_db)) return false;
      peak_seen = true;
    } else if (key == "blocks") {
      // Leading digits as the writer prints them; no sign, no overflow.
      std::size_t n = 0;
      while (n < value.size() && value[n] >= '0' && value[n] <= '9') ++n;
      uint64_t v = 0;
      if (n == 0 || !parse_decimal_u64(value.substr(0, n), v)) return false;
      blocks = v;
    }
  }
  return rms_seen && peak_seen;
}

bool qozypro_dualmono7_parse_meter_file(const std::string& path, float& rms_db, float& peak_db, uint64_t& blocks) {
  std::string text, reason;
  if (dualmono_ipc_read_file(path, text, reason) != IpcReadStatus::Ok) return false;
  return dualmono7_parse_meter_text(text, rms_db, peak_db, blocks);
}

namespace {

void meter_ipc_polls() {
  tx_log(
      "qoVASKgtk DUALMOON_PATCH1_SUPERVISOR_METER_IPC_THREAD_START: poll_hz=25 thread_priority=below_normal "
      "file_polling_not_gtk_draw_timer=true text_label_refresh_hz=1 audio_hotpath_untouched=true");
  while (!g_dualmoon_supervisor_meter_ipc_stop.load()) {
    dualmoon_supervisor_meter_tick();
    for (int i = 0; i < 4 && !g_dualmoon_supervisor_meter_ipc_stop.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  tx_log("qoVASKgtk DUALMOON_PATCH1_SUPERVISOR_METER_IPC_THREAD_END: file_polling_stopped=true audio_hotpath_untouched=true");
}

}  // namespace

void qozypro_dualmoon_supervisor_meter_ipc_loop() {
  // What a tick throws (a line or a reading that cannot be built) ends the
  // polling: the meters stop moving, the pair's processes play on. This loop
  // is also the pair's only watch: with it ends the collection of worker
  // exits (so no relaunch follows a leg that dies later) and the transport
  // health poll, and the line says so. It is not started again here: what
  // threw is most likely memory running out, which a second loop would meet
  // too, and a tick that threw may already have collected an exit whose
  // recovery request it never made, which no new loop would see again. The
  // next pair launch (a Stop and Play) starts a fresh loop.
  run_contained(meter_ipc_polls, [](const char* what) noexcept {
    tx_log_contained([what] {
      return std::string("qoVASKgtk DUALMOON_PATCH1_SUPERVISOR_METER_IPC_THREAD_EXCEPTION: what=\"") +
             escape_peer_text(what) +
             "\" file_polling_stopped=true worker_status_polling_stopped=true pair_recovery_stopped=true "
             "no_audio_change=true";
    });
  });
}

void qozypro_dualmoon_supervisor_meter_ipc_stop_thread() {
  std::thread t;
  {
    std::lock_guard lock(g_dualmoon_supervisor_meter_ipc_mu);
    g_dualmoon_supervisor_meter_ipc_stop.store(true);
    t = std::move(g_dualmoon_supervisor_meter_ipc_thread);
  }
  if (t.joinable()) t.join();
}

bool qozypro_dualmoon_supervisor_meter_ipc_start_thread() {
  qozypro_dualmoon_supervisor_meter_ipc_stop_thread();
  std::lock_guard lock(g_dualmoon_supervisor_meter_ipc_mu);
  if (g_dualmoon_supervisor_meter_ipc_thread.joinable()) return false;
  // The slot is empty here: the stop above joined and moved the old thread out.
  g_dualmoon_supervisor_meter_ipc_stop.store(false);
  std::string why;
  if (!start_named_thread(g_dualmoon_supervisor_meter_ipc_thread, "supervisor meter IPC",
                          qozypro_dualmoon_supervisor_meter_ipc_loop, why)) {
    // The pair launch logs the failure and goes on with the window's timer.
    g_dualmoon_supervisor_meter_ipc_stop.store(true);
    return false;
  }
  return true;
}

}  // namespace qov
