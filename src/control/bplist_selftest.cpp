/*
 * Builds a SETUP phase 1 body and a SETUP phase 2 body from fixed values. It then checks that each
 * starts with the bplist00 header and decodes each with from_bin to read its values back. Phase 1
 * must return timingPort. Phase 2 must return controlPort, streamConnectionID and a data-valued
 * shk, found the same way parse_setup2_stream finds them. A process-wide fault seam can corrupt a
 * body between building and checking, so each failure path can be reached. The first failed check
 * ends the run with its text in error.
 */
#include "control/bplist_selftest.hpp"

#include <array>
#include <cstring>
#include <vector>

#include "control/bplist_node.hpp"
#include "control/setup1_bplist.hpp"
#include "control/setup2_bplist.hpp"
#include "session/stream_config.hpp"

namespace qov::airplay_bplist {

namespace {

// Fixed values the decoded bodies must give back; any difference means building and decoding did
// not round-trip.
constexpr uint16_t kTimingPort = 50123;
constexpr uint16_t kControlPort = 50124;
constexpr uint32_t kStreamConnectionId = 305419896;

// A body from a failed build is empty and fails here, because the size is checked before the eight
// magic bytes are compared.
bool starts_with_bplist00(const std::vector<uint8_t>& body) {
  return body.size() >= 16 && std::memcmp(body.data(), "bplist00", 8) == 0;
}

bool is_kind(plist_t node, plist_type kind) { return node != nullptr && plist_get_node_type(node) == kind; }

}  // namespace

void BplistSelftestFaultSeam::reset() {
  setup1_bad_magic = false;
  setup1_truncated = false;
  setup2_control_port = 0;
}

BplistSelftestFaultSeam& bplist_selftest_fault_seam() {
  static BplistSelftestFaultSeam seam;
  return seam;
}

bool selftest(std::string& error) {
  BplistSelftestFaultSeam& seam = bplist_selftest_fault_seam();
  std::string reason;

  std::vector<uint8_t> setup1;
  build_setup1_brenk_shape_bplist("02:03:04:05:06:07", "01234567-89AB-CDEF-0123-456789ABCDEF", kTimingPort, "NTP",
                                  setup1, reason);
  // Flipping 0x20 in the first byte changes the case of its letter, so the header check fails.
  // Truncating to 40 bytes keeps the magic, so only the decoder can reject that body.
  if (seam.setup1_bad_magic.load() && !setup1.empty()) setup1[0] ^= 0x20;
  if (seam.setup1_truncated.load() && setup1.size() > 40) setup1.resize(40);

  StreamConfig cfg;
  cfg.sample_rate = 44100;
  cfg.channels = 2;
  cfg.frames_per_packet = 352;
  cfg.stream_type = 96;
  cfg.payload_type = 96;
  cfg.codec = "alac";
  std::array<uint8_t, 32> key{};
  // Key bytes 1..32, a fixed pattern; only the presence of a data-valued shk is checked, not its
  // contents.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
  const uint32_t port_override = seam.setup2_control_port.load();
  // A non-zero override changes the port only in the built body, so the controlPort comparison
  // below fails unless the override equals 50124.
  const uint16_t control_port = port_override != 0 ? static_cast<uint16_t>(port_override) : kControlPort;
  std::vector<uint8_t> setup2;
  build_setup2_request(cfg, control_port, kStreamConnectionId, key, {}, setup2, reason);

  if (!starts_with_bplist00(setup1)) {
    error = "setup1 does not start with bplist00";
    return false;
  }
  if (!starts_with_bplist00(setup2)) {
    error = "setup2 does not start with bplist00";
    return false;
  }

  PlistRoot root1 = from_bin(setup1, error);
  if (!root1) return false;
  uint64_t v = 0;
  if (!is_kind(root1.get(), PLIST_DICT) || !get_uint(plist_dict_get_item(root1.get(), "timingPort"), v) ||
      v != kTimingPort) {
    error = "setup1 timingPort roundtrip failed";
    return false;
  }

  PlistRoot root2 = from_bin(setup2, error);
  if (!root2) return false;
  plist_t stream = root2.get();
  // Same lookup as parse_setup2_stream: the first dictionary of streams when there is one, else
  // the root dictionary.
  plist_t streams = is_kind(stream, PLIST_DICT) ? plist_dict_get_item(stream, "streams") : nullptr;
  if (is_kind(streams, PLIST_ARRAY) && plist_array_get_size(streams) > 0) {
    plist_t first = plist_array_get_item(streams, 0);
    if (is_kind(first, PLIST_DICT)) stream = first;
  }
  const auto read = [&](const char* key_name, uint64_t& out) {
    return is_kind(stream, PLIST_DICT) && get_uint(plist_dict_get_item(stream, key_name), out);
  };
  if (!read("controlPort", v) || v != kControlPort) {
    error = "setup2 controlPort roundtrip failed";
    return false;
  }
  if (!read("streamConnectionID", v) || v != kStreamConnectionId) {
    error = "setup2 streamConnectionID roundtrip failed";
    return false;
  }
  if (!is_kind(stream, PLIST_DICT) || !is_kind(plist_dict_get_item(stream, "shk"), PLIST_DATA)) {
    error = "setup2 shk missing data";
    return false;
  }
  error.clear();
  return true;
}

}  // namespace qov::airplay_bplist
