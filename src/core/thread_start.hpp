#pragma once
// Starting a thread is the one step of the program's own threads that the
// system may refuse: std::thread throws std::system_error when no thread can
// be made (a thread or memory limit), and an exception escaping a thread body
// or a process's main path ends the process. Every thread start goes through
// start_named_thread, which turns the refusal into a false result with a
// reason, so the caller ends its own work in order instead.
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qov {

// Starts body on a new thread held by `out`, which must not hold a running
// thread. False when the thread could not be made; `out` then stays empty and
// reason reads "<name> thread could not start: <what>". Throws nothing.
bool start_named_thread(std::thread& out, const char* name, std::function<void()> body,
                        std::string& reason) noexcept;

// Makes every start of a thread whose name is listed fail as the system's
// refusal does (an empty list refuses none), after the first `allowed`
// starts of those names have gone through. Only tests set it.
void set_refused_thread_starts_for_test(std::vector<std::string> names, unsigned allowed = 0);

// Runs `hook` as the first step of every thread started under `name` from now
// on, before its body (null: none). Only tests set it.
void set_thread_entry_hook_for_test(std::string name, void (*hook)());

}  // namespace qov
