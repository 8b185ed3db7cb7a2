#include "core/thread_start.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <system_error>

#include "core/contained.hpp"
#include "core/text.hpp"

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

// The thread's name kept in the thread itself, so that its last line needs no
// memory but the line's own.
using ThreadLabel = std::array<char, 48>;

ThreadLabel make_label(const char* name) {
  ThreadLabel out{};
  std::strncpy(out.data(), name, out.size() - 1);
  return out;
}

// The net under every thread body: whatever the body let through ends this
// thread with one line, never the process. The bodies end their own work in
// order first; a line here means one of them missed an exception.
void run_body_contained(const ThreadLabel& label, void (*hook)(), std::function<void()>& body) noexcept {
  run_contained(
      [&] {
        if (hook != nullptr) hook();
        body();
      },
      [&](const char* what) noexcept {
        tx_log_contained([&] {
          return std::string("qoVASKgtk THREAD_BODY_EXCEPTION: thread=\"") + label.data() + "\" what=\"" +
                 escape_peer_text(what) + "\" action=end_thread";
        });
      },
      "unknown exception");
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
  const auto fail = [&](const char* what) noexcept {
    // Building the reason may fail as well when memory ran out; the result
    // is false all the same.
    try {
      reason = std::string(label) + " thread could not start: " + what;
    } catch (...) {
    }
  };
  run_contained(
      [&] {
        if (refused_for_test(label)) {
          // As the system words its refusal (EAGAIN), without the throw.
          const std::string what =
              "thread start refused for test: " + std::make_error_code(std::errc::resource_unavailable_try_again).message();
          fail(what.c_str());
          return;
        }
        void (*const hook)() = entry_hook_for_test(label);
        out = std::thread([thread_label = make_label(label), hook, body = std::move(body)]() mutable {
          run_body_contained(thread_label, hook, body);
        });
        started = true;
      },
      fail, "unknown failure");
  return started;
}

}  // namespace qov
