#pragma once
// A fuzz input as an anonymous in-memory file, for readers that take a path:
// nothing touches the disk, and /proc/self/fd/<fd> names it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace qov::test {

// The descriptor of a file holding exactly data[0..size); aborts when the
// file cannot be made, which a fuzz run must not pass over.
inline int memfd_with(const char* name, const uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) std::abort();
  std::size_t off = 0;
  while (off < size) {
    const ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) std::abort();
    off += static_cast<std::size_t>(n);
  }
  return fd;
}

inline std::string memfd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace qov::test
