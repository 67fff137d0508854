/*
 * Builds the menus as plain data and translates accelerators into GTK's notation. The application
 * menu is only assembled here, while popup() takes the entries from context_menu() and passes them
 * to the window. Items with the role "item" carry an id for the menu handler; the others leave it
 * empty.
 */
#include "desktop/menus.hpp"

#include <algorithm>
#include <cctype>

namespace desktop::menus {

bool wants_devtools(const std::vector<std::string>& argv) {
  return std::find(argv.begin(), argv.end(), "--devtools") != argv.end();
}

ApplicationMenu application_menu(std::string_view product_name, std::string_view version,
                                 bool devtools) {
  // The fallback applies before the name is used, so the first submenu's title, the About item and
  // the About dialog's data agree.
  const std::string name(product_name.empty() ? kProductName : product_name);
  ApplicationMenu menu;
  menu.product_name = name;
  menu.version = std::string(version);
  menu.submenus.push_back({name,
                           {{Role::about, "", "关于 " + name, ""},
                            {Role::separator, "", "", ""},
                            {Role::item, std::string(kHide), "隐藏", "CmdOrCtrl+W"},
                            {Role::item, std::string(kQuit), "退出", "CmdOrCtrl+Q"}}});
  menu.submenus.push_back({"编辑",
                           {{Role::undo, "", "", ""},
                            {Role::redo, "", "", ""},
                            {Role::separator, "", "", ""},
                            {Role::cut, "", "", ""},
                            {Role::copy, "", "", ""},
                            {Role::paste, "", "", ""},
                            {Role::select_all, "", "", ""}}});
  if (devtools) {
    menu.submenus.push_back(
        {"开发",
         {{Role::item, std::string(kToggleDevtools), "打开或关闭开发工具", "CmdOrCtrl+P"}}});
  }
  return menu;
}

std::string gtk_accelerator(std::string_view accelerator) {
  constexpr std::string_view kPrefix = "CmdOrCtrl+";
  // Exactly one character may follow the prefix, so "CmdOrCtrl+Shift+W" gives an empty string, as
  // does a bare "CmdOrCtrl+".
  if (!accelerator.starts_with(kPrefix) || accelerator.size() != kPrefix.size() + 1) return "";
  const auto key = static_cast<unsigned char>(accelerator.back());
  // Punctuation is refused too; a letter is lowered and a digit passes unchanged, so "CmdOrCtrl+1"
  // becomes "<Primary>1".
  if (!std::isalnum(key)) return "";
  return "<Primary>" + std::string(1, static_cast<char>(std::tolower(key)));
}

std::vector<ContextMenuEntry> context_menu(bool copy, bool paste) {
  std::vector<ContextMenuEntry> entries;
  if (copy) entries.push_back({ContextItem::copy, "复制"});
  if (paste) entries.push_back({ContextItem::paste, "粘贴"});
  return entries;
}

common::Status popup(Window& window, bool copy, bool paste) {
  const auto entries = context_menu(copy, paste);
  // With nothing to show, the window isn't touched and the default Status counts as success.
  if (entries.empty()) return {};
  return window.popup_menu(entries);
}

}  // namespace desktop::menus
