#pragma once
// The receiver side of SRP-6a (RFC 5054) as transient pair-setup uses it:
// the 3072-bit group of RFC 5054 Appendix A (the RFC 3526 MODP prime), g = 5,
// SHA-512, user "Pair-Setup", the PIN as password, and numbers padded to the
// byte length of N wherever they are hashed. Built on OpenSSL BIGNUM directly.
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/bn.h>

namespace qov::testpeer {

using Bytes = std::vector<uint8_t>;

Bytes peer_sha512(const std::vector<const Bytes*>& parts);

class PeerSrpServer {
 public:
  PeerSrpServer();
  ~PeerSrpServer();
  PeerSrpServer(const PeerSrpServer&) = delete;
  PeerSrpServer& operator=(const PeerSrpServer&) = delete;

  // Draws a salt and the secret b and computes v and B for this PIN.
  bool begin(const std::string& pin, std::string& reason);
  const Bytes& salt() const { return salt_; }
  // B padded to 384 bytes.
  const Bytes& public_key() const { return public_key_; }

  // Checks the sender's A and proof. On success the session key K and the
  // server proof are ready; a wrong proof gives false with reason
  // "client proof mismatch".
  bool verify_client(const Bytes& client_public_key, const Bytes& client_proof, std::string& reason);
  const Bytes& session_key() const { return session_key_; }
  const Bytes& server_proof() const { return server_proof_; }

  static constexpr std::size_t kPad = 384;

 private:
  void clear();
  BIGNUM* n_ = nullptr;
  BIGNUM* g_ = nullptr;
  BIGNUM* b_ = nullptr;
  BIGNUM* v_ = nullptr;
  BIGNUM* big_b_ = nullptr;
  Bytes salt_;
  Bytes public_key_;
  Bytes session_key_;
  Bytes server_proof_;
};

}  // namespace qov::testpeer
