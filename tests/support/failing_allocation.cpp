// The replaced global allocation functions of failing_allocation.hpp: plain
// malloc and free, except that an armed thread's allocations fail. The
// sized, nothrow, array and over-aligned forms are replaced too, so every new
// and delete of the program meets its own partner.
#include "support/failing_allocation.hpp"

#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Present in sanitized builds only: turns a program counter into a function,
// file and line.
extern "C" void __sanitizer_symbolize_pc(void* pc, const char* fmt, char* out_buf, std::size_t out_buf_size)
    __attribute__((weak));

namespace {

thread_local bool t_fail = false;
thread_local unsigned t_allowed = 0;  // allocations that still succeed while armed
thread_local bool t_fail_next = false;

// The countdown over the allocations of every thread that is not exempt.
thread_local int t_exempt = 0;
std::atomic<bool> g_countdown_armed{false};
std::atomic<uint64_t> g_countdown_target{0};
std::atomic<uint64_t> g_countdown_counted{0};
std::atomic<bool> g_countdown_fired{false};
// Where the failed allocation was made; written once per arming, by the one
// thread whose allocation failed, before g_countdown_fired is raised.
constexpr int kStackDepth = 48;
void* g_failed_stack[kStackDepth];
int g_failed_depth = 0;
long g_failed_tid = 0;

// True when this allocation is the one the countdown fails.
bool countdown_fails_this_one() noexcept {
  if (!g_countdown_armed.load(std::memory_order_acquire) || t_exempt != 0) return false;
  const uint64_t n = g_countdown_counted.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (n != g_countdown_target.load(std::memory_order_acquire)) return false;
  ++t_exempt;  // backtrace may allocate on its own
  g_failed_depth = backtrace(g_failed_stack, kStackDepth);
  g_failed_tid = static_cast<long>(syscall(SYS_gettid));
  --t_exempt;
  g_countdown_fired.store(true, std::memory_order_release);
  return true;
}

// True when this allocation of the calling thread is one that fails.
bool fails_now() noexcept {
  if (t_fail_next) {
    t_fail_next = false;
    return true;
  }
  if (t_fail) {
    if (t_allowed == 0) return true;
    --t_allowed;
  }
  return countdown_fails_this_one();
}

void* allocate(std::size_t n) noexcept {
  if (fails_now()) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}

// The over-aligned forms (a type with alignas above the default), which fail
// the same way.
void* allocate_aligned(std::size_t n, std::align_val_t alignment) noexcept {
  if (fails_now()) return nullptr;
  const auto a = static_cast<std::size_t>(alignment);
  const std::size_t rounded = ((n == 0 ? 1 : n) + a - 1) / a * a;
  return std::aligned_alloc(a, rounded);
}

void write_text(int fd, const char* text) noexcept {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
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

void arm_allocation_countdown(uint64_t k) noexcept {
  // The first backtrace loads the unwinder, which must not happen inside a
  // failing allocation.
  void* warm[2];
  (void)backtrace(warm, 2);
  g_countdown_armed.store(false, std::memory_order_release);
  g_countdown_fired.store(false, std::memory_order_release);
  g_failed_depth = 0;
  g_failed_tid = 0;
  g_countdown_counted.store(0, std::memory_order_release);
  g_countdown_target.store(k, std::memory_order_release);
  g_countdown_armed.store(true, std::memory_order_release);
}

uint64_t disarm_allocation_countdown() noexcept {
  g_countdown_armed.store(false, std::memory_order_release);
  return g_countdown_counted.load(std::memory_order_acquire);
}

uint64_t allocations_counted() noexcept { return g_countdown_counted.load(std::memory_order_acquire); }

bool allocation_countdown_fired() noexcept { return g_countdown_fired.load(std::memory_order_acquire); }

void print_failed_allocation_stack(int fd) noexcept {
  if (!g_countdown_fired.load(std::memory_order_acquire)) {
    write_text(fd, "no allocation failed since the countdown was armed\n");
    return;
  }
  char line[512];
  std::snprintf(line, sizeof line, "the failed allocation, on thread tid=%ld:\n", g_failed_tid);
  write_text(fd, line);
  for (int i = 0; i < g_failed_depth; ++i) {
    if (__sanitizer_symbolize_pc != nullptr) {
      char where[400];
      __sanitizer_symbolize_pc(g_failed_stack[i], "%p %F %L", where, sizeof where);
      std::snprintf(line, sizeof line, "  #%d %s\n", i, where);
      write_text(fd, line);
    } else {
      write_text(fd, "  ");
      backtrace_symbols_fd(&g_failed_stack[i], 1, fd);
    }
  }
}

CountdownExemption::CountdownExemption() noexcept { ++t_exempt; }
CountdownExemption::~CountdownExemption() { --t_exempt; }

void exempt_this_thread_from_countdown() noexcept { ++t_exempt; }

CountdownCounted::CountdownCounted() noexcept : saved_(t_exempt) { t_exempt = 0; }
CountdownCounted::~CountdownCounted() { t_exempt = saved_; }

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
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = allocate_aligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
  if (void* p = allocate_aligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_aligned(n, a);
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
