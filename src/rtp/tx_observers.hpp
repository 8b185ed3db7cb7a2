#pragma once
// The two watchers of what a stream sends: the sender-side RFC 3550
// bookkeeping of the packets that left (sequence and extended sequence,
// expected and "lost" counts, timestamp steps, an interarrival-style jitter of
// send times against RTP timestamps), and the watch over the nonces of the
// packets as they are sealed. RTCP is not sent; nothing here reaches a
// receiver. Both live inside a stream and are used under its mutex.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "rtp/packet.hpp"

namespace qov {

// The record an observer keeps. A field paired with a `_known` flag prints
// "None" while the flag is false.
struct Rfc3550TxProof {
  bool enabled = false;
  uint32_t clock_rate = 44100;
  uint32_t timestamp_step_expected = 352;
  uint16_t base_seq = 0;
  bool base_seq_known = false;
  uint32_t base_timestamp = 0;
  bool base_timestamp_known = false;
  uint16_t max_seq = 0;
  uint32_t cycles = 0;
  uint64_t packets = 0;
  uint64_t bytes = 0;
  uint64_t expected = 0;
  int64_t local_lost_model = 0;
  uint64_t seq_gap_count = 0;
  uint64_t timestamp_gap_count = 0;
  uint64_t wrap_count = 0;
  uint64_t restart_suspect_count = 0;
  bool signed_int16_seq_compare = false;
  bool extended_seq_authority = false;
  uint64_t base_extended_seq = 0;
  uint64_t last_extended_seq = 0;
  uint64_t max_extended_seq = 0;
  uint16_t last_seq = 0;
  bool last_seq_known = false;
  uint32_t last_timestamp = 0;
  bool last_timestamp_known = false;
  uint16_t last_seq_delta = 0;
  bool last_seq_delta_known = false;
  int16_t last_seq_signed_delta = 0;
  bool last_seq_signed_delta_known = false;
  uint32_t last_timestamp_delta = 0;
  bool last_timestamp_delta_known = false;
  bool last_seq_valid = false;  // the last step was exactly +1
  bool last_seq_valid_known = false;
  bool last_timestamp_valid = false;  // the last step was the expected one
  bool last_timestamp_valid_known = false;
  double jitter_ticks = 0;
  double last_abs_d_ticks = 0;
  bool last_abs_d_ticks_known = false;
  double last_abs_d_ms = 0;
  bool last_abs_d_ms_known = false;

  // "<label>: enabled=... last_abs_d_ms=...", no newline.
  std::string one_line(const std::string& label) const;
};

class Rfc3550TxObserver {
 public:
  // Clears everything and starts enabled with the step (352 for 0) and the
  // clock rate (44100 for 0).
  void reset(uint32_t expected_step, uint32_t clock_rate);
  // One packet sent in full, at the steady clock now.
  void observe(uint16_t seq, uint32_t timestamp, uint64_t bytes, uint32_t expected_step);
  // The same with the send time given, in steady nanoseconds.
  void observe_at(uint16_t seq, uint32_t timestamp, uint64_t bytes, uint32_t expected_step, uint64_t now_ns);
  Rfc3550TxProof snapshot() const { return proof_; }

 private:
  Rfc3550TxProof proof_;
  bool started_ = false;
  uint16_t highest_seq_ = 0;
  uint32_t wrap_offset_ = 0;
  uint64_t highest_extended_ = 0;
  uint64_t wraps_ = 0;
  uint64_t first_ns_ = 0;
  bool first_ns_known_ = false;
  double prev_transit_ = 0;
  bool prev_transit_known_ = false;
};

// What one observation saw.
struct NonceProgressionObservation {
  uint64_t packet_number = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  std::string nonce_hash;
  uint64_t nonce_changes = 0;
  bool nonce_reuse_seen = false;
  int32_t seq_delta = 0;
  uint64_t timestamp_delta = 0;
  bool seq_progression_ok = true;
  bool timestamp_progression_ok = true;
  bool tag_len_ok = true;
  bool nonce_trailer_len_ok = true;
};

// Watches the sealed packets of one stream key: sequence numbers step by one,
// timestamps by the expected step, and no nonce comes twice.
//
// The nonce is the 64-bit counter of the trailer, which the sealing path
// makes grow by one per packet under a stream key, also across the 16-bit
// wrap of the sequence number and across re-anchors that hand sequence
// numbers out again. So the watch needs no set of every nonce ever seen (one
// entry per packet, about 450000 an hour): it keeps the newest counter and a
// window of the 65536 counters below it. A counter seen again inside the
// window is a reuse; one that lies below the window is counted as a reuse
// too, since a counter that only grows can come back that far only by a fault.
// The flags are sticky for the life of the state.
class NonceProgressionState {
 public:
  static constexpr uint64_t kWindow = 65536;

  NonceProgressionObservation observe(const RtpHeaderFields& fields,
                                      const std::array<uint8_t, kAudioNonceTrailerLen>& trailer, uint64_t tag_len,
                                      uint32_t expected_step);

  uint64_t packets = 0;
  uint16_t last_seq = 0;
  bool last_seq_known = false;
  uint32_t last_timestamp = 0;
  bool last_timestamp_known = false;
  std::string last_nonce_hash;
  uint64_t nonce_changes = 0;
  uint64_t nonce_repeats = 0;
  bool nonce_reuse_seen = false;
  bool seq_progression_ok = true;
  bool timestamp_progression_ok = true;
  bool tag_len_ok = true;
  bool nonce_trailer_len_ok = true;  // the trailer has a fixed length; nothing clears it

 private:
  // Whether the counter was seen before (or lies below the window); marks it.
  bool note_counter(uint64_t counter);

  bool any_counter_ = false;
  uint64_t newest_counter_ = 0;
  std::vector<uint64_t> window_;  // bit (c mod kWindow) set: counter c seen
};

}  // namespace qov
