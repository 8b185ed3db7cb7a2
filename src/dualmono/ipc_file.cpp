/*
 * Implements the file exchange between supervisor and workers. It provides a replace-by-rename
 * writer, a quiet wrapper that logs a refused link once per path, a bounded non-following reader,
 * and the tokenizer and key=value splitter the parsers share. The temporary name carries the
 * process id, so writers in different processes never share one. g_refused_paths, under
 * g_refusal_mu, is the only shared state.
 */
#include "dualmono/ipc_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>

#include "core/log_sink.hpp"
#include "core/text.hpp"

namespace qov {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Repeats short writes until everything is out. EINTR retries; any other error returns false and
// leaves errno for the caller.
bool write_all(int fd, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::mutex g_refusal_mu;
std::set<std::string> g_refused_paths;  // guarded by g_refusal_mu

}  // namespace

std::string dualmono_ipc_temp_path(const std::string& path) {
  return path + ".tmp." + std::to_string(static_cast<long>(::getpid()));
}

bool dualmono_ipc_write_file(const std::string& path, const std::string& content, std::string& reason) {
  if (path.empty()) {
    reason = "empty_path";
    return false;
  }
  struct stat st {};
  // Only the final name is checked. lstat does not follow it, and a missing file passes because
  // lstat then fails.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    reason = "symlink_refused";
    return false;
  }
  const std::string temp = dualmono_ipc_temp_path(path);
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(temp.c_str(), flags, 0600);
  if (fd < 0 && errno == EEXIST) {
    // A temporary file left by a writer of an earlier process with this id,
    // or something planted under its name: remove the name (never what a
    // link points to) and create it afresh.
    ::unlink(temp.c_str());
    fd = ::open(temp.c_str(), flags, 0600);
  }
  if (fd < 0) {
    reason = "open_failed errno=" + std::to_string(errno);
    return false;
  }
  const bool wrote = write_all(fd, content);
  // errno is saved before close can overwrite it, so the reason names the write's error when the
  // write failed and close's error otherwise.
  const int write_errno = errno;
  if (::close(fd) != 0 || !wrote) {
    ::unlink(temp.c_str());
    reason = "write_failed errno=" + std::to_string(wrote ? errno : write_errno);
    return false;
  }
  // rename replaces the target in one step within one file system, which the temporary beside path
  // keeps true.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    reason = "rename_failed errno=" + std::to_string(e);
    return false;
  }
  return true;
}

bool dualmono_ipc_write_file_quiet(const std::string& path, const std::string& content) {
  std::string reason;
  if (dualmono_ipc_write_file(path, content, reason)) return true;
  if (reason == "symlink_refused") {
    bool first = false;
    {
      std::lock_guard lock(g_refusal_mu);
      // At most 64 paths are remembered. Once the set is full, refusals of new paths are never
      // logged, and known paths stay silent.
      if (g_refused_paths.size() < 64) first = g_refused_paths.insert(path).second;
    }
    if (first) {
      tx_log("qoVASKgtk DUALMONO7_IPC_FILE_REFUSED: path=\"" + escape_peer_text(path) +
             "\" reason=symlink_refused action=not_written");
    }
  }
  return false;
}

IpcReadStatus dualmono_ipc_read_file(const std::string& path, std::string& content, std::string& reason) {
  content.clear();
  if (path.empty()) {
    reason = "empty_path";
    return IpcReadStatus::Missing;
  }
  // Non-blocking, so that a pipe planted at the path cannot hold the reader
  // in its open; no link is followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) {
      reason = "missing";
      return IpcReadStatus::Missing;
    }
    // O_NOFOLLOW makes open fail with ELOOP on a symbolic link, so that case is Refused rather
    // than Failed.
    reason = e == ELOOP ? "symlink_refused" : "open_failed errno=" + std::to_string(e);
    return e == ELOOP ? IpcReadStatus::Refused : IpcReadStatus::Failed;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    reason = "not_a_regular_file";
    return IpcReadStatus::Refused;
  }
  // One byte over the limit: reading up to 4097 bytes tells a 4096-byte file (taken) from a longer
  // one (refused) without reading the whole file.
  char buf[kDualmonoIpcFileMaxBytes + 1];
  std::size_t got = 0;
  while (got < sizeof(buf)) {
    const ssize_t n = ::read(fd, buf + got, sizeof(buf) - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      reason = "read_failed errno=" + std::to_string(e);
      return IpcReadStatus::Failed;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > kDualmonoIpcFileMaxBytes) {
    reason = "longer_than_" + std::to_string(kDualmonoIpcFileMaxBytes) + "_bytes";
    return IpcReadStatus::Refused;
  }
  content.assign(buf, got);
  return IpcReadStatus::Ok;
}

std::vector<std::string> dualmono_ipc_tokens(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) out.emplace_back(text, start, i - start);
  }
  return out;
}

bool dualmono_ipc_split_token(const std::string& token, std::string& key, std::string& value) {
  // The first = splits: "a=b=c" gives key a and value "b=c", and "=x" gives an empty key.
  const std::size_t eq = token.find('=');
  if (eq == std::string::npos) return false;
  key = token.substr(0, eq);
  value = token.substr(eq + 1);
  return true;
}

uint64_t dualmono_qpc_to_us(uint64_t value, uint64_t freq) {
  if (freq == 0) return 0;
  // The 128-bit product avoids overflow. Example: value 3e15 at freq 1e7 is 3e21 before the
  // division, beyond 64 bits, and 3e14 us after it.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(value) * 1000000u / freq);
}

}  // namespace qov
