// The blocks that key material gives back to the allocator hold only zeros,
// also beyond the vector's size. This program replaces the global allocation
// functions to look at each block as it is released.
#include "core/secure_wipe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The first block released while watching, copied before it goes back.
bool g_watching = false;
std::size_t g_released_size = 0;
uint8_t g_released[256];
bool g_released_seen = false;

void note_release(void* p, std::size_t n) {
  if (!g_watching || g_released_seen || p == nullptr || n > sizeof g_released) return;
  std::memcpy(g_released, p, n);
  g_released_size = n;
  g_released_seen = true;
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t n) noexcept {
  note_release(p, n);
  std::free(p);
}

namespace qov {
namespace {

bool all_zero(const uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

struct Watch {
  Watch() {
    g_released_seen = false;
    g_watching = true;
  }
  ~Watch() { g_watching = false; }
};

TEST(SecureWipe, ReleasedVectorBlockIsZeroAcrossItsCapacity) {
  std::vector<uint8_t> key(64, 0xA5);
  key.resize(8);  // the 56 bytes beyond the size still hold key bytes
  ASSERT_EQ(key.capacity(), 64u);
  {
    Watch w;
    wipe_bytes(key);
  }
  ASSERT_TRUE(g_released_seen);
  EXPECT_EQ(g_released_size, 64u);
  EXPECT_TRUE(all_zero(g_released, g_released_size));
  EXPECT_TRUE(key.empty());
  EXPECT_EQ(key.capacity(), 0u);
}

TEST(SecureWipe, ReleasedStringBlockIsZero) {
  std::string pin(100, 'k');  // beyond the small-string buffer
  pin.resize(4);
  {
    Watch w;
    wipe_bytes(pin);
  }
  ASSERT_TRUE(g_released_seen);
  EXPECT_GE(g_released_size, 101u);
  EXPECT_TRUE(all_zero(g_released, g_released_size));
  EXPECT_TRUE(pin.empty());
}

TEST(SecureWipe, WipedBytesClearsOnDestructionAndMemoryInPlace) {
  {
    auto* holder = new WipedBytes(std::vector<uint8_t>(32, 0x5C));
    Watch w;
    delete holder;  // the key's block goes back first, then the holder's
  }
  ASSERT_TRUE(g_released_seen);
  EXPECT_EQ(g_released_size, 32u);
  EXPECT_TRUE(all_zero(g_released, g_released_size));
  uint8_t buf[16];
  std::memset(buf, 0x77, sizeof buf);
  wipe_memory(buf, sizeof buf);
  EXPECT_TRUE(all_zero(buf, sizeof buf));
  wipe_memory(nullptr, 4);  // refused quietly
}

}  // namespace
}  // namespace qov
