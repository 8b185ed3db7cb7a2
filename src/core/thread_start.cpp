#include "core/thread_start.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/contained.hpp"

namespace qov {
namespace {

std::mutex g_refused_mu;
std::vector<std::string> g_refused;  // guarded by g_refused_mu
unsigned g_allowed_before_refusal = 0;  // guarded by g_refused_mu
std::string g_entry_hook_name;           // guarded by g_refused_mu
void (*g_entry_hook)() = nullptr;        // guarded by g_refused_mu

bool refused_for_test(const char* name) {
  std::lock_guard lock(g_refused_mu);
  if (std::find(g_refused.begin(), g_refused.end(), name) == g_refused.end()) return false;
  if (g_allowed_before_refusal == 0) return true;
  --g_allowed_before_refusal;
  return false;
}

void (*entry_hook_for_test(const char* name))() {
  std::lock_guard lock(g_refused_mu);
  return g_entry_hook != nullptr && g_entry_hook_name == name ? g_entry_hook : nullptr;
}

}  // namespace

void set_thread_entry_hook_for_test(std::string name, void (*hook)()) {
  std::lock_guard lock(g_refused_mu);
  g_entry_hook_name = std::move(name);
  g_entry_hook = hook;
}

void set_refused_thread_starts_for_test(std::vector<std::string> names, unsigned allowed) {
  std::lock_guard lock(g_refused_mu);
  g_refused = std::move(names);
  g_allowed_before_refusal = allowed;
}

bool start_named_thread(std::thread& out, const char* name, std::function<void()> body, std::string& reason) noexcept {
  const char* label = name != nullptr ? name : "unnamed";
  bool started = false;
  run_contained(
      [&] {
        if (refused_for_test(label)) {
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                  "thread start refused for test");
        }
        if (void (*const hook)() = entry_hook_for_test(label)) {
          out = std::thread([hook, body = std::move(body)] {
            hook();
            body();
          });
        } else {
          out = std::thread(std::move(body));
        }
        started = true;
      },
      [&](const char* what) noexcept {
        // Building the reason may fail as well when memory ran out; the
        // result is false all the same.
        try {
          reason = std::string(label) + " thread could not start: " + what;
        } catch (...) {
        }
      },
      "unknown failure");
  return started;
}

}  // namespace qov
