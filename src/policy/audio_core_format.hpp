#pragma once
// Follows the format of one stream through the 32-bit float audio core to
// the AirPlay wire: the source's native format, the float stereo core, the
// resampler when the source rate is not the wire rate, the 16-bit
// quantization at the wire boundary, and the packet ready at 44100 Hz. The
// machine processes no audio and steers nothing; each note tells it of one
// step, and it hands back a line when the stage changes. Value 0, the state
// after a reset, has no name of its own and prints "Unknown".
#include <cstdint>
#include <mutex>
#include <string>

#include "policy/machine_frame.hpp"

namespace qov {

class QoZyproAudioCoreFormatMachine {
 public:
  enum class State : uint32_t {
    Unset = 0,  // after a reset; prints "Unknown"
    SourceNativeDetected,
    Internal32FActive,
    ResamplingToAirPlay44100,
    BoundaryS16Quantizing,
    AirPlay44100Ready,
    FormatFault
  };

  QoZyproAudioCoreFormatMachine() = default;
  QoZyproAudioCoreFormatMachine(const QoZyproAudioCoreFormatMachine&) = delete;
  QoZyproAudioCoreFormatMachine& operator=(const QoZyproAudioCoreFormatMachine&) = delete;

  void reset(const std::string& reason);
  // A zero rate or channel count is a format fault; the bits are not tested.
  // The arguments are stored whatever the outcome.
  void note_source(uint32_t source_rate, uint16_t source_channels, uint16_t source_bits, std::string& line);
  void note_internal32f(std::string& line);
  // Equal rates leave the stage as it is; the rates are printed, not stored.
  void note_resampling(uint32_t source_rate, uint32_t dst_rate, std::string& line);
  // Quantizes one packet and ends ready for the wire, also from a fault (whose
  // frames are not counted). The quantize line is a digest: written on the
  // first frames since the reset, when the stage is entered from another
  // stage, and when the total crosses a whole second (44100 frames).
  void note_boundary_quantize(uint32_t wire_rate, uint16_t wire_bits, uint32_t frames, std::string& line);
  void fail(const std::string& detail, std::string& line);

  State state() const;
  uint64_t boundary_frames() const;
  std::string last_transition() const;
  std::string one_line(const std::string& tag) const;

  static const char* name(State state);

 private:
  // Stores `to` and "<from>-><to>:<word>"; true when the stage changed.
  bool move_locked(State to, const char* word);

  mutable std::mutex mu_;
  State state_ = State::Unset;
  uint32_t source_rate_ = 0;
  uint16_t source_channels_ = 0;
  uint16_t source_bits_ = 0;
  uint64_t boundary_frames_ = 0;
  std::string last_transition_ = "initial";
  std::string last_error_;
};

}  // namespace qov
