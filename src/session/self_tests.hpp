#pragma once
// Self-tests of building blocks, run without a receiver: the network blocks
// (pair-setup TLV8, an RTSP request, a UDP bind), the PCM reservoir stages
// with the console line buffer, and a stream handle's sealed RTP path. Each
// runs every check even after one failed, returns its verdict with its
// result lines, and touches no shared state; only the stream handle the
// runtime self-test builds logs its own close line.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace qov {

struct SelftestResult {
  bool ok = true;                  // true until a check fails
  std::vector<std::string> lines;  // in the order written
};

// TLV8 round trip of the transient pair-setup M1, a serialised SETUP phase 1
// request, a UDP bind; ends with "network_selftest=PASS" or "=FAIL".
SelftestResult run_network_selftest();
// Reservoir front ring and staged core with a ramp, the console line buffer
// at a small budget, the reservoir topology line; ends with
// "utils_selftest=PASS" or "=FAIL".
SelftestResult run_utils_selftest();
// The property-list self-test, a seal/open round trip, a wire packet's
// length proof and the record lines of a default stream handle; ends with
// "runtime_selftest=PASS" or "=FAIL".
SelftestResult run_runtime_selftest();

// Faults injected into the building blocks the self-tests exercise (tests
// only; at rest by default), so each check can be seen to fail.
struct SelftestFaultSeam {
  // The M1 message is replaced by nothing before it is parsed back.
  std::atomic<bool> m1_tlv_empty{false};
  // Non-zero: the UDP bind asks for this port instead of any free one.
  std::atomic<uint32_t> udp_bind_port{0};
  // The ramp fed to the ring and the staged core has this many samples.
  std::atomic<uint64_t> ramp_samples{88200};
  // One byte of the sealed payload's tag is flipped before it is opened.
  std::atomic<bool> flip_tag_byte{false};

  void reset();
};

SelftestFaultSeam& selftest_fault_seam();

}  // namespace qov
