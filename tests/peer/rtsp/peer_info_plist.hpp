#pragma once
// The receiver's GET /info answer: a binary property list made with libplist.
#include <cstdint>
#include <string>
#include <vector>

namespace qov::testpeer {

struct PeerInfo {
  std::string device_id;
  std::string name;
  std::string model;
  uint64_t features = 0;
  std::string source_version;
};

std::vector<uint8_t> build_info_plist(const PeerInfo& info);

}  // namespace qov::testpeer
