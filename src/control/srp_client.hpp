#pragma once
// The client side of SRP-6a (RFC 5054) as one pure computation: from the
// server's salt and public key B to the client's public key A, its proof M1,
// the server proof M2 it expects and the session key K. Parametrised on the
// group, the generator and the hash; transient pair-setup uses the 3072-bit
// group of RFC 5054 with g = 5 and SHA-512.
//
// PAD(x) is x big-endian, left-padded to the byte length of N. The secrets
// (a, x, v, S and the exponent a + u*x) never leave this computation; every
// copy is wiped before its memory is released.
#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qov {

enum class SrpHash : uint8_t { sha1 = 0, sha512 = 1 };

struct SrpGroup {
  const char* n_hex;   // N as hexadecimal text, parsed at each call
  unsigned generator;  // g
  SrpHash hash;
};

// The pair-setup parameters: RFC 5054's 3072-bit N (the 3072-bit MODP group
// of RFC 3526), g = 5, SHA-512.
const SrpGroup& srp_pair_setup_group();
// RFC 5054's 1024-bit N with g = 2 and SHA-1, the group of its test vectors.
const SrpGroup& srp_rfc5054_1024_sha1_group();

// The result of one computation. The session key is wiped on destruction.
struct SrpProofKix {
  SrpProofKix() = default;
  SrpProofKix(const SrpProofKix&) = delete;
  SrpProofKix& operator=(const SrpProofKix&) = delete;
  ~SrpProofKix();

  std::vector<uint8_t> client_public_key;      // PAD(A)
  std::vector<uint8_t> client_proof;           // M1
  std::vector<uint8_t> expected_server_proof;  // M2
  std::vector<uint8_t> session_key;            // K = H(PAD(S))
};

// The intermediate numbers of one computation, PAD-ded, for checking the
// computation against published vectors. It holds secrets: it is wiped on
// destruction and must never reach a log.
struct SrpClientTrace {
  SrpClientTrace() = default;
  SrpClientTrace(const SrpClientTrace&) = delete;
  SrpClientTrace& operator=(const SrpClientTrace&) = delete;
  ~SrpClientTrace();

  std::vector<uint8_t> k, x, v, u, premaster_secret;
};

// Hash of the concatenation of the parts, in order.
std::vector<uint8_t> srp_hash_concat(SrpHash hash, const std::vector<std::vector<uint8_t>>& parts);
// SHA-512 over the concatenation of the parts, 64 bytes.
std::vector<uint8_t> sha512_concat(const std::vector<std::vector<uint8_t>>& parts);
// Unsigned big-endian bytes, left-padded with zeros to size; a number whose
// minimal length is size or more comes out at its minimal length. 0 gives
// size zero bytes. Empty when n is null.
std::vector<uint8_t> bn_to_padded(const BIGNUM* n, std::size_t size);

// The SRP-6a client computation. salt is hashed exactly as received; B is the
// server's public key as unsigned big-endian bytes. a is drawn uniformly from
// [1, N) unless fixed_private_key is given (published test vectors). False
// with the failure in err: "BN_CTX_new failed", "failed to parse SRP N",
// "server public key B is invalid", "server public key B mod N is zero",
// "client public key A is zero", "SRP scrambling parameter u is zero",
// "SRP base is zero", or "SRP private key could not be drawn".
bool srp6a_client_compute(const SrpGroup& group, const std::vector<uint8_t>& username,
                          const std::vector<uint8_t>& password, const std::vector<uint8_t>& salt,
                          const std::vector<uint8_t>& server_public_key, SrpProofKix& out, std::string& err,
                          const std::vector<uint8_t>* fixed_private_key = nullptr, SrpClientTrace* trace = nullptr);

// Transient pair-setup's computation: the group above, user name
// "Pair-Setup" and the PIN's ASCII digits as the password.
bool srp_pair_setup_client_proof(const std::string& pin, const std::vector<uint8_t>& salt,
                                 const std::vector<uint8_t>& server_public_key, SrpProofKix& out, std::string& err);

}  // namespace qov
