/*
 * Generates deterministic interleaved 16-bit stereo blocks for encoder tests. SignalRng is a
 * xorshift64 generator and the only source of randomness; make_block draws from it to pick
 * per-block parameters such as frequency, amplitude, period or cut point, and per-sample values
 * for the noisy kinds, then writes through clip16 so out-of-range doubles saturate. The same seed
 * and the same call order reproduce the same blocks. Passing the running frame count as phase
 * keeps the time base of the tone, music, square and burst kinds continuous across blocks.
 * block_kind_name gives each kind a label for test messages.
 */
#pragma once
// Deterministic test material for the ALAC encoders: blocks of interleaved
// 16-bit stereo frames of many kinds (tones, sweeps, squares, noise, silence,
// transitions, extremes, partial blocks), reproducible from a seed.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace qov::test {

// Count is a sentinel rather than a signal: it bounds the name table and lets tests cycle kinds
// with i % Count; make_block leaves a Count block silent.
enum class BlockKind : int {
  Silence, Tone, MusicLike, Sweep, Square, FullNoise, QuietNoise, SpeechBursts, Transition,
  ExtremeConstant, ExtremeAlternate, ExtremeSplit, Impulses, DcOffset, RampClip, Count
};

// The names array must stay in enum order; Count or any out-of-range value yields "Unknown".
inline const char* block_kind_name(BlockKind k) {
  static const char* names[] = {"silence", "tone", "music", "sweep", "square", "full_noise", "quiet_noise",
                                "speech_bursts", "transition", "extreme_constant", "extreme_alternate",
                                "extreme_split", "impulses", "dc_offset", "ramp_clip"};
  const int i = static_cast<int>(k);
  return i >= 0 && i < static_cast<int>(BlockKind::Count) ? names[i] : "Unknown";
}

class SignalRng {
 public:
  // A zero state would stay zero forever under the xor-shift steps, so a zero seed is replaced by
  // a fixed nonzero one.
  explicit SignalRng(uint64_t seed) : s_(seed ? seed : 0x9E3779B97F4A7C15ULL) {}
  uint64_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  // n must be nonzero; the only caller with a variable bound, Transition, guards frames before
  // calling.
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
  // Keeps the top 53 bits of the state and scales them into a double in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  // Takes bits 20 to 35 of the state and reinterprets them as signed, covering the full
  // -32768..32767 range.
  int16_t sample() { return static_cast<int16_t>(static_cast<uint16_t>(next() >> 20)); }

 private:
  uint64_t s_;
};

inline int16_t clip16(double v) {
  if (v > 32767.0) return 32767;
  if (v < -32768.0) return -32768;
  return static_cast<int16_t>(std::lrint(v));
}

