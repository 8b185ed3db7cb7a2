#pragma once
// Key material (session keys, derived keys, SRP secrets) is overwritten before
// its memory goes back to the allocator, so a later heap dump, core file or
// reuse of the block never shows it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qov {

// Overwrites the bytes with zeros (a store the compiler may not drop) and
// empties the vector; its capacity is released as well.
void wipe_bytes(std::vector<uint8_t>& bytes);
void wipe_bytes(std::string& text);
void wipe_memory(void* data, std::size_t n);

// Owns a byte vector that holds key material and wipes it on destruction.
class WipedBytes {
 public:
  WipedBytes() = default;
  explicit WipedBytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { wipe_bytes(bytes_); }
  std::vector<uint8_t>& get() { return bytes_; }
  const std::vector<uint8_t>& get() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace qov
