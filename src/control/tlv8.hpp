#pragma once
// TLV8 bodies of the pair-setup messages: type byte, length byte, value bytes,
// back to back. Values longer than 255 bytes travel as consecutive items of
// one type; the parsers join every item of a type in order of appearance.
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace qov {

using Tlv8Items = std::vector<std::pair<uint8_t, std::vector<uint8_t>>>;
using Tlv8Map = std::map<uint8_t, std::vector<uint8_t>>;

// Writes the items in list order; a type may repeat.
std::vector<uint8_t> tlv8_encode_kix(const Tlv8Items& items);
// Writes the entries in ascending type order.
std::vector<uint8_t> tlv8_encode(const Tlv8Map& items);

// A truncated item ends the parse; everything read before it is returned.
Tlv8Map parse_tlv8_kix(const std::vector<uint8_t>& body);
Tlv8Map tlv8_parse(const std::vector<uint8_t>& body);

}  // namespace qov
