// The runtime record and the session serializer: generation, phase and the
// shutdown and teardown flags.
#include "session/airplay_runtime.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "core/big_endian.hpp"
#include "core/build_identity.hpp"
#include "core/clock.hpp"
#include "core/rc2a.hpp"
#include "core/secure_wipe.hpp"

namespace qov {
namespace {

// Indexed by the numeric value of RtspControlSessionPhase, so the order must follow the
// enumerators 0 through 10; a phase added to the enum without a name here prints "Unknown".
const char* const kPhaseNames[] = {"Idle",     "Pairing", "SetupRecord",  "Streaming", "Degraded", "Recovering",
                                   "Faulted",  "Stopping", "TeardownSent", "Closed",    "Parked"};

// Indexed by the numeric value of EventWorkerEndReason (0 through 9), in the same order as the
// enumerators.
const char* const kEndReasonNames[] = {"not_observed",         "intentional_stop",      "peer_tcp_eof",
                                       "recv_error",           "invalid_frame_length",  "aead_decrypt_or_frame",
                                       "response_send",        "cipher_install_or_seal", "dirty_worker_start",
                                       "invalid_message_length"};

const char* bit(bool v) { return v ? "1" : "0"; }

}  // namespace

const char* rtsp_control_session_phase_name(RtspControlSessionPhase phase) {
  const auto i = static_cast<uint32_t>(phase);
  // The bounds check turns any value past the table, such as a cast from a wider integer, into
  // "Unknown" instead of reading beyond the array.
  return i < std::size(kPhaseNames) ? kPhaseNames[i] : "Unknown";
}

const char* event_worker_end_reason_name(EventWorkerEndReason reason) {
  const auto i = static_cast<uint32_t>(reason);
  return i < std::size(kEndReasonNames) ? kEndReasonNames[i] : "unknown";
}

// A function-local static gives one process-wide seam, built on first use; C++ makes that first
// construction thread-safe.
RuntimeRandomSeam& runtime_random_seam() {
  static RuntimeRandomSeam seam;
  return seam;
}

void RuntimeRandomSeam::reset() {
  crypto_bytes.store(nullptr);
  platform_bytes.store(nullptr);
}

namespace {

// The crypto library's generator; the OpenSSL error code of a failure in *error.
bool crypto_random_bytes(uint8_t* out, std::size_t n, unsigned long* error) {
  *error = 0;
  // RAND_bytes takes an int length, so a larger request fails here with *error left 0, and the
  // caller falls back to the kernel source.
  if (n > static_cast<std::size_t>(INT32_MAX)) return false;
  const RuntimeRandomSeam::CryptoBytes stand_in = runtime_random_seam().crypto_bytes.load();
  const int r = stand_in != nullptr ? stand_in(out, static_cast<int>(n)) : RAND_bytes(out, static_cast<int>(n));
  if (r == 1) return true;
  // The first code says why; the rest of the thread's queue is cleared so
  // no stale entry is taken for the cause of a later, unrelated failure.
  *error = ERR_get_error();
  ERR_clear_error();
  return false;
}

// The kernel's generator. A read may be cut short by a signal; the rest is
// read again, a bounded number of times. The errno of a failure in *error.
bool platform_random_bytes(uint8_t* out, std::size_t n, int* error) {
  // A ninth EINTR ends the loop with errno EINTR reported.
  constexpr int kInterruptionsTolerated = 8;
  *error = 0;
  const RuntimeRandomSeam::PlatformBytes stand_in = runtime_random_seam().platform_bytes.load();
  std::size_t got = 0;
  int interrupted = 0;
  while (got < n) {
    errno = 0;
    const ssize_t r = stand_in != nullptr ? stand_in(out + got, n - got, 0) : ::getrandom(out + got, n - got, 0);
    // A return of 0 or one larger than what is left falls through to failure, so got never passes
    // n and the loop cannot spin on a source that yields nothing.
    if (r > 0 && static_cast<std::size_t>(r) <= n - got) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR && ++interrupted <= kInterruptionsTolerated) continue;
    // An error, nothing read (the source would never finish), or more than
    // was asked for (the source cannot be trusted).
    *error = r < 0 ? errno : 0;
    return false;
  }
  return true;
}

}  // namespace

bool runtime_random_bytes(uint8_t* out, std::size_t n, const char* what, std::string& reason) {
  // A zero-length draw succeeds without touching either source or reason.
  if (n == 0) return true;
  unsigned long openssl_error = 0;
  if (crypto_random_bytes(out, n, &openssl_error)) return true;
  int platform_error = 0;
  // The kernel source refills the whole buffer from the start, so nothing from a failed crypto
  // draw survives a successful fallback.
  if (platform_random_bytes(out, n, &platform_error)) return true;
  // Nothing of a failed draw may be used: a predictable key or session URI
  // is worse than no session.
  wipe_memory(out, n);
  // Both failure codes are reported, and either may be 0 when its source failed without setting
  // one.
  reason = std::string("random source failed for ") + what + " (RAND_bytes openssl_error=" +
           std::to_string(openssl_error) + ", getrandom errno=" + std::to_string(platform_error) + ")";
  return false;
}

