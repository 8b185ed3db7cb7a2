#pragma once
// Memory that runs out on one thread: while armed, every allocation through
// the global operator new on the calling thread throws std::bad_alloc, as
// when the heap is exhausted; other threads allocate as usual. A program
// that uses it adds failing_allocation.cpp to its sources, which replaces the
// global allocation functions (one replacement per program).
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
