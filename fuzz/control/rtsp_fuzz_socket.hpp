#pragma once
// Hands fuzz input to a reader of the control client through a socket pair:
// the bytes are written, the writing end is closed, and the reader sees them
// as a receiver's answer followed by the end of the connection.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace qov::fuzz {

// At most this much input, so the whole answer fits the socket buffer.
inline constexpr std::size_t kMaxAnswer = 96 * 1024;

// The reading end, or -1.
inline int socket_with_answer(const uint8_t* data, std::size_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
  const int buf = 512 * 1024;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  std::size_t off = 0;
  if (size > kMaxAnswer) size = kMaxAnswer;
  while (off < size) {
    const ssize_t n = send(sv[0], data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  close(sv[0]);
  return sv[1];
}

}  // namespace qov::fuzz
