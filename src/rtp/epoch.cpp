#include "rtp/epoch.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "core/clock.hpp"
#include "core/env.hpp"

namespace qov {
namespace {

// An override counts as given when it is set and an unsigned number can be
// read from its start (0x prefix hexadecimal, leading 0 octal, else decimal).
std::optional<uint64_t> env_override_u64(const char* name) {
  const auto v = env_get(name);
  if (!v) return std::nullopt;
  const char* begin = v->c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::strtoull(begin, &end, 0);
  if (end == begin) return std::nullopt;
  return static_cast<uint64_t>(parsed);
}

// One 32-bit value from the kernel's non-blocking random source, with
// OpenSSL's generator as the fallback should the syscall be refused.
uint32_t draw_u32() {
  uint32_t v = 0;
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t n = ::getrandom(&v, sizeof v, 0);
    if (n == static_cast<ssize_t>(sizeof v)) return v;
    if (n < 0 && errno != EINTR) break;
  }
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) == 1) return v;
  // Neither source answered: these values identify a stream, they protect
  // nothing, so the clocks are good enough.
  return static_cast<uint32_t>(steady_clock_ns() ^ (system_clock_ns() >> 7));
}

}  // namespace

RtpEpoch make_rtp_epoch() {
  RtpEpoch e;

  const auto seq_env = env_override_u64("QOZYGTK_INITIAL_RTP_SEQ");
  const uint32_t seq_draw = draw_u32();
  std::string seq_text;
  if (seq_env) {
    const uint16_t v = static_cast<uint16_t>(*seq_env);
    e.initial_seq = v == 0 ? 1 : v;
    const bool bypassed = !(v == 0 || (v >= kRtpSeqSafeMin && v <= kRtpSeqSafeMax));
    seq_text = std::string("env_override_QOZYGTK_INITIAL_RTP_SEQ safe_default_range_bypassed=") +
               (bypassed ? "true" : "false");
  } else {
    e.initial_seq = static_cast<uint16_t>(seq_draw % kRtpSeqSafeMax + 1);
    seq_text = "safe_low_range_random min=" + std::to_string(kRtpSeqSafeMin) +
               " max=" + std::to_string(kRtpSeqSafeMax);
  }

  const auto ssrc_env = env_override_u64("QOZYGTK_INITIAL_RTP_SSRC");
  const uint32_t ssrc_draw = draw_u32();
  e.ssrc = ssrc_env ? static_cast<uint32_t>(*ssrc_env) : ssrc_draw;
  if (e.ssrc == 0) e.ssrc = kFallbackRtpSsrc;

  const std::string wrap_text =
      " packets_until_raw_wrap_from_start=" + std::to_string(65536u - static_cast<uint32_t>(e.initial_seq));

  if (const auto qpc = env_override_u64("QOZYGTK_WASAPI_QPC_100NS")) {
    const uint64_t v = *qpc;
    e.initial_rtp_timestamp = qpc_100ns_to_44100_ticks(v) ^ draw_u32();
    e.description = "QOZYGTK_WASAPI_QPC_100NS=" + std::to_string(v) +
                    " -> 44.1kHz ticks salt_xor=random seq_source=" + seq_text + wrap_text;
  } else if (const auto ts = env_override_u64("QOZYGTK_INITIAL_RTP_TIMESTAMP_44100")) {
    e.initial_rtp_timestamp = static_cast<uint32_t>(*ts);
    e.description = "QOZYGTK_INITIAL_RTP_TIMESTAMP_44100 direct seq_source=" + seq_text + wrap_text;
  } else {
    e.initial_rtp_timestamp = system_time_to_44100_ticks() ^ draw_u32();
    e.description = "system_time_44k salt_xor=random seq_source=" + seq_text + wrap_text;
  }
  return e;
}

}  // namespace qov
