// The dialogs a GTK window test meets as the user would.
#pragma once

#include <gtk/gtk.h>

namespace zx::test {

// The file chooser GTK shows when no desktop portal is there, if one is open.
inline GtkFileChooser* open_file_dialog() {
  GtkFileChooser* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item; item = item->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
      found = GTK_FILE_CHOOSER(item->data);
  g_list_free(toplevels);
  return found;
}

}  // namespace zx::test
