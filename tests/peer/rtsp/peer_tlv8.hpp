#pragma once
// TLV8 as the receiver reads and writes it: type byte, length byte, value;
// values above 255 bytes run on in further items of the same type. Written
// apart from the sender's codec so the test receiver stays an independent
// party on the wire.
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace qov::testpeer {

using Bytes = std::vector<uint8_t>;

// Items in the given order; long values fragmented in 255-byte runs.
Bytes tlv8_write(const std::vector<std::pair<uint8_t, Bytes>>& items);

// Joins the runs of each type. False when an item is cut short; the items
// read before it are kept in out.
bool tlv8_read(const Bytes& body, std::map<uint8_t, Bytes>& out);

// The item types of pair-setup.
inline constexpr uint8_t kTlvMethod = 0;
inline constexpr uint8_t kTlvSalt = 2;
inline constexpr uint8_t kTlvPublicKey = 3;
inline constexpr uint8_t kTlvProof = 4;
inline constexpr uint8_t kTlvState = 6;
inline constexpr uint8_t kTlvError = 7;
inline constexpr uint8_t kTlvFlags = 19;

}  // namespace qov::testpeer
