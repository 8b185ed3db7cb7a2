#pragma once
// Runs a function or a program in a child process and reports how it ended.
#include <functional>
#include <string>
#include <vector>

namespace qov::test {

struct ChildResult {
  bool exited = false;    // ended through exit/_Exit
  int exit_status = -1;   // valid when exited
  bool signaled = false;  // ended by a signal
  int signal_number = 0;
  std::string output;     // standard output and error, merged
};

// Forks; the child runs fn and then _Exit(0).
ChildResult run_in_child(const std::function<void()>& fn);
// Runs a program with arguments (argv[0] included) and an optional extra
// environment ("NAME=value" items), capturing its output.
ChildResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});

}  // namespace qov::test
