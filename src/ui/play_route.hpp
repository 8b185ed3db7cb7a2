#pragma once
// The route of a Play press, decided by three switches and not by the tree:
// S "Stereo sender mode", U "qoVASK / stereo PipeWire sender", M "Manual L/R
// receiver override". Plain rules, no widgets.
#include <string>

#include "discovery/records.hpp"
#include "sources/source_types.hpp"

namespace qov {

enum class PlayRoute {
  DestinationCombos,  // two legs from the L/R destination combos
  ManualLr,           // two legs from the manual L/R entries
  Selection,          // the tree's selection: a pair, or one receiver
};

struct PlayRouteDecision {
  PlayRoute route = PlayRoute::Selection;
  bool legacy = false;     // S
  bool manual_lr = false;  // the manual route
  bool unified = false;    // U
  bool pair_mode = false;  // S, on the selection route: a pair is launched as a pair
};

// Manual when S and M; else the destination combos when U; else the
// selection (pair-mode = S).
PlayRouteDecision play_route_decide(bool stereo_mode, bool unified_shell, bool manual_override);

// "qoVASKgtk DUALMONO7_PLAY_ROUTE_DECISION: ..." for the decision.
std::string play_route_decision_line(const PlayRouteDecision& d, AudioSourceMode source);

// The receiver's TXT value under "igl" ("" when absent), and whether it marks
// the group leader: exactly "1", "true", "TRUE", "yes" or "YES".
std::string receiver_igl_text(const AirRxDevice& device);
bool receiver_is_group_leader(const AirRxDevice& device);

// The leader of a pair on the group-leader probe: the group's left member
// when it is the leader, else its right member when that one is, else the
// right leg after the swap. `non_leader` is the other member.
void choose_group_leader(const StereoPairGroup& group, bool swap, AirRxDevice& leader, AirRxDevice& non_leader);

}  // namespace qov
