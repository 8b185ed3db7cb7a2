/*
 * Filters, stamps and routes every log line. tx_log and tx_alac_log test cheap substring tokens
 * first, so a dropped line costs no clock read. keep_line then stamps the line, passes it to the
 * empty file stage, offers it to the console and optionally echoes it to stdout. A higher layer
 * installs the console push function later through an atomic pointer; until then, console lines
 * are discarded.
 */
#include "core/log_sink.hpp"

#include <cstdio>
#include <mutex>

#include "core/env.hpp"
#include "core/log_stamp.hpp"

namespace qov {

// The gate flag opens once a transport chain line is seen; the posted flag lets the plain pair go
// out once. This file sets both to true and never back.
std::atomic<bool> g_gui_first_m1_m10_pass_gate_seen{false};
std::atomic<bool> g_gui_first_m1_m10_pass_posted{false};

namespace {

std::atomic<ConsolePushFn> g_console_push{nullptr};

// All tokens match as case-sensitive substrings anywhere in the line, so FAIL also matches inside
// FAILED.
constexpr const char* kErrorTokens[] = {"ERROR", "FAIL", "ABORT", "EXCEPTION", "UNAVAILABLE", "CRASH"};

constexpr const char* kRetiredTokens[] = {
    "AUDIO_RENDER_HEALTH_1S",
    "M11_RENDER_CONTINUITY_PROOF",
    "M13_RECEIVER_VOLUME_SET_PARAMETER_OK",
    "M14_LOCAL_ALAC_DECODE_AUDIBLE_WAV_OK",
    "M15_FULL_STREAM_PCM_QUALITY_PROOF",
    "M15_FULL_STREAM_PCM_QUALITY_FINAL",
    "RENDER_CONTINUITY_RESULT",
    "RECEIVER_VOLUME_RESULT",
    "LOCAL_ALAC_DECODE_RESULT",
    "PCM_QUALITY_RESULT",
};

constexpr const char* kHotPathTokens[] = {
    "RTP_TRACE", "RTP_PACKET", "RTP_SEND", "SENDTO", "ALAC_LANE_PACKET", "QOALAC_PACKET",
    "AG0_APPLE_ORACLE_COMPARE", "AG0_APPLE_ORACLE_PACKET", "PACKET_DUMP", "SENDER_THREAD",
    "AUDIO_WORKER", "HOMEPOD_SPSC", "DDR_READER", "PT84", "PT85", "PT86",
    "MASTER_CLOCK_GRAPH_HEALTH_1S", "ROUTE_INTERFACE_EVENT_DETAIL", "ROUTE_SUSPECT_TRANSITION_DETAIL",
    "PACKET_QUEUE_FRAME_CEILING_CLAMP_5S", "PACKET_SPSC_FRAME_CEILING_DROP", "RECEIVER_PLL_1S",
};

constexpr const char* kConsoleNeedles[] = {
    "BUILD_BANNER",
    "ALAC_BACKEND_DROPDOWN_READY",
    "ALAC_BACKEND_MODE_SELECTED",
    "LAB_ALAC32_GUI_PROBE",
    "LAB_AP2_ALAC24_48K_STREAM_IDENTITY_AUDIT",
    "ALAC32_LAB_MODE",
    "HOTPATH_LOG_TOGGLE",
    "CONSOLE_LOG_",
    "PLAY_UI_PROFILE_CAPTURED",
    "RC2A5_SOURCE_CAPTURE_ORDER",
    "RC2A_SHADOW_SESSION_START",
    "ROUTE_INTERFACE_EVENT_DETAIL",
    "ROUTE_SUSPECT_TRANSITION_DETAIL",
    "PACKET_QUEUE_FRAME_CEILING_CLAMP_5S",
    "PACKET_SPSC_FRAME_CEILING_DROP",
    "GUI_STATUS",
    kDdrCachePrimeTag,
    "M1_M10_TRANSPORT_CHAIN",
    "TRANSPORT_RESULT",
    "RENDER_EXTENSION_RESULT",
    "Playback worker finished",
    "ACCEPTANCE_RESULT: PASS",
    "ACCEPTANCE_RESULT: FAIL",
    "M1-M10",
    "SESSION_HEALTH_FINAL",
    "STRICT_PATH_GUARD_ABORT",
    "SETUP_RECORD_ABORT",
    "Playback aborted",
    "AUDIO_WORKER_EXCEPTION",
    "UNHANDLED",
    "TERMINATE_HANDLER",
    "CRASH",
    "ERROR",
    "FAIL",
    "ABORT",
    "WSA",
    "RTP_TRACE_STEP_08_SENDTO_OK_FIRST_PACKET",
    "AG0_APPLE_ORACLE_RUNTIME_BEGIN",
    "AG0_APPLE_ORACLE_EXIT",
    "AG0_FULLCHAIN_TRANSITION",
    "packet_mode=escape_fallback reason=oracle_mismatch",
    "fallback_reason=oracle_mismatch",
    "oracle_no_mismatch_so_far=false",
    "qoALACenc_OracleKVBGold",
    "WIP016H11H_1000HZ_100S_USER_PROMPT",
    "WIP016H11H_1000HZ_100S_PROGRESS",
    "WIP016H11H_1000HZ_100S_PURE_TONE_TEST_RESULT",
    "WIP016H11H_LOG_TIMESTAMP_POLICY",
};
// The counts are pinned because needle numbers are 1-based array positions: inserting a needle
// shifts the number of every later one.
static_assert(sizeof(kConsoleNeedles) / sizeof(kConsoleNeedles[0]) == 48);
static_assert(sizeof(kHotPathTokens) / sizeof(kHotPathTokens[0]) == 22);

template <std::size_t N>
bool holds_any(const std::string& line, const char* const (&tokens)[N]) {
  for (const char* t : tokens) {
    if (line.find(t) != std::string::npos) return true;
  }
  return false;
}

void push_console(const std::string* lines, std::size_t count) {
  ConsolePushFn fn = g_console_push.load(std::memory_order_acquire);
  if (fn != nullptr) fn(lines, count);
}

bool console_verbose() {
  return env_enabled("QOZYGTK_GUI_VERBOSE_LOG") || env_enabled("QOZYGTK_VERBOSE") ||
         env_enabled("QOZYGTK_CONSOLE_LOG");
}

bool echo_enabled() { return env_enabled("QOZYGTK_CONSOLE_LOG") || env_enabled("QOZYGTK_VERBOSE"); }

void keep_line(const std::string& line, bool echo) {
  const std::string stamped = qozypro_h11f_stamp_log_line(line);
  append_runtime_log_file(stamped);
  qozygtk_push_gui_log_if_critical(stamped);
  if (echo && echo_enabled()) {
    std::fwrite(stamped.data(), 1, stamped.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

}  // namespace

void set_log_console_push(ConsolePushFn fn) { g_console_push.store(fn, std::memory_order_release); }

bool log_line_has_error_token(const std::string& line) { return holds_any(line, kErrorTokens); }
bool log_line_has_retired_token(const std::string& line) { return holds_any(line, kRetiredTokens); }
bool log_line_has_hot_path_token(const std::string& line) { return holds_any(line, kHotPathTokens); }

// The first needle in array order wins, not the first one in the line: a line with both GUI_STATUS
// and BUILD_BANNER gives 1, and one with only GUI_STATUS gives 16.
int log_line_console_needle(const std::string& line) {
  int index = 1;
  for (const char* n : kConsoleNeedles) {
    if (line.find(n) != std::string::npos) return index;
    ++index;
  }
  return 0;
}

// An error token overrides the retired list: a PCM_QUALITY_RESULT line holding FAIL is still kept.
void tx_log(const std::string& line) {
  const bool error = log_line_has_error_token(line);
  if (!error && log_line_has_retired_token(line)) return;
  keep_line(line, true);
}

// Hot-path packet traces are dropped here too unless they carry an error token, and kept lines are
// never echoed to stdout.
void tx_alac_log(const std::string& line) {
  const bool error = log_line_has_error_token(line);
  if (!error && log_line_has_retired_token(line)) return;
  if (!error && log_line_has_hot_path_token(line)) return;
  keep_line(line, false);
}

void tx_trace_banner(const std::string& text) { tx_log("=== " + text + " ==="); }

void append_runtime_log_file(const std::string& stamped_line) {
  // The file stage is kept as a stage of its own so a log file could be added
  // in one place; this build writes none.
  static std::mutex file_mu;
  std::unique_lock lock(file_mu, std::try_to_lock);
  (void)stamped_line;
}

bool qozygtk_post_first_m1_m10_pass_plain_to_gui_if_seen(const std::string& text) {
  bool seen_here = false;
  std::size_t start = 0;
  // Using <= visits the empty piece after a trailing newline, so "a\n" splits into "a" and ""; a
  // trailing carriage return is stripped from each piece.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string::npos ? text.size() : nl;
    std::string piece = text.substr(start, end - start);
    if (!piece.empty() && piece.back() == '\r') piece.pop_back();

    const bool last = nl == std::string::npos;
    start = last ? text.size() + 1 : nl + 1;
    // Pass lines count only once a chain line has opened the gate, earlier in this text or in any
    // earlier call; a piece holding both lines is accepted.
    if (piece.find(kTransportChainLine) != std::string::npos) {
      g_gui_first_m1_m10_pass_gate_seen.store(true, std::memory_order_relaxed);
      seen_here = true;
    } else if (!seen_here && !g_gui_first_m1_m10_pass_gate_seen.load(std::memory_order_relaxed)) {
      continue;
    }
    if (piece.find(kTransportPassLine) == std::string::npos) continue;
    // exchange lets exactly one caller push the plain pair even when several threads see a pass
    // line at once; the others still return true.
    if (!g_gui_first_m1_m10_pass_posted.exchange(true)) {
      const std::string plain[2] = {kTransportChainLine, kTransportPassLine};
      push_console(plain, 2);
    }
    return true;
  }
  return false;
}

// Once the pass pair has been recognised and verbose logging is off, the stamped line itself is
// withheld, even though TRANSPORT_RESULT is a needle. Otherwise, verbose mode pushes every line
// and quiet mode pushes only lines with a needle.
void qozygtk_push_gui_log_if_critical(const std::string& stamped_line) {
  const bool posted = qozygtk_post_first_m1_m10_pass_plain_to_gui_if_seen(stamped_line);
  const bool verbose = console_verbose();
  if (posted && !verbose) return;
  if (verbose || log_line_console_needle(stamped_line) != 0) push_console(&stamped_line, 1);
}

}  // namespace qov
