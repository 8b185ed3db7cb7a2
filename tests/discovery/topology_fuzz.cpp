// Browsed records built from fuzz bytes, mostly out of a small vocabulary so
// that merges, clusters and groups actually happen, sometimes from raw bytes.
// Invariants: the merge, inference and reports never crash, every report line
// is free of control bytes, the line counts match, and pair groups are shaped
// as their kind requires.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "discovery/endpoint_proof.hpp"
#include "discovery/service_merge.hpp"
#include "discovery/stereo_pairs.hpp"
#include "discovery/topology_report.hpp"

namespace {

// Hands out fuzz bytes in order; once they run out it yields 0, so any input length builds
// complete records.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::string raw() {
    std::string s;
    // Raw strings are 0 to 11 bytes and may hold any byte, including controls and NUL.
    const size_t len = byte() % 12;
    for (size_t i = 0; i < len; ++i) s += static_cast<char>(byte());
    return s;
  }
  std::string pick(const std::vector<std::string>& vocab) {
    const uint8_t b = byte();
    // Bytes 240 to 255 give raw text; all others index the vocabulary, so known names dominate and
    // merges and pairs actually occur.
    return b >= 240 ? raw() : vocab[b % vocab.size()];
  }
};

const std::vector<std::string> kTypes = {"_airplay._tcp.local.", "_raop._tcp.local.", "_companion-link._tcp.local.",
                                         "", "_sleep-proxy._udp.local."};
const std::vector<std::string> kNames = {"Kitchen", "Kitchen Left", "Kitchen Right", "Den_right", "Den-right",
                                         "Living Room (2)", "Stereo", "My Pair", "AABBCCDDEEFF@Kitchen",
                                         "0A0B0C0D0E0F@Den", "QOSCAN@10.0.0.5", "MANUAL@10.0.0.6", ""};
const std::vector<std::string> kHosts = {"kitchen.local.", "KITCHEN.local", "den.local.", "10.0.0.5.", "", ""};
const std::vector<std::string> kAddrs = {"10.0.0.5", "10.0.0.6", "169.254.1.1", "fe80::1%1", "fe80::1",
                                         "2001:db8::1", "::1", "[fe80::2%lo]", "host.name"};
const std::vector<std::string> kKeys = {"deviceid", "gid", "GID", "groupID", "model", "am", "ft", "vs", "tp",
                                        "features", "srcvers", "rpMd", "pair", "igl"};
// The value with an embedded newline and a fake field tests that reports escape TXT values.
const std::vector<std::string> kValues = {"aa:bb:cc:dd:ee:ff", "0a-0b-0c-0d-0e-0f", "G1", "g1", "x\nFAKE: y", "UDP", ""};

void check(bool ok) {
  // Aborting makes the fuzzer record the input as a crash.
  if (!ok) std::abort();
}

// Requires every byte other than newline to be at least 0x20 and not DEL, the text to end in a
// newline, and exactly the expected number of lines.
void check_lines(const std::string& text, size_t want_lines) {
  size_t lines = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++lines;
      continue;
    }
    check(c >= 0x20 && c != 0x7F);
  }
  check(!text.empty() && text.back() == '\n');
  check(lines == want_lines);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  std::vector<qov::BonjourRecord> records;
  // Between 0 and 8 records per input.
  const size_t count = in.byte() % 9;
  for (size_t i = 0; i < count; ++i) {
    qov::BonjourRecord r;
    r.service_type = in.pick(kTypes);
    const std::string name = in.pick(kNames);
    // A record with an empty type still gets a RAOP-style full name; an empty name gives an empty
    // full name.
    r.full_name = name.empty() ? "" : name + "." + (r.service_type.empty() ? "_raop._tcp.local." : r.service_type);
    r.instance_name = name;
    r.host = in.pick(kHosts);
    // A byte divisible by 3 gives port 0 without reading a second byte; otherwise the next byte
    // picks 7000, 7001 or 7002.
    r.port = static_cast<uint16_t>(in.byte() % 3 == 0 ? 0 : 7000 + in.byte() % 3);
    for (size_t k = in.byte() % 3; k > 0; --k) r.addrs.push_back(in.pick(kAddrs));
    // Repeated keys overwrite, so a record has at most three TXT entries.
    for (size_t k = in.byte() % 4; k > 0; --k) r.txt[in.pick(kKeys)] = in.pick(kValues);
    records.push_back(std::move(r));
  }

  const auto devices = qov::merge_records_to_devices(records);
  const auto groups = qov::infer_stereo_pair_groups(records, devices);
  for (const auto& g : groups) {
    // An endpoint-only group has no present legs and a placeholder left; any other group must have
    // both legs with matching roles.
    if (g.unified_pair_endpoint_only) {
      check(!g.left_present && !g.right_present && g.left.unified_pair_placeholder);
    } else {
      check(g.left_present && g.right_present);
      check(g.left.role == qov::AirplayReceiverChannelRole::left);
      check(g.right.role == qov::AirplayReceiverChannelRole::right);
    }
  }
  // The raw report is a begin line, one line per record and an end line.
  check_lines(qov::format_airplay_raw_bonjour_topology_report(records), records.size() + 2);
  // Begin, decision and end add three to one line per device and per group; the next input byte
  // decides prefer_ipv6.
  check_lines(qov::format_airplay_topology_report(records, devices, in.byte() & 1),
              devices.size() + groups.size() + 3);
  for (const auto& d : devices) {
    const auto proof = qov::make_discovery_endpoint_proof(devices, d, false);
    // The two proof details are joined with newlines, so each one must fit on a single line.
    check_lines(proof.m7_detail + "\n" + proof.m8_detail + "\n", 2);
    check_lines(d.summary() + "\n", 1);
  }
  return 0;
}
