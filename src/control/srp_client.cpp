/*
 * Computes the client side of an SRP-6a exchange with OpenSSL big numbers and digests.
 * srp6a_client_compute parses the group prime from hex and checks the server key, then draws or
 * takes the private key. From these it derives k, u, x, v and the shared value S, and from S the
 * session key and both proofs. srp_pair_setup_client_proof calls it with the 3072-bit SHA-512
 * group, the user "Pair-Setup" and the PIN as password. Secret numbers live in secure or clearing
 * big-number allocations, and secret byte buffers are wiped by WipedBytes, by the SrpProofKix and
 * SrpClientTrace destructors, or on error paths.
 */
#include "control/srp_client.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "core/secure_wipe.hpp"

namespace qov {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kErrCtx[] = "BN_CTX_new failed";
constexpr char kErrN[] = "failed to parse SRP N";
constexpr char kErrBInvalid[] = "server public key B is invalid";
constexpr char kErrBModN[] = "server public key B mod N is zero";
constexpr char kErrAZero[] = "client public key A is zero";
constexpr char kErrUZero[] = "SRP scrambling parameter u is zero";
constexpr char kErrBaseZero[] = "SRP base is zero";
constexpr char kErrRandom[] = "SRP private key could not be drawn";
constexpr char kErrArith[] = "SRP big-number arithmetic failed";

// The 3072-bit prime of RFC 5054 Appendix A (RFC 3526 group 15).
constexpr char kN3072Hex[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D87602733EC86A64521F2B18177B200C"
    "BBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF";

// The 1024-bit prime of RFC 5054 Appendix A.
constexpr char kN1024Hex[] =
    "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813D692C6E0"
    "E0D5D8E250B98BE48E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC"
    "68EDBC3C05726CC02FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3";

// Username bytes: hashed with the password into x, and alone into M1.
const Bytes kPairSetupUser = {'P', 'a', 'i', 'r', '-', 'S', 'e', 't', 'u', 'p'};

// Clears the number's memory before freeing it, so each BnPtr, including those holding a, x and S,
// is cleared on release.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

const EVP_MD* md_of(SrpHash hash) { return hash == SrpHash::sha1 ? EVP_sha1() : EVP_sha512(); }

// Gives BN_bin2bn a real pointer even for an empty vector; a length of 0 is passed with it.
const uint8_t* nonnull(const Bytes& b) {
  static const uint8_t kEmpty = 0;
  return b.empty() ? &kEmpty : b.data();
}

BnPtr bn_from_bytes(const Bytes& b) { return BnPtr(BN_bin2bn(nonnull(b), static_cast<int>(b.size()), nullptr)); }

// A hash output read back as an unsigned big-endian number.
BnPtr bn_from_hash(const Bytes& digest) {
  // srp_hash_concat returns an empty vector on failure, so an empty digest becomes a null number
  // that callers report as an arithmetic error.
  if (digest.empty()) return nullptr;
  return bn_from_bytes(digest);
}

// Size 0 means no padding, so the result is exactly BN_num_bytes long; a g of 5 gives the single
// byte 0x05.
Bytes minimal_bytes(const BIGNUM* n) { return bn_to_padded(n, 0); }

// Run at the start of each computation, so a failure never leaves an earlier result in place.
void clear_proof(SrpProofKix& out) {
  wipe_bytes(out.session_key);
  out.client_public_key.clear();
  out.client_proof.clear();
  out.expected_server_proof.clear();
}

}  // namespace

const SrpGroup& srp_pair_setup_group() {
  static const SrpGroup kGroup{kN3072Hex, 5, SrpHash::sha512};
  return kGroup;
}

const SrpGroup& srp_rfc5054_1024_sha1_group() {
  static const SrpGroup kGroup{kN1024Hex, 2, SrpHash::sha1};
  return kGroup;
}

SrpProofKix::~SrpProofKix() { wipe_bytes(session_key); }

SrpClientTrace::~SrpClientTrace() {
  wipe_bytes(k);
  wipe_bytes(x);
  wipe_bytes(v);
  wipe_bytes(u);
  wipe_bytes(premaster_secret);
}

// Empty parts are skipped, so H(a | empty | b) equals H(a | b). Any OpenSSL failure returns an
// empty vector, the error signal callers check.
Bytes srp_hash_concat(SrpHash hash, const std::vector<Bytes>& parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md_of(hash), nullptr) != 1) return {};
  for (const auto& part : parts) {
    if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) return {};
  }
  // Sized for the largest digest, then cut to the real length: 20 bytes for SHA-1, 64 for SHA-512.
  Bytes out(EVP_MAX_MD_SIZE, 0);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) return {};
  out.resize(len);
  return out;
}

