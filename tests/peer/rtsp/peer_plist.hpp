#pragma once
// Binary property lists as the test receiver reads and writes them, through
// libplist: a request body becomes a plain value tree whose dictionaries keep
// their keys in the order they were written, so tests can check key order;
// the receiver's SETUP answers are built here too.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qov::testpeer {

using Bytes = std::vector<uint8_t>;

struct PeerPlist {
  enum class Kind { None, Dict, Array, Uint, Real, String, Data, Bool, Other };
  Kind kind = Kind::None;
  uint64_t uint_value = 0;
  double real_value = 0;
  bool bool_value = false;
  std::string text;  // String
  Bytes data;        // Data
  std::vector<std::pair<std::string, PeerPlist>> entries;  // Dict, in written order
  std::vector<PeerPlist> items;                              // Array

  // The entry of a dictionary, or nullptr.
  const PeerPlist* find(const std::string& key) const;
  // Keys of a dictionary in written order.
  std::vector<std::string> keys() const;
  std::optional<uint64_t> uint_at(const std::string& key) const;
  std::optional<std::string> text_at(const std::string& key) const;
  std::optional<Bytes> data_at(const std::string& key) const;
};

// Parses a whole binary property list; false with a reason when libplist
// refuses it.
bool peer_plist_parse(const Bytes& body, PeerPlist& out, std::string& reason);

// {"eventPort": event_port, "timingPort": timing_port}
Bytes peer_setup1_answer(uint16_t event_port, uint16_t timing_port);
// {"streams": [{"type": type, "dataPort": ..., "controlPort": ..., "streamID": ...}]}
Bytes peer_setup2_answer(uint64_t stream_type, uint16_t data_port, uint16_t control_port, uint64_t stream_id);

}  // namespace qov::testpeer
