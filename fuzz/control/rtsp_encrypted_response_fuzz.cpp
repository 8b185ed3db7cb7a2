// Any bytes a receiver sends after pairing are read as the frames of one
// answer without a crash or an exception. Inputs whose first byte is odd are
// sealed first with the receiver's key, so the parser behind the tag check
// sees arbitrary plaintext too; a body never exceeds what arrived.
#include <cstdlib>
#include <string>

#include "control/rtsp_client.hpp"
#include "fuzz/control/rtsp_fuzz_socket.hpp"

namespace {

const std::vector<uint8_t> kKey(64, 0x5A);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string err;
  qov::AirPlayRtspPairingClient client;
  if (!client.control_cipher.install_from_pairing_session_key(kKey, err, qov::RtspCipherDirection::normal_write_read))
    std::abort();
  std::vector<uint8_t> wire(data + 1, data + size);
  if (data[0] & 1) {
    qov::RtspControlCipher receiver;
    if (!receiver.install_from_pairing_session_key(kKey, err, qov::RtspCipherDirection::swapped_read_write))
      std::abort();
    wire = receiver.encrypt_frame(wire, err);
  }
  client.fd = qov::fuzz::socket_with_answer(wire.data(), wire.size());
  if (client.fd < 0) return 0;
  const auto r = client.read_encrypted_response("SETUP", 3, err);
  if (r) {
    if (r->body.size() > wire.size()) std::abort();
    if (qov::rtsp_text_has_control_byte(client.session)) std::abort();
  } else if (err.empty()) {
    std::abort();
  }
  return 0;
}
