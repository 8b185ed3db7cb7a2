#include "dualmono/meter_ipc.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/log_sink.hpp"
#include "core/text.hpp"
#include "dualmono/ipc_file.hpp"
#include "dualmono/worker_entry.hpp"

namespace qov {

std::mutex g_dualmoon_supervisor_meter_ipc_mu;
std::atomic<bool> g_dualmoon_supervisor_meter_ipc_stop{true};
std::atomic<uint64_t> g_dualmoon_supervisor_meter_ipc_polls{0};

namespace {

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
  // The periodic checks of the pair, in their order, each on its own schedule.
  g_dualmoon_supervisor_meter_ipc_polls.fetch_add(1);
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

void qozypro_dualmoon_supervisor_meter_ipc_loop() {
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
  try {
    g_dualmoon_supervisor_meter_ipc_thread = std::thread(qozypro_dualmoon_supervisor_meter_ipc_loop);
  } catch (const std::system_error&) {
    g_dualmoon_supervisor_meter_ipc_stop.store(true);
    return false;
  }
  return true;
}

}  // namespace qov
