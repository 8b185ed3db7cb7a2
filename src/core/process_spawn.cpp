#include "core/process_spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "core/env.hpp"
#include "core/scope_exit.hpp"

namespace qov {
namespace {

using Clock = std::chrono::steady_clock;

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::string path_value_of(const std::vector<std::string>& env) {
  for (const auto& item : env) {
    if (item.compare(0, 5, "PATH=") == 0) return item.substr(5);
  }
  return {};
}

bool has_path_entry(const std::vector<std::string>& env) {
  for (const auto& item : env) {
    if (item.compare(0, 5, "PATH=") == 0) return true;
  }
  return false;
}

// Owns the spawn attribute and action objects for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::string find_in_path(const std::string& name, const std::string& path_value) {
  if (name.empty()) return {};
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = path_value.find(':', begin);
    const std::size_t len = (end == std::string::npos ? path_value.size() : end) - begin;
    std::string candidate;
    candidate.reserve(len + 2 + name.size());
    if (len == 0) {
      candidate.push_back('.');  // an empty entry is the current directory
    } else {
      candidate.append(path_value, begin, len);
    }
    candidate.push_back('/');
    candidate.append(name);
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return {};
}

std::string find_in_path(const std::string& name) {
  auto path = env_get("PATH");
  if (!path) return {};
  return find_in_path(name, *path);
}

SpawnedProcess::~SpawnedProcess() {
  if (pid_ > 0) terminate();
  reset_fds();
}

SpawnedProcess::SpawnedProcess(SpawnedProcess&& other) noexcept { *this = std::move(other); }

SpawnedProcess& SpawnedProcess::operator=(SpawnedProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) terminate();
    reset_fds();
    pid_ = std::exchange(other.pid_, -1);
    start_error_ = other.start_error_;
    exited_ = other.exited_;
    wait_status_ = other.wait_status_;
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
  }
  return *this;
}

void SpawnedProcess::reset_fds() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

bool SpawnedProcess::start(const SpawnRequest& request, std::string& reason) {
  if (pid_ > 0) terminate();
  reset_fds();
  exited_ = false;
  wait_status_ = 0;
  start_error_ = 0;
  if (request.argv.empty() || request.argv[0].empty()) {
    start_error_ = EINVAL;
    reason = "no program to start";
    return false;
  }

  // The environment and the program path are fixed before the start, from one
  // snapshot: posix_spawnp would read PATH and environ while another thread of
  // this process may be setting a variable.
  const std::vector<std::string> env = env_snapshot();
  std::string program = request.argv[0];
  if (program.find('/') == std::string::npos) {
    program = has_path_entry(env) ? find_in_path(program, path_value_of(env)) : std::string();
    if (program.empty()) {
      start_error_ = ENOENT;
      reason = "program not found on PATH: " + request.argv[0];
      return false;
    }
  }

  // Pipes: [0] read end, [1] write end, both CLOEXEC in this process; the
  // child's ends reach their place through dup2 (which clears CLOEXEC).
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const SpawnStdio modes[3] = {request.stdin_mode, request.stdout_mode, request.stderr_mode};
  // Whatever is still open here when the start returns (or throws, memory
  // having run out) is closed: the child's ends always, ours unless kept.
  const ScopeExit close_pipes([&pipes] {
    for (auto& p : pipes) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  });
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != SpawnStdio::Pipe) continue;
    if (::pipe2(pipes[i], O_CLOEXEC) != 0) {
      start_error_ = errno;
      reason = std::string("pipe failed: ") + std::strerror(start_error_);
      return false;
    }
  }

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_init(&setup.actions);
  setup.actions_ok = rc == 0;
  if (rc == 0) rc = posix_spawnattr_init(&setup.attr);
  setup.attr_ok = setup.actions_ok && rc == 0;
  for (int i = 0; i < 3 && rc == 0; ++i) {
    if (modes[i] == SpawnStdio::DevNull) {
      rc = posix_spawn_file_actions_addopen(&setup.actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (modes[i] == SpawnStdio::Pipe) {
      const int child_end = i == 0 ? pipes[i][0] : pipes[i][1];
      rc = posix_spawn_file_actions_adddup2(&setup.actions, child_end, i);
    }
  }
  // Everything above the three standard streams closes in the child,
  // including descriptors some library opened without CLOEXEC.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  sigset_t empty_mask;
  sigset_t default_signals;
  sigemptyset(&empty_mask);
  sigemptyset(&default_signals);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM}) {
    sigaddset(&default_signals, sig);
  }
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &empty_mask);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &default_signals);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&setup.attr, static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                                   POSIX_SPAWN_SETSIGDEF));
  }
  if (rc != 0) {
    start_error_ = rc;
    reason = std::string("spawn set-up failed: ") + std::strerror(rc);
    return false;
  }

  std::vector<char*> argv;
  argv.reserve(request.argv.size() + 1);
  for (const auto& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t child = -1;
  rc = posix_spawn(&child, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0 || child <= 0) {
    start_error_ = rc != 0 ? rc : ECHILD;
    reason = "could not start " + request.argv[0] + ": " + std::strerror(start_error_);
    return false;
  }
  pid_ = child;
  // Keep this process's ends, close the child's.
  if (modes[0] == SpawnStdio::Pipe) {
    stdin_fd_ = std::exchange(pipes[0][1], -1);
  }
  if (modes[1] == SpawnStdio::Pipe) {
    stdout_fd_ = std::exchange(pipes[1][0], -1);
  }
  if (modes[2] == SpawnStdio::Pipe) {
    stderr_fd_ = std::exchange(pipes[2][0], -1);
  }
  return true;
}

