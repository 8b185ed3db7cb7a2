/*
 * Holds the supervisor's shared pair state and the helpers for each launch's IPC folder. A launch
 * makes a private folder with mkdtemp and names every worker file in it from this process id and
 * the launch's millisecond stamp. A stop removes those files by path, then sweeps the folder for
 * any remaining name with the same prefix before it removes the folder. The worker-handle list is
 * guarded by g_dualmono7_supervisor_mu; readers take a copy of it instead of holding the lock.
 */
#include "dualmono/supervisor_records.hpp"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>

#include "core/env.hpp"
#include "core/startup_order.hpp"

namespace qov {

std::mutex g_dualmono7_supervisor_mu;
// A stop swaps this whole list out under g_dualmono7_supervisor_mu, and
// dualmono7_copy_worker_handles copies it whole under the same lock.
QOV_STARTUP_OBJECT(kStartupRowWorkerHandles) std::vector<QoZyproDualmono7WorkerHandle> g_dualmono7_worker_handles;
std::mutex g_alpha15_pair_cfg_mu;
QOV_STARTUP_OBJECT(kStartupRowPairLaunchConfig) QoAlpha15PairLaunchConfig g_alpha15_pair_cfg;

std::atomic<bool> g_alpha15_recovery_armed{false};
std::atomic<uint64_t> g_alpha15_control_epoch{0};
std::atomic<uint32_t> g_alpha15_pair_generation{0};
std::atomic<uint64_t> g_alpha15_recovery_requests{0};
std::atomic<uint64_t> g_alpha15_recovery_successes{0};
std::atomic<uint64_t> g_alpha15_recovery_failures{0};
std::atomic<uint64_t> g_alpha15_health_recoveries{0};
std::mutex g_dualmono7_pair_op_mu;

// The stop summary uses this only when the two status files cannot give the first-RTP gap, and
// only when it is not negative.
std::atomic<int64_t> g_dualmoon_syncobserve_first_rtp_delta_us{-1};
std::atomic<int64_t> g_dualmoon_syncobserve_last_drift_us{0};
std::atomic<int64_t> g_dualmoon_syncobserve_max_abs_drift_us{0};
std::atomic<uint64_t> g_dualmoon_syncobserve_last_update_ms{0};

namespace {

// Uses XDG_RUNTIME_DIR only when it is absolute and stat shows a directory; otherwise the standard
// temporary folder, and the literal /tmp when that lookup fails or returns an empty path. A
// relative value would place the pair folder under the working directory.
std::string ipc_base_dir() {
  if (auto xdg = env_get("XDG_RUNTIME_DIR"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    struct stat st {};
    if (::stat(xdg->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return *xdg;
  }
  std::error_code ec;
  const auto tmp = std::filesystem::temp_directory_path(ec);
  if (!ec && !tmp.empty()) return tmp.string();
  return "/tmp";
}

// Closes a listing on every way out of its scope.
struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

}  // namespace

// Example: pid 4321 and stamp 5000 give "qoAP_DM7P2_4321_5000_". The path builder and the folder
// sweep both use this prefix, so a sweep matches exactly the names of one launch.
std::string dualmono7_ipc_name_prefix(uint64_t start_unix_ms) {
  return "qoAP_DM7P2_" + std::to_string(static_cast<long>(::getpid())) + "_" + std::to_string(start_unix_ms) + "_";
}

bool qozypro_dualmono7_make_ipc_dir(uint64_t start_unix_ms, std::string& dir, std::string& reason) {
  // mkdtemp rewrites the trailing XXXXXX in place, which is why the template is a mutable string
  // passed through data().
  std::string tmpl = ipc_base_dir() + "/qoVASK-pair-" + std::to_string(static_cast<long>(::getpid())) + "-" +
                     std::to_string(start_unix_ms) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    // errno is read straight after the failing call, before anything else can change it.
    reason = "mkdtemp_failed errno=" + std::to_string(errno);
    dir.clear();
    return false;
  }
  // A move: a copy could fail for memory and leave the new folder behind.
  dir = std::move(tmpl);
  return true;
}

std::string qozypro_dualmono7_make_ipc_path(const std::string& dir, const std::string& role, uint64_t start_unix_ms,
                                            const char* kind) {
  // A null kind leaves that part empty, so the name ends in role + "_.txt". Example: role "left",
  // kind "meter" gives dir/qoAP_DM7P2_4321_5000_left_meter.txt.
  return dir + "/" + dualmono7_ipc_name_prefix(start_unix_ms) + role + "_" + (kind != nullptr ? kind : "") + ".txt";
}

void dualmono7_remove_ipc_file(const std::string& path, IpcRemovalReport& report) {
  if (path.empty()) return;
  if (::unlink(path.c_str()) == 0) {
    ++report.removed;
  } else if (errno == ENOENT) {
    ++report.absent;
  } else {
    ++report.failed;
  }
}

void dualmono7_remove_ipc_dir(const std::string& dir, uint64_t start_unix_ms, IpcRemovalReport& report) {
  report.dir_removed = false;
  if (dir.empty()) return;
  const std::string prefix = dualmono7_ipc_name_prefix(start_unix_ms);
  // When the folder cannot be opened, the sweep is skipped but rmdir is still tried.
  if (std::unique_ptr<DIR, DirCloser> d{::opendir(dir.c_str())}) {
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d.get())) {
      const std::string name = e->d_name;
      // Only names that begin with the prefix match, so "." and ".." and files of other launches
      // are never collected.
      if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
    }
    // The listing is closed before any unlink, so readdir never walks a folder while entries are
    // being removed from it.
    d.reset();
    for (const auto& name : names) dualmono7_remove_ipc_file(dir + "/" + name, report);
  }
  // rmdir fails on a folder that is not empty, so any file left behind keeps dir_removed false. A
  // folder that is already gone counts as removed.
  if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) report.dir_removed = true;
}

// The copy can be read without the lock, but it may be stale as soon as this returns.
std::vector<QoZyproDualmono7WorkerHandle> dualmono7_copy_worker_handles() {
  std::lock_guard lock(g_dualmono7_supervisor_mu);
  return g_dualmono7_worker_handles;
}

}  // namespace qov
