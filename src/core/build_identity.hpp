/*
 * Declares the build-naming texts in two layers. The *_literal functions return C strings for
 * callers that need a char pointer, and the std::string functions return copies of them, along
 * with the computed compiler id, flags and banner.
 */
#pragma once
// Fixed texts that name this build.
#include <string>

namespace qov {

const char* qozeqx_product_line_literal();
const char* qozeqx_build_package_literal();
const char* qozeqx_airplay_source_version_literal();
const char* qozeqx_fix_id_literal();
const char* qozeqx_build_utc_literal();
const char* qozeqx_build_source_literal();
const char* qozeqx_gui_title_literal();
const char* qozeqx_telemetry_filename_literal();
const char* qozeqx_rtsp_user_agent_literal();
const char* qozeqx_rtsp_protocol_literal();
const char* qozeqx_build_notes_literal();

// Build time, build source and notes have no std::string form here; callers use their literals
// instead.
std::string qozeqx_product_line();
std::string qozeqx_build_package();
std::string qozeqx_airplay_source_version();
std::string qozeqx_fix_id();
std::string qozeqx_gui_title();
std::string qozeqx_telemetry_filename();
std::string qozeqx_rtsp_user_agent();
std::string qozeqx_rtsp_protocol();
std::string qozeqx_strict_guard_name();
std::string qozeqx_compiler_id();
std::string qozeqx_alac_compile_flags();
std::string qozeqx_build_banner();

}  // namespace qov
