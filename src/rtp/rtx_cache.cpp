#include "rtp/rtx_cache.hpp"

namespace qov {

RtxCache g_live_rtx_cache(65536);

RtxCache::RtxCache(std::size_t capacity_packets) : slots_(capacity_packets == 0 ? 1 : capacity_packets) {}

void RtxCache::put(uint16_t seq, const uint8_t* data, std::size_t n) {
  std::lock_guard lock(mu_);
  Slot& s = slots_[seq % slots_.size()];
  s.used = true;
  s.seq = seq;
  s.bytes.assign(data, data + n);
}

std::optional<std::vector<uint8_t>> RtxCache::get(uint16_t seq) const {
  std::lock_guard lock(mu_);
  const Slot& s = slots_[seq % slots_.size()];
  if (!s.used || s.seq != seq) return std::nullopt;
  return s.bytes;
}

void RtxCache::clear() {
  std::lock_guard lock(mu_);
  for (auto& s : slots_) {
    s.used = false;
    s.bytes.clear();
  }
}

}  // namespace qov
