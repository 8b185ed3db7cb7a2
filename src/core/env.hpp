#pragma once
// The process environment, read and written through one guarded layer.
//
// POSIX getenv/setenv are not safe against each other: a reader walking
// environ while another thread's setenv reallocates it can crash. Every read
// and write of the environment by this program goes through here, under one
// reader/writer lock. The switch and number readers keep their parsing rules
// and read the variable anew on every call.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qov {

// The variable's value, or nothing when it is not set.
std::optional<std::string> env_get(const char* name);
// Sets (overwrites) a variable. False with a reason when the name is not valid.
bool env_set(const char* name, const std::string& value, std::string& reason);
bool env_unset(const char* name, std::string& reason);
// A copy of the whole environment ("NAME=value" items), taken under the lock,
// for a child process started while other threads may set variables.
std::vector<std::string> env_snapshot();

// True for "1", "true", "yes", "on", "debug", "trace" in any letter case; no trimming.
bool env_enabled(const char* name);
// True for exactly "1", "true", "TRUE", "yes", "YES", "on", "ON".
bool qoalac_raw_env_truthy(const char* name);
// A positive decimal int, else the fallback (absent, empty, no digits, out of range, <= 0).
int qov_env_int_or_default(const char* name, int fallback);
// strtoull-style u64; fallback for an empty name, absent/empty value or no digits.
uint64_t qozypro_wip016e_env_u64(const char* name, uint64_t fallback);
// As above, a parsed value then clamped into [lo, hi]; the fallback is not clamped.
uint64_t env_u64_clamped(const char* name, uint64_t fallback, uint64_t lo, uint64_t hi);

}  // namespace qov
