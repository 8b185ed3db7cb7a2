/*
 * Runs the three self-tests against one process-wide fault seam: each test reads the seam's
 * atomics as it starts, records failures through fail, which drops ok and keeps the message, and
 * closes with verdict, which names the test with PASS or FAIL. Results are returned by value, and
 * the seam stays as a test left it until reset is called.
 */
#include "session/self_tests.hpp"

#include <array>
#include <mutex>

#include "control/bplist_selftest.hpp"
#include "control/rtsp_client.hpp"
#include "control/rtsp_request_model.hpp"
#include "control/tlv8.hpp"
#include "diagnostics/telemetry_compactor.hpp"
#include "pipeline/pcm_reservoir.hpp"
#include "pipeline/reservoir_stages.hpp"
#include "pipeline/stream_handle.hpp"
#include "rtp/packet.hpp"
#include "rtp/seal.hpp"
#include "rtp/udp_socket.hpp"

namespace qov {

namespace {

// Once false, ok never returns to true within a result; messages join the lines in check order.
void fail(SelftestResult& r, std::string line) {
  r.ok = false;
  r.lines.push_back(std::move(line));
}

// Reads ok at the moment it runs, so it must come after the last check.
void verdict(SelftestResult& r, const char* name) {
  r.lines.push_back(std::string(name) + (r.ok ? "=PASS" : "=FAIL"));
}

}  // namespace

// Restores the initial values the header gives; a test that set a fault must call it or later runs
// keep failing.
void SelftestFaultSeam::reset() {
  m1_tlv_empty = false;
  udp_bind_port = 0;
  ramp_samples = 88200;
  flip_tag_byte = false;
}

// A function-local static: built on the first call and the same object for every caller
// afterwards.
SelftestFaultSeam& selftest_fault_seam() {
  static SelftestFaultSeam seam;
  return seam;
}

SelftestResult run_network_selftest() {
  SelftestFaultSeam& seam = selftest_fault_seam();
  SelftestResult r;

  std::vector<uint8_t> m1 = build_hkp_transient_pair_setup_m1_tlv(default_transient_pin());
  if (seam.m1_tlv_empty.load()) m1.clear();
  if (tlv8_parse(m1).empty()) fail(r, "tlv8 failed");

  const RtspRequest setup1 = build_setup1_request("127.0.0.1:7000", "uuid-test");
  if (setup1.to_wire_bytes().empty()) fail(r, "rtsp request failed");

  // The 32-bit value is cut to 16 bits, so 70000 asks for port 4464; 0 is the default.
  const UdpBindResult bound = bind_udp_port(static_cast<uint16_t>(seam.udp_bind_port.load()));
  if (!bound.ok) fail(r, "udp bind failed: " + bound.error);

  verdict(r, "network_selftest");
  return r;
}

SelftestResult run_utils_selftest() {
  SelftestFaultSeam& seam = selftest_fault_seam();
  SelftestResult r;

  std::vector<int16_t> ramp(seam.ramp_samples.load());
  // Values climb 0 to 32767 and wrap to 0, staying inside int16_t; the default 88200 samples wrap
  // twice.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i % 32768);

  AdaptiveDualRing ring(44100, 2);
  ring.ingest(ramp);
  ring.ingest(ramp);
  // Fails only when the pop returns nothing, not on a short count.
  if (ring.pop_samples(1024).empty()) fail(r, "adaptive dual-ring pop failed");

  HanoiCoreBroadcast hanoi(44100, 2);
  hanoi.ingest_direct(ramp);
  hanoi.rotate_all();
  const std::optional<std::vector<int16_t>> block = hanoi.read_core_block(256);
  // An empty optional fails as well as any size other than 512.
  if (!block || block->size() != 512) fail(r, "Hanoi/core-broadcast read failed");

  // Both lines together (6 + 81 characters) exceed the budget, so the buffer
  // must have shed them: a count past twice the budget means it did not.
  TokenAwareTelemetryCompactor compactor(64);
  compactor.push_line("beta1");
  compactor.push_line(std::string(80, 'x'));
  if (compactor.size() > 128) fail(r, "telemetry compactor limit failed");

  r.lines.push_back(topology_summary("qoVASKgtk SELFTEST", ring, hanoi));
  verdict(r, "utils_selftest");
  return r;
}

SelftestResult run_runtime_selftest() {
  SelftestFaultSeam& seam = selftest_fault_seam();
  SelftestResult r;

  std::string plist_error;
  if (airplay_bplist::selftest(plist_error)) {
    r.lines.push_back("libplist_bplist_selftest=PASS");
  } else {
    fail(r, "libplist bplist selftest failed: " + plist_error);
  }

  AudioStreamKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  std::vector<uint8_t> payload(32);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  const RtpHeaderFields fields = RtpHeaderFields::audio_runtime(1, 352, 0x51E57E57u, false, 96);
  EncryptedAudioParts parts;
  std::string reason;
  encrypt_audio_payload_boundary(key, fields, 1, payload, parts, reason);
  // The tag is flipped only in the copy; parts stays intact for the wire packet below.
  EncryptedAudioParts opened_parts = parts;
  if (seam.flip_tag_byte.load()) opened_parts.tag[0] ^= 0x01;
  // The encrypt call's result is not checked; this roundtrip comparison is the only test of it.
  if (decrypt_audio_payload_boundary(key, fields, opened_parts) != payload) {
    fail(r, "cipher boundary roundtrip failed");
  }

  const WirePacket wire = assemble_tag_then_nonce_wire_packet(1, fields, payload.size(), parts);
  if (!wire.envelope.wire_len_matches) fail(r, "wire len proof failed");

  {
    StreamHandle handle;
    // 704 samples, 352 times 2, all of value 100.
    handle.push_pcm(std::vector<int16_t>(352 * 2, 100));
    r.lines.push_back(wire.envelope.one_line("qoVASKgtk RTP OWNER SELFTEST"));
    r.lines.push_back(handle.rfc3550_tx_summary_with_label("qoVASKgtk RFC3550 SELFTEST"));
    r.lines.push_back(handle.marker_snapshot().one_line("M1_M10_SELFTEST"));
  }

  verdict(r, "runtime_selftest");
  return r;
}

}  // namespace qov
