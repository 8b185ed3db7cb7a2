/*
 * Fixed diagnostic switches: each log switch returns false, breadcrumbs are dropped, and the reset
 * deletes both proof files by name.
 */
#include "diagnostics/diagnostic_switches.hpp"

#include <cstdio>

namespace qov {

bool qoalac_diagnostic_log_enabled() { return false; }
bool runtime_thread_diagnostic_log_enabled() { return false; }
bool hotpath_diagnostic_log_enabled() { return false; }

void write_last_breadcrumb(const std::string& /*text*/) {}

const char* qozypro_h9_bool(bool value) { return value ? "true" : "false"; }

std::string qozypro_local_wav_dump_status() { return "local_wav_proof_removed_in_WIN015C8"; }

int qozypro_reset_local_wav_dumps() {
  // This removal's result is dropped; only the second one is reported.
  std::remove(kLocalWavPcmEnteringAlac);
  return std::remove(kLocalWavAlacDecodeFirst100);
}

}  // namespace qov
