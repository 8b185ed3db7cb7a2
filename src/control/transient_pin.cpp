// The transient PIN as a setting, its normal forms, the text that log lines
// may show, and the M1 bodies.
#include "control/rtsp_client.hpp"
#include "control/tlv8.hpp"
#include "core/env.hpp"
#include "core/text.hpp"

namespace qov {

std::string default_transient_pin() {
  // The PIN is a setting: read where it is used, the well-known default when unset.
  const auto v = env_get(kTransientPinEnv);
  if (v) {
    std::string t = trim_copy(*v);
    if (!t.empty()) return t;
  }
  return kDefaultTransientPin;
}

std::string transient_pin_for_log(const std::string& pin) {
  return pin == kDefaultTransientPin ? pin : std::string("****");
}

std::string normalize_transient_pin_kix(const std::string& text) {
  std::string t = trim_copy(text);
  return t.empty() ? default_transient_pin() : t;
}

std::string normalize_transient_pin(const std::string& text) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits += c;
  return digits.empty() ? default_transient_pin() : digits;
}

std::vector<uint8_t> build_hkp_transient_pair_setup_m1_tlv_kix() {
  // method 0 (pair setup), state 1, flags 0x10 (transient) as a little-endian word
  return tlv8_encode_kix({{0, {0x00}}, {6, {0x01}}, {19, {0x10, 0x00, 0x00, 0x00}}});
}

std::vector<uint8_t> build_hkp_transient_pair_setup_m1_tlv(const std::string& pin) {
  const std::string digits = normalize_transient_pin(pin);
  return tlv8_encode({{0, {0x01}}, {6, {0x01}}, {10, std::vector<uint8_t>(digits.begin(), digits.end())}});
}

}  // namespace qov
