#pragma once
// Self-test of the SETUP property-list bodies: builds both with fixed values,
// checks their header and reads the ports, the connection id and the key
// field back through the same decoder that reads receivers' answers. No
// receiver, no log line, no shared state.
#include <atomic>
#include <cstdint>
#include <string>

namespace qov::airplay_bplist {

// True when every check holds (error emptied); otherwise false with the
// text of the first failed check, or the decoder's error text.
bool selftest(std::string& error);

// Faults injected between building a body and checking it (tests only; at
// rest by default), so each check can be seen to fail.
struct BplistSelftestFaultSeam {
  // The first byte of the SETUP phase 1 body is altered.
  std::atomic<bool> setup1_bad_magic{false};
  // The SETUP phase 1 body is cut to its first 40 bytes (still "bplist00").
  std::atomic<bool> setup1_truncated{false};
  // Non-zero: the SETUP phase 2 body is built with this control port.
  std::atomic<uint32_t> setup2_control_port{0};

  void reset();
};

BplistSelftestFaultSeam& bplist_selftest_fault_seam();

}  // namespace qov::airplay_bplist
