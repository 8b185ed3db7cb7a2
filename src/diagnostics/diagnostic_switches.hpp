#pragma once
// The fixed state of diagnostic features this system does not use: the extra
// diagnostic logs are off whatever the environment says, the breadcrumb file
// is never written, and the two local WAV proof files are never produced
// (a session start removes any left over from older builds).
#include <string>

namespace qov {

bool qoalac_diagnostic_log_enabled();
bool runtime_thread_diagnostic_log_enabled();
bool hotpath_diagnostic_log_enabled();

// Writes nothing: breadcrumbs live in memory only (core/crash_context.hpp).
void write_last_breadcrumb(const std::string& text);

// "true" or "false".
const char* qozypro_h9_bool(bool value);

inline constexpr const char* kLocalWavPcmEnteringAlac = "qoAP_M13_PCM_ENTERING_ALAC.wav";
inline constexpr const char* kLocalWavAlacDecodeFirst100 = "qoAP_M14_LOCAL_ALAC_DECODE_FIRST100.wav";

// Always "local_wav_proof_removed_in_WIN015C8".
std::string qozypro_local_wav_dump_status();

// Deletes both proof files from the working directory, whether or not they
// exist; the result is that of the second deletion (0 when that file was
// removed, non-zero otherwise).
int qozypro_reset_local_wav_dumps();

}  // namespace qov
