/*
 * Turns the three Play switches into a route decision, formats that decision as one log line, and
 * reads a pair member's "igl" TXT value to choose which member leads. play_route_decide sets only
 * the flags its chosen branch needs. choose_group_leader builds on receiver_is_group_leader, which
 * builds on receiver_igl_text.
 */
#include "ui/play_route.hpp"

namespace qov {

namespace {
const char* tf(bool b) { return b ? "true" : "false"; }
}  // namespace

PlayRouteDecision play_route_decide(bool stereo_mode, bool unified_shell, bool manual_override) {
  PlayRouteDecision d;
  d.legacy = stereo_mode;
  d.unified = unified_shell;
  // The manual route wins only when S is also on; M alone falls through, so S=false, U=true,
  // M=true gives DestinationCombos with manual_lr false.
  if (stereo_mode && manual_override) {
    d.route = PlayRoute::ManualLr;
    d.manual_lr = true;
  } else if (unified_shell) {
    d.route = PlayRoute::DestinationCombos;
  } else {
    d.route = PlayRoute::Selection;
    // pair_mode is set only here, so it stays false on the other two routes even when S is on.
    d.pair_mode = stereo_mode;
  }
  return d;
}

std::string play_route_decision_line(const PlayRouteDecision& d, AudioSourceMode source) {
  return std::string("qoVASKgtk DUALMONO7_PLAY_ROUTE_DECISION: source=") + as_label(source) +
         " legacy=" + tf(d.legacy) + " manual_lr=" + tf(d.manual_lr) + " unified=" + tf(d.unified) +
         " per_leg_authority=true";
}

std::string receiver_igl_text(const AirRxDevice& device) {
  const auto it = device.txt.find("igl");
  return it == device.txt.end() ? std::string() : it->second;
}

bool receiver_is_group_leader(const AirRxDevice& device) {
  const std::string v = receiver_igl_text(device);
  // The match is case-sensitive, so "True" or "Yes" do not count, and a missing key gives "",
  // which is false.
  return v == "1" || v == "true" || v == "TRUE" || v == "yes" || v == "YES";
}

void choose_group_leader(const StereoPairGroup& group, bool swap, AirRxDevice& leader, AirRxDevice& non_leader) {
  bool leader_is_left = false;
  // When both members claim leadership, left wins because it is tested first.
  if (receiver_is_group_leader(group.left.device)) {
    leader_is_left = true;
  } else if (receiver_is_group_leader(group.right.device)) {
    leader_is_left = false;
  } else {
    leader_is_left = swap;  // the right leg after the swap is the group's left member
  }
  leader = leader_is_left ? group.left.device : group.right.device;
  non_leader = leader_is_left ? group.right.device : group.left.device;
}

}  // namespace qov
