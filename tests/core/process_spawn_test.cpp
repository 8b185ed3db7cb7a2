/*
 * Tests the process spawner. run_and_capture runs a program with a time-out and reports its
 * output, whether it started, whether it timed out and its wait status. SpawnedProcess gives finer
 * control: start, a piped stdout, terminate, wait and moving ownership. The tests run real shell
 * commands and read /proc to show that the child inherits only the standard streams, leads its own
 * process group, and loses its whole group on a time-out. PathDir builds a temporary tree of
 * directories a, b and c to check find_in_path against PATH strings.
 */
#include "core/process_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "support/wait_until.hpp"

namespace qov {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// True while the process exists and is not a zombie waiting for its parent.
bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  // The command name inside the parentheses may contain ')' or blanks, so the state letter is
  // taken two characters after the last ')'; an unreadable or truncated file counts as not
  // running.
  const auto close_paren = line.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= line.size()) return false;
  const char state = line[close_paren + 2];
  return state != 'Z' && state != 'X';
}

TEST(ProcessSpawn, ChildSeesOnlyTheStandardStreams) {
  // Descriptors this process opened without CLOEXEC, as a library might.
  const int plain = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are taken, so this open lands at 3 or above, outside the standard streams.
  ASSERT_GE(plain, 3);
  int raw_pipe[2];
  ASSERT_EQ(::pipe(raw_pipe), 0);
  // The shell prints leaked=N for each of the three numbers found under its own /proc/$$/fd, so an
  // output of exactly "done\n" means none were inherited.
  const std::string probe = "for f in " + std::to_string(plain) + " " + std::to_string(raw_pipe[0]) + " " +
                            std::to_string(raw_pipe[1]) +
                            "; do if [ -e /proc/$$/fd/$f ]; then echo leaked=$f; fi; done; echo done";
  // The three descriptors stay open until the child has finished, so they exist during the whole
  // spawn.
  const CapturedOutput out = run_and_capture({"sh", "-c", probe}, 5000ms);
  ::close(plain);
  ::close(raw_pipe[0]);
  ::close(raw_pipe[1]);
  ASSERT_TRUE(out.started);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.output, "done\n");
  ASSERT_TRUE(WIFEXITED(out.wait_status));
  EXPECT_EQ(WEXITSTATUS(out.wait_status), 0);
}

TEST(ProcessSpawn, TimeOutKillsTheWholeGroupOfTheShell) {
  // The shell's background child holds the output pipe; killing only the
  // shell would leave it running (and the pipe open).
  const auto t0 = Clock::now();
  // echo $! prints the background sleeper's pid before wait blocks, which names the process that
  // must die with the group.
  const CapturedOutput out = run_and_capture({"sh", "-c", "sleep 30 & echo $!; wait"}, 300ms);
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(out.started);
  EXPECT_TRUE(out.timed_out);
  EXPECT_LT(took, 10s);  // hang guard only
  // atol reads the pid from the start of the output and stops at the newline.
  const pid_t sleeper = static_cast<pid_t>(std::atol(out.output.c_str()));
  ASSERT_GT(sleeper, 0) << out.output;
  // Polling for up to 5 seconds lets the killed sleeper disappear or become a zombie, and
  // process_running counts both as gone.
  EXPECT_TRUE(test::wait_until([&] { return !process_running(sleeper); }, 5000ms))
      << "background child of the shell survived the time-out";
}

TEST(ProcessSpawn, ChildThatClosesItsOutputAndLingersDoesNotHang) {
  // exec >&- closes the shell's stdout, so the pipe reaches end of file while the process lives
  // on; capture must still end at the 300 ms time-out and keep the "hi" already read.
  const CapturedOutput out = run_and_capture({"sh", "-c", "echo hi; exec >&-; sleep 30"}, 300ms);
  ASSERT_TRUE(out.started);
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.output, "hi\n");
}

TEST(ProcessSpawn, TerminateEscalatesToKillForAChildIgnoringTerm) {
  SpawnRequest req;
  // "ready" is printed only after the trap is set, so the read below returns only once TERM can no
  // longer stop the shell.
  req.argv = {"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"};
  req.stdout_mode = SpawnStdio::Pipe;
  SpawnedProcess child;
  std::string reason;
  ASSERT_TRUE(child.start(req, reason)) << reason;
  char buf[16];
  ASSERT_GT(::read(child.stdout_fd(), buf, sizeof buf), 0);  // the trap is in place
  const pid_t pid = child.pid();
  const auto t0 = Clock::now();
  // The child ignores TERM and can end only by SIGKILL, which the checks below show comes no
  // sooner than the 200 ms given first.
  child.terminate(200ms, 10ms);
  const auto took = Clock::now() - t0;
  // After terminate the object no longer reports started but keeps the wait status for the checks
  // below.
  EXPECT_FALSE(child.started());
  ASSERT_TRUE(child.has_exited());
  ASSERT_TRUE(WIFSIGNALED(child.wait_status()));
  EXPECT_EQ(WTERMSIG(child.wait_status()), SIGKILL);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 10s);
  EXPECT_FALSE(process_running(pid));
}

