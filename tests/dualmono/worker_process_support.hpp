#pragma once
// The real qovask executable started in worker mode the way the supervisor
// starts it, for tests against the loopback receiver: its lines are read from
// its standard output (console echo on), its exit code from waitpid. The
// including test defines QOV_QOVASK_BINARY.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dualmono/dualmono_test_support.hpp"
#include "peer/rtsp/rtsp_peer.hpp"

extern char** environ;

namespace qov::test {

inline int64_t clock_ns(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One worker process with its standard output and error in a file.
class WorkerProcess {
 public:
  WorkerProcess(std::vector<std::string> args, const std::string& out_path) : out_(out_path) {
    args.insert(args.begin(), {QOV_QOVASK_BINARY, "--qozypro-dualmono7-worker"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_items = {"QOZYGTK_CONSOLE_LOG=1"};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "QOZYGTK_CONSOLE_LOG=", 20) != 0) env_items.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_items) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~WorkerProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit code once it ended (128 + n after signal n); nothing while it runs.
  std::optional<int> poll() {
    if (status_ || pid_ <= 0) return status_;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  // Waits for the exit; a worker that outlives the bound is killed (-1).
  int wait(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!poll()) {
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "the worker did not end in time";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        status_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return *status_;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(test::read_whole(out_));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

inline std::size_t index_of(const std::vector<std::string>& lines, const std::string& tag) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(tag) != std::string::npos) return i;
  return std::string::npos;
}
inline std::string line_of(const std::vector<std::string>& lines, const std::string& tag) {
  const std::size_t i = index_of(lines, tag);
  return i == std::string::npos ? std::string() : lines[i];
}

inline std::string phase_of(const std::string& text) {
  const auto at = text.find(" phase=");
  if (at == std::string::npos) return {};
  const auto end = text.find(' ', at + 7);
  return text.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
}

// A go file for the worker's epoch with a target on the steady clock, put in
// place whole (written aside, then renamed), as the supervisor does.
inline void write_go_file(const std::string& path, const std::string& epoch, int64_t target_qpc) {
  test::write_whole(path + ".tmp", "sync_epoch=" + epoch + " target_qpc=" + std::to_string(target_qpc) + "\n");
  std::filesystem::rename(path + ".tmp", path);
}

inline std::unique_ptr<testpeer::RtspTestPeer> receiver_at(const std::string& ip) {
  testpeer::PeerConfig cfg;
  cfg.bind_ip = ip;
  cfg.port = 7000;
  auto peer = std::make_unique<testpeer::RtspTestPeer>(cfg);
  std::string reason;
  if (!peer->start(reason)) {
    ADD_FAILURE() << "receiver at " << ip << ":7000: " << reason;
    return nullptr;
  }
  return peer;
}

}  // namespace qov::test
