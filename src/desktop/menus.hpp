// The application menu and the copy-and-paste context menu, as data; the GTK backend shows
// them (Shell::install_menu, Window::popup_menu).
//
// On Linux the application menu is a menu bar at the top of the window: the product-name
// menu (About, hide, quit), "编辑" with the standard edit commands acting on the web view,
// and "开发" only when the application was started with "--devtools".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/gui.hpp"

namespace desktop::menus {

// Ids of the host's own items, delivered to the menu handler when chosen.
inline constexpr std::string_view kHide = "app-hide";
inline constexpr std::string_view kQuit = "app-quit";
inline constexpr std::string_view kToggleDevtools = "toggle-devtools";

// The fallback product name when the configuration has none.
inline constexpr std::string_view kProductName = "Tessaly AI";

enum class Role {
  item,   // one of the host's items: its id reaches the handler
  about,  // the About dialog with the product name and version
  separator,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,  // the web view's own edit commands
};

struct Item {
  Role role = Role::item;
  std::string id;     // Role::item only
  std::string title;  // empty for the standard edit items (the toolkit's own titles)
  // In the framework's notation, "CmdOrCtrl+W" (Control on Linux); empty for none.
  std::string accelerator;
};

struct Submenu {
  std::string title;
  std::vector<Item> items;
};

struct ApplicationMenu {
  std::vector<Submenu> submenus;
  // What the About dialog shows.
  std::string product_name;
  std::string version;
};

// Whether any argument, the program's own path included, is exactly "--devtools".
bool wants_devtools(const std::vector<std::string>& argv);

// The application menu for `product_name` and `version` (a semantic version), with the
// "开发" menu when `devtools`.
ApplicationMenu application_menu(std::string_view product_name, std::string_view version,
                                 bool devtools);

// The accelerator in GTK's notation ("CmdOrCtrl+W" → "<Primary>w"); empty for a text it does
// not know.
std::string gtk_accelerator(std::string_view accelerator);

// The context menu for a request: "复制" when `copy`, then "粘贴" when `paste`.
std::vector<ContextMenuEntry> context_menu(bool copy, bool paste);

// Shows the context menu of a request on `window`; with neither item it shows nothing and
// succeeds. Main thread.
common::Status popup(Window& window, bool copy, bool paste);

}  // namespace desktop::menus
