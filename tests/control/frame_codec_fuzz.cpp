// Arbitrary bytes offered as a received frame never open (they carry no valid
// tag), never hand out plaintext and never break the codec.
#include "control/frame_codec.hpp"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qov::RtspControlCipher cipher = [] {
    qov::RtspControlCipher c;
    std::string err;
    if (!c.install_from_pairing_session_key(std::vector<uint8_t>(64, 0x42), err,
                                            qov::RtspCipherDirection::normal_write_read))
      std::abort();
    return c;
  }();
  if (size < 2) return 0;
  const std::vector<uint8_t> body(data + 2, data + size);
  // Make half of the inputs length-consistent so the tag check itself is exercised.
  uint8_t length_bytes[2] = {data[0], data[1]};
  if (data[0] & 1 && body.size() >= 16) {
    length_bytes[0] = static_cast<uint8_t>((body.size() - 16) & 0xFF);
    length_bytes[1] = static_cast<uint8_t>((body.size() - 16) >> 8);
  }
  std::string err;
  const uint64_t before = cipher.read_counter;
  const auto opened = cipher.decrypt_frame(length_bytes, body, err);
  if (opened.has_value() || err.empty()) std::abort();
  if (cipher.read_counter != before && cipher.read_counter != before + 1) std::abort();
  return 0;
}
