// Any byte string parses without fault, and what it parses to survives a
// round trip through the map encoder.
#include "control/tlv8.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> body(data, data + size);
  const qov::Tlv8Map parsed = qov::parse_tlv8_kix(body);
  std::size_t value_bytes = 0;
  for (const auto& entry : parsed) value_bytes += entry.second.size();
  if (value_bytes > size) std::abort();
  if (qov::parse_tlv8_kix(qov::tlv8_encode(parsed)) != parsed) std::abort();
  return 0;
}
