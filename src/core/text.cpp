/*
 * Pure helpers that turn bytes and strings into printable text: hex digits, 64-bit FNV-1a
 * fingerprints, trimmed or lower-cased copies, shell-quoted and escaped text, and compact joins.
 * The hex helpers share one digit table, and the FNV helpers share one loop and one 16-digit
 * formatter. No call keeps state.
 */
#include "core/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qov {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// The standard 64-bit FNV-1a offset basis and prime. The basis is also the hash of zero bytes.
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

bool is_trim_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Fills from the last digit backwards, one nibble per place, so 0x1f gives "000000000000001f".
std::string u64_hex16(uint64_t h) {
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHexDigits[h & 0xF];
    h >>= 4;
  }
  return out;
}

}  // namespace

std::vector<uint8_t> bytes_from_str(const char* text) {
  // Null gives no bytes; otherwise copying stops before the first NUL.
  if (text == nullptr) return {};
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  return std::vector<uint8_t>(p, p + std::strlen(text));
}

std::string qozypro_dualmoon_workers1_ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Only space, tab, CR and LF are trimmed, so an all-blank string becomes empty.
std::string qozygtk_trim_ascii(std::string s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && is_trim_char(s[b])) ++b;
  while (e > b && is_trim_char(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string trim_copy(const std::string& s) { return qozygtk_trim_ascii(s); }

std::string shell_quote_posix(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('\'');
  for (char c : s) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote, then reopens it: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string hex_bytes(const uint8_t* data, std::size_t n) {
  std::string out;
  if (data == nullptr || n == 0) return out;
  // Each byte becomes two digits, high nibble first: {0xAB, 0x01} gives "ab01".
  out.resize(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0xF];
  }
  return out;
}

std::string hex_prefix(const std::vector<uint8_t>& bytes, std::size_t max) {
  return hex_bytes(bytes.data(), bytes.size() < max ? bytes.size() : max);
}

std::string hex_preview_kix(const std::vector<uint8_t>& bytes, std::size_t max) {
  std::string out = hex_prefix(bytes, max);
  if (bytes.size() > max) out += "...";
  return out;
}

std::string hex_bytes2(const uint8_t* two_bytes) {
  std::string out(4, '0');
  out[0] = kHexDigits[two_bytes[0] >> 4];
  out[1] = kHexDigits[two_bytes[0] & 0xF];
  out[2] = kHexDigits[two_bytes[1] >> 4];
  out[3] = kHexDigits[two_bytes[1] & 0xF];
  return out;
}

uint64_t fnv64(const uint8_t* data, std::size_t n) {
  uint64_t h = kFnvOffset;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= data[i];
    h *= kFnvPrime;
  }
  return h;
}

std::string fnv64_hex_bytes(const uint8_t* data, std::size_t n) {
  // Null hashes as zero bytes, whatever n says.
  return u64_hex16(data == nullptr ? kFnvOffset : fnv64(data, n));
}

std::string fnv64_hex(const std::vector<uint8_t>& bytes) { return fnv64_hex_bytes(bytes.data(), bytes.size()); }

std::string fnv64_hex_u64(uint64_t value) {
  uint8_t b[8];
  // The bytes follow the machine's byte order, so the text depends on its endianness.
  std::memcpy(b, &value, sizeof b);
  return u64_hex16(fnv64(b, sizeof b));
}

std::string qov_csv_compact(const std::vector<std::string>& items) {
  // An empty list prints as the word empty.
  if (items.empty()) return "empty";
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    out += items[i];
  }
  return out;
}

std::string qov_txt_map_compact(const std::map<std::string, std::string>& m) {
  if (m.empty()) return "empty";
  std::string out;
  bool first = true;
  // std::map visits keys in sorted order, so {b:2, a:1} prints "a=1;b=2".
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(';');
    first = false;
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

std::string escape_peer_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Bytes are read unsigned, so bytes from 0x80 up pass through unchanged while 0x01 becomes
  // "\x01".
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out.push_back(kHexDigits[c >> 4]);
          out.push_back(kHexDigits[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

bool parse_decimal_u64(const std::string& text, uint64_t& out) {
  // strtoull sets errno only on failure, so a leftover ERANGE would otherwise reject a valid
  // number.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE) return false;
  out = v;
  return true;
}

void assign_within_room(std::string& to, std::string_view text) noexcept {
  try {
    to.assign(text);  // unchanged when it throws
  } catch (...) {
    // A string within its capacity needs no new memory, so this assignment still keeps the leading
    // part.
    to.assign(text.substr(0, std::min(text.size(), to.capacity())));
  }
}

}  // namespace qov
