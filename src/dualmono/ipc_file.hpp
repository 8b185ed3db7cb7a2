#pragma once
// The file primitives of the dual-mono exchange. Every file a worker or the
// supervisor writes is built in a temporary file beside it and renamed into
// place, so a reader in the other process opens either the old or the new
// whole line, never a torn one; the temporary file is created exclusively,
// without following links, readable by the owner only. A path that is a
// symbolic link is refused: no other local user can redirect a write.
// Readers take only small regular files and never follow a link, so a file
// planted in place of a status file (a pipe, a device, a huge file) cannot
// block or flood them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qov {

// Longest file a reader takes; every line of this exchange is far shorter.
inline constexpr std::size_t kDualmonoIpcFileMaxBytes = 4096;

// The temporary name beside path: path + ".tmp." + the process id.
std::string dualmono_ipc_temp_path(const std::string& path);

// Replaces the file at path with content in one rename. False with a reason
// ("empty_path", "symlink_refused", "open_failed errno=N", ...) when nothing
// was replaced; no temporary file is left behind then.
bool dualmono_ipc_write_file(const std::string& path, const std::string& content, std::string& reason);
// The same, for writers that report nothing: a refused symbolic link is
// logged once per path ("qoVASKgtk DUALMONO7_IPC_FILE_REFUSED: ...") so the
// refusal is visible without a line on every periodic write.
bool dualmono_ipc_write_file_quiet(const std::string& path, const std::string& content);

enum class IpcReadStatus {
  Ok,
  Missing,  // no such file (or an empty path): the writer has not written yet
  Refused,  // present but not a small regular file: a link, pipe, device, folder, or too long
  Failed,   // could not be read for another reason
};
// Reads the whole file into content when it is a regular file of at most
// kDualmonoIpcFileMaxBytes; reason says why not otherwise.
IpcReadStatus dualmono_ipc_read_file(const std::string& path, std::string& content, std::string& reason);

// Blank-separated tokens (space, tab, new line, CR, VT, FF), in order.
std::vector<std::string> dualmono_ipc_tokens(const std::string& text);
// Splits a token at its first "="; false for a token without one.
bool dualmono_ipc_split_token(const std::string& token, std::string& key, std::string& value);

// value x 1000000 / freq, truncated, exact; 0 when freq is 0.
uint64_t dualmono_qpc_to_us(uint64_t value, uint64_t freq);

}  // namespace qov
