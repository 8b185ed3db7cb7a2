/*
 * Builds the window's labelled controls and reads values back from its widgets. Both labelled
 * forms get their label from one helper, which adds the qov-control-label style class and left
 * alignment. The two forms differ only in box direction and in whether the label wraps. Each
 * reader first checks that the widget is non-null and of the expected GTK type. If not, it returns
 * its fallback: an empty string, 0, the caller's value or -1.
 */
#include "ui/window_helpers.hpp"

#include "ui/entry_number.hpp"

namespace qov {

namespace {

// The label is left-aligned twice, as text (xalign 0) and as a widget in its slot, so labels line
// up however wide the box grows.
GtkWidget* control_label(const char* text) {
  GtkWidget* label = gtk_label_new(text);
  gtk_style_context_add_class(gtk_widget_get_style_context(label), "qov-control-label");
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_widget_set_halign(label, GTK_ALIGN_START);
  return label;
}

}  // namespace

GtkWidget* inline_labeled(GtkWidget* widget, const char* text) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 3);
  gtk_widget_set_hexpand(box, FALSE);
  gtk_widget_set_vexpand(box, FALSE);
  GtkWidget* label = control_label(text);
  gtk_label_set_line_wrap(GTK_LABEL(label), FALSE);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), widget, FALSE, FALSE, 0);
  return box;
}

GtkWidget* labeled(GtkWidget* widget, const char* text) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_widget_set_hexpand(box, FALSE);
  gtk_widget_set_vexpand(box, FALSE);
  GtkWidget* label = control_label(text);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  // Wrapping at word or character breaks, capped at 24 characters, stops a long label from
  // widening the column above its control.
  gtk_label_set_max_width_chars(GTK_LABEL(label), 24);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), widget, FALSE, FALSE, 0);
  return box;
}

GtkWidget* fixed_space_chars(int count) {
  // A negative count is treated as 0, which gives an empty label.
  if (count < 0) count = 0;
  const std::string blanks(static_cast<std::size_t>(count), ' ');
  GtkWidget* label = gtk_label_new(blanks.c_str());
  // The requested width is set to count characters as well, so the spacer's size does not depend
  // only on how blanks render.
  gtk_label_set_width_chars(GTK_LABEL(label), count);
  return label;
}

std::string entry_text(GtkWidget* entry) {
  if (entry == nullptr || !GTK_IS_ENTRY(entry)) return "";
  const char* text = gtk_entry_get_text(GTK_ENTRY(entry));
  return text != nullptr ? std::string(text) : std::string();
}

unsigned qovask_entry_uint_clamped(GtkWidget* entry) {
  if (entry == nullptr || !GTK_IS_ENTRY(entry)) return 0;
  // The parsing and clamping happen in entry_uint_clamped_from_text.
  return entry_uint_clamped_from_text(gtk_entry_get_text(GTK_ENTRY(entry)));
}

bool toggle_active_or(GtkWidget* toggle, bool fallback) {
  if (toggle == nullptr || !GTK_IS_TOGGLE_BUTTON(toggle)) return fallback;
  return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(toggle)) != FALSE;
}

int combo_active_index(GtkWidget* combo) {
  if (combo == nullptr || !GTK_IS_COMBO_BOX(combo)) return -1;
  // GTK itself returns -1 when no row is active, so callers see -1 both for a missing widget and
  // for no selection.
  return gtk_combo_box_get_active(GTK_COMBO_BOX(combo));
}

}  // namespace qov
