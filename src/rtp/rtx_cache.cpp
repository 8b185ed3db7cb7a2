/*
 * Keeps sent audio packets for retransmission and runs the process-wide instance. put extends the
 * sequence number and evicts the oldest entry when full. It then stores the packet either
 * compactly (wire bytes in an arena chunk plus the varying envelope numbers) or whole in a side
 * table. Finally it links the entry at the head of its sequence number's chain and writes ring
 * slot serial mod capacity. get walks that chain newest first and rebuilds the first entry of the
 * current epoch that lies near the newest number. The global functions swap whole caches under
 * g_live_rtx_mu and keep the counters.
 */
#include "rtp/rtx_cache.hpp"

#include <algorithm>
#include <cstring>

#include "core/big_endian.hpp"
#include "core/startup_order.hpp"

namespace qov {

uint64_t RtpExtendedSeqState::observe(uint16_t seq) {
  if (!started) {
    started = true;
    cycles = 0;
    base_seq = seq;
    last_seq = seq;
    extended_base = seq;
    extended_last = seq;
    return seq;
  }
  // The forward distance is taken as a signed 16-bit value: 1..32767 counts as newer, while zero,
  // backward steps and a gap of exactly 32768 leave the state unchanged.
  const int16_t d = static_cast<int16_t>(static_cast<uint16_t>(seq - last_seq));
  if (d <= 0) return extended_last;
  // A forward step to a smaller raw value has crossed the wrap: last 65530 and seq 4 give d = 10,
  // cycles 65536 and extended 65540.
  if (seq < last_seq) {
    cycles += 65536u;
    ++wraps;
  }
  last_seq = seq;
  extended_last = static_cast<uint64_t>(cycles) + seq;
  return extended_last;
}

uint64_t RtpExtendedSeqState::extend_near_last(uint16_t seq) const {
  if (!started) return seq;
  const uint64_t c = cycles;
  const int d = static_cast<int>(static_cast<uint16_t>(seq - last_seq));
  const bool older = d >= 32768;  // 32768 itself counts as older
  if (older) {
    // An older number that is numerically larger belongs to the previous cycle: cycles 65536, last
    // 3 and seq 65530 give 65530. In the first cycle there is no earlier one, so the result stays
    // c + seq.
    if (c >= 65536 && seq > last_seq) return c + seq - 65536;
    return c + seq;
  }
  // A newer number below last_seq lies in the next cycle: last 65530 and seq 4 at cycles 0 give
  // 65540.
  if (seq < last_seq) return c + seq + 65536;
  return c + seq;
}

namespace {

enum EntryFlags : uint8_t {
  kFlagMarker = 1,
  kFlagWireLenMatches = 2,
  kFlagPayloadLenPreserved = 4,
  kFlagIrregular = 8,  // kept whole in the side table
};

constexpr std::size_t kArenaChunkBytes = 1 << 20;
// The entry ring is reserved in one go up to this many entries (the largest
// capacity); past it, it grows as entries come.
constexpr std::size_t kRingReserveMax = 131072;

// Whether the packet has the shape the sealing path gives every packet, so
// that the compact form rebuilds it exactly.
bool regular_shape(const WirePacket& p) {
  const CryptoEnvelopeProof& e = p.envelope;
  const std::size_t n = p.wire_bytes.size();
  // Below 36 bytes the ciphertext length n - 36 would wrap, so such packets are kept whole in the
  // side table.
  if (n < kAudioWireOverhead) return false;
  if (std::memcmp(p.header.data(), p.wire_bytes.data(), kRtpHeaderLen) != 0) return false;
  // The comparisons below cover every value that rebuild fills in from constants; string_view
  // equality compares contents.
  static const CryptoEnvelopeProof kDefaults;
  return e.tag_len == kAudioTagLen && e.nonce_len == kAudioNonceTrailerLen && e.trailer_len == kAudioTrailerLen &&
         e.header_len == kRtpHeaderLen && e.wire_len == n && e.encrypted_payload_length == n - kAudioWireOverhead &&
         e.trailer_order == kDefaults.trailer_order && e.aad_layout == kDefaults.aad_layout &&
         e.nonce_layout == kDefaults.nonce_layout;
}

}  // namespace

// With capacity 0, put returns before it touches the ring and get returns on size() == 0, so at()
// never divides by zero.
RtxCache::RtxCache(std::size_t capacity) : capacity_(capacity) {}

void RtxCache::bind_epoch(uint64_t generation, const std::string& key, uint64_t stream_id, uint16_t port) {
  epoch_.generation = generation;
  epoch_.key = key;
  epoch_.stream_id = stream_id;
  epoch_.port = port;
  epoch_.bound = !key.empty() && port != 0;
  ++epoch_serial_;
  seq_state_.reset();
  first_serial_ = 0;
  next_serial_ = 0;
  // Swapping with empty vectors releases their memory, which clear() would keep.
  std::vector<Entry>().swap(ring_);
  chunks_.clear();
  first_chunk_ = 0;
  irregular_.clear();
  std::vector<uint64_t>().swap(newest_by_seq_);
}

bool RtxCache::same_epoch(const EpochKey& a, const EpochKey& b) {
  return a.bound && b.bound && a.generation == b.generation && a.key == b.key && a.stream_id == b.stream_id &&
         a.port == b.port;
}

void RtxCache::evict_oldest() {
  // put overwrites this same ring slot right after this call, because the new serial is exactly
  // capacity above the evicted one.
  const uint64_t serial = first_serial_++;
  const Entry& e = at(serial);
  if ((e.flags & kFlagIrregular) != 0) {
    irregular_.erase(serial);
    return;
  }
  // Chunk ids are absolute; subtracting first_chunk_ turns an id into a deque index.
  Chunk& c = chunks_[static_cast<std::size_t>(e.chunk - first_chunk_)];
  --c.entries;
  // Entries leave in put order, so the front chunk empties before any later one. Popping every
  // leading empty chunk frees the arena as the cache advances.
  while (!chunks_.empty() && chunks_.front().entries == 0) {
    chunks_.pop_front();
    ++first_chunk_;
  }
}

void RtxCache::put(uint16_t seq, const WirePacket& packet) {
  // The sequence number is observed even with capacity 0, so extended numbers stay continuous.
  const uint64_t extended = seq_state_.observe(seq);
  if (capacity_ == 0) return;
  // Evicting first keeps size() at or below capacity.
  if (size() == capacity_) evict_oldest();

  Entry e;
  e.seq = seq;
  e.extended_seq = extended;
  e.epoch_serial = epoch_serial_;
  e.packet_index = packet.envelope.packet_index;
  const uint64_t serial = next_serial_;
  const CryptoEnvelopeProof& env = packet.envelope;
  // Entry keeps lengths in 32 bits, so larger packets go to the side table.
  if (regular_shape(packet) && env.plain_payload_length <= UINT32_MAX && packet.wire_bytes.size() <= UINT32_MAX) {
    const std::size_t n = packet.wire_bytes.size();
    // A new chunk starts when the back chunk's reserved space cannot take n, so an insert never
    // reallocates a chunk and earlier offsets stay valid. A packet above 1 MiB gets a chunk of its
    // own size.
    if (chunks_.empty() || chunks_.back().bytes.capacity() - chunks_.back().bytes.size() < n) {
      Chunk c;
      c.bytes.reserve(std::max(kArenaChunkBytes, n));
      chunks_.push_back(std::move(c));
    }
    Chunk& c = chunks_.back();
    e.chunk = static_cast<uint32_t>(first_chunk_ + chunks_.size() - 1);
    e.offset = static_cast<uint32_t>(c.bytes.size());
    e.wire_len = static_cast<uint32_t>(n);
    c.bytes.insert(c.bytes.end(), packet.wire_bytes.begin(), packet.wire_bytes.end());
    ++c.entries;
    e.plain_payload_length = static_cast<uint32_t>(env.plain_payload_length);
    e.timestamp = env.timestamp;
    e.ssrc = env.ssrc;
    e.envelope_seq = env.seq;
    e.payload_type = env.payload_type;
    e.flags = static_cast<uint8_t>((env.marker ? kFlagMarker : 0) | (env.wire_len_matches ? kFlagWireLenMatches : 0) |
                                   (env.payload_len_preserved ? kFlagPayloadLenPreserved : 0));
  } else {
    e.flags = kFlagIrregular;
    irregular_.emplace(serial, packet);
  }

  if (newest_by_seq_.empty()) newest_by_seq_.assign(65536, 0);
  const uint64_t prev = newest_by_seq_[seq];
  // prev holds the older serial + 1, so back is the serial gap: an older serial of 10 (stored as
  // 11) and serial 75 give 65, and get recovers 75 + 1 - 65 = 11. A gap above 2^32 - 1 is stored
  // as 0, which ends the chain.
  const uint64_t back = prev == 0 ? 0 : serial + 1 - prev;
  e.prev_back = back > UINT32_MAX ? 0 : static_cast<uint32_t>(back);
  newest_by_seq_[seq] = serial + 1;

  // After a bind the ring is empty and serials restart at 0. push_back therefore puts serial s at
  // index s until the ring is full; after that, slots are overwritten in place.
  if (ring_.size() < capacity_) {
    if (ring_.empty()) ring_.reserve(std::min<std::size_t>(capacity_, kRingReserveMax));
    ring_.push_back(e);
  } else {
    ring_[static_cast<std::size_t>(serial % capacity_)] = e;
  }
  ++next_serial_;
}

WirePacket RtxCache::rebuild(uint64_t serial, const Entry& e) const {
  // A side-table entry comes back as a copy of the stored packet.
  if ((e.flags & kFlagIrregular) != 0) return irregular_.at(serial);
  const Chunk& c = chunks_[static_cast<std::size_t>(e.chunk - first_chunk_)];
  const uint8_t* w = c.bytes.data() + e.offset;
  WirePacket p;
  // regular_shape required the header array to equal the first 12 wire bytes, so copying them back
  // restores it exactly.
  std::memcpy(p.header.data(), w, kRtpHeaderLen);
  p.wire_bytes.assign(w, w + e.wire_len);
  CryptoEnvelopeProof& env = p.envelope;
  env.packet_index = e.packet_index;
  env.seq = e.envelope_seq;
  env.timestamp = e.timestamp;
  env.ssrc = e.ssrc;
  env.payload_type = e.payload_type;
  env.marker = (e.flags & kFlagMarker) != 0;
  env.plain_payload_length = e.plain_payload_length;
  env.encrypted_payload_length = e.wire_len - kAudioWireOverhead;
  env.tag_len = kAudioTagLen;
  env.nonce_len = kAudioNonceTrailerLen;
  env.trailer_len = kAudioTrailerLen;
  env.header_len = kRtpHeaderLen;
  env.wire_len = e.wire_len;
  env.wire_len_matches = (e.flags & kFlagWireLenMatches) != 0;
  env.payload_len_preserved = (e.flags & kFlagPayloadLenPreserved) != 0;
  return p;
}

std::optional<WirePacket> RtxCache::get(uint16_t seq) const {
  // The sequence table exists only after a put, and size() > 0 implies one, so these checks also
  // guard the table lookup below.
  if (size() == 0 || !epoch_.bound) return std::nullopt;
  const uint64_t x = seq_state_.extend_near_last(seq);
  // Links only ever point further back, so the chain ends at the first
  // serial that has left the cache.
  uint64_t link = newest_by_seq_[seq];
  while (link != 0 && link - 1 >= first_serial_) {
    const uint64_t serial = link - 1;
    const Entry& e = at(serial);
    // A link that would point below serial 0 ends the chain.
    link = e.prev_back == 0 || e.prev_back > serial ? 0 : serial + 1 - e.prev_back;
    // Entries of another epoch are skipped, but their links still lead on to older ones.
    if (e.epoch_serial != epoch_serial_) continue;
    const uint64_t dist = e.extended_seq > x ? e.extended_seq - x : x - e.extended_seq;
    // The distance is taken in extended numbers. If seq 5 was stored at extended 5 and the newest
    // is now 65540, the lookup places 5 at 65541. That is 65536 away, so the stale copy is not
    // returned.
    if (dist <= 0x7FFF) return rebuild(serial, e);
  }
  return std::nullopt;
}

std::mutex g_live_rtx_mu;
QOV_STARTUP_OBJECT(kStartupRowLiveRtxCache) RtxCache g_live_rtx_cache(kLiveRtxDefaultCapacity);
std::size_t g_live_rtx_capacity = kLiveRtxDefaultCapacity;
uint64_t g_live_rtx_put_packets = 0;
uint64_t g_live_rtx_hit_packets = 0;
uint64_t g_live_rtx_missed_packets = 0;
uint64_t g_live_pt85_requests = 0;
uint64_t g_live_pt85_requested_packets = 0;
uint64_t g_live_pt85_fulfilled_packets = 0;
uint64_t g_live_pt85_missed_packets = 0;
uint64_t g_live_pt85_rejected_packets = 0;
uint64_t g_live_pt86_replies_sent = 0;
uint64_t g_live_pt86_send_fail_packets = 0;
uint64_t g_live_pt85_cache_mismatch_packets = 0;
uint64_t g_live_pt85_peer_mismatch_accepted_packets = 0;
uint64_t g_live_pt85_burst_max = 0;

namespace {

void zero_live_counters_locked() {
  g_live_rtx_put_packets = 0;
  g_live_rtx_hit_packets = 0;
  g_live_rtx_missed_packets = 0;
  g_live_pt85_requests = 0;
  g_live_pt85_requested_packets = 0;
  g_live_pt85_fulfilled_packets = 0;
  g_live_pt85_missed_packets = 0;
  g_live_pt85_rejected_packets = 0;
  g_live_pt86_replies_sent = 0;
  g_live_pt86_send_fail_packets = 0;
  g_live_pt85_cache_mismatch_packets = 0;
  g_live_pt85_peer_mismatch_accepted_packets = 0;
  g_live_pt85_burst_max = 0;
}

}  // namespace

void live_rtx_reset_unbound() {
  // The old entries are freed after the lock is released.
  RtxCache old(0);
  {
    std::lock_guard lock(g_live_rtx_mu);
    // old takes the current cache and is destroyed at the end of the function, after lock has been
    // released.
    old = std::move(g_live_rtx_cache);
    g_live_rtx_cache = RtxCache(g_live_rtx_capacity);
    zero_live_counters_locked();
  }
}

void live_rtx_bind_epoch(uint64_t generation, const std::string& key, uint64_t stream_id, uint16_t port) {
  // The old entries are freed after the lock is released: the listener and
  // the sender wait only for the swap.
  RtxCache old(0);
  {
    std::lock_guard lock(g_live_rtx_mu);
    old = std::move(g_live_rtx_cache);
    g_live_rtx_cache = RtxCache(g_live_rtx_capacity);
    g_live_rtx_cache.bind_epoch(generation, key, stream_id, port);
    zero_live_counters_locked();
  }
}

void qozygtk_configure_live_rtx_cache_capacity(std::size_t n) {
  // Values outside the range are clamped: 1000 becomes 16384, and 200000 becomes 131072.
  const std::size_t c = std::clamp(n, kLiveRtxMinCapacity, kLiveRtxMaxCapacity);
  RtxCache old(0);
  {
    std::lock_guard lock(g_live_rtx_mu);
    // Returning here keeps the cache, epoch and counters; old is still the empty cache of capacity
    // 0.
    if (c == g_live_rtx_capacity) return;
    g_live_rtx_capacity = c;
    old = std::move(g_live_rtx_cache);
    g_live_rtx_cache = RtxCache(c);
    zero_live_counters_locked();
  }
}

std::size_t qozygtk_live_rtx_cache_capacity() {
  std::lock_guard lock(g_live_rtx_mu);
  return g_live_rtx_capacity;
}

std::size_t live_rtx_size() {
  std::lock_guard lock(g_live_rtx_mu);
  return g_live_rtx_cache.size();
}

QoRtxHealthSnapshot qozygtk_rtx_health_snapshot() {
  std::lock_guard lock(g_live_rtx_mu);
  QoRtxHealthSnapshot s;
  s.capacity = g_live_rtx_capacity;
  s.size = g_live_rtx_cache.size();
  s.put = g_live_rtx_put_packets;
  s.hit = g_live_rtx_hit_packets;
  s.missed = g_live_rtx_missed_packets;
  s.pt85_requests = g_live_pt85_requests;
  s.pt85_requested_packets = g_live_pt85_requested_packets;
  s.pt85_fulfilled = g_live_pt85_fulfilled_packets;
  s.pt85_missed = g_live_pt85_missed_packets;
  s.pt85_rejected = g_live_pt85_rejected_packets;
  s.pt86_sent = g_live_pt86_replies_sent;
  s.pt86_send_fail = g_live_pt86_send_fail_packets;
  s.pt85_cache_mismatch = g_live_pt85_cache_mismatch_packets;
  s.pt85_peer_mismatch_accepted = g_live_pt85_peer_mismatch_accepted_packets;
  s.pt85_burst_max = g_live_pt85_burst_max;
  return s;
}

void live_rtx_put_sent_packet(uint16_t seq, const WirePacket& packet) {
  std::lock_guard lock(g_live_rtx_mu);
  g_live_rtx_cache.put(seq, packet);
  ++g_live_rtx_put_packets;
}

bool qozygtk_cached_wire_packet_matches_seq(const WirePacket& packet, uint16_t requested_seq, std::string* why) {
  auto verdict = [why](bool ok, std::string reason) {
    if (why != nullptr) *why = std::move(reason);
    return ok;
  };
  const std::vector<uint8_t>& w = packet.wire_bytes;
  const CryptoEnvelopeProof& env = packet.envelope;
  if (w.size() < kRtpHeaderLen) return verdict(false, "wire_too_short");
  // The top two bits are the RTP version, and 0x80 means version 2. The next check's mask 0x1F
  // covers the extension bit and the four CSRC-count bits.
  if ((w[0] & 0xC0) != 0x80) return verdict(false, "not_rtp_v2");
  // The padding bit is left alone: it changes nothing a receiver reads here.
  if ((w[0] & 0x1F) != 0) return verdict(false, "unexpected_csrc_or_extension");
  const unsigned wire_pt = w[1] & 0x7Fu;
  if (wire_pt != env.payload_type) {
    return verdict(false, "wire_proof_payload_type_mismatch_wire_" + std::to_string(wire_pt) + "_proof_" +
                              std::to_string(static_cast<unsigned>(env.payload_type)));
  }
  const uint16_t wire_seq = get_be16(&w[2]);
  if (wire_seq != requested_seq) {
    return verdict(false, "sequence_mismatch_cached_" + std::to_string(wire_seq) + "_requested_" +
                              std::to_string(requested_seq));
  }
  // The envelope's own sequence number must match the request as well, not just the wire bytes.
  if (env.seq != requested_seq) return verdict(false, "proof_sequence_mismatch_" + std::to_string(env.seq));
  const uint32_t wire_ts = get_be32(&w[4]);
  if (wire_ts != env.timestamp) {
    return verdict(false,
                   "timestamp_mismatch_wire_" + std::to_string(wire_ts) + "_proof_" + std::to_string(env.timestamp));
  }
  const uint32_t wire_ssrc = get_be32(&w[8]);
  if (wire_ssrc != env.ssrc) {
    return verdict(false, "ssrc_mismatch_wire_" + std::to_string(wire_ssrc) + "_proof_" + std::to_string(env.ssrc));
  }
  return verdict(true, "ok_seq_ts_ssrc");
}

}  // namespace qov
