#pragma once
// Small builders and readers of the window's controls. GTK main thread only.
#include <gtk/gtk.h>

#include <string>

namespace qov {

// A horizontal box (spacing 3): a control label with `text`, then `widget`.
GtkWidget* inline_labeled(GtkWidget* widget, const char* text);
// A vertical box (spacing 2): a wrapping control label (at most 24 characters
// wide) above `widget`.
GtkWidget* labeled(GtkWidget* widget, const char* text);
// A label of `count` blanks, `count` characters wide: the scan row's spacer.
GtkWidget* fixed_space_chars(int count);
// A copy of the entry's text; "" when there is none.
std::string entry_text(GtkWidget* entry);
// The entry's text as an unsigned number (entry_number.hpp); 0 for a missing
// widget or one that is not an entry.
unsigned qovask_entry_uint_clamped(GtkWidget* entry);

// Readers used by the actions: the state of a toggle (false when missing)
// and the active index of a combo (-1 when missing or without selection).
bool toggle_active_or(GtkWidget* toggle, bool fallback);
int combo_active_index(GtkWidget* combo);

}  // namespace qov
