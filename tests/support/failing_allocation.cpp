// The replaced global allocation functions of failing_allocation.hpp: plain
// malloc and free, except that an armed thread's allocations fail. The
// sized, nothrow and array forms are replaced too, so every new and delete
// of the program meets its own partner.
#include "support/failing_allocation.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local bool t_fail = false;
thread_local unsigned t_allowed = 0;  // allocations that still succeed while armed
thread_local bool t_fail_next = false;

void* allocate(std::size_t n) noexcept {
  if (t_fail_next) {
    t_fail_next = false;
    return nullptr;
  }
  if (t_fail) {
    if (t_allowed == 0) return nullptr;
    --t_allowed;
  }
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

namespace qov::test {

void fail_allocations_on_this_thread(bool fail) noexcept {
  t_fail = fail;
  t_allowed = 0;
}

void fail_allocations_on_this_thread_after(unsigned allowed) noexcept {
  t_fail = true;
  t_allowed = allowed;
}

void fail_next_allocation_on_this_thread() noexcept { t_fail_next = true; }

}  // namespace qov::test

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
