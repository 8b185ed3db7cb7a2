#pragma once
// The bounded cache of sent RTP packets keyed by sequence number, from which
// retransmit requests are answered.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace qov {

class RtxCache {
 public:
  explicit RtxCache(std::size_t capacity_packets);

  std::size_t capacity() const { return slots_.size(); }
  // Keeps a copy of one packet exactly as sent; the slot of seq mod capacity
  // is overwritten.
  void put(uint16_t seq, const uint8_t* data, std::size_t n);
  std::optional<std::vector<uint8_t>> get(uint16_t seq) const;
  void clear();

 private:
  struct Slot {
    bool used = false;
    uint16_t seq = 0;
    std::vector<uint8_t> bytes;
  };
  mutable std::mutex mu_;
  std::vector<Slot> slots_;
};

extern RtxCache g_live_rtx_cache;

}  // namespace qov
