/*
 * Server half of SRP-6a pair-setup on OpenSSL. begin derives the verifier v and public key B from
 * a fresh salt and secret b. verify_client then takes the client's A and proof, computes the
 * shared secret and checks the proof, then stores the session key and server proof. The BIGNUMs
 * and buffers are members shared by both calls, so begin must come first. begin and the destructor
 * clear all of them, and verify_client wipes the earlier key and proof before it starts.
 * peer_sha512 hashes a list of byte strings as one concatenation.
 */
#include "peer/rtsp/peer_srp_server.hpp"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace qov::testpeer {
namespace {

struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Left-pads to kPad = 384 bytes; a longer number gives an empty result, which verify_client reads
// as A too long.
Bytes pad(const BIGNUM* x) {
  Bytes out(PeerSrpServer::kPad, 0);
  if (BN_num_bytes(x) > static_cast<int>(PeerSrpServer::kPad)) return {};
  BN_bn2binpad(x, out.data(), static_cast<int>(out.size()));
  return out;
}

// Big-endian with no leading zeros, so g = 5 hashes as the single byte 05.
Bytes minimal(const BIGNUM* x) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(x)));
  BN_bn2bin(x, out.data());
  return out;
}

BnPtr from_bytes(const Bytes& b) { return BnPtr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

void wipe(Bytes& b) {
  // OPENSSL_cleanse overwrites the bytes before the size drops, so secrets do not stay in the
  // released storage.
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

const Bytes kUser = {'P', 'a', 'i', 'r', '-', 'S', 'e', 't', 'u', 'p'};

}  // namespace

Bytes peer_sha512(const std::vector<const Bytes*>& parts) {
  // Empty parts are skipped since they add nothing to the hash. Any failure gives an empty result
  // rather than a partial digest.
  Bytes out(64, 0);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (c == nullptr) return {};
  bool ok = EVP_DigestInit_ex(c, EVP_sha512(), nullptr) == 1;
  for (const Bytes* p : parts) {
    if (ok && !p->empty()) ok = EVP_DigestUpdate(c, p->data(), p->size()) == 1;
  }
  unsigned int len = 0;
  if (ok) ok = EVP_DigestFinal_ex(c, out.data(), &len) == 1 && len == 64;
  EVP_MD_CTX_free(c);
  return ok ? out : Bytes{};
}

PeerSrpServer::PeerSrpServer() = default;
PeerSrpServer::~PeerSrpServer() { clear(); }

void PeerSrpServer::clear() {
  // Each pointer is freed and nulled, so begin can run again and the destructor never frees twice.
  for (BIGNUM** p : {&n_, &g_, &b_, &v_, &big_b_}) {
    BN_clear_free(*p);
    *p = nullptr;
  }
  wipe(salt_);
  wipe(public_key_);
  wipe(session_key_);
  wipe(server_proof_);
}

bool PeerSrpServer::begin(const std::string& pin, std::string& reason) {
  clear();
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  n_ = BN_get_rfc3526_prime_3072(nullptr);
  g_ = BN_new();
  b_ = BN_new();
  v_ = BN_new();
  big_b_ = BN_new();
  if (!ctx || !n_ || !g_ || !b_ || !v_ || !big_b_ || BN_set_word(g_, 5) != 1) {
    reason = "peer SRP allocation failed";
    return false;
  }
  // A 16-byte salt is drawn fresh for each begin.
  salt_.assign(16, 0);
  if (RAND_bytes(salt_.data(), static_cast<int>(salt_.size())) != 1) {
    reason = "peer salt draw failed";
    return false;
  }
  // x = H(salt | H(I | ":" | P)), v = g^x mod N
  Bytes colon = {':'};
  Bytes password(pin.begin(), pin.end());
  Bytes inner = peer_sha512({&kUser, &colon, &password});
  Bytes xh = peer_sha512({&salt_, &inner});
  // x is the 64-byte digest read as a big-endian number; the digest bytes are wiped once x holds
  // them.
  BnPtr x = from_bytes(xh);
  wipe(xh);
  wipe(inner);
  wipe(password);
  if (!x || BN_mod_exp(v_, g_, x.get(), n_, ctx.get()) != 1) {
    reason = "peer verifier failed";
    return false;
  }
  // k = H(PAD(N) | PAD(g)); B = (k*v + g^b) mod N with b a fresh 256-bit secret.
  Bytes pn = pad(n_), pg = pad(g_);
  BnPtr k = from_bytes(peer_sha512({&pn, &pg}));
  BnPtr kv(BN_new()), gb(BN_new());
  // Redraws until b is nonzero, since b = 0 would make g^b equal 1.
  do {
    if (BN_rand(b_, 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
      reason = "peer secret draw failed";
      return false;
    }
  } while (BN_is_zero(b_));
  if (!k || !kv || !gb || BN_mod_mul(kv.get(), k.get(), v_, n_, ctx.get()) != 1 ||
      BN_mod_exp(gb.get(), g_, b_, n_, ctx.get()) != 1 ||
      BN_mod_add(big_b_, kv.get(), gb.get(), n_, ctx.get()) != 1) {
    reason = "peer public key failed";
    return false;
  }
  // B is padded to 384 bytes, so the key sent in M2 and hashed later always has one length.
  public_key_ = pad(big_b_);
  return true;
}

bool PeerSrpServer::verify_client(const Bytes& client_public_key, const Bytes& client_proof,
                                  std::string& reason) {
  // Wiped first, so a failed call always leaves both key and proof empty.
  wipe(session_key_);
  wipe(server_proof_);
  if (big_b_ == nullptr) {
    reason = "peer SRP not started";
    return false;
  }
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  BnPtr a = from_bytes(client_public_key);
  BnPtr amod(BN_new()), u, vu(BN_new()), avu(BN_new()), s(BN_new());
  if (!ctx || !a || !amod || !vu || !avu || !s) {
    reason = "peer SRP allocation failed";
    return false;
  }
  // RFC 5054 2.5.4: abort when A % N == 0.
  if (BN_nnmod(amod.get(), a.get(), n_, ctx.get()) != 1 || BN_is_zero(amod.get())) {
    reason = "client public key A mod N is zero";
    return false;
  }
  // PAD(A) is hashed into both u and M1.
  Bytes pa = pad(a.get());
  if (pa.empty()) {
    reason = "client public key A too long";
    return false;
  }
  // u = H(PAD(A) | PAD(B)); a zero u is refused below.
  u = from_bytes(peer_sha512({&pa, &public_key_}));
  // S = (A * v^u) ^ b mod N
  if (!u || BN_is_zero(u.get()) || BN_mod_exp(vu.get(), v_, u.get(), n_, ctx.get()) != 1 ||
      BN_mod_mul(avu.get(), amod.get(), vu.get(), n_, ctx.get()) != 1 ||
      BN_mod_exp(s.get(), avu.get(), b_, n_, ctx.get()) != 1) {
    reason = "peer premaster secret failed";
    return false;
  }
  Bytes ps = pad(s.get());
  // K = H(PAD(S)), 64 bytes.
  Bytes key = peer_sha512({&ps});
  wipe(ps);
  // M1 = H(H(N) xor H(g) | H(I) | salt | A | B | K), g hashed in its minimal form.
  Bytes pn = pad(n_);
  Bytes gmin = minimal(g_);
  Bytes hn = peer_sha512({&pn});
  Bytes hg = peer_sha512({&gmin});
  // XORs the two 64-byte digests byte by byte into hn.
  for (std::size_t i = 0; i < hn.size(); ++i) hn[i] ^= hg[i];
  Bytes hi = peer_sha512({&kUser});
  Bytes expected = peer_sha512({&hn, &hi, &salt_, &pa, &public_key_, &key});
  // Lengths are compared first, so a short proof fails before CRYPTO_memcmp, which takes the same
  // time wherever the bytes differ.
  if (client_proof.size() != expected.size() ||
      CRYPTO_memcmp(client_proof.data(), expected.data(), expected.size()) != 0) {
    wipe(key);
    reason = "client proof mismatch";
    return false;
  }
  // M2 = H(PAD(A) | M1 | K); client_proof equals M1 at this point.
  server_proof_ = peer_sha512({&pa, &client_proof, &key});
  session_key_ = std::move(key);
  return true;
}

}  // namespace qov::testpeer
