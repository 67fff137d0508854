// GTK backend of the application menu and the context menu. Included by the GTK backend
// only; main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "desktop/menus.hpp"

namespace desktop::gtk {

// The web view the edit commands act on, the window the About dialog belongs to, and the
// application's icon the About dialog shows (unowned); any may be null. Without an icon the
// dialog shows its window's.
struct MenuTargets {
  std::function<WebKitWebView*()> web_view;
  std::function<GtkWindow*()> window;
  std::function<GdkPixbuf*()> logo;
};

// Sets `menu` as the menu bar of `app` (GtkApplicationWindow shows it in every window) with
// application actions and accelerators. The host's items call `on_item` with their id.
void install_application_menu(GtkApplication* app, const menus::ApplicationMenu& menu,
                              std::function<void(const std::string& id)> on_item,
                              MenuTargets targets);

// Shows `entries` as a context menu of `view` at the pointer. Fails when the web view is not
// on the screen.
common::Status popup_context_menu(WebKitWebView* view,
                                  const std::vector<ContextMenuEntry>& entries);

}  // namespace desktop::gtk
