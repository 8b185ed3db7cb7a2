#include "alac/codec/dynamic_predictor.hpp"

#include "alac/codec/codec_types.hpp"

namespace qov::alac {

namespace {

// Keeps the low `chanbits` bits of v as a two's-complement value.
inline int32_t sign_extend(uint32_t v, uint32_t chanshift) {
  return static_cast<int32_t>(v << chanshift) >> chanshift;
}

inline int32_t sign_of(int32_t v) { return (v > 0) - (v < 0); }

bool valid_args(int32_t numactive, uint32_t chanbits, uint32_t denshift) {
  const bool order_ok = (numactive >= 0 && numactive <= static_cast<int32_t>(kMaxCoefs)) || numactive == 31;
  return order_ok && chanbits >= 1 && chanbits <= 32 && denshift >= 1 && denshift <= 15;
}

// The weighted sum of the numactive differences to the oldest sample `top`,
// with 32-bit wrap-around like the format's reference arithmetic, rounded and
// scaled by the denominator.
template <int32_t N>
inline int32_t prediction(const int32_t* hist_newest, const int16_t* coefs, int32_t numactive, int32_t top,
                          uint32_t denshift) {
  uint32_t sum = 0;
  const int32_t order = N > 0 ? N : numactive;  // N > 0: the order is known when compiling
  for (int32_t k = 0; k < order; ++k) {
    sum += static_cast<uint32_t>(static_cast<int32_t>(coefs[k])) *
           (static_cast<uint32_t>(hist_newest[-k]) - static_cast<uint32_t>(top));
  }
  const int64_t rounded = static_cast<int64_t>(static_cast<int32_t>(sum)) + (int64_t{1} << (denshift - 1));
  return static_cast<int32_t>(rounded >> denshift);
}

// Moves each coefficient one step against the residual's sign, oldest sample
// first, until the residual (reduced by each step's share) changes sign.
template <int32_t N>
inline void adapt(int32_t residual, const int32_t* hist_newest, int16_t* coefs, int32_t numactive, int32_t top,
                  uint32_t denshift) {
  if (N > 0) numactive = N;
  const int32_t sgn0 = sign_of(residual);
  if (sgn0 == 0) return;
  // 64-bit so that no value a damaged unit can carry overflows; for samples
  // of up to 17 bits this is the format's 32-bit arithmetic exactly.
  int64_t e = residual;
  for (int32_t m = numactive - 1; m >= 0; --m) {
    const int64_t dd = static_cast<int64_t>(top) - hist_newest[-m];
    const int32_t s = (dd > 0 ? 1 : (dd < 0 ? -1 : 0)) * sgn0;
    coefs[m] = static_cast<int16_t>(static_cast<uint16_t>(coefs[m] - s));
    e -= ((dd * s) >> denshift) * (numactive - m);
    if (e * sgn0 <= 0) break;
  }
}

// Loops for a known order (4 and 8, the orders the encoder uses): the
// differences to the oldest sample are formed once per sample for both the
// prediction and the adaptation. They take the same steps as prediction and
// adapt, whose top - newest[-m] is -d[m] here.
template <int32_t N>
inline int32_t fixed_prediction(const int32_t* newest, const int16_t* coefs, int32_t top, uint32_t denshift,
                                int64_t (&d)[N]) {
  uint32_t sum = 0;
  for (int32_t k = 0; k < N; ++k) {
    d[k] = static_cast<int64_t>(newest[-k]) - top;  // exact; its low 32 bits are the wrapped difference
    sum += static_cast<uint32_t>(static_cast<int32_t>(coefs[k])) * static_cast<uint32_t>(d[k]);
  }
  const int64_t rounded = static_cast<int64_t>(static_cast<int32_t>(sum)) + (int64_t{1} << (denshift - 1));
  return static_cast<int32_t>(rounded >> denshift);
}

// adapt in one loop for both signs: e * sign(residual) is |residual| less
// the steps' share so far, where a negative residual's step (-|d|) >> shift
// is minus (|d| + 2^shift - 1) >> shift. So each coefficient moves by the
// residual's sign times its difference's sign until the share reaches
// |residual|; a zero residual moves nothing and stops at once.
template <int32_t N>
inline void fixed_adapt(int32_t residual, const int64_t (&d)[N], int16_t* coefs, uint32_t denshift) {
  const int32_t s = (residual > 0) - (residual < 0);
  const int64_t mag = residual < 0 ? -int64_t{residual} : int64_t{residual};
  const int64_t bias = residual < 0 ? (int64_t{1} << denshift) - 1 : 0;
  int64_t share = 0;
  for (int32_t m = N - 1; m >= 0; --m) {
    const int64_t a = d[m] < 0 ? -d[m] : d[m];
    coefs[m] = static_cast<int16_t>(static_cast<uint16_t>(coefs[m] + s * ((d[m] > 0) - (d[m] < 0))));
    share += ((a + bias) >> denshift) * (N - m);
    if (mag <= share) return;
  }
}

template <int32_t N>
void pc_main_fixed(const int32_t* in, int32_t* pc, int32_t j, int32_t num, int16_t* coefs, uint32_t chanshift,
                   uint32_t denshift) {
  static_assert(N > 0);
  for (; j < num; ++j) {
    const int32_t top = in[j - (N + 1)];
    int64_t d[N];
    const int32_t pred = fixed_prediction<N>(&in[j - 1], coefs, top, denshift, d);
    const int32_t del = sign_extend(
        static_cast<uint32_t>(in[j]) - static_cast<uint32_t>(top) - static_cast<uint32_t>(pred), chanshift);
    pc[j] = del;
    fixed_adapt<N>(del, d, coefs, denshift);
  }
}

template <int32_t N>
void unpc_main_fixed(const int32_t* pc, int32_t* out, int32_t j, int32_t num, int16_t* coefs, uint32_t chanshift,
                     uint32_t denshift) {
  static_assert(N > 0);
  for (; j < num; ++j) {
    const int32_t top = out[j - (N + 1)];
    int64_t d[N];
    const int32_t pred = fixed_prediction<N>(&out[j - 1], coefs, top, denshift, d);
    out[j] = sign_extend(static_cast<uint32_t>(pc[j]) + static_cast<uint32_t>(top) + static_cast<uint32_t>(pred),
                         chanshift);
    fixed_adapt<N>(pc[j], d, coefs, denshift);
  }
}

template <int32_t N>
void pc_main(const int32_t* in, int32_t* pc, int32_t j, int32_t num, int16_t* coefs, int32_t numactive,
             uint32_t chanshift, uint32_t denshift) {
  const int32_t lim = numactive + 1;
  for (; j < num; ++j) {
    const int32_t top = in[j - lim];
    const int32_t* newest = &in[j - 1];
    const int32_t pred = prediction<N>(newest, coefs, numactive, top, denshift);
    const int32_t del = sign_extend(
        static_cast<uint32_t>(in[j]) - static_cast<uint32_t>(top) - static_cast<uint32_t>(pred), chanshift);
    pc[j] = del;
    adapt<N>(del, newest, coefs, numactive, top, denshift);
  }
}

template <int32_t N>
void unpc_main(const int32_t* pc, int32_t* out, int32_t j, int32_t num, int16_t* coefs, int32_t numactive,
               uint32_t chanshift, uint32_t denshift) {
  const int32_t lim = numactive + 1;
  for (; j < num; ++j) {
    const int32_t top = out[j - lim];
    const int32_t* newest = &out[j - 1];
    const int32_t pred = prediction<N>(newest, coefs, numactive, top, denshift);
    out[j] = sign_extend(static_cast<uint32_t>(pc[j]) + static_cast<uint32_t>(top) + static_cast<uint32_t>(pred),
                         chanshift);
    adapt<N>(pc[j], newest, coefs, numactive, top, denshift);
  }
}

}  // namespace

void init_coefs(int16_t* coefs, uint32_t denshift, int32_t numPairs) {
  if (coefs == nullptr || numPairs <= 0) return;
  const int32_t den = 1 << denshift;
  const int32_t start[3] = {(38 * den) >> 4, (-29 * den) >> 4, (-2 * den) >> 4};
  for (int32_t k = 0; k < numPairs; ++k) coefs[k] = static_cast<int16_t>(k < 3 ? start[k] : 0);
}

bool pc_block(const int32_t* in, int32_t* pc, int32_t num, int16_t* coefs, int32_t numactive, uint32_t chanbits,
              uint32_t denshift) {
  if (!valid_args(numactive, chanbits, denshift)) return false;
  if (num <= 0) return true;
  const uint32_t chanshift = 32U - chanbits;
  pc[0] = in[0];
  if (numactive == 0) {
    for (int32_t j = 1; j < num; ++j) pc[j] = in[j];
    return true;
  }
  if (numactive == 31) {
    for (int32_t j = 1; j < num; ++j)
      pc[j] = sign_extend(static_cast<uint32_t>(in[j]) - static_cast<uint32_t>(in[j - 1]), chanshift);
    return true;
  }
  // An all-zero block predicts zero everywhere and leaves the coefficients
  // as they are (a zero residual adapts nothing): digital silence skips the
  // loop.
  uint32_t any = 0;
  for (int32_t k = 0; k < num; ++k) any |= static_cast<uint32_t>(in[k]);
  if (any == 0) {
    for (int32_t k = 1; k < num; ++k) pc[k] = 0;
    return true;
  }
  int32_t j = 1;
  for (; j <= numactive && j < num; ++j)
    pc[j] = sign_extend(static_cast<uint32_t>(in[j]) - static_cast<uint32_t>(in[j - 1]), chanshift);
  if (numactive == 4) {
    pc_main_fixed<4>(in, pc, j, num, coefs, chanshift, denshift);
  } else if (numactive == 8) {
    pc_main_fixed<8>(in, pc, j, num, coefs, chanshift, denshift);
  } else {
    pc_main<0>(in, pc, j, num, coefs, numactive, chanshift, denshift);
  }
  return true;
}

bool unpc_block(const int32_t* pc, int32_t* out, int32_t num, int16_t* coefs, int32_t numactive, uint32_t chanbits,
                uint32_t denshift) {
  if (!valid_args(numactive, chanbits, denshift)) return false;
  if (num <= 0) return true;
  const uint32_t chanshift = 32U - chanbits;
  out[0] = pc[0];
  if (numactive == 0) {
    for (int32_t j = 1; j < num; ++j) out[j] = pc[j];
    return true;
  }
  if (numactive == 31) {
    for (int32_t j = 1; j < num; ++j)
      out[j] = sign_extend(static_cast<uint32_t>(pc[j]) + static_cast<uint32_t>(out[j - 1]), chanshift);
    return true;
  }
  // All-zero residuals rebuild an all-zero block and adapt nothing.
  uint32_t any = 0;
  for (int32_t k = 0; k < num; ++k) any |= static_cast<uint32_t>(pc[k]);
  if (any == 0) {
    for (int32_t k = 1; k < num; ++k) out[k] = 0;
    return true;
  }
  int32_t j = 1;
  for (; j <= numactive && j < num; ++j)
    out[j] = sign_extend(static_cast<uint32_t>(pc[j]) + static_cast<uint32_t>(out[j - 1]), chanshift);
  if (numactive == 4) {
    unpc_main_fixed<4>(pc, out, j, num, coefs, chanshift, denshift);
  } else if (numactive == 8) {
    unpc_main_fixed<8>(pc, out, j, num, coefs, chanshift, denshift);
  } else {
    unpc_main<0>(pc, out, j, num, coefs, numactive, chanshift, denshift);
  }
  return true;
}

}  // namespace qov::alac
