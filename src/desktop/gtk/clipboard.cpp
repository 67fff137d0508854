/*
 * Offers text on the clipboard without handing over the bytes up front: GTK calls provide() when
 * the text is asked for, and forget() once the offer is replaced or cleared. The heap copy of the
 * text stays alive between the offer and forget().
 */
#include "desktop/clipboard.hpp"

#include <gtk/gtk.h>

#include <string>

namespace desktop {

namespace {

void provide(GtkClipboard*, GtkSelectionData* selection, guint, gpointer owned) {
  const auto* text = static_cast<const std::string*>(owned);
  gtk_selection_data_set_text(selection, text->data(), static_cast<gint>(text->size()));
}

void forget(GtkClipboard*, gpointer owned) {
  delete static_cast<std::string*>(owned);
}

}  // namespace

bool copy_to_clipboard(std::string_view text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return false;
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  auto* owned = new std::string(text);
  const gboolean taken = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count),
                                                     provide, forget, owned);
  gtk_target_table_free(targets, count);
  gtk_target_list_unref(list);
  // On refusal GTK ignores both callbacks, so forget() never runs and the copy must be freed here.
  if (!taken) {
    delete owned;
    return false;
  }
  // Lets a clipboard manager keep the text after this application quits.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return true;
}

}  // namespace desktop
