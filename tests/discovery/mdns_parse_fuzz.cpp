// Any datagram must leave the parser with its state consistent and without
// an over-read (ASan) or undefined behaviour (UBSan). Inputs are replayed
// twice: raw, and behind a valid response header so the record paths run.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "discovery/mdns_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qov::MdnsBrowseState state;
  qov::parse_mdns_packet(std::span<const uint8_t>(data, size), 0, "ipv4", state);
  std::vector<uint8_t> framed{0, 0, 0x84, 0, 0, static_cast<uint8_t>(size ? data[0] & 3 : 0), 0, 40, 0, 0, 0, 0};
  framed.insert(framed.end(), data, data + size);
  qov::parse_mdns_packet(framed, 2, "ipv6", state);
  std::size_t off = 0;
  std::string name;
  (void)qov::dns_read_name_at(std::span<const uint8_t>(data, size), off, name, 0);
  if (off > size) __builtin_trap();
  return 0;
}
