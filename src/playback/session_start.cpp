/*
 * Starts a playback session without doing network or audio work on the caller's thread.
 * play_audio_to_airrx claims the shared busy flag in one atomic step and resets the per-session
 * records and playback control. It then copies the request into a SessionRequest and starts the
 * session thread while holding g_playback_thread_mu, after which run_playback_session owns the
 * busy flag. A refused thread start, or an exception after the claim, goes through
 * release_failed_start, which clears the current session id and the busy flag.
 */
#include "playback/session_start.hpp"

#include <cmath>
#include <cstdio>
#include <string_view>
#include <thread>

#include "core/contained.hpp"
#include "core/crash_context.hpp"
#include "core/log_sink.hpp"
#include "core/thread_start.hpp"
#include "diagnostics/level_meter.hpp"
#include "diagnostics/stop_audit.hpp"
#include "playback/session_globals.hpp"
#include "playback/session_seams.hpp"
#include "playback/stop_requests.hpp"
#include "state/shared_state.hpp"

namespace qov {

std::mutex g_playback_thread_mu;
std::atomic<uint64_t> g_next_session_id{1};

namespace {

// A start that did not reach its session thread gives the process back: no
// session current, not busy, and one line with the reason when it can be
// written.
void release_failed_start(const char* what) noexcept {
  // Uses the same order as session_end: the session id is cleared first and the busy flag last.
  g_current_playback_session_id.store(0);
  g_state.playback_active.store(false);
  tx_log_contained([what] {
    return std::string("qoVASKgtk PLAYBACK_THREAD_CREATE_EXCEPTION: ") + (what != nullptr ? what : "unknown exception");
  });
}

}  // namespace

void play_audio_to_airrx(const std::string& target_ip, const std::string& name_keyword, float gain,
                         int endpoint_ordinal, const std::string& endpoint_id, unsigned seconds) noexcept {
  // Claimed: this call took the busy flag and no session thread owns it yet.
  bool claimed = false;
  run_contained(
      [&] {
        install_playback_crash_probes();
        install_stream_stop_request_hook();
        {
          std::lock_guard lock(g_playback_thread_mu);
          // A finished earlier thread is joined here only when no session is active. A running one
          // is left alone, and the exchange below turns this call away.
          if (g_playback_thread.joinable() && !g_state.playback_active.load()) g_playback_thread.join();
        }
        // exchange makes the check and the claim one step, so two concurrent callers cannot both
        // pass.
        if (g_state.playback_active.exchange(true)) {
          tx_log("Playback already busy.");
          return;
        }
        claimed = true;
        const uint64_t id = g_next_session_id.fetch_add(1);
        // A stop left over from the previous session is cleared before anything in this session
        // reads it.
        g_state.stop_requested.store(false);
        g_gui_first_m1_m10_pass_gate_seen.store(false);
        g_gui_first_m1_m10_pass_posted.store(false);
        stop_audit_reset_for_session(id);
        g_current_playback_session_id.store(id);
        patch5_set_crash_context("session_reset", "playback_worker_start", "stop_source_reset");
        tx_log("qoVASKgtk STOP_SOURCE_RESET: session_id=" + std::to_string(id) +
               " stop_flag=false first_stop_source=None");
        g_level_meter.reset();
        // Output files of an earlier run are deleted from the working directory, and the results
        // are ignored, so a missing file changes nothing.
        std::remove("qoAP_M13_PCM_ENTERING_ALAC.wav");
        std::remove("qoAP_M14_LOCAL_ALAC_DECODE_FIRST100.wav");
        {
          std::lock_guard lock(g_state.mu);
          g_state.playback.set_volume(gain);
          // A NaN gain is replaced by kMinLinearGain. Any other value is stored as passed and left
          // to set_volume.
          if (std::isnan(gain)) g_state.playback.set_volume(static_cast<float>(kMinLinearGain));
          const LatencyProfileSpec spec = latency_profile_spec(g_state.buffer_profile);
          g_state.playback.set_buffer_profile(spec.push_frames, spec.prebuffer_frames);
        }
        tx_log(
            "qoVASKgtk PLAYBACK_CONTROL_RESET: stale stop ignored via g_state.stop=false; volume/profile copied into "
            "PlaybackControl for new session");
        std::string log;
        {
          std::lock_guard lock(g_state.runtime_mu);
          g_state.runtime.begin_new_control_session_owned(log);
        }
        if (!log.empty()) {
          // Only one trailing newline is trimmed before logging.
          if (log.back() == '\n') log.pop_back();
          tx_log(log);
        }
        const bool prefer_ipv6 = g_state.prefer_ipv6.load();

        std::unique_lock lock(g_playback_thread_mu);
        // The previous session thread releases the busy flag in session_end before it returns. It
        // can therefore still be joinable here, and it is joined before g_playback_thread is
        // reused.
        if (g_playback_thread.joinable()) g_playback_thread.join();
        tx_log(
            "qoVASKgtk PLAYBACK_THREAD_CREATE: spawning background worker from GTK callback; GTK thread will not run "
            "network/ALAC work directly.");
        SessionRequest req;
        req.target_ip = target_ip;
        req.name_keyword = name_keyword;
        req.gain = gain;
        req.endpoint_ordinal = endpoint_ordinal;
        req.endpoint_id = endpoint_id;
        req.seconds = seconds;
        req.session_id = id;
        req.prefer_ipv6 = prefer_ipv6;
        std::string why;
        // The request is moved into the thread's lambda. On success, the thread owns it and the
        // busy flag.
        if (start_named_thread(
                g_playback_thread, "playback session",
                [req = std::move(req)]() mutable { run_playback_session(std::move(req)); }, why)) {
          claimed = false;  // the session thread releases the busy flag from here on
          return;
        }
        // The lock is dropped before the failure is logged.
        lock.unlock();
        claimed = false;
        // The line carries the system's own words for the refusal, as the
        // exception of a refused thread start gives them; none when even the
        // reason could not be built.
        constexpr std::string_view kStartPrefix = "playback session thread could not start: ";
        // Example: a why of "playback session thread could not start: X" is logged as just "X",
        // and any other text is logged whole. An empty why logs the unknown-exception text.
        const std::size_t skip = std::string_view(why).starts_with(kStartPrefix) ? kStartPrefix.size() : 0;
        release_failed_start(why.empty() ? nullptr : why.c_str() + skip);
      },
      [&](const char* what) noexcept {
        // Nothing is released for an exception before the claim or after the thread started. In
        // the first case the flag was never taken by this call; in the second it belongs to the
        // session thread.
        if (claimed) release_failed_start(what);
      },
      nullptr);
}

}  // namespace qov