TEST(ProcessSpawn, TerminateOfAChildThatObeysTermReportsTheSignal) {
  SpawnRequest req;
  req.argv = {"sleep", "30"};
  SpawnedProcess child;
  std::string reason;
  ASSERT_TRUE(child.start(req, reason)) << reason;
  EXPECT_TRUE(child.poll_alive());
  // sleep obeys SIGTERM, so with the default arguments the wait status names SIGTERM, not SIGKILL.
  child.terminate();
  ASSERT_TRUE(child.has_exited());
  ASSERT_TRUE(WIFSIGNALED(child.wait_status()));
  EXPECT_EQ(WTERMSIG(child.wait_status()), SIGTERM);
}

TEST(ProcessSpawn, ChildRunsInItsOwnProcessGroup) {
  // The shell prints its process group id and then its own pid; they match only when the child
  // leads a new group, and that group must differ from this process's group.
  const CapturedOutput out = run_and_capture({"sh", "-c", "ps -o pgid= -p $$; echo $$"}, 5000ms);
  ASSERT_TRUE(out.started);
  long pgid = 0;
  long pid = 0;
  ASSERT_EQ(std::sscanf(out.output.c_str(), "%ld %ld", &pgid, &pid), 2) << out.output;
  EXPECT_EQ(pgid, pid);
  EXPECT_NE(pgid, static_cast<long>(::getpgrp()));
}

TEST(ProcessSpawn, MissingProgramFailsToStartWithItsReason) {
  SpawnRequest req;
  req.argv = {"qov-no-such-program-here"};
  SpawnedProcess child;
  std::string reason;
  // start fails and keeps ENOENT together with a reason that names the program, and
  // run_and_capture reports the same failure as started false.
  EXPECT_FALSE(child.start(req, reason));
  EXPECT_EQ(child.start_error(), ENOENT);
  EXPECT_NE(reason.find("qov-no-such-program-here"), std::string::npos);
  EXPECT_FALSE(child.started());
  const CapturedOutput out = run_and_capture({"qov-no-such-program-here"}, 100ms);
  EXPECT_FALSE(out.started);
}

TEST(ProcessSpawn, ExitStatusAndMovedOwnership) {
  SpawnRequest req;
  req.argv = {"sh", "-c", "exit 7"};
  SpawnedProcess a;
  std::string reason;
  ASSERT_TRUE(a.start(req, reason)) << reason;
  // The move leaves a not started, so only b waits for the child and reads its exit status 7.
  SpawnedProcess b(std::move(a));
  EXPECT_FALSE(a.started());
  b.wait();
  ASSERT_TRUE(WIFEXITED(b.wait_status()));
  EXPECT_EQ(WEXITSTATUS(b.wait_status()), 7);
}

class PathDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qov_path_XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so tmpl then holds the name of the directory it
    // created.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* d : {"/a", "/b", "/c"}) ASSERT_EQ(::mkdir((root_ + d).c_str(), 0755), 0);
    make_file("/a/tool", 0644);  // not executable
    make_file("/b/tool", 0755);
    make_file("/c/tool", 0755);
    ASSERT_EQ(::mkdir((root_ + "/a/dirtool").c_str(), 0755), 0);
  }
  void TearDown() override { std::system(("rm -rf " + root_).c_str()); }
  void make_file(const std::string& rel, mode_t mode) {
    std::ofstream(root_ + rel) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod((root_ + rel).c_str(), mode), 0);
  }
  std::string root_;
};

TEST_F(PathDir, LookupTable) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The working directory moves to c, which holds an executable tool, so PATH entries that mean
  // the current directory resolve to ./tool; the old directory is restored at the end.
  ASSERT_EQ(::chdir((root_ + "/c").c_str()), 0);
  struct Case {
    std::string name;
    std::string path;
    std::string expect;
  } cases[] = {
      {"tool", root_ + "/a:" + root_ + "/b:" + root_ + "/c", root_ + "/b/tool"},  // non-executable skipped
      {"tool", root_ + "/c:" + root_ + "/b", root_ + "/c/tool"},                   // first entry wins
      {"tool", root_ + "/a::" + root_ + "/b", "./tool"},                           // empty entry = cwd
      {"tool", ":" + root_ + "/b", "./tool"},                                      // leading colon
      {"tool", root_ + "/a:", "./tool"},                                           // trailing colon
      {"tool", root_ + "/a", ""},
      {"dirtool", root_ + "/a", ""},  // a directory is no program
      {"", root_ + "/b", ""},
      {"tool", "", "./tool"},  // a PATH of one empty entry
  };
  // A match comes back as directory plus name; an empty PATH entry, whether leading, trailing,
  // doubled or the whole PATH, gives ./tool, and no match, a directory or an empty name gives "".
  for (const auto& c : cases) EXPECT_EQ(find_in_path(c.name, c.path), c.expect) << c.name << " in " << c.path;
  ASSERT_EQ(::chdir(cwd), 0);
}

}  // namespace
}  // namespace qov