Bytes sha512_concat(const std::vector<Bytes>& parts) { return srp_hash_concat(SrpHash::sha512, parts); }

// Left-pads with zeros to size but never truncates. 0x0102 with size 4 gives 00 00 01 02, and with
// size 1 gives 01 02. A null number gives an empty vector.
Bytes bn_to_padded(const BIGNUM* n, std::size_t size) {
  if (n == nullptr) return {};
  const std::size_t minimal = static_cast<std::size_t>(BN_num_bytes(n));
  const std::size_t total = minimal > size ? minimal : size;
  Bytes out(total, 0);
  if (total > 0 && BN_bn2binpad(n, out.data(), static_cast<int>(total)) < 0) return {};
  return out;
}

bool srp6a_client_compute(const SrpGroup& group, const Bytes& username, const Bytes& password, const Bytes& salt,
                          const Bytes& server_public_key, SrpProofKix& out, std::string& err,
                          const Bytes* fixed_private_key, SrpClientTrace* trace) {
  // Outputs are cleared first. On every false return, err names the failure and out stays empty.
  clear_proof(out);
  const SrpHash h = group.hash;
  auto H = [h](const std::vector<Bytes>& parts) { return srp_hash_concat(h, parts); };

  // 1. Context and group.
  BnCtxPtr ctx(BN_CTX_secure_new());
  if (!ctx) {
    err = kErrCtx;
    return false;
  }
  BIGNUM* n_raw = nullptr;
  // BN_hex2bn returns how many characters it consumed, so a count below the string length means
  // trailing characters and the value is refused. A null n_hex gives 0 and fails here too.
  const int n_digits = group.n_hex == nullptr ? 0 : BN_hex2bn(&n_raw, group.n_hex);
  BnPtr N(n_raw);
  if (!N || n_digits <= 0 || static_cast<std::size_t>(n_digits) != std::strlen(group.n_hex) || BN_is_zero(N.get()) ||
      BN_is_one(N.get())) {
    err = kErrN;
    return false;
  }
  // PAD widens values to the byte length of N: 384 bytes for the 3072-bit group, 128 for the
  // 1024-bit one.
  const std::size_t L = static_cast<std::size_t>(BN_num_bytes(N.get()));
  auto PAD = [L](const BIGNUM* v) { return bn_to_padded(v, L); };
  BnPtr g(BN_new());
  if (!g || BN_set_word(g.get(), group.generator) != 1) {
    err = kErrArith;
    return false;
  }

  // 2. The server's public key.
  BnPtr B = server_public_key.empty() ? nullptr : bn_from_bytes(server_public_key);
  // An empty B, a zero B and, below, a multiple of N are all refused before B enters any
  // arithmetic.
  if (!B || BN_is_zero(B.get())) {
    err = kErrBInvalid;
    return false;
  }
  BnPtr b_mod_n(BN_new());
  if (!b_mod_n || BN_mod(b_mod_n.get(), B.get(), N.get(), ctx.get()) != 1) {
    err = kErrArith;
    return false;
  }
  if (BN_is_zero(b_mod_n.get())) {
    err = kErrBModN;
    return false;
  }

  // 3. The private key a and A = g^a mod N.
  BnPtr a;
  // A supplied private key replaces the random draw; only its parsing is checked.
  if (fixed_private_key != nullptr) {
    a = bn_from_bytes(*fixed_private_key);
    if (!a) {
      err = kErrArith;
      return false;
    }
  } else {
    a.reset(BN_secure_new());
    bool drawn = false;
    // A zero draw has probability 1/N; the bound only guards a broken generator.
    for (int attempt = 0; a && attempt < 64 && !drawn; ++attempt) {
      // Draws from [0, N) and redraws on zero. A generator failure, or 64 zero draws, ends in
      // kErrRandom.
      if (BN_priv_rand_range(a.get(), N.get()) != 1) break;
      drawn = !BN_is_zero(a.get());
    }
    if (!drawn) {
      err = kErrRandom;
      return false;
    }
  }
  // Marks the secret exponent for OpenSSL's constant-time exponentiation path.
  BN_set_flags(a.get(), BN_FLG_CONSTTIME);
  BnPtr A(BN_new());
  if (!A || BN_mod_exp(A.get(), g.get(), a.get(), N.get(), ctx.get()) != 1) {
    err = kErrArith;
    return false;
  }
  if (BN_is_zero(A.get())) {
    err = kErrAZero;
    return false;
  }
  // All three are padded to the length of N, the form in which k, u and the proofs hash them.
  const Bytes pad_a = PAD(A.get());
  const Bytes pad_b = PAD(B.get());
  const Bytes pad_n = PAD(N.get());

  // 4. k = H(PAD(N) | PAD(g)).
  const Bytes k_bytes = H({pad_n, PAD(g.get())});
  BnPtr k = bn_from_hash(k_bytes);

  // 5. u = H(PAD(A) | PAD(B)).
  const Bytes u_bytes = H({pad_a, pad_b});
  BnPtr u = bn_from_hash(u_bytes);
  if (!k || !u) {
    err = kErrArith;
    return false;
  }
  if (BN_is_zero(u.get())) {
    err = kErrUZero;
    return false;
  }

  // 6. x = H(salt | H(I | ":" | P)), the salt exactly as received.
  WipedBytes identity_hash(H({username, Bytes{':'}, password}));
  WipedBytes x_bytes(H({salt, identity_hash.get()}));
  BnPtr x = bn_from_hash(x_bytes.get());
  if (!x) {
    err = kErrArith;
    return false;
  }
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);

  // 7. v = g^x mod N.
  BnPtr v(BN_secure_new());
  // 8. base = (B - k*v mod N) mod N, in [0, N).
  BnPtr kv(BN_secure_new());
  BnPtr base(BN_secure_new());
  // Any allocation failure, or a failure in any of the three steps, gives the same arithmetic
  // error.
  if (!v || !kv || !base || BN_mod_exp(v.get(), g.get(), x.get(), N.get(), ctx.get()) != 1 ||
      BN_mod_mul(kv.get(), k.get(), v.get(), N.get(), ctx.get()) != 1 ||
      BN_mod_sub(base.get(), B.get(), kv.get(), N.get(), ctx.get()) != 1) {
    err = kErrArith;
    return false;
  }
  if (BN_is_zero(base.get())) {
    err = kErrBaseZero;
    return false;
  }

  // 9. S = base^(a + u*x) mod N, the exponent not reduced.
  BnPtr exponent(BN_secure_new());
  BnPtr S(BN_secure_new());
  // exponent = u*x + a, kept at full size, and flagged constant time before it is used.
  if (!exponent || !S || BN_mul(exponent.get(), u.get(), x.get(), ctx.get()) != 1 ||
      BN_add(exponent.get(), exponent.get(), a.get()) != 1) {
    err = kErrArith;
    return false;
  }
  BN_set_flags(exponent.get(), BN_FLG_CONSTTIME);
  if (BN_mod_exp(S.get(), base.get(), exponent.get(), N.get(), ctx.get()) != 1) {
    err = kErrArith;
    return false;
  }

  // 10. K = H(PAD(S)).
  WipedBytes pad_s(PAD(S.get()));
  Bytes K = H({pad_s.get()});

  // 11. M1 = H((H(PAD(N)) XOR H(g)) | H(I) | salt | PAD(A) | PAD(B) | K), with
  //     g in its minimal form.
  Bytes hn = H({pad_n});
  const Bytes hg = H({minimal_bytes(g.get())});
  const Bytes hi = H({username});
  // Any empty hash means a digest failure. K already holds secret bytes, so it is wiped before
  // returning.
  if (K.empty() || hn.empty() || hn.size() != hg.size() || hi.empty() || k_bytes.empty() || u_bytes.empty()) {
    wipe_bytes(K);
    err = kErrArith;
    return false;
  }
  for (std::size_t i = 0; i < hn.size(); ++i) hn[i] ^= hg[i];
  Bytes m1 = H({hn, hi, salt, pad_a, pad_b, K});
  // 12. M2 = H(PAD(A) | M1 | K).
  Bytes m2 = H({pad_a, m1, K});
  if (m1.empty() || m2.empty()) {
    wipe_bytes(K);
    err = kErrArith;
    return false;
  }

  // The trace receives copies of secret intermediates, which its destructor wipes.
  if (trace != nullptr) {
    trace->k = k_bytes;
    trace->x = x_bytes.get();
    trace->v = PAD(v.get());
    trace->u = u_bytes;
    trace->premaster_secret = pad_s.get();
  }
  // out is filled only here, so a caller sees either all four fields or none.
  out.client_public_key = pad_a;
  out.client_proof = std::move(m1);
  out.expected_server_proof = std::move(m2);
  out.session_key = std::move(K);
  return true;
}

bool srp_pair_setup_client_proof(const std::string& pin, const Bytes& salt, const Bytes& server_public_key,
                                 SrpProofKix& out, std::string& err) {
  // The PIN characters are the password bytes, held in WipedBytes so this copy is wiped after use.
  WipedBytes password(Bytes(pin.begin(), pin.end()));
  return srp6a_client_compute(srp_pair_setup_group(), kPairSetupUser, password.get(), salt, server_public_key, out,
                              err);
}

}  // namespace qov
