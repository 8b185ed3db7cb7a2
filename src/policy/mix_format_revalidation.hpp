#pragma once
// Revalidates the mix format of the capture endpoint: the first report after
// a reset validates it, every later one says whether endpoint and format
// stayed the same or changed, and a failure report marks a fault. The
// endpoint id is never printed, only its hash. Value 0, the state after a
// reset, prints "Unknown".
#include <cstdint>
#include <mutex>
#include <string>

#include "policy/machine_frame.hpp"

namespace qov {

class QoZyproEndpointMixFormatRevalidationMachine {
 public:
  enum class State : uint32_t {
    Unset = 0,  // after a reset; prints "Unknown"
    InitialValidated,
    RevalidatedSame,
    RevalidatedChanged,
    RevalidationFault
  };

  QoZyproEndpointMixFormatRevalidationMachine() = default;
  QoZyproEndpointMixFormatRevalidationMachine(const QoZyproEndpointMixFormatRevalidationMachine&) = delete;
  QoZyproEndpointMixFormatRevalidationMachine& operator=(const QoZyproEndpointMixFormatRevalidationMachine&) = delete;

  void reset(const std::string& reason);
  // Compares with the previous report (also after a fault); always writes.
  void note_mix_format(const std::string& endpoint_id, uint32_t sample_rate, uint16_t channels, uint16_t bits,
                       std::string& line);
  // The stored format and the count stay, so the next report compares with it.
  void fail(const std::string& detail, std::string& line);

  std::string one_line(const std::string& tag) const;

  static const char* name(State state);

 private:
  mutable std::mutex mu_;
  State state_ = State::Unset;
  std::string endpoint_id_;
  uint32_t sample_rate_ = 0;
  uint16_t channels_ = 0;
  uint16_t bits_ = 0;
  uint64_t revalidations_ = 0;
  std::string last_transition_ = "initial";
  std::string last_error_;
};

}  // namespace qov
