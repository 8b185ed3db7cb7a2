#pragma once
// The receiver selection of the window: a tree row clicked (or the row under
// Play) becomes the selection fields of the shared state, a single receiver
// fills the IP and nickname entries, Swap L/R exchanges the legs of the
// selected pair, and the selection label says what is selected. GTK main
// thread only; g_state.mu is held only to copy or write, never while logging.
#include <gtk/gtk.h>

#include <cstdint>

#include "ui/receiver_labels.hpp"

namespace qov {

void on_receiver_tree_selection_changed(GtkTreeSelection* selection, gpointer data);
void qozygtk_select_single_receiver_from_tree(uint64_t device_index);
void qozygtk_select_stereo_pair_from_tree(uint64_t pair_index);
// "clicked" of swap_lr_button, inside the handler guard.
void on_receiver_swap_lr_clicked(GtkButton* button, gpointer data);
// Rewrites selection_label and its tooltip (plain text).
void qozygtk_update_receiver_selection_label();

// The seven selection fields; the caller holds g_state.mu.
ReceiverSelectionCopy receiver_selection_copy_locked();

}  // namespace qov
