#pragma once
// The store behind retransmit answers: sent audio packets kept by sequence
// number and stamped with the epoch of the session that sent them, the one
// process-wide cache the control listener answers PT85 requests from, its
// counters, and the check a cached packet passes before it is sent again.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "rtp/packet.hpp"

namespace qov {

// Maps 16-bit sequence numbers onto a 64-bit count that keeps growing across
// wraps (RFC 3550 A.1 style). Repeats and older numbers do not move it.
struct RtpExtendedSeqState {
  bool started = false;
  uint16_t base_seq = 0;
  uint16_t last_seq = 0;
  uint32_t cycles = 0;
  uint64_t extended_base = 0;
  uint64_t extended_last = 0;
  uint64_t wraps = 0;

  void reset() { *this = RtpExtendedSeqState{}; }
  // Records seq and returns its extended number; for a repeat or an older
  // number, the newest extended number.
  uint64_t observe(uint16_t seq);
  // The extended number congruent to seq nearest the newest one; changes
  // nothing. A distance of exactly 32768 counts as older.
  uint64_t extend_near_last(uint16_t seq) const;
};

// Sent packets keyed by sequence number, oldest dropped first beyond the
// capacity. A lookup answers only while the cache is bound to an epoch and
// only with entries of that epoch, so a request that arrives after a new
// handshake never receives a packet of the previous session, though both use
// the same sequence space.
//
// Lookups go through a per-sequence-number chain (newest first) instead of
// walking every entry: a miss costs the few entries that share its 16-bit
// number, not a walk over the whole cache under the lock the sender takes
// with its stream mutex held. The answers are those of a newest-to-oldest
// walk over all entries.
//
// No lock of its own: the owner serialises access (g_live_rtx_mu for the
// process-wide cache, the stream mutex for a stream's own).
class RtxCache {
 public:
  struct EpochKey {
    uint64_t generation = 0;
    std::string key;  // session UUID text
    uint64_t stream_id = 0;
    uint16_t port = 0;  // receiver's data port
    bool bound = false;
  };

  explicit RtxCache(std::size_t capacity);

  // Drops every entry and the sequence history and binds to the epoch; bound
  // only with a non-empty key and a non-zero port.
  void bind_epoch(uint64_t generation, const std::string& key, uint64_t stream_id, uint16_t port);
  static bool same_epoch(const EpochKey& a, const EpochKey& b);

  // Keeps a copy of a packet sent in full, bound or not. A number already
  // present is kept again; the newer copy answers first.
  void put(uint16_t seq, const WirePacket& packet);
  // A copy of the newest entry of the bound epoch with this number whose
  // extended number lies within 0x7FFF of the number's place near the newest
  // one; nothing while unbound or empty.
  std::optional<WirePacket> get(uint16_t seq) const;

  std::size_t size() const { return static_cast<std::size_t>(next_serial_ - first_serial_); }
  std::size_t capacity() const { return capacity_; }
  const EpochKey& epoch() const { return epoch_; }
  const RtpExtendedSeqState& seq_state() const { return seq_state_; }

 private:
  // A packet from the sealing path is kept as its wire bytes and the few
  // envelope numbers that vary; header, constant lengths and layout texts are
  // rebuilt on the way out. Any other shape is kept whole in `irregular_`.
  struct Entry {
    uint64_t extended_seq = 0;
    uint64_t packet_index = 0;
    uint32_t chunk = 0;   // arena chunk id of the wire bytes
    uint32_t offset = 0;  // within the chunk
    uint32_t wire_len = 0;
    uint32_t prev_back = 0;  // serials back to the next older entry with this number; 0 = none
    uint32_t plain_payload_length = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    uint32_t epoch_serial = 0;
    uint16_t seq = 0;
    uint16_t envelope_seq = 0;
    uint8_t payload_type = 0;
    uint8_t flags = 0;
  };
  // Wire bytes live in large chunks filled in put order. Entries leave in the
  // same order, so a chunk is freed as soon as its last entry has left: no
  // allocation per packet, no fragmentation from a stream of odd sizes.
  struct Chunk {
    std::vector<uint8_t> bytes;
    uint32_t entries = 0;
  };

  const Entry& at(uint64_t serial) const { return ring_[static_cast<std::size_t>(serial % capacity_)]; }
  void evict_oldest();
  WirePacket rebuild(uint64_t serial, const Entry& e) const;

