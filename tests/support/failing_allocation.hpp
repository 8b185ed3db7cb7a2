#pragma once
// Memory that runs out on one thread: while armed, every allocation through
// the global operator new on the calling thread throws std::bad_alloc, as
// when the heap is exhausted; other threads allocate as usual. A program
// that uses it adds failing_allocation.cpp to its sources, which replaces the
// global allocation functions (one replacement per program).
//
// And one allocation that fails among all of a process's: the countdown.
// Armed with k, the k-th allocation made by any thread that is not exempt
// fails, once (operator new throws std::bad_alloc, the nothrow forms return
// null); every other allocation succeeds. Tests exempt their own threads, so
// that only the program under test meets the failure.
#include <cstdint>

namespace qov::test {

// Arms or disarms the calling thread. A thread that arms itself and then
// ends needs no disarming.
void fail_allocations_on_this_thread(bool fail) noexcept;

// Arms the calling thread after its next `allowed` allocations, which still
// succeed: a caller that raises `allowed` from 0 meets running out of memory
// at each allocation of a call in turn.
void fail_allocations_on_this_thread_after(unsigned allowed) noexcept;

// The calling thread's next allocation fails; the ones after it succeed.
void fail_next_allocation_on_this_thread() noexcept;

// Counts from now: the k-th counted allocation fails (k = 0: none does).
void arm_allocation_countdown(uint64_t k) noexcept;
// Stops counting; returns the allocations counted since arming.
uint64_t disarm_allocation_countdown() noexcept;
uint64_t allocations_counted() noexcept;
// The k-th allocation was made and failed.
bool allocation_countdown_fired() noexcept;
// Writes the thread and the stack of the failed allocation to `fd`, each
// frame symbolized where the build can; usable from a terminate handler.
void print_failed_allocation_stack(int fd) noexcept;

// The calling thread's allocations are not counted while one lives (scopes
// nest).
class CountdownExemption {
 public:
  CountdownExemption() noexcept;
  ~CountdownExemption();
  CountdownExemption(const CountdownExemption&) = delete;
  CountdownExemption& operator=(const CountdownExemption&) = delete;
};
// The calling thread's allocations are never counted (for the first step of
// a test's own threads).
void exempt_this_thread_from_countdown() noexcept;
// The calling thread's allocations are counted while one lives, even on an
// exempt thread (a test thread that calls into the program under test).
class CountdownCounted {
 public:
  CountdownCounted() noexcept;
  ~CountdownCounted();
  CountdownCounted(const CountdownCounted&) = delete;
  CountdownCounted& operator=(const CountdownCounted&) = delete;

 private:
  int saved_;
};

// The two ways a thread meets memory running out, as the rows of a table run
// as the thread's first step: its first allocation fails and its handler can
// still log, or it has no memory at all, nor has its handler.
struct ThreadMemoryFault {
  const char* name;
  void (*entry)();
  bool handler_can_log;
};
inline constexpr ThreadMemoryFault kThreadMemoryFaults[] = {
    {"its first allocation fails", &fail_next_allocation_on_this_thread, true},
    {"no memory from its first step", +[] { fail_allocations_on_this_thread(true); }, false},
};

}  // namespace qov::test