bool random_uuid_upper_kix(std::string& uuid, std::string& reason) {
  uint8_t b[16];
  if (!runtime_random_bytes(b, sizeof b, "session UUID", reason)) return false;
  // Sets the high nibble of byte 6 to 4, the UUID version field.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  // Sets the top two bits of byte 8 to 10, the RFC 4122 variant.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, giving groups of 4, 2, 2, 2 and 6 bytes: 32 hex
    // digits plus 4 dashes, the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  uuid = out;
  return true;
}

uint32_t stream_connection_id_from_unix_ms(uint64_t unix_ms) {
  // Truncation keeps the low 32 bits; for example 4294967296 ms becomes 0 and is returned as 1,
  // while 4294967297 becomes 1.
  const auto id = static_cast<uint32_t>(unix_ms);
  return id == 0 ? 1 : id;
}

uint32_t draw_stream_connection_id() {
  uint8_t b[4];
  unsigned long openssl_error = 0;
  // Only the crypto generator is tried, with its error code ignored; a failed or zero draw falls
  // back to the clock instead of the kernel source.
  if (crypto_random_bytes(b, sizeof b, &openssl_error)) {
    const uint32_t id = get_be32(b);
    if (id != 0) return id;
  }
  // system_clock_ns divided by 1000000 gives milliseconds since the epoch.
  return stream_connection_id_from_unix_ms(system_clock_ns() / 1000000ULL);
}

QoOwnedAirplayRuntime::QoOwnedAirplayRuntime() {
  // With both random sources failing the UUID stays empty; the handshake
  // draws a fresh one per session and fails there with the reason.
  std::string uuid, reason;
  // The failure reason is dropped here; only a successful draw is copied into both the session
  // record and the trace.
  if (random_uuid_upper_kix(uuid, reason)) {
    session.session_uuid = uuid;
    trace.session_uuid = uuid;
  }
}

QoOwnedAirplayRuntime::~QoOwnedAirplayRuntime() {
  // Threads are stopped before the key is wiped, so no side thread still reads stream_key while it
  // is cleared.
  shutdown_threads();
  wipe_memory(stream_key.data(), stream_key.size());
}

void QoOwnedAirplayRuntime::shutdown_threads() {
  // Every side thread is stopped before any socket is closed, so no thread is left reading a
  // closed descriptor.
  stop_event_channel_worker();
  stop_control_rtx_listener();
  stop_timing_responder();
  // Each descriptor is set to -1 after closing, so a later call skips it; this is what makes the
  // destructor's second call harmless.
  for (int* fd : {&event_socket, &control_socket, &timing_socket}) {
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  }
}

RtspControlSessionPhase QoOwnedAirplayRuntime::phase_snapshot() const {
  std::lock_guard lock(serializer_mutex);
  return phase;
}

void QoOwnedAirplayRuntime::begin_new_control_session_owned(std::string& log) {
  // Takes rtsp_control_mutex before serializer_mutex, the order every other path must follow to
  // avoid deadlock.
  std::lock_guard rtsp(rtsp_control_mutex);
  std::lock_guard ser(serializer_mutex);
  // fetch_add returns the old value, so adding 1 gives the new generation; the first session after
  // construction is generation 1.
  const uint64_t g = generation.fetch_add(1) + 1;
  // Flags left set by the previous session's shutdown or TEARDOWN are cleared so the new
  // generation can shut down once and send its own TEARDOWN.
  shutdown_in_progress.store(false);
  teardown_sent.store(false);
  markers.m6 = false;
  phase = RtspControlSessionPhase::Pairing;
  markers.m6_detail = "qoVASKgtk session serializer armed; initial encrypted /feedback not yet sent";
  // Without a bound endpoint the shadow record starts with an empty IP.
  rc2a::begin_session(g, bound_endpoint ? bound_endpoint->ip : std::string(), session.data_port,
                      session.control_port);
  log += rc2a::snapshot_line("RC2A_SHADOW_SESSION_START") + "\n";
  log += "qoVASKgtk SESSION_SERIALIZER_BEGIN: generation=" + std::to_string(g) +
         " phase=" + rtsp_control_session_phase_name(phase) +
         " shutdown_in_progress=false teardown_sent=false stale_stop_flags_cleared_by_main=true"
         " rtsp_control_mutex=enabled\n";
}