// `frames` frames of the given kind; `phase` continues a signal across blocks.
inline std::vector<int16_t> make_block(BlockKind kind, uint32_t frames, SignalRng& rng, uint64_t phase = 0) {
  // pcm[2*i] is the left sample of frame i and pcm[2*i+1] the right; every kind starts from all
  // zeros.
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * 2U, 0);
  const double sr = 44100.0;
  const double two_pi = 6.283185307179586;
  auto set = [&](uint32_t i, double l, double r) {
    pcm[2 * i] = clip16(l);
    pcm[2 * i + 1] = clip16(r);
  };
  switch (kind) {
    case BlockKind::Silence:
      break;
    case BlockKind::Tone: {
      const double f = 50.0 + rng.unit() * 12000.0;
      const double a = 100.0 + rng.unit() * 32000.0;
      const double pr = rng.unit() * two_pi;
      for (uint32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(phase + i) / sr;
        set(i, a * std::sin(two_pi * f * t), a * std::sin(two_pi * f * t + pr));
      }
      break;
    }
    case BlockKind::MusicLike: {
      // base is 110 Hz times a semitone ratio for k in 0..35, so at most about 830 Hz. The four
      // partials sum to at most 2.0 and a stays below 11000, so left peaks near 22000 and right
      // (0.8*2.0 + 0.2 = 1.8) near 19800, and neither clips.
      const double base = 110.0 * std::pow(2.0, rng.below(36) / 12.0);
      const double a = 2000.0 + rng.unit() * 9000.0;
      for (uint32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(phase + i) / sr;
        const double env = 0.5 + 0.5 * std::sin(two_pi * 3.0 * t);
        const double s = std::sin(two_pi * base * t) + 0.5 * std::sin(two_pi * base * 1.5 * t) +
                         0.3 * std::sin(two_pi * base * 2.0 * t) + 0.2 * std::sin(two_pi * base * 3.01 * t);
        set(i, a * env * s, a * env * (0.8 * s + 0.2 * std::sin(two_pi * base * 1.25 * t)));
      }
      break;
    }
    case BlockKind::Sweep: {
      const double f0 = 20.0 + rng.unit() * 500.0, f1 = 1000.0 + rng.unit() * 20000.0;
      const double a = 1000.0 + rng.unit() * 31000.0;
      double ph = 0;
      for (uint32_t i = 0; i < frames; ++i) {
        // Frequency rises linearly from f0 toward f1 across the block and phase is accumulated, so
        // the sweep has no jumps; it ignores phase and restarts in every block.
        const double f = f0 + (f1 - f0) * i / std::max<uint32_t>(frames, 1);
        ph += two_pi * f / sr;
        set(i, a * std::sin(ph), -a * std::sin(ph * 0.5));
      }
      break;
    }
    case BlockKind::Square: {
      const uint32_t period = 2 + rng.below(200);
      const double a = 1.0 + rng.unit() * 32767.0;
      const bool full = rng.below(3) == 0;
      for (uint32_t i = 0; i < frames; ++i) {
        // Each half of the square lasts period/2+1 frames; for example period 10 gives runs of 6
        // high frames then 6 low.
        const bool hi = ((phase + i) / (period / 2 + 1)) % 2 == 0;
        if (full) {
          pcm[2 * i] = hi ? 32767 : -32768;
          pcm[2 * i + 1] = hi ? -32768 : 32767;
        } else {
          set(i, hi ? a : -a, hi ? a * 0.5 : -a * 0.5);
        }
      }
      break;
    }
    case BlockKind::FullNoise:
      for (auto& s : pcm) s = rng.sample();
      break;
    case BlockKind::QuietNoise: {
      const uint32_t bits = 1 + rng.below(10);
      // bits is 1..10 and values span [-2^(bits-1), 2^(bits-1)-1]; for example bits 3 gives
      // below(8) minus 4, that is -4..3.
      for (auto& s : pcm) s = static_cast<int16_t>(static_cast<int32_t>(rng.below(1U << bits)) - (1 << (bits - 1)));
      break;
    }
    case BlockKind::SpeechBursts: {
      const double f = 100.0 + rng.unit() * 200.0;
      for (uint32_t i = 0; i < frames; ++i) {
        // Time is cut into 97-frame segments and every third segment, starting with the first, is
        // silent.
        const bool on = ((phase + i) / 97) % 3 != 0;
        // A noise value is drawn on every frame, silent ones included, so the generator's sequence
        // does not depend on the on/off pattern; noise stays within about ±4096.
        const double noise = static_cast<double>(rng.sample()) / 8.0;
        const double v = on ? 6000.0 * std::sin(two_pi * f * (phase + i) / sr) + noise : 0.0;
        set(i, v, v * 0.9);
      }
      break;
    }
    case BlockKind::Transition: {
      // cut is in [0, frames), so at least the last frame carries signal whenever frames is
      // nonzero.
      const uint32_t cut = frames ? rng.below(frames) : 0;
      const int mode = static_cast<int>(rng.below(4));
      for (uint32_t i = 0; i < frames; ++i) {
        if (i < cut) continue;  // silence first
        switch (mode) {
          case 0: set(i, 20000.0 * std::sin(two_pi * 440.0 * i / sr), 0); break;
          case 1: pcm[2 * i] = rng.sample(); pcm[2 * i + 1] = rng.sample(); break;
          case 2: pcm[2 * i] = 32767; pcm[2 * i + 1] = -1; break;  // V = 32768 after a zero run
          default: pcm[2 * i] = -32768; pcm[2 * i + 1] = 32767; break;
        }
      }
      break;
    }
    case BlockKind::ExtremeConstant: {
      const int16_t vals[] = {32767, -32768, 0, 1, -1};
      // Each channel independently takes one of five extreme or near-zero values, giving 25
      // possible pairs.
      const int16_t l = vals[rng.below(5)], r = vals[rng.below(5)];
      for (uint32_t i = 0; i < frames; ++i) {
        pcm[2 * i] = l;
        pcm[2 * i + 1] = r;
      }
      break;
    }
    case BlockKind::ExtremeAlternate:
      for (uint32_t i = 0; i < frames; ++i) {
        pcm[2 * i] = (i % 2) ? 32767 : -32768;
        // Left flips every frame starting at -32768; right is 32767 only on frames divisible by 3.
        pcm[2 * i + 1] = (i % 3) ? -32768 : 32767;
      }
      break;
    case BlockKind::ExtremeSplit:
      for (uint32_t i = 0; i < frames; ++i) {
        pcm[2 * i] = 32767;
        pcm[2 * i + 1] = -32768;
      }
      break;
    case BlockKind::Impulses: {
      const uint32_t pl = 1 + rng.below(64), pr = 1 + rng.below(64);
      for (uint32_t i = 0; i < frames; ++i) {
        // Left impulses are full scale with a random sign, and a random value is drawn only on
        // impulse frames.
        if (i % pl == 0) pcm[2 * i] = static_cast<int16_t>(rng.below(2) ? 32767 : -32768);
        if (i % pr == 0) pcm[2 * i + 1] = rng.sample();
      }
      break;
    }
    case BlockKind::DcOffset: {
      const int16_t l = rng.sample(), r = rng.sample();
      for (uint32_t i = 0; i < frames; ++i) {
        pcm[2 * i] = l;
        // Right jitters by -1, 0 or +1 around the constant r.
        pcm[2 * i + 1] = static_cast<int16_t>(r + static_cast<int16_t>(rng.below(3)) - 1);
      }
      break;
    }
    case BlockKind::RampClip:
      // Left rises 230 per frame from -40000: frames 0 to 31 clip at -32768 and frame 32 is
      // -32640; frames 317 and later clip at 32767. Right mirrors it.
      for (uint32_t i = 0; i < frames; ++i) set(i, -40000.0 + 230.0 * i, 40000.0 - 230.0 * i);
      break;
    case BlockKind::Count:
      break;
  }
  return pcm;
}

}  // namespace qov::test
