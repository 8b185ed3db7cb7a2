#include "core/secure_wipe.hpp"

#include <openssl/crypto.h>

namespace qov {

void wipe_memory(void* data, std::size_t n) {
  if (data != nullptr && n > 0) OPENSSL_cleanse(data, n);
}

void wipe_bytes(std::vector<uint8_t>& bytes) {
  // The whole capacity: a vector that shrank earlier may hold old key bytes
  // beyond its size. Growing to the capacity never reallocates.
  bytes.resize(bytes.capacity());
  wipe_memory(bytes.data(), bytes.size());
  std::vector<uint8_t>().swap(bytes);
}

void wipe_bytes(std::string& text) {
  text.resize(text.capacity());
  wipe_memory(text.data(), text.size());
  std::string().swap(text);
}

}  // namespace qov
