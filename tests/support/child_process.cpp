/*
 * Test helpers that run code in a forked child and collect its combined standard output and error,
 * plus how it ended. fork_and_collect creates the pipe and forks. finish, in the parent, reads the
 * pipe to end of file and then reaps the child with waitpid. run_in_child runs a callable in the
 * child; run_program execs a path with extra environment entries.
 */
#include "support/child_process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace qov::test {
namespace {

ChildResult finish(pid_t pid, int out_fd) {
  ChildResult r;
  char buf[4096];
  for (;;) {
    // Reading stops at 0 (end of file, once every write end is closed) or on an error.
    const ssize_t n = ::read(out_fd, buf, sizeof buf);
    if (n > 0) {
      r.output.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    break;
  }
  ::close(out_fd);
  int status = 0;
  // Retries until waitpid succeeds, so an interrupted wait does not leave the status unread.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) {
    r.exited = true;
    r.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signaled = true;
    r.signal_number = WTERMSIG(status);
  }
  return r;
}

// Forks with standard output and error of the child going to one pipe; the
// child runs body and never returns.
template <typename Body>
ChildResult fork_and_collect(Body body) {
  int fds[2];
  // A failed pipe returns a default ChildResult without forking.
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    body();
    // _Exit skips atexit handlers and stdio flushing, so the child does not run the parent's
    // cleanup.
    std::_Exit(0);
  }
  ::close(fds[1]);
  return finish(pid, fds[0]);
}

}  // namespace

ChildResult run_in_child(const std::function<void()>& fn) {
  return fork_and_collect([&] { fn(); });
}

ChildResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  if (argv.empty()) return {};
  return fork_and_collect([&] {
    // putenv keeps the pointer itself; the strings stay alive in the child until execv replaces
    // the process.
    for (const auto& kv : extra_env) ::putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::_Exit(127);
  });
}

}  // namespace qov::test
