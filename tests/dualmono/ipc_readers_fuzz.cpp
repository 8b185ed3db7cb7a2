// The readers of the files the two processes of a dual-mono pair exchange:
// the supervisor's readers of a worker's sync status, transport health,
// meter and tone status files, the worker's readers of the go and control
// files, and the supervisor's sync observer on two status files. The input
// is the text of one file; for the observer its first line is the left
// leg's status file and the rest the right leg's. Every reading stays within
// the bounds each reader promises.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "dualmono/control_file.hpp"
#include "dualmono/ipc_file.hpp"
#include "dualmono/meter_ipc.hpp"
#include "dualmono/supervisor_records.hpp"
#include "dualmono/sync_files.hpp"
#include "dualmono/sync_observer.hpp"
#include "dualmono/tonetest_supervisor.hpp"
#include "dualmono/transport_health_file.hpp"

namespace {

constexpr const char* kEpoch = "1700000000000_pipewire";

// One private folder for the observer's two files, made on first use and
// removed at exit.
struct Folder {
  Folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qov_ipc_fuzz_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

const std::string& folder() {
  static const Folder f;
  return f.path;
}

void observe(const std::string& left_text, const std::string& right_text) {
  std::vector<qov::QoZyproDualmono7WorkerHandle> handles(2);
  handles[0].role = "left";
  handles[1].role = "right";
  for (auto& h : handles) {
    h.sync_status_file = folder() + "/" + h.role + "_sync";
    h.sync_epoch = kEpoch;
  }
  std::string reason;
  if (!qov::dualmono_ipc_write_file(handles[0].sync_status_file, left_text, reason) ||
      !qov::dualmono_ipc_write_file(handles[1].sync_status_file, right_text, reason))
    std::abort();
  qov::dualmoon_sync_observer_reset_for_test();
  const std::vector<std::string> lines = qov::dualmoon_sync_observer_step(handles, 1000, 1);
  if (lines.size() != 2) std::abort();
  const int64_t drift = qov::g_dualmoon_syncobserve_last_drift_us.load();
  const int64_t max = qov::g_dualmoon_syncobserve_max_abs_drift_us.load();
  if (max < 0 || max < (drift < 0 ? -drift : drift)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  for (const std::string& token : qov::dualmono_ipc_tokens(text)) {
    if (token.empty()) std::abort();
    std::string key, value;
    if (qov::dualmono_ipc_split_token(token, key, value) && key.size() + 1 + value.size() != token.size())
      std::abort();
  }

  qov::QoZyproDualmoonSyncBarrier1Status status;
  (void)qov::dualmoon_sync_parse_status_text(text, status);

  const qov::GoFileReading go = qov::dualmoon_sync_judge_go_text(text, kEpoch, 5000000000ULL);
  if (go.verdict == qov::GoFileVerdict::Accepted &&
      (go.target_qpc == 0 || go.target_qpc > 5000000000ULL + qov::kGoTargetMaxAheadNs || !go.reason.empty()))
    std::abort();

  qov::QoAlpha15WorkerHealth health;
  (void)qov::qoalpha15_parse_worker_health_text(text, health);

  float rms = 0.0f, peak = 0.0f;
  uint64_t blocks = 0;
  if (qov::dualmono7_parse_meter_text(text, rms, peak, blocks) &&
      !(std::isfinite(rms) && std::isfinite(peak) && rms >= -200.0f && rms <= 20.0f && peak >= -200.0f &&
        peak <= 20.0f))
    std::abort();

  const qov::ControlVolumeReading volume = qov::dualmono7_control_volume_from_text(text);
  if (volume.found && !(std::isfinite(volume.volume_db) && volume.volume_db >= -110.0 && volume.volume_db <= 0.0))
    std::abort();

  qov::QoZyproDualmoonTonetestWorkers2ParsedStatus tone;
  if (qov::dualmoon_tonetest_parse_status_text(text, tone))
    (void)qov::qozypro_dualmoon_tonetest_workers2_combined_report_line(tone);

  // The observer writes two files per input: only texts that hold a status
  // line's phase key reach it (seeds and what the fuzzer grows from them;
  // random bytes would never make a leg live anyway).
  if (size <= 2 * qov::kDualmonoIpcFileMaxBytes && text.find("phase=") != std::string::npos) {
    const std::size_t nl = text.find('\n');
    const std::size_t cut = nl == std::string::npos ? text.size() : nl + 1;
    const std::string left = text.substr(0, cut), right = text.substr(cut);
    if (left.size() <= qov::kDualmonoIpcFileMaxBytes && right.size() <= qov::kDualmonoIpcFileMaxBytes)
      observe(left, right);
  }
  return 0;
}
