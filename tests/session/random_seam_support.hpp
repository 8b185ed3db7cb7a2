#pragma once
// Scripted stand-ins for the runtime's two random sources (the crypto
// library's generator and the kernel's), installed through
// runtime_random_seam(), and a guard that puts the real sources back when a
// case ends, however it ends.
//
// The kernel stand-ins write a known byte stream: byte p of everything they
// have written since the guard was made is pattern_byte(p), however the
// reads are cut, so a test can tell exactly which bytes a draw used.
#include <sys/random.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "session/airplay_runtime.hpp"

namespace qov::test {

inline std::atomic<int> g_crypto_calls{0};
inline std::atomic<int> g_platform_calls{0};
inline std::atomic<std::size_t> g_platform_position{0};
// The kernel stand-in fails its calls number g_platform_fail_from and later
// (counted from 0); -1: never.
inline std::atomic<int> g_platform_fail_from{-1};

inline uint8_t pattern_byte(std::size_t p) { return static_cast<uint8_t>(0x5A ^ (p * 37u) ^ (p >> 3)); }

inline int crypto_failing(unsigned char*, int) {
  ++g_crypto_calls;
  return 0;
}

// Succeeds with nothing but zero bytes.
inline int crypto_zeros(unsigned char* out, int n) {
  ++g_crypto_calls;
  std::memset(out, 0, static_cast<std::size_t>(n));
  return 1;
}

// Succeeds with the bytes 01 02 03 ... (so a 4-byte draw reads 0x01020304).
inline int crypto_counting(unsigned char* out, int n) {
  ++g_crypto_calls;
  for (int i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i + 1);
  return 1;
}

inline ssize_t write_pattern(void* out, std::size_t n) {
  auto* b = static_cast<uint8_t*>(out);
  for (std::size_t i = 0; i < n; ++i) b[i] = pattern_byte(g_platform_position++);
  return static_cast<ssize_t>(n);
}

// Every read whole, the pattern; fails from call g_platform_fail_from on.
inline ssize_t platform_pattern(void* out, std::size_t n, unsigned int) {
  const int call = g_platform_calls++;
  const int fail_from = g_platform_fail_from.load();
  if (fail_from >= 0 && call >= fail_from) {
    errno = EIO;
    return -1;
  }
  return write_pattern(out, n);
}

// As a kernel under signals: every other call is interrupted, the others
// write at most 5 bytes.
inline ssize_t platform_short_and_interrupted(void* out, std::size_t n, unsigned int) {
  const int call = g_platform_calls++;
  if (call % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  return write_pattern(out, n < 5 ? n : 5);
}

// Interrupted on every call.
inline ssize_t platform_always_interrupted(void*, std::size_t, unsigned int) {
  ++g_platform_calls;
  errno = EINTR;
  return -1;
}

// Claims to have read nothing: a source that would never finish.
inline ssize_t platform_reads_nothing(void*, std::size_t, unsigned int) {
  ++g_platform_calls;
  return 0;
}

// The kernel's own generator, counted.
inline ssize_t platform_real_counted(void* out, std::size_t n, unsigned int flags) {
  ++g_platform_calls;
  return ::getrandom(out, n, flags);
}

class RandomSeamGuard {
 public:
  RandomSeamGuard(RuntimeRandomSeam::CryptoBytes crypto, RuntimeRandomSeam::PlatformBytes platform,
                  int platform_fail_from = -1) {
    g_crypto_calls = 0;
    g_platform_calls = 0;
    g_platform_position = 0;
    g_platform_fail_from = platform_fail_from;
    runtime_random_seam().crypto_bytes.store(crypto);
    runtime_random_seam().platform_bytes.store(platform);
  }
  ~RandomSeamGuard() { runtime_random_seam().reset(); }
  RandomSeamGuard(const RandomSeamGuard&) = delete;
  RandomSeamGuard& operator=(const RandomSeamGuard&) = delete;
};

}  // namespace qov::test
