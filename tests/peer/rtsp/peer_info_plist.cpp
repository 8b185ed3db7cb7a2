/*
 * Builds a binary property list dictionary from the PeerInfo fields plus a fixed statusFlags value
 * and returns its bytes. The result is empty when libplist produces no output.
 */
#include "peer/rtsp/peer_info_plist.hpp"

#include <plist/plist.h>

namespace qov::testpeer {

std::vector<uint8_t> build_info_plist(const PeerInfo& info) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "deviceID", plist_new_string(info.device_id.c_str()));
  plist_dict_set_item(dict, "name", plist_new_string(info.name.c_str()));
  plist_dict_set_item(dict, "model", plist_new_string(info.model.c_str()));
  plist_dict_set_item(dict, "features", plist_new_uint(info.features));
  plist_dict_set_item(dict, "sourceVersion", plist_new_string(info.source_version.c_str()));
  plist_dict_set_item(dict, "statusFlags", plist_new_uint(4));
  char* bin = nullptr;
  uint32_t len = 0;
  // plist_to_bin allocates the output; it is copied out and then released with plist_to_bin_free.
  // Freeing dict also frees the items set into it.
  plist_to_bin(dict, &bin, &len);
  std::vector<uint8_t> out;
  if (bin != nullptr) out.assign(reinterpret_cast<uint8_t*>(bin), reinterpret_cast<uint8_t*>(bin) + len);
  plist_to_bin_free(bin);
  plist_free(dict);
  return out;
}

}  // namespace qov::testpeer