void QoOwnedAirplayRuntime::mark_control_streaming_owned(std::string& log) {
  std::lock_guard ser(serializer_mutex);
  // Streaming keeps the current generation; only begin_new_control_session_owned advances it.
  const uint64_t g = generation.load();
  phase = RtspControlSessionPhase::Streaming;
  rc2a::mark_streaming(g);
  log += "qoVASKgtk SESSION_SERIALIZER_STREAMING: generation=" + std::to_string(g) +
         " phase=" + rtsp_control_session_phase_name(phase) + " encrypted_rtsp_single_owner=true\n";
}

void QoOwnedAirplayRuntime::mark_control_recovering_owned(std::string& log) {
  std::lock_guard ser(serializer_mutex);
  phase = RtspControlSessionPhase::Recovering;
  log += "qoVASKgtk SESSION_SERIALIZER_RECOVERING: generation=" + std::to_string(generation.load()) +
         " phase=Recovering reason=rtsp_liveness_failure stale_session_rebuild_pending=true"
         " rtp_clock_preserved_until_close=true\n";
}

void QoOwnedAirplayRuntime::mark_control_degraded_owned(std::string& log) {
  std::lock_guard ser(serializer_mutex);
  // Only Streaming drops to Degraded; any other phase is kept but the line is still logged with
  // it.
  if (phase == RtspControlSessionPhase::Streaming) phase = RtspControlSessionPhase::Degraded;
  log += "qoVASKgtk SESSION_SERIALIZER_DEGRADED: generation=" + std::to_string(generation.load()) +
         " phase=" + rtsp_control_session_phase_name(phase) + " reason=heartbeat_soft_failure rtp_continues=true\n";
}

void QoOwnedAirplayRuntime::begin_control_shutdown_owned(std::string& log) {
  std::lock_guard ser(serializer_mutex);
  const uint64_t g = generation.load();
  // exchange returns the earlier value, so only the first caller per generation moves to Stopping
  // and parks the shadow record; later callers just log.
  if (shutdown_in_progress.exchange(true)) {
    log += "qoVASKgtk SESSION_SERIALIZER_SHUTDOWN_ALREADY_ACTIVE: generation=" + std::to_string(g) +
           " phase=" + rtsp_control_session_phase_name(phase) + "\n";
    return;
  }
  phase = RtspControlSessionPhase::Stopping;
  // The final snapshot is taken before the shadow record is parked.
  log += rc2a::snapshot_line("RC2A_SHADOW_FINAL") + "\n";
  rc2a::park_session(g, "session_shutdown");
  log += "qoVASKgtk SESSION_SERIALIZER_SHUTDOWN_BEGIN: generation=" + std::to_string(g) +
         " phase=Stopping feedback_suppressed_after_this_point=true teardown_must_serialize_with_feedback=true\n";
}

void QoOwnedAirplayRuntime::set_discovery_endpoint_proof(const MMarkerProofs& proof) {
  // Only the M7 and M8 proofs and their details are replaced; the other markers keep their values.
  std::lock_guard ser(serializer_mutex);
  markers.m7 = proof.m7;
  markers.m8 = proof.m8;
  markers.m7_detail = proof.m7_detail;
  markers.m8_detail = proof.m8_detail;
}

MMarkerProofs QoOwnedAirplayRuntime::setup_marker_snapshot() const {
  std::lock_guard ser(serializer_mutex);
  // Returns a copy taken under the lock, so the caller can read it after the lock is released.
  return markers;
}

TimingControlCounters QoOwnedAirplayRuntime::timing_control_counters_snapshot_owned() const {
  std::lock_guard ser(serializer_mutex);
  return counters;
}

StreamTraceState QoOwnedAirplayRuntime::stream_trace_snapshot_owned() const {
  std::lock_guard ser(serializer_mutex);
  return trace;
}

std::string QoOwnedAirplayRuntime::lifecycle_summary() const {
  bool strict = false;
  {
    std::lock_guard ser(serializer_mutex);
    // Only the marker check is taken under serializer_mutex; the event counters below are atomics
    // loaded one at a time, so the line is not a single instant's snapshot.
    strict = markers.strict_homepod_audio_ok();
  }
  return "build_package=" + qozeqx_build_package() + " fix_id=" + qozeqx_fix_id() +
         " strict_path_guard=qoAP_ connected=" + bit(connected) + " session_uuid=" + session.session_uuid +
         " stream_id=" + std::to_string(session.stream_id) + " dataPort=" + std::to_string(session.data_port) +
         " strict_homepod_audio_ok=" + bit(strict) + " event_connected=" + bit(session.event_connected) +
         " event_alive=" + bit(event_alive.load()) + " event_rx=" + std::to_string(event_rx.load()) +
         " event_tx=" + std::to_string(event_tx.load()) +
         " event_exit=" + event_worker_end_reason_name(event_end_reason.load());
}

bool QoOwnedAirplayRuntime::control_cipher_ready_locked() const {
  // The null check comes first because pairing_client exists only after a connection has been
  // made.
  return pairing_client != nullptr && pairing_client->control_cipher.installed();
}

}  // namespace qov
