#pragma once
// The receiver tree of the window: stereo-pair candidates and single
// receivers of the last scan, in a five-column tree store (label, row kind,
// device index, pair index, tag). GTK main thread only.
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "discovery/records.hpp"
#include "ui/receiver_labels.hpp"

namespace qov {

// Tree store columns; only kind and the two indexes steer behaviour.
enum ReceiverTreeColumn : int {
  kTreeColLabel = 0,
  kTreeColKind = 1,
  kTreeColDeviceIndex = 2,
  kTreeColPairIndex = 3,
  kTreeColTag = 4,
};
// Row kinds.
enum ReceiverTreeRowKind : int {
  kTreeRowNoAction = 0,
  kTreeRowSingle = 1,
  kTreeRowPair = 2,
  kTreeRowLeg = 3,
};

// True while a rebuild replaces the rows; the selection handler ignores
// changes meanwhile.
extern bool g_receiver_tree_rebuilding;

// Rebuilds the rows and the two destination combos from copies of the shared
// state's lists (taken by the caller under g_state.mu), then refreshes the
// selection label. Nothing at all when the store does not exist.
void qozygtk_rebuild_receiver_tree(const std::vector<AirRxDevice>& devices, const std::vector<StereoPairGroup>& groups);

// Appends one child row under `parent` (nullptr: a top row).
void qozygtk_receiver_tree_append_row(GtkTreeIter* parent, GtkTreeIter* out, const std::string& label, int kind,
                                      int device_index, int pair_index, const char* tag);

// The rows' texts (and qozygtk_device_endpoint_text_for_entry) are in
// ui/receiver_labels.hpp.

}  // namespace qov
