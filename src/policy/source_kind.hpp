#pragma once
// The source of a session as the policy machines see it. The numbers equal
// those of the window's source choice ("Audio File", "PipeWire Output
// Monitor", "Test Tone"), so callers pass the choice's number unchanged; 3
// stands for no source. The live capture keeps the name WasapiLoopback in
// the machines' lines.
#include <array>
#include <cstdint>

#include "policy/machine_frame.hpp"

namespace qov {

enum class SourceKind : uint32_t { AudioFile = 0, WasapiLoopback = 1, TestTone = 2, None = 3 };

// "AudioFile", "WasapiLoopback", "TestTone"; "Unknown" from 3 on.
inline const char* source_kind_name(SourceKind kind) {
  static constexpr std::array<const char*, 3> kNames = {"AudioFile", "WasapiLoopback", "TestTone"};
  return policy_enum_name(kNames, kind);
}

}  // namespace qov
