// PT85 requests come from the network: the parser must never read past the
// datagram, whatever its length. Half the inputs get a valid PT85 first two
// bytes so the length-dependent branches are reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtp/control_packets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool force_header = (data[0] & 1) != 0;
  std::vector<uint8_t> datagram(data + 1, data + size);
  if (force_header && datagram.size() >= 2) {
    datagram[0] = 0x80;
    datagram[1] = 0xD5;
  }
  // Parse from an exact-size heap block so any over-read is reported.
  uint8_t* exact = datagram.empty() ? nullptr : static_cast<uint8_t*>(std::malloc(datagram.size()));
  for (std::size_t i = 0; i < datagram.size(); ++i) exact[i] = datagram[i];
  uint16_t first = 0, count = 0;
  const bool ok = qov::parse_pt85_request(exact, datagram.size(), first, count);
  if (ok && (datagram.size() < 8 || count == 0)) std::abort();
  std::free(exact);
  return 0;
}
