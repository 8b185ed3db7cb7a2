// Transient pair-setup: M1/M2 and M3/M4 as TLV8 bodies over two plain RTSP
// round trips, SRP-6a as the proof of a shared PIN, and the control cipher
// installed from the session key K.
#include <openssl/crypto.h>

#include "control/rtsp_client.hpp"
#include "control/srp_client.hpp"
#include "control/tlv8.hpp"
#include "core/env.hpp"
#include "core/secure_wipe.hpp"
#include "core/text.hpp"

namespace qov {
namespace {

constexpr uint8_t kTlvSalt = 2;
constexpr uint8_t kTlvPublicKey = 3;
constexpr uint8_t kTlvProof = 4;
constexpr uint8_t kTlvState = 6;
constexpr uint8_t kTlvError = 7;

const RtspHeaderList kHkpHeaders = {{"X-Apple-HKP", "4"}};

// Gives the first byte of an item as 0..255, or 0 when the item is absent or empty, so a missing
// state item reads as state 0 and fails the state checks below.
int first_byte_or_zero(const Tlv8Map& m, uint8_t type) {
  const auto it = m.find(type);
  return (it != m.end() && !it->second.empty()) ? it->second[0] : 0;
}

// Gives a copy of the item's value; an absent item and an empty item look the same to callers, and
// both fail the emptiness checks on salt, public key and proof.
std::vector<uint8_t> value_or_empty(const Tlv8Map& m, uint8_t type) {
  const auto it = m.find(type);
  return it != m.end() ? it->second : std::vector<uint8_t>{};
}

// Names of the pair-setup error codes a receiver may send in an error item.
std::string tlv_error_name(int code) {
  // Codes 0 and anything above 7 fall to "unlisted"; for example an item byte of 2 gives
  // "authentication".
  switch (code) {
    case 1: return "unknown";
    case 2: return "authentication";
    case 3: return "backoff";
    case 4: return "max_peers";
    case 5: return "max_tries";
    case 6: return "unavailable";
    case 7: return "busy";
    default: return "unlisted";
  }
}

// The receiver's error item, when it sent one: "code=<n> (<name>)".
bool error_item(const Tlv8Map& m, std::string& text) {
  const auto it = m.find(kTlvError);
  if (it == m.end()) return false;
  // An error item with an empty value reports code -1 and the name "empty", so it still counts as
  // a refusal.
  const int code = it->second.empty() ? -1 : it->second[0];
  text = "code=" + std::to_string(code) + " (" + (code < 0 ? std::string("empty") : tlv_error_name(code)) + ")";
  return true;
}

// Only exactly four bytes, each '0'..'9', pass: "4826" passes, while " 4826" (five bytes) and
// "48a6" fail.
bool pin_is_four_digits(const std::string& pin) {
  if (pin.size() != 4) return false;
  for (char c : pin)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool AirPlayRtspPairingClient::pair_setup_transient(const std::string& pin_text, std::string& log) {
  // The normalized PIN is a local copy that is wiped on every return up to the SRP step, and right
  // after that step whatever its result.
  std::string pin = normalize_transient_pin_kix(pin_text);
  // The printable form is taken before validation, so pairing_proof.pin is set even when the PIN
  // is refused.
  const std::string shown = transient_pin_for_log(pin);
  pairing_proof.pin = shown;
  if (!pin_is_four_digits(pin)) {
    wipe_bytes(pin);
    pairing_proof.last_error = "invalid transient PIN; expected four ASCII digits, normally 4826";
    log += "HKP PIN ERROR: " + pairing_proof.last_error + "\n";
    return false;
  }
  std::string err;

  // M1 -> M2
  const std::vector<uint8_t> m1 = build_hkp_transient_pair_setup_m1_tlv_kix();
  pairing_proof.m1_sent = true;
  pairing_proof.m1_body_hex = hex_preview_kix(m1, 64);
  log += "HKP 04 M1_WIRE_SHAPE_TRANSIENT_FLAGS: method=POST uri=/pair-setup content_type=application/octet-stream "
         "header=X-Apple-HKP:4 pin=" + shown + " body_len=" + std::to_string(m1.size()) +
         " body_hex=" + pairing_proof.m1_body_hex + " expected_body_hex=000100060101130410000000\n";
  // Both rounds go to the same URI with the same extra header; the answer is read in the clear
  // because no cipher exists yet.
  auto m2 = send_plain_rtsp("POST", "/pair-setup", "application/octet-stream", m1, kHkpHeaders, err);
  if (!m2) {
    wipe_bytes(pin);
    pairing_proof.last_error = err;
    log += "HKP 04 PAIR_SETUP_M1_SEND_FAIL: " + err + "\n";
    return false;
  }
  if (m2->status != 200) {
    wipe_bytes(pin);
    pairing_proof.last_error = "pair-setup M1/M2 status=" + std::to_string(m2->status);
    log += "HKP 04 PAIR_SETUP_M1_M2_FAIL: " + pairing_proof.last_error + " body_hex=" + hex_preview_kix(m2->body, 128) +
           "\n";
    return false;
  }
  const Tlv8Map m2_items = parse_tlv8_kix(m2->body);
  const int m2_state = first_byte_or_zero(m2_items, kTlvState);
  const std::vector<uint8_t> salt = value_or_empty(m2_items, kTlvSalt);
  const std::vector<uint8_t> server_public_key = value_or_empty(m2_items, kTlvPublicKey);
  // M2 counts as received only when the state is 2 and both salt and server public key are
  // non-empty.
  pairing_proof.m2_received = m2_state == 2 && !salt.empty() && !server_public_key.empty();
  log += "HKP 04 PAIR_SETUP_M1_M2_OK: pin=" + shown + " hkp=4 m1_body_len=" + std::to_string(m1.size()) +
         " status=200 m2_body_len=" + std::to_string(m2->body.size()) + " m2_state=" + std::to_string(m2_state) +
         " salt_len=" + std::to_string(salt.size()) + " server_public_key_len=" + std::to_string(server_public_key.size()) +
         "\n";
  std::string error_text;
  // The error item is checked before the M2 contents and overrides m2_received, so an answer that
  // carries both an error and valid items is still a refusal.
  if (error_item(m2_items, error_text)) {
    // A receiver that refuses says so in an error item; its code is the reason.
    wipe_bytes(pin);
    pairing_proof.m2_received = false;
    pairing_proof.last_error = "pair-setup M2 error TLV " + error_text;
    log += "HKP 04 PAIR_SETUP_M2_ERROR: " + pairing_proof.last_error + "\n";
    return false;
  }
  if (!pairing_proof.m2_received) {
    wipe_bytes(pin);
    pairing_proof.last_error = "M2 lacks state=2/salt/server public key";
    return false;
  }

  // SRP and M3 -> M4
  SrpProofKix proof;
  // The SRP step turns the PIN, salt and server public key into the client public key, the client
  // proof, the server proof it expects and the session key K.
  const bool srp_ok = srp_pair_setup_client_proof(pin, salt, server_public_key, proof, err);
  wipe_bytes(pin);
  if (!srp_ok) {
    pairing_proof.last_error = err;
    log += "HKP 05 SRP_M3_BUILD_FAIL: " + err + "\n";
    return false;
  }
  // M3 carries state 3, the client public key and the client proof.
  const std::vector<uint8_t> m3 =
      tlv8_encode_kix({{kTlvState, {0x03}}, {kTlvPublicKey, proof.client_public_key}, {kTlvProof, proof.client_proof}});
  pairing_proof.m3_sent = true;
  log += "HKP 05 PAIR_SETUP_M3_TX: pin=" + shown + " hkp=4 client_public_key_len=" +
         std::to_string(proof.client_public_key.size()) + " client_proof_len=" + std::to_string(proof.client_proof.size()) +
         " body_len=" + std::to_string(m3.size()) + "\n";
  auto m4 = send_plain_rtsp("POST", "/pair-setup", "application/octet-stream", m3, kHkpHeaders, err);
  if (!m4) {
    pairing_proof.last_error = err;
    log += "HKP 06 PAIR_SETUP_M4_RECV_FAIL: " + err + "\n";
    return false;
  }
  if (m4->status != 200) {
    pairing_proof.last_error = "pair-setup M4 status=" + std::to_string(m4->status);
    log += "HKP 06 PAIR_SETUP_M4_FAIL: " + pairing_proof.last_error + " body_hex=" + hex_preview_kix(m4->body, 128) +
           "\n";
    return false;
  }
  const Tlv8Map m4_items = parse_tlv8_kix(m4->body);
  const int m4_state = first_byte_or_zero(m4_items, kTlvState);
  const std::vector<uint8_t> server_proof = value_or_empty(m4_items, kTlvProof);
  // m4_received reflects the state byte alone, before the error item and the proof are checked.
  pairing_proof.m4_received = m4_state == 4;
  // The receiver must prove that it knows the PIN too: without a matching
  // server proof the key below could be shared with anyone.
  if (error_item(m4_items, error_text)) {
    pairing_proof.last_error = "pair-setup M4 error TLV " + error_text;
    log += "HKP 06 PAIR_SETUP_M4_ERROR: " + pairing_proof.last_error + "\n";
    return false;
  }
  if (m4_state != 4) {
    pairing_proof.last_error = "pair-setup M4 state=" + std::to_string(m4_state) + " expected 4";
    log += "HKP 06 PAIR_SETUP_M4_BAD_STATE: " + pairing_proof.last_error + "\n";
    return false;
  }
  if (server_proof.empty()) {
    pairing_proof.last_error = "HKP pair-setup M4 server proof missing";
    log += "HKP 06 PAIR_SETUP_M4_SERVER_PROOF_MISSING: server_proof_len=0\n";
    return false;
  }
  // The length check comes first so that CRYPTO_memcmp, which compares in constant time, never
  // reads past the shorter buffer; a proof of the wrong length is a mismatch.
  if (server_proof.size() != proof.expected_server_proof.size() ||
      CRYPTO_memcmp(server_proof.data(), proof.expected_server_proof.data(), server_proof.size()) != 0) {
    pairing_proof.last_error = "HKP pair-setup M4 server proof mismatch";
    log += "HKP 06 PAIR_SETUP_M4_SERVER_PROOF_MISMATCH: server_proof_len=" + std::to_string(server_proof.size()) + "\n";
    return false;
  }

  // Key and cipher
  wipe_bytes(pairing_session_key);
  pairing_session_key = proof.session_key;
  // Only this fingerprint of K goes into the log and the proof record.
  pairing_proof.session_key_hash_only = fnv64_hex(pairing_session_key);
  log += "HKP 06 PAIR_SETUP_M4_OK: pin=" + shown + " hkp=4 m4_body_len=" + std::to_string(m4->body.size()) +
         " server_proof_len=" + std::to_string(server_proof.size()) +
         " session_key_hash_only=" + pairing_proof.session_key_hash_only + "\n";
  RtspCipherDirection direction = RtspCipherDirection::normal_write_read;
  // Unset, or any value other than these four spellings after lowercasing, keeps the normal
  // direction; "SWAP" becomes "swap" and selects the swapped one.
  if (const auto d = env_get("QOZYGTK_RTSP_CIPHER_DIRECTION")) {
    const std::string v = qozypro_dualmoon_workers1_ascii_lower(*d);
    if (v == "swapped" || v == "swap" || v == "reverse" || v == "reversed")
      direction = RtspCipherDirection::swapped_read_write;
  }
  // When the install fails, K stays stored, so reinstall_control_cipher can try again with the
  // same key.
  if (!control_cipher.install_from_pairing_session_key(pairing_session_key, err, direction)) {
    pairing_proof.last_error = "control cipher install failed: " + err;
    log += "HKP 09 CONTROL_CIPHER_INSTALL_FAIL: " + err + "\n";
    return false;
  }
  pairing_proof.control_cipher_installed = true;
  log += "HKP 07 READY_FOR_ENCRYPTED_RTSP: PIN 4826 transient SRP M1/M2/M3/M4 completed; SETUP1 will now be sent "
         "through qo-owned encrypted RTSP frame codec\n";
  log += "HKP 09 CONTROL_CIPHER_INSTALLED: Vorn HKDF-SHA512 + ChaCha20-Poly1305 RTSP frame codec is active direction=" +
         control_cipher.direction_label() + " brenk_label_order=true\n";
  return true;
}

// Works only after a pair-setup that stored K; it installs the cipher again from that key in the
// given direction without a new pairing round trip.
bool AirPlayRtspPairingClient::reinstall_control_cipher(RtspCipherDirection direction, std::string& log) {
  if (pairing_session_key.empty()) {
    log += "HKP 09 CONTROL_CIPHER_REINSTALL_FAIL: no stored SRP session key\n";
    return false;
  }
  std::string err;
  const bool ok = control_cipher.install_from_pairing_session_key(pairing_session_key, err, direction);
  if (ok) {
    // On failure the installed flag is left as it was.
    pairing_proof.control_cipher_installed = true;
    log += "HKP 09 CONTROL_CIPHER_REINSTALLED: direction=" + control_cipher.direction_label() + " nonces_reset=true\n";
  } else {
    log += "HKP 09 CONTROL_CIPHER_REINSTALL_FAIL: " + err + "\n";
  }
  return ok;
}

}  // namespace qov
