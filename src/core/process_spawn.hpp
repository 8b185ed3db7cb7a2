#pragma once
// The one way this program starts another program (a shell for a text
// command, pw-loopback, ffmpeg).
//
// Every child starts in a process group of its own, with the signal mask
// emptied and the usual signals at their default action, and with every
// descriptor above 2 closed in the child, so no socket, pipe or file of this
// process leaks into it whatever its CLOEXEC flags say. Ending a child always
// signals the whole group: `sh -c` may have started children of its own that
// hold the output pipe open, and killing only the shell would leave them.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qov {

// How one standard stream of the child is set up.
enum class SpawnStdio : uint8_t {
  Inherit,  // the child shares this process's stream
  DevNull,  // the child gets /dev/null
  Pipe,     // a pipe; this process keeps the other end (read end for 1 and 2, write end for 0)
};

struct SpawnRequest {
  std::vector<std::string> argv;  // argv[0] is found on PATH unless it holds a '/'
  SpawnStdio stdin_mode = SpawnStdio::Inherit;
  SpawnStdio stdout_mode = SpawnStdio::Inherit;
  SpawnStdio stderr_mode = SpawnStdio::Inherit;
};

// One child process and its process group. Not copyable; moving hands the
// child over. Destroying a running child terminates its group (terminate()).
class SpawnedProcess {
 public:
  SpawnedProcess() = default;
  ~SpawnedProcess();
  SpawnedProcess(SpawnedProcess&& other) noexcept;
  SpawnedProcess& operator=(SpawnedProcess&& other) noexcept;
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  // Starts the child. False with a reason (and start_error() set to the errno
  // value of the failure) when the program was not found or could not start.
  bool start(const SpawnRequest& request, std::string& reason);

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // errno of the last failed start, 0 after a successful one.
  int start_error() const { return start_error_; }

  // Non-blocking: true while the child runs; when it has ended it is reaped
  // (exit status kept) and the answer is false.
  bool poll_alive();
  // Waits up to `timeout` for the child to end; true once it is reaped.
  bool wait_for_exit(std::chrono::milliseconds timeout);
  // Waits without limit.
  void wait();

  // Sends `sig` to the child's process group (nothing when no child runs).
  void signal_group(int sig);
  // SIGTERM to the group, up to `grace` for the child to end (checked every
  // `poll_step`), then SIGKILL to the group and a blocking reap. After it no
  // child runs.
  void terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(500),
                 std::chrono::milliseconds poll_step = std::chrono::milliseconds(25));
  // SIGKILL to the group and a blocking reap.
  void kill_and_reap();

  // The raw wait status of the reaped child; valid when has_exited().
  bool has_exited() const { return exited_; }
  int wait_status() const { return wait_status_; }

  // This process's ends of the pipes asked for (-1 otherwise). They belong to
  // the object and close with it; release_* hands one over to the caller.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  int release_stdout_fd();
  void close_stdin();
  void close_stdout();
  void close_stderr();

 private:
  void reset_fds();
  void note_reaped(int status);

  pid_t pid_ = -1;
  int start_error_ = 0;
  bool exited_ = false;
  int wait_status_ = 0;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
};

// The result of one command run to its end or its time-out.
struct CapturedOutput {
  bool started = false;
  bool timed_out = false;
  int wait_status = 0;  // valid when started and not timed out
  std::string output;   // standard output as far as it was read
};

// Runs argv with its standard output read into memory, standard error
// inherited and standard input from /dev/null. When the time-out passes
// first, the whole process group is killed and reaped.
CapturedOutput run_and_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// PATH lookup as the shell does it: each entry in order, an empty entry
// standing for the current directory; the first entry holding an executable
// file of that name. Empty when there is none (or PATH is unset or the name
// empty).
std::string find_in_path(const std::string& name);
std::string find_in_path(const std::string& name, const std::string& path_value);

}  // namespace qov
