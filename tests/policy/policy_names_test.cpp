// Every name function of the source-policy and audio-core machines, side by
// side: the first and last names of each table, and "Unknown" for the first
// value past it (and for the unnamed value 0 of the machines that have one).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "policy/audio_core_format.hpp"
#include "policy/capacity_governor.hpp"
#include "policy/capture_continuity.hpp"
#include "policy/headroom_guard.hpp"
#include "policy/mix_format_revalidation.hpp"
#include "policy/policy_lifecycle.hpp"
#include "policy/precision_domain.hpp"
#include "policy/resampler.hpp"
#include "policy/source_policy_selection.hpp"

namespace qov {
namespace {

// Wraps a name function that takes an enum into one that takes a raw number, so rows from
// different machines fit one table and can feed values no enumerator has.
template <typename E>
std::function<const char*(uint32_t)> by_number(const char* (*fn)(E)) {
  // static_cast to the enum accepts numbers with no enumerator, which is how the lookups past each
  // table are reached.
  return [fn](uint32_t v) { return fn(static_cast<E>(v)); };
}

// One lookup: the label for traces, the wrapped function, the number fed in and the exact name
// expected back.
struct NameRow {
  const char* function;
  std::function<const char*(uint32_t)> fn;
  uint32_t value;
  const char* name;
};

TEST(PolicyNames, CrossMachineTable) {
  using Sel = QoZyproSourcePolicySelectionMachine;
  // The selection machine has four separate tables, for states, sources, profiles and reasons,
  // each with its own end.
  const auto sel_state = by_number(&Sel::name);
  const auto sel_source = by_number(&Sel::source_name);
  const auto sel_profile = by_number(&Sel::profile_name);
  const auto sel_reason = by_number(&Sel::reason_name);
  const auto life = by_number(&QoZyproPolicyLifecycleMachine::name);
  // For format, precision, capacity and mix-format, 0 maps to "Unknown", so their first real name
  // is at 1.
  const auto fmt = by_number(&QoZyproAudioCoreFormatMachine::name);
  const auto prec = by_number(&QoZyproPrecisionDomainMachine::name);
  const auto rs = by_number(&QoZyproResamplerMachine::name);
  const auto cap = by_number(&QoZyproAudio32CapacityGovernor::name);
  const auto head = by_number(&QoZyproHeadroomGuardMachine::name);
  const auto cont = by_number(&QoZyproWasapiLoopbackContinuityMachine::name);
  const auto mix = by_number(&QoZyproEndpointMixFormatRevalidationMachine::name);
  // Each table gets its first and last names, sometimes a middle one, and the first number past
  // its end, which must give "Unknown".
  const NameRow rows[] = {
      {"selection name", sel_state, 0, "Idle"},
      {"selection name", sel_state, 3, "CompatibilityChecked"},
      {"selection name", sel_state, 7, "PolicyRejected"},
      {"selection name", sel_state, 9, "GraphMayPrime"},
      {"selection name", sel_state, 10, "Unknown"},
      {"source_name", sel_source, 0, "AudioFile"},
      {"source_name", sel_source, 1, "WasapiLoopback"},
      {"source_name", sel_source, 2, "TestTone"},
      {"source_name", sel_source, 3, "Unknown"},
      {"profile_name", sel_profile, 0, "Experiment_30ms (lab-only)"},
      {"profile_name", sel_profile, 1, "Monitoring_60ms"},
      {"profile_name", sel_profile, 2, "MusicStreaming_2000ms"},
      {"profile_name", sel_profile, 3, "Unknown"},
      {"reason_name", sel_reason, 0, "None"},
      {"reason_name", sel_reason, 3, "AudioFileMonitoringUnsafe"},
      {"reason_name", sel_reason, 6, "UnknownProfile"},
      {"reason_name", sel_reason, 7, "Unknown"},
      {"lifecycle name", life, 0, "EditableInUI"},
      {"lifecycle name", life, 5, "ReleasedAfterStop"},
      {"lifecycle name", life, 6, "Unknown"},
      {"core format name", fmt, 0, "Unknown"},
      {"core format name", fmt, 1, "SourceNativeDetected"},
      {"core format name", fmt, 4, "BoundaryS16Quantizing"},
      {"core format name", fmt, 6, "FormatFault"},
      {"core format name", fmt, 7, "Unknown"},
      {"precision name", prec, 0, "Unknown"},
      {"precision name", prec, 1, "SourceNative"},
      {"precision name", prec, 5, "Fault"},
      {"precision name", prec, 6, "Unknown"},
      {"resampler name", rs, 0, "Bypass44100"},
      {"resampler name", rs, 4, "Fault"},
      {"resampler name", rs, 5, "Unknown"},
      {"capacity name", cap, 0, "Unknown"},
      {"capacity name", cap, 1, "Stereo768kCapacityOk"},
      {"capacity name", cap, 3, "Stereo768kCapacityExceeded"},
      {"capacity name", cap, 4, "Unknown"},
      {"headroom name", head, 0, "Normal"},
      {"headroom name", head, 3, "GainLimited"},
      {"headroom name", head, 4, "Recovered"},
      {"headroom name", head, 5, "Unknown"},
      {"continuity name", cont, 0, "FramesArriving"},
      {"continuity name", cont, 5, "CaptureRestartNeeded"},
      {"continuity name", cont, 6, "Recovered"},
      {"continuity name", cont, 7, "Unknown"},
      {"mix-format name", mix, 0, "Unknown"},
      {"mix-format name", mix, 1, "InitialValidated"},
      {"mix-format name", mix, 4, "RevalidationFault"},
      {"mix-format name", mix, 5, "Unknown"},
  };
  for (const NameRow& r : rows) {
    // Several rows share one function, so the trace names the function and the number fed in.
    SCOPED_TRACE(std::string(r.function) + " " + std::to_string(r.value));
    // Compared as C strings, since each name function returns const char*.
    EXPECT_STREQ(r.fn(r.value), r.name);
    // Far past every table as well.
    EXPECT_STREQ(r.fn(0xffffffffu), "Unknown");
  }
}

}  // namespace
}  // namespace qov
