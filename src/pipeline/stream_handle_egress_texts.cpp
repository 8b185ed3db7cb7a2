// The short texts a stream gives about its transport.
#include <string>

#include "pipeline/stream_handle.hpp"

namespace qov {

// Reads the RFC 3550 transmit record's snapshot under the stream mutex and lets that snapshot
// build the line around the caller's label.
std::string StreamHandle::rtp_egress_proof_summary_with_label(const std::string& label) const {
  std::lock_guard lk(mutex);
  return rfc3550_tx.snapshot().one_line(label);
}

// Forwards without locking: the callee takes the stream mutex, and since it is a plain std::mutex,
// taking it here as well would deadlock.
std::string StreamHandle::rfc3550_tx_summary_with_label(const std::string& label) const {
  return rtp_egress_proof_summary_with_label(label);
}

// Only packet_index is read from the stream, which is why the mutex is held; the cipher name and
// the provider flag are fixed text.
std::string StreamHandle::crypto_packet_observer_summary_with_label(const std::string& label) const {
  std::lock_guard lk(mutex);
  return label + ": boundary_cipher=ChaCha20-Poly1305 packet_index=" + std::to_string(packet_index) +
         " live_chacha20poly1305_provider_required=true";
}

// Reads no member, so it takes no lock; everything after the label is fixed text.
std::string StreamHandle::timing_control_summary_with_label(const std::string& label) const {
  return label +
         ": pt84_sync_builder=present pt85_parser=present pt86_reply_builder=present "
         "network_listener_boundary=provider-required";
}

// Mixes the snapshot's packet and byte counts with the handle's own counters under one lock, so
// all of them come from the same moment; the graph counts as bound whenever its authority pointer
// is non-null.
std::string StreamHandle::rtp_egress_proof_summary_compact() const {
  std::lock_guard lk(mutex);
  const Rfc3550TxProof proof = rfc3550_tx.snapshot();
  return "rtp_packets=" + std::to_string(proof.packets) + " rtp_bytes=" + std::to_string(proof.bytes) +
         " rtp_send_failures=" + std::to_string(send_failures) + " rtx_cache=" + std::to_string(rtx_cache.size()) +
         " alac_small_packets=" + std::to_string(alac_small_packets) +
         " small_underflow=" + std::to_string(small_underflow) +
         " existing_graph_bound=" + (existing_graph_authority != nullptr ? "true" : "false") +
         " existing_graph_generation=" + std::to_string(existing_graph_generation) +
         " existing_graph_blocked_wakes=" + std::to_string(existing_graph_blocked_wakes);
}

}  // namespace qov
