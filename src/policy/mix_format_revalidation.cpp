/*
 * Implements the mix-format revalidation machine: note_mix_format compares each report with the
 * stored one and then stores it, fail marks a fault without touching the stored format, and
 * one_line summarizes. Every operation holds mu_ for its whole run; the report and the fault each
 * append one line to the caller's text.
 */
#include "policy/mix_format_revalidation.hpp"

#include <array>
#include <functional>

namespace qov {

using Machine = QoZyproEndpointMixFormatRevalidationMachine;
using State = Machine::State;

namespace {
// Value 0 has no name: it prints "Unknown" like a value past the table.
constexpr std::array<const char*, 5> kStateNames = {kPolicyUnknownName, "InitialValidated", "RevalidatedSame",
                                                    "RevalidatedChanged", "RevalidationFault"};
}  // namespace

const char* Machine::name(State state) { return policy_enum_name(kStateNames, state); }

void Machine::reset(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::Unset;
  endpoint_id_.clear();
  sample_rate_ = 0;
  channels_ = 0;
  bits_ = 0;
  revalidations_ = 0;
  last_transition_ = "reset:" + reason;
  last_error_.clear();
}

void Machine::note_mix_format(const std::string& endpoint_id, uint32_t sample_rate, uint16_t channels, uint16_t bits,
                              std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  const State from = state_;
  State to = State::InitialValidated;
  bool changed = false;
  // Only the Unset state, after a reset or construction, gives InitialValidated. From any other
  // state, RevalidationFault included, all four fields are compared, so a changed endpoint with an
  // unchanged format still counts as changed.
  if (from != State::Unset) {
    const bool same = endpoint_id == endpoint_id_ && sample_rate == sample_rate_ && channels == channels_ &&
                      bits == bits_;
    to = same ? State::RevalidatedSame : State::RevalidatedChanged;
    changed = !same;
  }
  state_ = to;
  endpoint_id_ = endpoint_id;
  sample_rate_ = sample_rate;
  channels_ = channels;
  bits_ = bits;
  // Counts every report, the first one included: three reports after a reset print
  // revalidations=3.
  ++revalidations_;
  last_transition_ = std::string(name(from)) + "->" + name(to) + ":mix_format";
  // The line carries the std::hash of the stored id, never the id itself; equal ids give equal
  // hashes.
  const uint64_t endpoint_hash = std::hash<std::string>{}(endpoint_id_);
  policy_append_line(line, std::string("qoAP_ AUDIO32_ENDPOINT_MIX_FORMAT_REVALIDATION_FSM: from=") + name(from) +
                               " to=" + name(to) + " endpoint_hash=" + std::to_string(endpoint_hash) +
                               " sample_rate=" + std::to_string(sample_rate) + " channels=" + std::to_string(channels) +
                               " bits=" + std::to_string(bits) + " changed=" + policy_bool_text(changed) +
                               " revalidations=" + std::to_string(revalidations_));
}

void Machine::fail(const std::string& detail, std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  const State from = state_;
  state_ = State::RevalidationFault;
  last_error_ = detail;
  // The detail goes into last_transition verbatim, so one_line shows it twice: there and in the
  // last_error tail.
  last_transition_ = std::string(name(from)) + "->RevalidationFault:" + detail;
  policy_append_line(line, std::string("qoAP_ AUDIO32_ENDPOINT_MIX_FORMAT_REVALIDATION_FAULT: from=") + name(from) +
                               " detail=\"" + detail + "\"");
}

std::string Machine::one_line(const std::string& tag) const {
  std::lock_guard<std::mutex> lock(mu_);
  return tag + ": state=" + name(state_) + " sample_rate=" + std::to_string(sample_rate_) +
         " channels=" + std::to_string(channels_) + " bits=" + std::to_string(bits_) +
         " revalidations=" + std::to_string(revalidations_) + " last_transition=" + last_transition_ +
         policy_last_error_tail(last_error_);
}

}  // namespace qov
