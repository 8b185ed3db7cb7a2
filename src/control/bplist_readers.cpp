/*
 * Reads the answers to SETUP and GET /info from binary property lists. from_bin first walks the
 * object graph with bplist_shape, which rejects dangling references, cycles, deep nesting and
 * bodies that would expand beyond a node limit. Only then is the body handed to libplist. The
 * parse functions pull ports, stream identifiers and device identity from the decoded dictionary.
 * Strings are read by pointer and length, and numbers may be integers or decimal text. Each parse
 * function returns false with a message in error on failure.
 */
#include "control/bplist_readers.hpp"

#include <plist/plist.h>

#include "control/bplist_node.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>

#include "core/big_endian.hpp"
#include "core/text.hpp"

namespace qov::airplay_bplist {

// Lets PlistRoot free a decoded tree through libplist when it goes out of scope.
void PlistFree::operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }

namespace {

// libplist decodes containers recursively and copies an object once for
// every reference to it, so a small hostile body can exhaust the stack
// (deep nesting) or hang the caller (a chain of arrays that each reference
// the next one twice expands to 2^n nodes). The object graph is therefore
// walked here first, without recursion and visiting each object once.
constexpr uint32_t kMaxNesting = 512;
// The node bound counts every copy libplist would make. An array that references a leaf twice
// counts 3 nodes, and each further level doing the same gives 2^(k+1)-1 for k levels. So 17 levels
// (262143 nodes) pass and 18 levels (524287 nodes) are refused.
constexpr uint64_t kMaxExpandedNodes = 1u << 18;

enum class Shape { ok, malformed, too_large };

Shape bplist_shape(const std::vector<uint8_t>& b) {
  static const uint8_t kMagic[8] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  const std::size_t len = b.size();
  // The eight-byte magic plus the 32-byte trailer make 40 bytes the smallest body examined.
  if (len < 8 + 32 || !std::equal(kMagic, kMagic + 8, b.begin())) return Shape::malformed;
  // Trailer layout: byte 6 is the offset width and byte 7 the reference width. Then come the
  // big-endian object count, top object and offset-table position, eight bytes each.
  const uint8_t* t = b.data() + len - 32;
  const std::size_t offset_size = t[6];
  const std::size_t ref_size = t[7];
  const uint64_t num = get_be_n(t + 8, 8);
  const uint64_t top = get_be_n(t + 16, 8);
  const uint64_t table = get_be_n(t + 24, 8);
  const std::size_t end = len - 32;  // objects and offset table lie before the trailer
  if (offset_size < 1 || offset_size > 8 || ref_size < 1 || ref_size > 8) return Shape::malformed;
  // The offset table must start after the header, end before the trailer and hold num entries of
  // offset_size bytes. Dividing rather than multiplying keeps this check from overflowing.
  if (num == 0 || top >= num || table < 8 || table > end || num > (end - table) / offset_size) {
    return Shape::malformed;
  }

  struct Frame {
    uint64_t obj;
    std::size_t refs;  // position of the first child reference
    uint64_t count;    // number of child references
    uint64_t next = 0;
    uint32_t max_child_depth = 0;
    uint64_t nodes = 0;  // expanded nodes below this object
  };
  // Reads one object's header; containers (array, set, dictionary) get
  // their child references, every other object is a leaf.
  auto open = [&](uint64_t obj, Frame& f) {
    // obj below num, together with the table check above, keeps this read inside the body. An
    // object must start after the header and before the offset table.
    const uint64_t off = get_be_n(b.data() + table + obj * offset_size, offset_size);
    if (off < 8 || off >= table) return false;
    f = Frame{obj, 0, 0};
    const uint8_t marker = b[off];
    const uint8_t kind = marker >> 4;
    if (kind != 0xA && kind != 0xC && kind != 0xD) return true;
    std::size_t pos = static_cast<std::size_t>(off) + 1;
    uint64_t count = marker & 0x0F;
    // A count nibble of 15 means an integer object follows, marked 0x1n, carrying 1, 2, 4 or 8
    // bytes of count; wider integers are refused.
    if (count == 0x0F) {
      if (pos >= end || (b[pos] & 0xF0) != 0x10 || (b[pos] & 0x0F) > 3) return false;
      const std::size_t n = std::size_t{1} << (b[pos] & 0x0F);
      if (end - pos - 1 < n) return false;
      count = get_be_n(b.data() + pos + 1, n);
      pos += 1 + n;
    }
    // A dictionary stores its key references followed by its value references, so it has twice as
    // many references. All of them must fit before the trailer.
    const uint64_t per_entry = (kind == 0xD ? 2 : 1) * ref_size;
    if (count > (end - pos) / per_entry) return false;
    f.refs = pos;
    f.count = count * (kind == 0xD ? 2 : 1);
    return true;
  };

  // Iterative depth-first walk: each container stays on the explicit stack while its references
  // are read one at a time. A child already on the current path is a cycle. A finished child is
  // not walked again, but its memoised depth and expanded count are added each time it is
  // referenced, mirroring the copying decode.
  std::vector<uint8_t> state(num, 0);  // 0 unseen, 1 on the current path, 2 done
  std::vector<uint32_t> depth(num, 0);
  std::vector<uint64_t> nodes(num, 0);
  std::vector<Frame> stack;
  Frame first{};
  if (!open(top, first)) return Shape::malformed;
  state[top] = 1;
  stack.push_back(first);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.count) {
      const uint64_t child = get_be_n(b.data() + f.refs + f.next * ref_size, ref_size);
      ++f.next;
      if (child >= num || state[child] == 1) return Shape::malformed;  // dangling reference or cycle
      if (state[child] == 2) {
        f.max_child_depth = std::max(f.max_child_depth, depth[child]);
        f.nodes += nodes[child];
        if (f.nodes > kMaxExpandedNodes) return Shape::too_large;
        continue;
      }
      if (stack.size() >= kMaxNesting) return Shape::too_large;
      Frame c{};
      if (!open(child, c)) return Shape::malformed;
      state[child] = 1;
      stack.push_back(c);  // f is not used past this point
      continue;
    }
    const uint64_t obj = f.obj;
    // A leaf gets depth 1 and counts 1 node. A container gets its deepest child's depth plus one,
    // and its children's total plus one node.
    depth[obj] = f.max_child_depth + 1;
    nodes[obj] = f.nodes + 1;
    state[obj] = 2;
    stack.pop_back();
    if (depth[obj] > kMaxNesting || nodes[obj] > kMaxExpandedNodes) return Shape::too_large;
    if (!stack.empty()) {
      Frame& parent = stack.back();
      parent.max_child_depth = std::max(parent.max_child_depth, depth[obj]);
      parent.nodes += nodes[obj];
      if (parent.nodes > kMaxExpandedNodes) return Shape::too_large;
    }
  }
  return Shape::ok;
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

