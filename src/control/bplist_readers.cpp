#include "control/bplist_readers.hpp"

#include <plist/plist.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>

namespace qov::airplay_bplist {

namespace {

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistRoot = std::unique_ptr<void, PlistFree>;

// Decodes the whole body. libplist takes a 32-bit length, so a body that
// does not fit is refused rather than silently cut.
PlistRoot from_bin(const std::vector<uint8_t>& body, std::string& error) {
  plist_t root = nullptr;
  if (!body.empty() && body.size() <= std::numeric_limits<uint32_t>::max()) {
    plist_from_bin(reinterpret_cast<const char*>(body.data()), static_cast<uint32_t>(body.size()), &root);
  }
  if (root == nullptr) {
    error = "libplist failed to parse binary plist; body_len=" + std::to_string(body.size());
  }
  return PlistRoot(root);
}

// The text of a string node by pointer and length. plist_get_string_val
// asserts (aborting the process) when a received string holds a NUL byte,
// so hostile answers are never read through it.
bool string_of(plist_t node, std::string& out) {
  uint64_t len = 0;
  const char* p = plist_get_string_ptr(node, &len);
  if (p == nullptr) return false;
  out.assign(p, static_cast<std::size_t>(len));
  return true;
}

bool is_kind(plist_t node, plist_type kind) { return node != nullptr && plist_get_node_type(node) == kind; }

// A number given either as an integer node or as decimal text. Text follows
// the usual unsigned conversion: leading white space skipped, anything after
// the digits ignored, a leading minus wraps; no digits or overflow is false.
bool get_uint(plist_t node, uint64_t& out) {
  if (node == nullptr) return false;
  const plist_type kind = plist_get_node_type(node);
  if (kind == PLIST_UINT) {
    uint64_t v = 0;
    plist_get_uint_val(node, &v);
    out = v;
    return true;
  }
  std::string text;
  if (kind != PLIST_STRING || !string_of(node, text)) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE) return false;
  out = v;
  return true;
}

bool get_string(plist_t node, std::string& out) {
  if (node == nullptr) return false;
  const plist_type kind = plist_get_node_type(node);
  if (kind == PLIST_STRING) return string_of(node, out);
  if (kind == PLIST_UINT) {
    uint64_t v = 0;
    plist_get_uint_val(node, &v);
    out = std::to_string(v);
    return true;
  }
  return false;
}

bool get_port(plist_t dict, const char* key, uint16_t& port) {
  uint64_t v = 0;
  if (!get_uint(plist_dict_get_item(dict, key), v) || v < 1 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

std::string normalise_device_id(const std::string& raw) {
  std::string hex;
  for (unsigned char c : raw) {
    if (std::isxdigit(c)) hex.push_back(static_cast<char>(std::toupper(c)));
  }
  if (hex.size() != 12) return {};
  std::string out;
  for (std::size_t i = 0; i < 12; i += 2) {
    if (i != 0) out.push_back(':');
    out.append(hex, i, 2);
  }
  return out;
}

}  // namespace

bool parse_setup1_event_port(const std::vector<uint8_t>& body, uint16_t& event_port, std::string& error) {
  PlistRoot root = from_bin(body, error);
  if (!root) return false;
  if (!is_kind(root.get(), PLIST_DICT)) {
    error = "SETUP1 response root is not a dictionary";
    return false;
  }
  uint16_t port = 0;
  if (!get_port(root.get(), "eventPort", port)) {
    error = "SETUP1 response missing valid eventPort";
    return false;
  }
  event_port = port;
  return true;
}

bool parse_setup2_stream(const std::vector<uint8_t>& body, Setup2Result& result, std::string& error) {
  PlistRoot root = from_bin(body, error);
  if (!root) return false;
  if (!is_kind(root.get(), PLIST_DICT)) {
    error = "SETUP2 response root is not a dictionary";
    return false;
  }
  plist_t stream = root.get();
  plist_t streams = plist_dict_get_item(root.get(), "streams");
  if (is_kind(streams, PLIST_ARRAY) && plist_array_get_size(streams) > 0) {
    plist_t first = plist_array_get_item(streams, 0);
    if (is_kind(first, PLIST_DICT)) stream = first;
  }
  uint16_t data_port = 0;
  uint16_t control_port = 0;
  if (!get_port(stream, "dataPort", data_port)) {
    error = "SETUP2 response missing valid dataPort";
    return false;
  }
  if (!get_port(stream, "controlPort", control_port)) {
    error = "SETUP2 response missing valid controlPort";
    return false;
  }
  result.data_port = data_port;
  result.control_port = control_port;
  uint64_t v = 0;
  if (get_uint(plist_dict_get_item(stream, "timingPort"), v) && v <= 65535) {
    result.timing_port = static_cast<uint16_t>(v);
  }
  if (get_uint(plist_dict_get_item(stream, "streamID"), v)) result.stream_id = v;
  if (get_uint(plist_dict_get_item(stream, "streamConnectionID"), v)) {
    result.stream_connection_id = static_cast<uint32_t>(v & 0xFFFFFFFFu);
  }
  return true;
}

bool parse_get_info_identity(const std::vector<uint8_t>& body, GetInfoIdentity& identity, std::string& error) {
  PlistRoot root = from_bin(body, error);
  if (!root) return false;
  plist_t dict = root.get();
  if (!is_kind(dict, PLIST_DICT)) {
    error = "GET /info response root is not a dictionary";
    return false;
  }
  std::string raw_id;
  if (get_string(plist_dict_get_item(dict, "deviceID"), raw_id) ||
      get_string(plist_dict_get_item(dict, "deviceid"), raw_id)) {
    identity.device_id = normalise_device_id(raw_id);
  }
  get_string(plist_dict_get_item(dict, "model"), identity.model);
  if (identity.model.empty()) get_string(plist_dict_get_item(dict, "am"), identity.model);
  get_string(plist_dict_get_item(dict, "features"), identity.features);
  if (identity.features.empty()) get_string(plist_dict_get_item(dict, "ft"), identity.features);
  get_string(plist_dict_get_item(dict, "sourceVersion"), identity.source_version);
  if (identity.source_version.empty()) get_string(plist_dict_get_item(dict, "srcvers"), identity.source_version);
  if (identity.source_version.empty()) get_string(plist_dict_get_item(dict, "vs"), identity.source_version);
  if (identity.device_id.empty()) {
    error = "GET /info did not expose deviceID/deviceid";
    return false;
  }
  error.clear();
  return true;
}

}  // namespace qov::airplay_bplist
