#pragma once
// The one log sink of the process. Every subsystem hands its single-line
// key=value records here: noise is dropped before any clock is read, kept
// lines are stamped, the lines that matter reach the window's console and,
// when asked for, standard output. No log file is written.
#include <atomic>
#include <cstddef>
#include <string>

namespace qov {

// The tag word of the audio worker's DDR cache-prime lines; the console keeps
// lines that carry it.
inline constexpr const char* kDdrCachePrimeTag = "DDR_CACHE_PRIME";

// The transport chain line and its pass line, posted to the console once per
// session without stamps.
inline constexpr const char* kTransportChainLine =
    "M1_M10_TRANSPORT_CHAIN: M1=true M2=true M3=true M4=true M5=true M6=true M7=true M8=true M9=true "
    "M10=true m1_m10_transport_ok=true";
inline constexpr const char* kTransportPassLine = "TRANSPORT_RESULT: PASS";

extern std::atomic<bool> g_gui_first_m1_m10_pass_gate_seen;
extern std::atomic<bool> g_gui_first_m1_m10_pass_posted;

void tx_log(const std::string& line);
void tx_alac_log(const std::string& line);
void tx_trace_banner(const std::string& text);
void qozygtk_push_gui_log_if_critical(const std::string& stamped_line);
bool qozygtk_post_first_m1_m10_pass_plain_to_gui_if_seen(const std::string& text);
void append_runtime_log_file(const std::string& stamped_line);

// The console buffer lives in the shared state, above this library. The
// shared state installs its push function when it is constructed; it takes
// the state's first mutex and pushes the given lines in order.
using ConsolePushFn = void (*)(const std::string* lines, std::size_t count);
void set_log_console_push(ConsolePushFn fn);

// Token tests of the sink, exposed for the tests and the self-test.
bool log_line_has_error_token(const std::string& line);
bool log_line_has_retired_token(const std::string& line);
bool log_line_has_hot_path_token(const std::string& line);
// The 1-based number of the first console needle the line holds, 0 for none.
int log_line_console_needle(const std::string& line);

}  // namespace qov