void SpawnedProcess::note_reaped(int status) {
  exited_ = true;
  wait_status_ = status;
  pid_ = -1;
}

bool SpawnedProcess::poll_alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) {
    note_reaped(status);
    return false;
  }
  if (r < 0 && errno == ECHILD) {
    // Reaped elsewhere (a SIGCHLD handler that waits for every child).
    note_reaped(0);
  }
  return false;
}

bool SpawnedProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (!poll_alive()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
  }
}

void SpawnedProcess::wait() {
  while (pid_ > 0) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) {
      note_reaped(status);
    } else if (r < 0 && errno != EINTR) {
      note_reaped(0);
    }
  }
}

void SpawnedProcess::signal_group(int sig) {
  if (pid_ <= 0) return;
  // The child leads its own group; should the group be gone already (the
  // child exited and is not yet reaped), signal the child itself.
  if (::kill(-pid_, sig) != 0) ::kill(pid_, sig);
}

void SpawnedProcess::terminate(std::chrono::milliseconds grace, std::chrono::milliseconds poll_step) {
  if (pid_ <= 0) return;
  signal_group(SIGTERM);
  const auto deadline = Clock::now() + grace;
  while (true) {
    // Look for the end without reaping: while the leader is an unreaped
    // zombie its id cannot name another group, so the SIGKILL below reaches
    // only what the child left behind.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid_) {
      break;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(poll_step);
  }
  kill_and_reap();
}

void SpawnedProcess::kill_and_reap() {
  if (pid_ <= 0) return;
  signal_group(SIGKILL);
  wait();
}

int SpawnedProcess::release_stdout_fd() { return std::exchange(stdout_fd_, -1); }
void SpawnedProcess::close_stdin() { close_fd(stdin_fd_); }
void SpawnedProcess::close_stdout() { close_fd(stdout_fd_); }
void SpawnedProcess::close_stderr() { close_fd(stderr_fd_); }

CapturedOutput run_and_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  CapturedOutput out;
  SpawnRequest request;
  request.argv = argv;
  request.stdin_mode = SpawnStdio::DevNull;
  request.stdout_mode = SpawnStdio::Pipe;
  SpawnedProcess child;
  std::string reason;
  if (!child.start(request, reason)) return out;
  out.started = true;
  const int fd = child.stdout_fd();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const auto start = Clock::now();
  char buf[1024];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.output.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (elapsed >= timeout) {
      out.timed_out = true;
      break;
    }
    const auto left = timeout - elapsed;
    int wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 50));
    if (wait_ms < 1) wait_ms = 1;
    pollfd p{fd, POLLIN, 0};
    const int pr = ::poll(&p, 1, wait_ms);
    if (pr < 0 && errno != EINTR) break;
  }
  child.close_stdout();
  if (!out.timed_out) {
    // The output is complete; the child still gets only what is left of the
    // time-out to end, so one that closed its output and lingers cannot hang
    // the caller.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (child.wait_for_exit(elapsed < timeout ? timeout - elapsed : std::chrono::milliseconds(0))) {
      out.wait_status = child.wait_status();
      return out;
    }
    out.timed_out = true;
  }
  // Kill the whole group: the shell's own children may be the ones hanging.
  child.kill_and_reap();
  return out;
}

}  // namespace qov
