#pragma once
// What the test process holds right now, for tests that prove nothing of a
// run outlived it: open descriptors and running threads.
#include <dirent.h>

#include <cstddef>

namespace qov::test {

inline std::size_t proc_entries_of(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Open descriptors of the process, less the one that reads the list.
inline std::size_t open_descriptor_count() { return proc_entries_of("/proc/self/fd") - 1; }
inline std::size_t running_thread_count() { return proc_entries_of("/proc/self/task"); }

}  // namespace qov::test
