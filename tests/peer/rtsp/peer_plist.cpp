/*
 * Turns binary property lists into PeerPlist trees and builds the binary answers to the two SETUP
 * phases, using libplist for both directions. peer_plist_parse reads the body with libplist,
 * copies the tree into PeerPlist values with the recursive convert, then frees the libplist tree.
 * Dictionary entries keep the order libplist yields them, and lookups take the first matching key.
 * The answer builders assemble a libplist tree and hand it to to_bin, which serializes it and
 * frees it.
 */
#include "peer/rtsp/peer_plist.hpp"

#include <cstdlib>
#include <limits>

#include <plist/plist.h>

namespace qov::testpeer {
namespace {

// Property lists from the network nest a few levels deep at most; a bound
// keeps a hostile body from running the stack down.
constexpr int kMaxDepth = 32;

// Fails only when nesting passes kMaxDepth. Unknown node types become Kind::Other and still
// succeed, so one odd value never rejects the whole list.
bool convert(plist_t node, PeerPlist& out, int depth) {
  if (depth > kMaxDepth) return false;
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      out.kind = PeerPlist::Kind::Dict;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      bool ok = true;
      for (;;) {
        char* key = nullptr;
        plist_t val = nullptr;
        // Iteration ends when no value comes back. The key may still be set then, so it is freed
        // before leaving.
        plist_dict_next_item(node, it, &key, &val);
        if (val == nullptr) {
          std::free(key);
          break;
        }
        PeerPlist child;
        // Once a child has failed, the short circuit skips converting later values. Those entries
        // are still appended, but with empty default children, and the dictionary reports false.
        ok = ok && convert(val, child, depth + 1);
        // A missing key is stored as an empty string, so the entry count still matches the
        // dictionary's.
        out.entries.emplace_back(key != nullptr ? key : "", std::move(child));
        std::free(key);
      }
      std::free(it);
      return ok;
    }
    case PLIST_ARRAY: {
      out.kind = PeerPlist::Kind::Array;
      const uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i) {
        PeerPlist child;
        // Unlike a dictionary, an array stops at its first failing item and keeps only the items
        // converted before it.
        if (!convert(plist_array_get_item(node, i), child, depth + 1)) return false;
        out.items.push_back(std::move(child));
      }
      return true;
    }
    case PLIST_UINT:
      out.kind = PeerPlist::Kind::Uint;
      plist_get_uint_val(node, &out.uint_value);
      return true;
    case PLIST_REAL:
      out.kind = PeerPlist::Kind::Real;
      plist_get_real_val(node, &out.real_value);
      return true;
    case PLIST_BOOLEAN: {
      out.kind = PeerPlist::Kind::Bool;
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      out.bool_value = b != 0;
      return true;
    }
    case PLIST_STRING: {
      out.kind = PeerPlist::Kind::String;
      char* s = nullptr;
      plist_get_string_val(node, &s);
      if (s != nullptr) out.text = s;
      std::free(s);
      return true;
    }
    case PLIST_DATA: {
      out.kind = PeerPlist::Kind::Data;
      uint64_t len = 0;
      const char* p = plist_get_data_ptr(node, &len);
      // Copies exactly len bytes. A node without a data pointer leaves data empty.
      if (p != nullptr) out.data.assign(reinterpret_cast<const uint8_t*>(p), reinterpret_cast<const uint8_t*>(p) + len);
      return true;
    }
    default:
      out.kind = PeerPlist::Kind::Other;
      return true;
  }
}

// Takes ownership of root and frees it, so callers pass a tree built just for this call. The
// result is empty when libplist produced no buffer.
Bytes to_bin(plist_t root) {
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(root, &bin, &len);
  Bytes out;
  if (bin != nullptr) out.assign(reinterpret_cast<uint8_t*>(bin), reinterpret_cast<uint8_t*>(bin) + len);
  plist_to_bin_free(bin);
  plist_free(root);
  return out;
}

}  // namespace

// A linear scan in written order. With a duplicated key, only its first entry can be found.
const PeerPlist* PeerPlist::find(const std::string& key) const {
  for (const auto& [k, v] : entries)
    if (k == key) return &v;
  return nullptr;
}

std::vector<std::string> PeerPlist::keys() const {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.first);
  return out;
}

// Returns nullopt when the key is absent or holds any other kind. A Real or a String is never
// converted to an integer.
std::optional<uint64_t> PeerPlist::uint_at(const std::string& key) const {
  const PeerPlist* v = find(key);
  if (v == nullptr || v->kind != Kind::Uint) return std::nullopt;
  return v->uint_value;
}

std::optional<std::string> PeerPlist::text_at(const std::string& key) const {
  const PeerPlist* v = find(key);
  if (v == nullptr || v->kind != Kind::String) return std::nullopt;
  return v->text;
}

std::optional<Bytes> PeerPlist::data_at(const std::string& key) const {
  const PeerPlist* v = find(key);
  if (v == nullptr || v->kind != Kind::Data) return std::nullopt;
  return v->data;
}

bool peer_plist_parse(const Bytes& body, PeerPlist& out, std::string& reason) {
  out = PeerPlist{};
  // plist_from_bin takes a 32-bit length, so a larger body is refused before the cast below could
  // truncate it.
  if (body.empty() || body.size() > std::numeric_limits<uint32_t>::max()) {
    reason = "empty or oversized property list";
    return false;
  }
  plist_t root = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(body.data()), static_cast<uint32_t>(body.size()), &root);
  if (root == nullptr) {
    reason = "libplist refused the binary property list";
    return false;
  }
  const bool ok = convert(root, out, 0);
  plist_free(root);
  // Depth is the only reason convert returns false, so this message covers every failure after a
  // successful read.
  if (!ok) reason = "property list nested too deeply";
  return ok;
}

Bytes peer_setup1_answer(uint16_t event_port, uint16_t timing_port) {
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "eventPort", plist_new_uint(event_port));
  plist_dict_set_item(root, "timingPort", plist_new_uint(timing_port));
  return to_bin(root);
}

Bytes peer_setup2_answer(uint64_t stream_type, uint16_t data_port, uint16_t control_port, uint64_t stream_id) {
  plist_t stream = plist_new_dict();
  plist_dict_set_item(stream, "type", plist_new_uint(stream_type));
  plist_dict_set_item(stream, "dataPort", plist_new_uint(data_port));
  plist_dict_set_item(stream, "controlPort", plist_new_uint(control_port));
  plist_dict_set_item(stream, "streamID", plist_new_uint(stream_id));
  plist_t streams = plist_new_array();
  // The array takes the stream dictionary, and root takes the array. Freeing root in to_bin
  // therefore releases all three.
  plist_array_append_item(streams, stream);
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "streams", streams);
  return to_bin(root);
}

}  // namespace qov::testpeer