  std::size_t capacity_;
  RtpExtendedSeqState seq_state_;
  EpochKey epoch_;
  // Raised by every bind: an entry is of the cache's epoch exactly when it
  // carries the serial current at its put.
  uint32_t epoch_serial_ = 0;
  std::vector<Entry> ring_;    // entry of serial s at s mod capacity
  uint64_t first_serial_ = 0;  // oldest entry held
  uint64_t next_serial_ = 0;   // serial of the next put
  std::deque<Chunk> chunks_;
  uint64_t first_chunk_ = 0;  // id of chunks_.front()
  std::unordered_map<uint64_t, WirePacket> irregular_;  // by serial
  // Per sequence number: serial + 1 of its newest entry, 0 = none. Allocated
  // with the first put.
  std::vector<uint64_t> newest_by_seq_;
};

// The process-wide cache and its counters, all guarded by g_live_rtx_mu.
// Lock order: a stream mutex may be held when taking g_live_rtx_mu, never the
// reverse.
extern std::mutex g_live_rtx_mu;
extern RtxCache g_live_rtx_cache;
extern std::size_t g_live_rtx_capacity;
extern uint64_t g_live_rtx_put_packets;
extern uint64_t g_live_rtx_hit_packets;
extern uint64_t g_live_rtx_missed_packets;
extern uint64_t g_live_pt85_requests;
extern uint64_t g_live_pt85_requested_packets;
extern uint64_t g_live_pt85_fulfilled_packets;
extern uint64_t g_live_pt85_missed_packets;
extern uint64_t g_live_pt85_rejected_packets;
extern uint64_t g_live_pt86_replies_sent;
extern uint64_t g_live_pt86_send_fail_packets;
extern uint64_t g_live_pt85_cache_mismatch_packets;
extern uint64_t g_live_pt85_peer_mismatch_accepted_packets;
extern uint64_t g_live_pt85_burst_max;

inline constexpr std::size_t kLiveRtxDefaultCapacity = 65536;
inline constexpr std::size_t kLiveRtxMinCapacity = 16384;
inline constexpr std::size_t kLiveRtxMaxCapacity = 131072;
inline constexpr std::size_t kStreamRtxCacheCapacity = 1024;

struct QoRtxHealthSnapshot {
  uint64_t capacity = 0;
  uint64_t size = 0;
  uint64_t put = 0;
  uint64_t hit = 0;
  uint64_t missed = 0;
  uint64_t pt85_requests = 0;
  uint64_t pt85_requested_packets = 0;
  uint64_t pt85_fulfilled = 0;
  uint64_t pt85_missed = 0;
  uint64_t pt85_rejected = 0;
  uint64_t pt86_sent = 0;
  uint64_t pt86_send_fail = 0;
  uint64_t pt85_cache_mismatch = 0;
  uint64_t pt85_peer_mismatch_accepted = 0;
  uint64_t pt85_burst_max = 0;
};

// Before a handshake builds its sockets: a fresh cache of the configured
// capacity bound to no epoch (it answers nothing until bound), counters
// zeroed.
void live_rtx_reset_unbound();
// After each successful handshake: a fresh cache of the configured capacity
// bound to the session's epoch, counters zeroed.
void live_rtx_bind_epoch(uint64_t generation, const std::string& key, uint64_t stream_id, uint16_t port);
// At each playback session start: the capacity clamped to [16384, 131072];
// an unchanged value keeps cache, epoch and counters, a new one replaces the
// cache by an unbound one and zeroes the counters.
void qozygtk_configure_live_rtx_cache_capacity(std::size_t n);
std::size_t qozygtk_live_rtx_cache_capacity();
std::size_t live_rtx_size();
QoRtxHealthSnapshot qozygtk_rtx_health_snapshot();
// The sender's put of one packet sent in full into the process-wide cache,
// with its counter, under g_live_rtx_mu.
void live_rtx_put_sent_packet(uint16_t seq, const WirePacket& packet);

// Whether a cached packet may answer a request for requested_seq: its wire
// bytes must be an RTP v2 header without CSRC or extension that agrees with
// its own envelope and carries the requested number. The first failing check
// writes its reason ("ok_seq_ts_ssrc" on success) through why when given.
bool qozygtk_cached_wire_packet_matches_seq(const WirePacket& packet, uint16_t requested_seq, std::string* why);

}  // namespace qov
