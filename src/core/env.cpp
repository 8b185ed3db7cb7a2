/*
 * Wraps getenv, setenv, unsetenv and environ behind one reader/writer lock: readers share it and
 * writers take it alone. The typed readers all go through env_get, so each call rereads the
 * variable and copies its value while the lock is held.
 */
#include "core/env.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unistd.h>

namespace qov {
namespace {

// A function-local static, so the lock exists on first use even when reached during another
// object's static initialisation.
std::shared_mutex& env_mutex() {
  static std::shared_mutex mu;
  return mu;
}

bool valid_name(const char* name) {
  return name != nullptr && name[0] != '\0' && std::strchr(name, '=') == nullptr;
}

}  // namespace

std::optional<std::string> env_get(const char* name) {
  if (!valid_name(name)) return std::nullopt;
  std::shared_lock lock(env_mutex());
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // The value is copied before the shared lock drops, since a later setenv may replace or free the
  // string getenv pointed to.
  return std::string(v);
}

bool env_set(const char* name, const std::string& value, std::string& reason) {
  if (!valid_name(name)) {
    reason = "environment variable name is empty or holds '='";
    return false;
  }
  std::unique_lock lock(env_mutex());
  if (::setenv(name, value.c_str(), 1) != 0) {
    reason = std::string("setenv failed: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool env_unset(const char* name, std::string& reason) {
  if (!valid_name(name)) {
    reason = "environment variable name is empty or holds '='";
    return false;
  }
  std::unique_lock lock(env_mutex());
  if (::unsetenv(name) != 0) {
    reason = std::string("unsetenv failed: ") + std::strerror(errno);
    return false;
  }
  return true;
}

std::vector<std::string> env_snapshot() {
  std::vector<std::string> out;
  std::shared_lock lock(env_mutex());
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// Only ASCII letters are folded and nothing is trimmed: "On" is true, " on" is false.
bool env_enabled(const char* name) {
  auto v = env_get(name);
  if (!v) return false;
  std::string s = *v;
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s == "1" || s == "true" || s == "yes" || s == "on" || s == "debug" || s == "trace";
}

bool qoalac_raw_env_truthy(const char* name) {
  auto v = env_get(name);
  if (!v) return false;
  const std::string& s = *v;
  return s == "1" || s == "true" || s == "TRUE" || s == "yes" || s == "YES" || s == "on" || s == "ON";
}

int qov_env_int_or_default(const char* name, int fallback) {
  auto v = env_get(name);
  if (!v || v->empty()) return fallback;
  const char* begin = v->c_str();
  char* end = nullptr;
  // strtol sets errno only on failure, so errno is cleared first to tell an overflow from a stale
  // value. "12abc" gives 12, while "0", "-5" and "99999999999" give the fallback.
  errno = 0;
  const long parsed = std::strtol(begin, &end, 10);
  if (end == begin) return fallback;
  if (errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) return fallback;
  if (parsed <= 0) return fallback;
  return static_cast<int>(parsed);
}

uint64_t qozypro_wip016e_env_u64(const char* name, uint64_t fallback) {
  if (name == nullptr || name[0] == '\0') return fallback;
  auto v = env_get(name);
  if (!v || v->empty()) return fallback;
  const char* begin = v->c_str();
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(begin, &end, 10);
  if (end == begin) return fallback;
  return static_cast<uint64_t>(parsed);
}

uint64_t env_u64_clamped(const char* name, uint64_t fallback, uint64_t lo, uint64_t hi) {
  if (name == nullptr || name[0] == '\0') return fallback;
  auto v = env_get(name);
  if (!v || v->empty()) return fallback;
  const char* begin = v->c_str();
  char* end = nullptr;
  // With lo 10 and hi 100, "5" gives 10 and "500" gives 100; a value beyond u64 range comes back
  // from strtoull as ULLONG_MAX and so clamps to hi.
  uint64_t parsed = std::strtoull(begin, &end, 10);
  if (end == begin) return fallback;
  if (parsed < lo) parsed = lo;
  if (parsed > hi) parsed = hi;
  return parsed;
}

}  // namespace qov
