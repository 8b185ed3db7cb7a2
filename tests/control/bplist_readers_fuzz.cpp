// Feeds arbitrary bytes to the readers of receiver answers (the three
// property-list readers and the self-test's RTSP answer parsers). Half of the
// inputs are taken as raw bodies; the other half patch and cut a well-formed
// answer, so that the replay in normal builds reaches deep into the decoder
// instead of stopping at the header check.
#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/bplist_readers.hpp"
#include "control/rtsp_request_model.hpp"

namespace {

std::vector<uint8_t> serialise(plist_t root) {
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(root, &bin, &len);
  std::vector<uint8_t> out(bin, bin + len);
  std::free(bin);
  plist_free(root);
  return out;
}

std::vector<std::vector<uint8_t>> make_seeds() {
  std::vector<std::vector<uint8_t>> seeds;
  plist_t s1 = plist_new_dict();
  plist_dict_set_item(s1, "eventPort", plist_new_uint(50123));
  seeds.push_back(serialise(s1));

  plist_t s2 = plist_new_dict();
  plist_t arr = plist_new_array();
  plist_t st = plist_new_dict();
  plist_dict_set_item(st, "dataPort", plist_new_uint(6001));
  plist_dict_set_item(st, "controlPort", plist_new_string("6002"));
  plist_dict_set_item(st, "timingPort", plist_new_uint(6003));
  plist_dict_set_item(st, "streamID", plist_new_uint(0x1122334455667788ULL));
  plist_dict_set_item(st, "streamConnectionID", plist_new_uint(4294967297ULL));
  plist_t nested = plist_new_array();
  plist_array_append_item(nested, plist_new_bool(1));
  plist_array_append_item(nested, plist_new_real(1.5));
  plist_array_append_item(nested, plist_new_data("\x01\x02\x03", 3));
  plist_dict_set_item(st, "extra", nested);
  plist_array_append_item(arr, st);
  plist_dict_set_item(s2, "streams", arr);
  seeds.push_back(serialise(s2));

  plist_t info = plist_new_dict();
  plist_dict_set_item(info, "deviceID", plist_new_string("aa:bb:cc:dd:ee:ff"));
  plist_dict_set_item(info, "model", plist_new_string("Receiver1,1"));
  plist_dict_set_item(info, "features", plist_new_uint(0x1C340405F8A00ULL));
  plist_dict_set_item(info, "srcvers", plist_new_string("366.0"));
  plist_dict_set_item(info, "date", plist_new_date(100, 0));
  plist_dict_set_item(info, "uid", plist_new_uid(3));
  seeds.push_back(serialise(info));
  return seeds;
}

void run_all(const std::vector<uint8_t>& body) {
  std::string error;
  uint16_t event_port = 0;
  qov::airplay_bplist::parse_setup1_event_port(body, event_port, error);
  qov::Setup2Result s2;
  qov::airplay_bplist::parse_setup2_stream(body, s2, error);
  qov::airplay_bplist::GetInfoIdentity id;
  qov::airplay_bplist::parse_get_info_identity(body, id, error);
}

// The self-test's RTSP answer parsers read any bytes too.
void run_rtsp(const std::vector<uint8_t>& bytes) {
  const qov::RtspResponse r = qov::parse_rtsp_response(bytes);
  std::string reason;
  qov::RtspSetup1Answer a1;
  qov::parse_setup1_response(r, a1, reason);
  qov::RtspSetup2Answer a2;
  qov::parse_setup2_response(r, a2, reason);
  qov::RtspRecordAnswer a3;
  qov::parse_record_response(r, a3, reason);
  // The same bytes once more as a body behind a valid head, so that the
  // property-text readers see them.
  std::vector<uint8_t> framed;
  const std::string head = "RTSP/1.0 200 OK\r\nRTP-Info: ";
  framed.insert(framed.end(), head.begin(), head.end());
  framed.insert(framed.end(), bytes.begin(), bytes.end());
  const std::string blank = "\r\n\r\n";
  framed.insert(framed.end(), blank.begin(), blank.end());
  framed.insert(framed.end(), bytes.begin(), bytes.end());
  const qov::RtspResponse f = qov::parse_rtsp_response(framed);
  qov::parse_setup1_response(f, a1, reason);
  qov::parse_setup2_response(f, a2, reason);
  qov::parse_record_response(f, a3, reason);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::vector<uint8_t>> seeds = make_seeds();
  if (size == 0 || (data[0] & 1) == 0) {
    run_all(std::vector<uint8_t>(data, data + size));
    run_rtsp(std::vector<uint8_t>(data, data + size));
    return 0;
  }
  // Patched answer: byte 1 picks the seed and byte 2 a cut, then pairs of
  // (position, value) overwrite bytes of it.
  if (size < 3) return 0;
  std::vector<uint8_t> body = seeds[data[1] % seeds.size()];
  const std::size_t cut = data[2] % 8;
  if (cut != 0 && cut < body.size()) body.resize(body.size() - cut * (body.size() / 16 + 1) % body.size());
  for (std::size_t i = 3; i + 1 < size && !body.empty(); i += 2) body[data[i] % body.size()] = data[i + 1];
  run_all(body);
  return 0;
}
