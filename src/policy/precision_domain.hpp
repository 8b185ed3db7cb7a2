#pragma once
// Follows the sample precision of one stream: the source's native bits, the
// 32-bit float domain of the audio core, the 16-bit quantization for the
// wire, and the packet ready on the AirPlay wire. The precision-only
// companion of the audio core format machine; it processes no audio and
// steers nothing. Each note moves from any state, the fault included. Value
// 0, the state after a reset, has no name of its own and prints "Unknown".
#include <cstdint>
#include <mutex>
#include <string>

#include "policy/machine_frame.hpp"

namespace qov {

class QoZyproPrecisionDomainMachine {
 public:
  enum class State : uint32_t {
    Unset = 0,  // after a reset; prints "Unknown"
    SourceNative,
    InternalFloat32,
    WireS16Quantize,
    AirPlayWireReady,
    Fault
  };

  QoZyproPrecisionDomainMachine() = default;
  QoZyproPrecisionDomainMachine(const QoZyproPrecisionDomainMachine&) = delete;
  QoZyproPrecisionDomainMachine& operator=(const QoZyproPrecisionDomainMachine&) = delete;

  void reset(const std::string& reason);
  void note_source_native(uint16_t source_bits, std::string& line);
  void note_internal_float32(std::string& line);
  // Quantizes one packet and ends ready for the wire. The quantize line is a
  // digest: written on the first frames since the reset, when the domain is
  // entered from another one, and when the total crosses a whole second
  // (44100 frames).
  void note_wire_s16(uint32_t frames, std::string& line);
  void fail(const std::string& detail, std::string& line);

  std::string one_line(const std::string& tag) const;

  static const char* name(State state);

 private:
  mutable std::mutex mu_;
  State state_ = State::Unset;
  uint16_t source_bits_ = 0;
  uint64_t wire_frames_ = 0;
  std::string last_transition_ = "initial";
  std::string last_error_;
};

}  // namespace qov
