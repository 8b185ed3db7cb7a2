/*
 * Keeps two sender-side records of the audio packets a stream sends. Rfc3550TxObserver updates one
 * Rfc3550TxProof in place per packet. It orders sequence numbers by signed 16-bit distance,
 * extends them across wraps, counts gaps, derives expected and lost counts, checks timestamp steps
 * and smooths a jitter of send times against RTP timestamps; snapshot copies the record and
 * one_line prints it. NonceProgressionState checks sequence, timestamp and tag length, and finds
 * repeated nonce counters with a ring of bits. Both carry state between calls, so each instance
 * must see one stream's packets in order.
 */
#include "rtp/tx_observers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/clock.hpp"
#include "core/text.hpp"

namespace qov {
namespace {

const char* tf(bool b) { return b ? "true" : "false"; }

// Prints the value only while its paired known flag is set, else None, so an unset field never
// shows as zero.
template <typename T>
std::string opt(bool known, T value) {
  return known ? std::to_string(value) : std::string("None");
}

std::string opt_bool(bool known, bool value) { return known ? std::string(tf(value)) : std::string("None"); }

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

std::string Rfc3550TxProof::one_line(const std::string& label) const {
  // Example: 44.1 ticks at 44100 Hz give 1.0 ms; a zero rate prints 0 instead of dividing.
  const double jitter_ms = clock_rate == 0 ? 0.0 : jitter_ticks * 1000.0 / clock_rate;
  std::string s = label;
  s += ": enabled=";
  s += tf(enabled);
  s += " source=rtp_packet_clock_352_highres rfc=RFC3550 sections=seq_A1_loss_A3_jitter_6.4.1 rtp_v=2 "
       "rtp_header_len=12 rtp_seq_plus_one=true";
  s += " signed_int16_seq_compare=" + std::string(tf(signed_int16_seq_compare));
  s += " extended_seq_authority=" + std::string(tf(extended_seq_authority));
  s += " rtp_timestamp_delta=" + std::to_string(timestamp_step_expected);
  s += " rtp_clock_rate=" + std::to_string(clock_rate);
  s += " rtcp_implemented=false rtcp_not_used_airplay_profile=true";
  s += " clock_rate=" + std::to_string(clock_rate);
  s += " timestamp_step_expected=" + std::to_string(timestamp_step_expected);
  s += " base_seq=" + opt(base_seq_known, base_seq);
  s += " max_seq=" + std::to_string(max_seq);
  s += " cycles=" + std::to_string(cycles);
  s += " packets=" + std::to_string(packets);
  s += " bytes=" + std::to_string(bytes);
  s += " sent=" + std::to_string(packets);
  s += " expected=" + std::to_string(expected);
  s += " local_lost_model=" + std::to_string(local_lost_model);
  s += " seq_gap_count=" + std::to_string(seq_gap_count);
  s += " timestamp_gap_count=" + std::to_string(timestamp_gap_count);
  s += " wrap_count=" + std::to_string(wrap_count);
  s += " base_extended_seq=" + std::to_string(base_extended_seq);
  s += " last_extended_seq=" + std::to_string(last_extended_seq);
  s += " max_extended_seq=" + std::to_string(max_extended_seq);
  s += " restart_suspect_count=" + std::to_string(restart_suspect_count);
  s += " last_seq=" + opt(last_seq_known, last_seq);
  s += " last_timestamp=" + opt(last_timestamp_known, last_timestamp);
  s += " last_seq_delta=" + opt(last_seq_delta_known, last_seq_delta);
  s += " last_seq_signed_delta=" + opt(last_seq_signed_delta_known, static_cast<int>(last_seq_signed_delta));
  s += " last_timestamp_delta=" + opt(last_timestamp_delta_known, last_timestamp_delta);
  s += " last_seq_valid=" + opt_bool(last_seq_valid_known, last_seq_valid);
  s += " last_timestamp_valid=" + opt_bool(last_timestamp_valid_known, last_timestamp_valid);
  s += " jitter_ticks=" + fixed(jitter_ticks, 3);
  s += " jitter_ms=" + fixed(jitter_ms, 6);
  s += " last_abs_d_ticks=" + (last_abs_d_ticks_known ? fixed(last_abs_d_ticks, 6) : std::string("None"));
  s += " last_abs_d_ms=" + (last_abs_d_ms_known ? fixed(last_abs_d_ms, 6) : std::string("None"));
  return s;
}

// Assigning a default object also clears started_, the wrap offset and the transit state, so the
// next observed packet becomes the new base.
void Rfc3550TxObserver::reset(uint32_t expected_step, uint32_t clock_rate) {
  *this = Rfc3550TxObserver{};
  proof_.enabled = true;
  proof_.timestamp_step_expected = expected_step == 0 ? 352 : expected_step;
  proof_.clock_rate = clock_rate == 0 ? 44100 : clock_rate;
  proof_.signed_int16_seq_compare = true;
  proof_.extended_seq_authority = true;
}

void Rfc3550TxObserver::observe(uint16_t seq, uint32_t timestamp, uint64_t bytes, uint32_t expected_step) {
  observe_at(seq, timestamp, bytes, expected_step, steady_clock_ns());
}

void Rfc3550TxObserver::observe_at(uint16_t seq, uint32_t timestamp, uint64_t bytes, uint32_t expected_step,
                                   uint64_t now_ns) {
  // A stream whose packets change their frame count starts a new record: the
  // old timestamp steps would all count as gaps.
  if (!proof_.enabled || (expected_step != 0 && expected_step != proof_.timestamp_step_expected)) {
    // A zero step keeps the current one, so only a nonzero, different step restarts the record;
    // the clock rate carries over.
    uint32_t step = expected_step;
    if (step == 0) step = proof_.timestamp_step_expected;
    reset(step, proof_.clock_rate);
  }
  Rfc3550TxProof& p = proof_;
  if (!started_) {
    started_ = true;
    highest_seq_ = seq;
    highest_extended_ = seq;
    p.base_seq = seq;
    p.base_seq_known = true;
    p.max_seq = seq;
    p.base_timestamp = timestamp;
    p.base_timestamp_known = true;
    p.cycles = 0;
    p.wrap_count = wraps_;
    p.base_extended_seq = seq;
    p.last_extended_seq = seq;
    p.max_extended_seq = seq;
    p.last_seq_valid = true;
    p.last_seq_valid_known = true;
    p.last_timestamp_valid = true;
    p.last_timestamp_valid_known = true;
    first_ns_ = now_ns;
    first_ns_known_ = true;
  } else {
    // Signed 16-bit distance from the highest number: highest 65535 and seq 2 give 3, a newer
    // packet; seq 65533 after 2 gives -5, an older one.
    const int16_t delta = static_cast<int16_t>(static_cast<uint16_t>(seq - highest_seq_));
    const bool newer = delta > 0;
    if (newer) {
      // Newer but numerically smaller means the 16-bit number wrapped: the offset grows by 65536,
      // so seq 2 after 65535 extends to 65538.
      if (seq < highest_seq_) {
        wrap_offset_ += 65536u;
        ++wraps_;
      }
      highest_seq_ = seq;
      highest_extended_ = static_cast<uint64_t>(wrap_offset_) + seq;
      p.last_seq_delta = static_cast<uint16_t>(delta);
      p.last_seq_signed_delta = delta;
      p.last_seq_valid = delta == 1;
      if (delta != 1) {
        ++p.seq_gap_count;
        ++p.restart_suspect_count;
      }
    } else {
      // Duplicates and late packets (delta 0 or negative) leave the highest number and the
      // extended maxima unchanged, but count as a gap and a restart suspect.
      p.last_seq_delta = static_cast<uint16_t>(seq - highest_seq_);
      p.last_seq_signed_delta = delta;
      p.last_seq_valid = false;
      ++p.seq_gap_count;
      ++p.restart_suspect_count;
    }
    p.last_seq_delta_known = true;
    p.last_seq_signed_delta_known = true;
    p.last_seq_valid_known = true;
    // cycles holds the offset in sequence units (65536 per wrap), while wrap_count holds the
    // number of wraps.
    p.cycles = wrap_offset_;
    p.wrap_count = wraps_;
    if (newer) {
      p.max_seq = seq;
      p.max_extended_seq = highest_extended_;
    }
    p.last_extended_seq = highest_extended_;
    if (p.last_timestamp_known) {
      // Unsigned 32-bit subtraction stays correct across the timestamp wrap; last_timestamp still
      // holds the previous packet's value here, since it is updated only at the end.
      p.last_timestamp_delta = timestamp - p.last_timestamp;
      p.last_timestamp_delta_known = true;
      p.last_timestamp_valid = p.last_timestamp_delta == p.timestamp_step_expected;
      p.last_timestamp_valid_known = true;
      if (!p.last_timestamp_valid) ++p.timestamp_gap_count;
    }
  }

  ++p.packets;
  p.bytes += bytes;
  // Example: base 100, max 109 and 8 packets give expected 10 and a local lost of 2; duplicates
  // can push the lost count below zero.
  if (p.max_extended_seq >= p.base_extended_seq) {
    p.expected = p.max_extended_seq - p.base_extended_seq + 1;
    p.local_lost_model = static_cast<int64_t>(p.expected) - static_cast<int64_t>(p.packets);
  } else {
    p.expected = p.packets;
    p.local_lost_model = 0;
  }

  // RFC 3550 6.4.1 with send times for arrival times: the relative transit D
  // of each packet in clock ticks, smoothed with gain 1/16.
  if (first_ns_known_ && p.base_timestamp_known) {
    // Example at 44100 Hz: a packet sent 8 ms after the first, with a timestamp 352 ticks later,
    // has transit 352.8 - 352 = 0.8 ticks.
    const double elapsed_s = static_cast<double>(now_ns - first_ns_) / 1e9;
    const double transit =
        elapsed_s * p.clock_rate - static_cast<double>(static_cast<uint32_t>(timestamp - p.base_timestamp));
    if (prev_transit_known_) {
      const double d = std::fabs(transit - prev_transit_);
      p.last_abs_d_ticks = d;
      p.last_abs_d_ticks_known = true;
      // Moves 1/16 of the way toward d: jitter 0 and d 16 give 1.0.
      p.jitter_ticks += (d - p.jitter_ticks) * 0.0625;
      p.last_abs_d_ms = p.clock_rate == 0 ? 0.0 : d * 1000.0 / p.clock_rate;
      p.last_abs_d_ms_known = true;
    }
    prev_transit_ = transit;
    prev_transit_known_ = true;
  }

  p.last_seq = seq;
  p.last_seq_known = true;
  p.last_timestamp = timestamp;
  p.last_timestamp_known = true;
}

bool NonceProgressionState::note_counter(uint64_t counter) {
  if (window_.empty()) window_.assign(kWindow / 64, 0);
  // The window is a ring of 1024 words allocated on first use: counter c shares its bit with every
  // counter that differs from it by a multiple of 65536.
  auto bit = [this](uint64_t c) -> uint64_t& { return window_[(c % kWindow) / 64]; };
  auto mask = [](uint64_t c) { return uint64_t{1} << (c % 64); };
  if (!any_counter_) {
    any_counter_ = true;
    newest_counter_ = counter;
    bit(counter) |= mask(counter);
    return false;
  }
  if (counter > newest_counter_) {
    const uint64_t step = counter - newest_counter_;
    // A jump of a whole window or more leaves no marked bit in range, so all bits are cleared.
    // Otherwise only the skipped counters' bits are cleared, since they still carry marks of
    // counters 65536 lower; newest 10 and counter 14 clear the bits of 11 to 13.
    if (step >= kWindow) {
      std::fill(window_.begin(), window_.end(), 0);
    } else {
      for (uint64_t c = newest_counter_ + 1; c < counter; ++c) bit(c) &= ~mask(c);
    }
    newest_counter_ = counter;
    bit(counter) |= mask(counter);
    return false;
  }
  // Example: newest 70000 and counter 4000 are 66000 apart, so reuse is reported without reading a
  // bit.
  if (newest_counter_ - counter >= kWindow) return true;
  // Tested before marking, so the first late arrival reports false and any later one reports true.
  const bool seen = (bit(counter) & mask(counter)) != 0;
  bit(counter) |= mask(counter);
  return seen;
}

NonceProgressionObservation NonceProgressionState::observe(const RtpHeaderFields& fields,
                                                           const std::array<uint8_t, kAudioNonceTrailerLen>& trailer,
                                                           uint64_t tag_len, uint32_t expected_step) {
  ++packets;
  NonceProgressionObservation o;
  o.packet_number = packets;
  o.seq = fields.seq;
  o.timestamp = fields.timestamp;
  o.nonce_hash = fnv64_hex_bytes(trailer.data(), trailer.size());

  if (last_seq_known) {
    // The distance is taken mod 65536 and read as negative from 32768 up: last 10 and seq 8 give
    // 65534, so -2. Any step other than +1 clears the sticky flag, a repeat included.
    const uint32_t d = static_cast<uint16_t>(fields.seq - last_seq);
    if (d >= 32768) {
      o.seq_delta = static_cast<int32_t>(d) - 65536;
      seq_progression_ok = false;
    } else {
      o.seq_delta = static_cast<int32_t>(d);
      if (d != 1) seq_progression_ok = false;
    }
  }
  if (last_timestamp_known) {
    // Unsigned 32-bit difference, so a timestamp wrap still yields the forward step; the expected
    // step is supplied with each call.
    o.timestamp_delta = static_cast<uint32_t>(fields.timestamp - last_timestamp);
    if (o.timestamp_delta != expected_step) timestamp_progression_ok = false;
  }
  if (!last_nonce_hash.empty() && last_nonce_hash != o.nonce_hash) ++nonce_changes;
  if (note_counter(nonce_counter_from_trailer(trailer))) {
    nonce_reuse_seen = true;
    ++nonce_repeats;
  }
  if (tag_len != kAudioTagLen) tag_len_ok = false;

  last_seq = fields.seq;
  last_seq_known = true;
  last_timestamp = fields.timestamp;
  last_timestamp_known = true;
  last_nonce_hash = o.nonce_hash;

  o.nonce_changes = nonce_changes;
  o.nonce_reuse_seen = nonce_reuse_seen;
  o.seq_progression_ok = seq_progression_ok;
  o.timestamp_progression_ok = timestamp_progression_ok;
  o.tag_len_ok = tag_len_ok;
  o.nonce_trailer_len_ok = nonce_trailer_len_ok;
  return o;
}

}  // namespace qov
