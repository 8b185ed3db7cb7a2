#pragma once
// Small pure functions over texts and bytes shared by every subsystem.
// Keys, cookies and bodies are logged by their FNV-1a fingerprint, never by
// their bytes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qov {

std::vector<uint8_t> bytes_from_str(const char* text);
std::string qozypro_dualmoon_workers1_ascii_lower(std::string s);
std::string qozygtk_trim_ascii(std::string s);
std::string trim_copy(const std::string& s);
std::string shell_quote_posix(const std::string& s);

// The usual unsigned decimal conversion (strtoull in base 10): leading white
// space skipped, an optional sign (a minus wraps), anything after the digits
// ignored. False, with out untouched, when there are no digits or the value
// does not fit 64 bits.
bool parse_decimal_u64(const std::string& text, uint64_t& out);

std::string hex_bytes(const uint8_t* data, std::size_t n);
std::string hex_prefix(const std::vector<uint8_t>& bytes, std::size_t max);
std::string hex_preview_kix(const std::vector<uint8_t>& bytes, std::size_t max);
// The hex text of exactly two bytes (hot form for the timing responder).
std::string hex_bytes2(const uint8_t* two_bytes);

// 64-bit FNV-1a over the bytes, as 16 lower-case hex digits.
std::string fnv64_hex_bytes(const uint8_t* data, std::size_t n);
std::string fnv64_hex(const std::vector<uint8_t>& bytes);
// The same over the 8 bytes of one 64-bit value as laid out in memory.
std::string fnv64_hex_u64(uint64_t value);
uint64_t fnv64(const uint8_t* data, std::size_t n);

std::string qov_csv_compact(const std::vector<std::string>& items);
std::string qov_txt_map_compact(const std::map<std::string, std::string>& m);

// Makes a text that came from the network safe to print in a single-line log,
// console or report line: CR, LF, every other byte below 0x20, 0x7F and the
// backslash itself are written as escapes ("\r", "\n", "\t", "\\", "\xNN").
// Stored texts stay as received; escape where they are printed.
std::string escape_peer_text(std::string_view text);

// Assigns text to `to`, or, when no memory can be had for it, as much of it
// as `to` already has room for: a string never allocates within its capacity.
// Throws nothing; for records that must be written even then.
void assign_within_room(std::string& to, std::string_view text) noexcept;

}  // namespace qov
