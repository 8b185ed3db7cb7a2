/*
 * Returns fixed texts that name the build. The *_literal functions hand out string literals, and
 * each std::string function wraps one of them. The banner joins the build time, the compiler id,
 * the source name, the guard name and the ALAC flags into one line. The build time comes from
 * QOV_BUILD_UTC when the build defines it.
 */
#include "core/build_identity.hpp"

#ifndef QOV_BUILD_UTC
#define QOV_BUILD_UTC "1970-01-01T00:00:00Z"
#endif

namespace qov {
namespace {
// The product line, the package and the source version all return this one title.
constexpr const char* kTitle = "qoVASK Linux PipeWire Edition";
}

const char* qozeqx_product_line_literal() { return kTitle; }
const char* qozeqx_build_package_literal() { return kTitle; }
const char* qozeqx_airplay_source_version_literal() { return kTitle; }
const char* qozeqx_fix_id_literal() { return "QOVASK_LINUX_PIPEWIRE_EDITION"; }
const char* qozeqx_build_utc_literal() { return QOV_BUILD_UTC; }
const char* qozeqx_build_source_literal() { return "qovask-linux-pipewire-edition"; }
const char* qozeqx_gui_title_literal() { return "qoVASK"; }
const char* qozeqx_telemetry_filename_literal() { return "qoVASK_telemetry.json"; }
const char* qozeqx_rtsp_user_agent_literal() { return "qoVASK/qoVASK-Worker"; }
const char* qozeqx_rtsp_protocol_literal() { return "RTSP/1.0 qoVASK Type96 boundary"; }
// The notes exist only in literal form; no std::string wrapper is declared for them.
const char* qozeqx_build_notes_literal() {
  return "Streams the sound of a Linux desktop to AirPlay receivers: PipeWire monitor capture, ALAC in "
         "352-frame packets, ChaCha20-Poly1305 sealed RTP, transient pairing, and a stereo pair through two "
         "worker processes.";
}

std::string qozeqx_product_line() { return qozeqx_product_line_literal(); }
std::string qozeqx_build_package() { return qozeqx_build_package_literal(); }
std::string qozeqx_airplay_source_version() { return qozeqx_airplay_source_version_literal(); }
std::string qozeqx_fix_id() { return qozeqx_fix_id_literal(); }
std::string qozeqx_gui_title() { return qozeqx_gui_title_literal(); }
std::string qozeqx_telemetry_filename() { return qozeqx_telemetry_filename_literal(); }
std::string qozeqx_rtsp_user_agent() { return qozeqx_rtsp_user_agent_literal(); }
std::string qozeqx_rtsp_protocol() { return qozeqx_rtsp_protocol_literal(); }
// The guard name is also written inline in the banner, so the two texts must be changed together.
std::string qozeqx_strict_guard_name() { return "qoAP_"; }

// Picks the compiler at preprocessing time and yields name-major.minor.patch. Clang is tested
// first because it also defines __GNUC__.
std::string qozeqx_compiler_id() {
#if defined(__clang__)
  return "clang-" + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
         std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
  return "gcc-" + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#else
  return "unknown-0.0.0";
#endif
}

// A fixed string: the flags are not derived from the build settings.
std::string qozeqx_alac_compile_flags() { return "own_alac352=1 apple_alac=1 ffmpeg_alac=1 strict_alac352=1"; }

// Only the build time and the compiler id vary between builds; every other part of the banner is
// fixed text.
std::string qozeqx_build_banner() {
  return std::string("qoVASK BUILD_BANNER:") + " build_utc=" + qozeqx_build_utc_literal() +
         " compiler=" + qozeqx_compiler_id() + " source=" + qozeqx_build_source_literal() +
         " strict_guard=qoAP_ " + qozeqx_alac_compile_flags() + " (skip notes).";
}

}  // namespace qov
