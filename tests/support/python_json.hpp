#pragma once
// Reads a JSON text with Python's json module, a parser independent of this
// program, for tests of JSON the program writes. Header-only: it needs the
// core library's process spawner, which every user links anyway.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/process_spawn.hpp"

namespace qov::test {

struct PythonJsonRead {
  bool ran = false;    // python3 started
  int exit_code = -1;  // 0 when the text parsed
  std::string out;     // the members as an ASCII-only list of [name, value] pairs, in document order
};

// The text is decoded as strict UTF-8 and parsed with json.loads; the result
// is printed with json.dumps(ensure_ascii=True), members kept in order.
inline PythonJsonRead read_json_with_python(const std::string& json) {
  static constexpr const char* kReader =
      "import json, sys\n"
      "raw = open(sys.argv[1], 'rb').read()\n"
      "pairs = json.loads(raw.decode('utf-8', 'strict'), object_pairs_hook=list)\n"
      "sys.stdout.write(json.dumps(pairs, ensure_ascii=True))\n";
  PythonJsonRead r;
  char path[] = "/tmp/qov_json_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return r;
  ::close(fd);
  {
    std::ofstream f(path, std::ios::binary);
    f << json;
  }
  SpawnedProcess child;
  std::string reason;
  SpawnRequest req;
  req.argv = {"python3", "-c", kReader, path};
  req.stdin_mode = SpawnStdio::DevNull;
  req.stdout_mode = SpawnStdio::Pipe;
  if (child.start(req, reason)) {
    r.ran = true;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(child.stdout_fd(), buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
    if (child.wait_for_exit(std::chrono::seconds(60)) && WIFEXITED(child.wait_status())) {
      r.exit_code = WEXITSTATUS(child.wait_status());
    }
  }
  std::remove(path);
  return r;
}

}  // namespace qov::test
