// The web view inside a GTK window, for GUI tests and benchmarks (header-only; include by path;
// link GTK 3 and WebKitGTK). Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace test_support {

// The first web view inside `widget` (the window holds it below its note), depth first over
// the containers' children; null when there is none.
inline WebKitWebView* view_in(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* item = children; item != nullptr && found == nullptr; item = item->next) {
    found = view_in(GTK_WIDGET(item->data));
  }
  g_list_free(children);
  return found;
}

}  // namespace test_support