// Integers are accepted too and rendered in decimal, so a numeric field reads the same as its text
// form.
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
  // Port 0 and values over 65535 fail; decimal text is accepted through get_uint.
  if (!get_uint(plist_dict_get_item(dict, key), v) || v < 1 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

std::string normalise_device_id(const std::string& raw) {
  std::string hex;
  // Keeps only hex digits, upper-cased, whatever separators came with them. Exactly 12 are
  // required; they become six pairs joined by colons, and any other count gives an empty string.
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

// libplist takes a 32-bit length, so a body that does not fit is refused
// rather than silently cut.
PlistRoot from_bin(const std::vector<uint8_t>& body, std::string& error) {
  const std::string len = std::to_string(body.size());
  plist_t root = nullptr;
  const Shape shape = body.size() <= std::numeric_limits<uint32_t>::max() ? bplist_shape(body) : Shape::too_large;
  if (shape == Shape::too_large) {
    error = "binary plist refused: nesting deeper than " + std::to_string(kMaxNesting) + " or more than " +
            std::to_string(kMaxExpandedNodes) + " decoded nodes; body_len=" + len;
    return PlistRoot(nullptr);
  }
  // A malformed shape skips libplist entirely and falls through to the parse-failure message.
  // libplist may still refuse a body the shape walk accepted.
  if (shape == Shape::ok) {
    plist_from_bin(reinterpret_cast<const char*>(body.data()), static_cast<uint32_t>(body.size()), &root);
  }
  if (root == nullptr) error = "libplist failed to parse binary plist; body_len=" + len;
  return PlistRoot(root);
}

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
  return parse_decimal_u64(text, out);
}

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
  // The ports come from the first entry of streams when it is a dictionary, otherwise from the
  // root itself.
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
  // timingPort is optional and, unlike the required ports, may be 0. A value over 65535 is ignored
  // and leaves the field unchanged.
  if (get_uint(plist_dict_get_item(stream, "timingPort"), v) && v <= 65535) {
    result.timing_port = static_cast<uint16_t>(v);
  }
  if (get_uint(plist_dict_get_item(stream, "streamID"), v)) result.stream_id = v;
  if (get_uint(plist_dict_get_item(stream, "streamConnectionID"), v)) {
    // Only the low 32 bits of streamConnectionID are kept.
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
  // deviceID is tried before deviceid. An ID that is present but does not normalise leaves
  // device_id empty and fails below.
  if (get_string(plist_dict_get_item(dict, "deviceID"), raw_id) ||
      get_string(plist_dict_get_item(dict, "deviceid"), raw_id)) {
    identity.device_id = normalise_device_id(raw_id);
  }
  // model, features and source version are optional. Each falls back to its shorter key only when
  // the reads before it left the field empty.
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
  // from_bin writes error only on failure, so it is cleared here for a successful read.
  error.clear();
  return true;
}

}  // namespace qov::airplay_bplist
