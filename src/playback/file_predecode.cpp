/*
 * Decodes an audio file ahead of time to 44.1 kHz stereo int16 and hands the PCM back in a
 * decision. qozypro_file_predecode_before_record decides whether to decode at all. It decodes only
 * for file sources that do not take the block route and are not stream type 103, and only with the
 * legacy predecode switched on and neither disable switch set. A decode that yields no PCM
 * requests a stop and clears the session globals. qozypro_win014_prepare_file_pcm_before_record
 * does the decode and measures the result for its log line.
 */
#include "playback/file_predecode.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/env.hpp"
#include "core/log_sink.hpp"
#include "core/text.hpp"
#include "playback/session_globals.hpp"
#include "sources/audio_file_decode.hpp"
#include "sources/file_source_router.hpp"
#include "state/shared_state.hpp"

namespace qov {

namespace {

constexpr const char* kDisabledLine =
    "qoAP_ WIN015_FILE_PREDECODE_BEFORE_SETUP_RECORD_DISABLED: reason=env_or_buffered_mode "
    "fallback=legacy_decode_after_SETUP_RECORD may_reproduce_no_audible_start";

// %f prints six decimal places.
std::string fixed6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

}  // namespace

uint64_t file_pcm_prefix_fnv64(const std::vector<int16_t>& samples) {
  uint64_t value = 0x14650fb0739d0383ULL;
  // Hashes at most the first 8192 samples (4096 stereo frames), each as its low byte then its high
  // byte, with an xor and then a multiply per byte.
  const std::size_t n = samples.size() < 8192 ? samples.size() : 8192;
  for (std::size_t i = 0; i < n; ++i) {
    const auto u = static_cast<uint16_t>(samples[i]);
    for (const uint8_t byte : {static_cast<uint8_t>(u & 0xFF), static_cast<uint8_t>(u >> 8)}) {
      value = (value ^ byte) * 0x100000001b3ULL;
    }
  }
  return value;
}

FilePredecodeResult qozypro_win014_prepare_file_pcm_before_record(const std::string& path, uint64_t resume_frame) {
  tx_log("qoAP_ WIN015_FILE_PREDECODE_BEFORE_SETUP_RECORD_BEGIN: reason=avoid_post_RECORD_silence_window "
         "first_RTP_must_be_ready_before_receiver_render_timeout path=" +
         escape_peer_text(path) + " resume_frame=" + std::to_string(resume_frame));
  FilePredecodeResult r;
  const auto t0 = std::chrono::steady_clock::now();
  std::string decode_log;
  std::vector<int16_t> samples = decode_audio_file_to_44100_stereo_i16(path, decode_log);
  r.decode_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  if (!decode_log.empty()) tx_log(decode_log);
  // A trailing odd sample is dropped so the vector holds whole frames.
  if (samples.size() % 2 != 0) samples.pop_back();
  if (samples.empty()) {
    // A decode of one lone sample holds no frame either.
    tx_log("qoAP_ WIN015_FILE_PREDECODE_BEFORE_SETUP_RECORD_ABORT: decoded_pcm_empty=true "
           "action=abort_before_HKP_SETUP_RECORD no_silent_receiver_session=true");
    // Returns with pcm unset, which the caller treats as a failure.
    return r;
  }
  double sum = 0.0;
  int peak = 0;
  for (const int16_t s : samples) {
    const double x = static_cast<double>(s) / 32768.0;
    sum += x * x;
    peak = std::max(peak, std::abs(static_cast<int>(s)));
  }
  r.frames = samples.size() / 2;
  // Mean square over all samples of both channels. Peak is the largest magnitude, so a single
  // -32768 sample gives a peak of 1.0.
  r.rms = std::sqrt(sum / static_cast<double>(samples.size()));
  r.peak = static_cast<double>(peak) / 32768.0;
  r.prefix_fnv64 = file_pcm_prefix_fnv64(samples);
  char fnv[17];
  std::snprintf(fnv, sizeof fnv, "%016llx", static_cast<unsigned long long>(r.prefix_fnv64));
  // Taken before the move below, which leaves samples in an unspecified state.
  const std::size_t sample_count = samples.size();
  r.pcm = std::make_shared<std::vector<int16_t>>(std::move(samples));
  // duration_ms uses integer division: 44100 frames give 1000 and 44099 give 999.
  tx_log("qoAP_ WIN015_FILE_PREDECODE_BEFORE_SETUP_RECORD_READY: frames=" + std::to_string(r.frames) +
         " samples=" + std::to_string(sample_count) + " duration_ms=" + std::to_string(r.frames * 1000 / 44100) +
         " decode_ms=" + std::to_string(r.decode_ms) + " source_rms_full=" + fixed6(r.rms) +
         " source_peak_full=" + fixed6(r.peak) + " pcm_prefix_fnv64=" + fnv +
         " action=connect_and_SETUP_RECORD_only_after_first_audio_packet_material_is_ready");
  return r;
}

FilePredecodeDecision qozypro_file_predecode_before_record(AudioSourceMode source_mode, uint32_t stream_type,
                                                           const std::string& path, uint64_t resume_frame,
                                                           PlaybackStopRequestFn request_stop) {
  FilePredecodeDecision d;
  // Non-file sources get the default-constructed decision; every file source gets at least
  // Disabled.
  if (source_mode != AudioSourceMode::AudioFile) return d;
  d.verdict = FilePredecodeVerdict::Disabled;
  if (file_source_takes_block_route(path)) {
    tx_log("qoAP_ WIP016E_PRE_RECORD_FULL_DECODE_DISABLED: reason=media_foundation_source_reader_block_pump "
           "large_or_compressed_file=true no_giant_pcm_vector=true base=WIP016B single_graph_preserved=true");
    tx_log(kDisabledLine);
    return d;
  }
  // Predecode is opt-in: without kEnableLegacyPredecodeEnv set it stays disabled. Stream type 103
  // or either disable switch also turns it off.
  if (stream_type == 103 || env_enabled(kWin015DisablePredecodeEnv) || env_enabled(kWin014DisablePredecodeEnv) ||
      !env_enabled(kEnableLegacyPredecodeEnv)) {
    tx_log(kDisabledLine);
    return d;
  }
  FilePredecodeResult r = qozypro_win014_prepare_file_pcm_before_record(path, resume_frame);
  // An empty pcm covers both a decode that produced nothing and one left with no whole frame.
  if (!r.pcm || r.pcm->empty()) {
    // The stop is requested before the session id and playback_active are cleared. The measured
    // result is still handed back with the AbortSession verdict.
    if (request_stop != nullptr) request_stop(StopSource::StrictPathAbort, "file_predecode_before_setup_record_failed");
    tx_log("qoAP_ WIN015_PLAYBACK_ABORT_BEFORE_HKP: reason=file_predecode_failed no_SETUP_RECORD_session_created=true");
    g_current_playback_session_id.store(0);
    g_state.playback_active.exchange(false);
    d.verdict = FilePredecodeVerdict::AbortSession;
    d.held = std::move(r);
    return d;
  }
  d.verdict = FilePredecodeVerdict::Ready;
  d.held = std::move(r);
  return d;
}

}  // namespace qov
