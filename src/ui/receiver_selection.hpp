#pragma once
// The receiver selection of the window: a tree row clicked (or the row under
// Play) becomes the selection fields of the shared state, and a single
// receiver fills the IP and nickname entries. GTK main thread only.
#include <gtk/gtk.h>

#include <cstdint>

namespace qov {

void on_receiver_tree_selection_changed(GtkTreeSelection* selection, gpointer data);
void qozygtk_select_single_receiver_from_tree(uint64_t device_index);
void qozygtk_select_stereo_pair_from_tree(uint64_t pair_index);

}  // namespace qov
