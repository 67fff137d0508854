/*
 * Builds the application's menu bar and pops up the web view's context menu.
 * install_application_menu turns each menu item into a named GAction on the application;
 * activating it calls the host's callback, opens the About dialog or runs an editing command in
 * the current web view. The actions keep references to one MenuContext, which therefore has to
 * stay alive as long as they do. popup_context_menu shares none of that state: it builds a fresh
 * GtkMenu for each call, runs its commands directly on the given view and destroys the menu after
 * it closes.
 */
#include "desktop/gtk/menus.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace desktop::gtk {

namespace {

struct MenuContext {
  std::function<void(const std::string&)> on_item;
  MenuTargets targets;
  std::string product_name;
  std::string version;
  // The About dialog while it is open, else null; its "destroy" handler resets it.
  GtkWidget* about = nullptr;
};

// Lives as long as the application: the menu bar is installed once.
MenuContext* g_menu = nullptr;

constexpr int kAboutLogoSize = 128;

// The dialog's logo: the application's icon, else its window's. GTK's own fallback is the
// default window icon, which the application does not set, and then "image-missing".
void set_about_logo(GtkAboutDialog* dialog, GdkPixbuf* icon, GtkWindow* parent) {
  // gtk_window_get_icon returns a borrowed pixbuf, like the one passed in, so neither is released
  // here.
  if (icon == nullptr && parent != nullptr) icon = gtk_window_get_icon(parent);
  if (icon == nullptr) return;
  const int width = gdk_pixbuf_get_width(icon);
  const int height = gdk_pixbuf_get_height(icon);
  if (width <= kAboutLogoSize && height <= kAboutLogoSize) {
    gtk_about_dialog_set_logo(dialog, icon);
    return;
  }
  // Scales the longer side to 128 and keeps the proportions: 512x256 gives 0.25 and so 128x64. A
  // very thin icon would round to zero, which is no valid size, hence the minimum of 1: 1000x2
  // gives 128x1.
  const double scale = static_cast<double>(kAboutLogoSize) / std::max(width, height);
  GdkPixbuf* scaled =
      gdk_pixbuf_scale_simple(icon, std::max(1, static_cast<int>(width * scale)),
                              std::max(1, static_cast<int>(height * scale)), GDK_INTERP_BILINEAR);
  if (scaled == nullptr) return;
  gtk_about_dialog_set_logo(dialog, scaled);
  // The dialog holds its own reference to the logo.
  g_object_unref(scaled);
}

void show_about(MenuContext& menu) {
  // At most one About dialog exists; choosing the item again raises the open one.
  if (menu.about != nullptr) {
    gtk_window_present(GTK_WINDOW(menu.about));
    return;
  }
  GtkWidget* dialog = gtk_about_dialog_new();
  gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), menu.product_name.c_str());
  gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dialog), menu.version.c_str());
  // After the program name, which sets GTK's own (English) title.
  const std::string title = "关于 " + menu.product_name;
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  GtkWindow* parent = menu.targets.window ? menu.targets.window() : nullptr;
  if (parent != nullptr) gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  set_about_logo(GTK_ABOUT_DIALOG(dialog), menu.targets.logo ? menu.targets.logo() : nullptr,
                 parent);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer) {
                     // The dialog's close button only emits "response", so the dialog has to be
                     // destroyed here.
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   nullptr);
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     // Runs however the dialog is destroyed, so show_about does not present a dead
                     // widget and builds a new one next time.
                     static_cast<MenuContext*>(data)->about = nullptr;
                   }),
                   &menu);
  menu.about = dialog;
  gtk_widget_show(dialog);
}

// Roles without a case of their own get the select-all command, so callers must sort out items,
// About and separators first. The results are string literals, which lets action_of's lambda keep
// the bare pointer.
const char* edit_command(menus::Role role) {
  switch (role) {
    case menus::Role::undo:
      return WEBKIT_EDITING_COMMAND_UNDO;
    case menus::Role::redo:
      return WEBKIT_EDITING_COMMAND_REDO;
    case menus::Role::cut:
      return WEBKIT_EDITING_COMMAND_CUT;
    case menus::Role::copy:
      return WEBKIT_EDITING_COMMAND_COPY;
    case menus::Role::paste:
      return WEBKIT_EDITING_COMMAND_PASTE;
    default:
      return WEBKIT_EDITING_COMMAND_SELECT_ALL;
  }
}

// GTK's own (translated) titles of the edit commands.
std::string edit_title(menus::Role role) {
  // These are the message ids of GTK's own catalogue, underscore mnemonics included, and must
  // match it exactly. Without a translation g_dgettext returns the id itself, so the English title
  // is shown.
  const char* title = "Select _All";
  switch (role) {
    case menus::Role::undo:
      title = "_Undo";
      break;
    case menus::Role::redo:
      title = "_Redo";
      break;
    case menus::Role::cut:
      title = "Cu_t";
      break;
    case menus::Role::copy:
      title = "_Copy";
      break;
    case menus::Role::paste:
      title = "_Paste";
      break;
    default:
      break;
  }
  return g_dgettext("gtk30", title);
}

void add_action(GtkApplication* app, const std::string& name, std::function<void()> run) {
  GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
  // The signal connection owns this heap copy: its destroy notify deletes the function when the
  // closure goes away with the action.
  auto* owned = new std::function<void()>(std::move(run));
  g_signal_connect_data(
      action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
      }),
      owned, +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      GConnectFlags(0));
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
  // The action map has taken its own reference, so the action lives on in the application.
  g_object_unref(action);
}

// The application action of `item` ("app.<name>"), registered on first use.
std::string action_of(GtkApplication* app, const menus::Item& item, MenuContext& menu) {
  // The name is derived from the role: an item with id "open" becomes "menu-open" and is returned
  // as "app.menu-open", while undo becomes "edit-Undo". Items that map to the same name share one
  // action.
  std::string name;
  std::function<void()> run;
  switch (item.role) {
    case menus::Role::item:
      name = "menu-" + item.id;
      run = [&menu, id = item.id] {
        if (menu.on_item) menu.on_item(id);
      };
      break;
    case menus::Role::about:
      name = "about";
      run = [&menu] { show_about(menu); };
      break;
    default: {
      const auto command = edit_command(item.role);
      name = std::string("edit-") + command;
      run = [&menu, command] {
        // The view is looked up at each activation, not at installation, so the command goes to
        // whichever view is current then, and nothing happens when there is none.
        if (WebKitWebView* view = menu.targets.web_view ? menu.targets.web_view() : nullptr) {
          webkit_web_view_execute_editing_command(view, command);
        }
      };
    }
  }
  // Looked up by the bare name: the "app." prefix is only how menus and accelerators refer to the
  // application's action group.
  if (g_action_map_lookup_action(G_ACTION_MAP(app), name.c_str()) == nullptr) {
    add_action(app, name, std::move(run));
  }
  return "app." + name;
}

}  // namespace

void install_application_menu(GtkApplication* app, const menus::ApplicationMenu& menu,
                              std::function<void(const std::string& id)> on_item,
                              MenuTargets targets) {
  // Created before the items, because their actions capture a reference to it.
  g_menu = new MenuContext{std::move(on_item), std::move(targets), menu.product_name, menu.version};
  GMenu* bar = g_menu_new();
  for (const auto& submenu : menu.submenus) {
    GMenu* entries = g_menu_new();
    GMenu* section = g_menu_new();
    // Ends the current section and starts an empty one; GTK draws the separator lines between
    // sections. Empty sections are left out, so leading, trailing or doubled separators add no
    // line: A, separator, separator, B gives the two sections [A] and [B].
    auto close_section = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) {
        g_menu_append_section(entries, nullptr, G_MENU_MODEL(section));
      }
      g_object_unref(section);
      section = g_menu_new();
    };
    for (const auto& item : submenu.items) {
      if (item.role == menus::Role::separator) {
        close_section();
        continue;
      }
      const std::string action = action_of(app, item, *g_menu);
      const std::string title = item.title.empty() ? edit_title(item.role) : item.title;
      g_menu_append(section, title.c_str(), action.c_str());
      if (const auto accel = menus::gtk_accelerator(item.accelerator); !accel.empty()) {
        // GTK expects a null-terminated array of accelerators.
        const char* accels[] = {accel.c_str(), nullptr};
        gtk_application_set_accels_for_action(app, action.c_str(), accels);
      }
    }
    close_section();
    // close_section has just left a new, empty section behind, which nothing else refers to.
    g_object_unref(section);
    g_menu_append_submenu(bar, submenu.title.c_str(), G_MENU_MODEL(entries));
    g_object_unref(entries);
  }
  gtk_application_set_menubar(app, G_MENU_MODEL(bar));
  g_object_unref(bar);
}

common::Status popup_context_menu(WebKitWebView* view,
                                  const std::vector<ContextMenuEntry>& entries) {
  GtkWidget* widget = GTK_WIDGET(view);
  GdkWindow* surface = gtk_widget_get_window(widget);
  // Checked, like the pointer below, before the menu is built, so the failure paths have no widget
  // to clean up.
  if (surface == nullptr || !gtk_widget_get_mapped(widget)) {
    return common::fail("窗口未显示，无法弹出菜单");
  }
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return common::fail("没有可用的指针设备，无法弹出菜单");

  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : entries) {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.title.c_str());
    const char* command = entry.item == ContextItem::copy ? WEBKIT_EDITING_COMMAND_COPY
                                                          : WEBKIT_EDITING_COMMAND_PASTE;
    // The command is a string literal, so the item stores the bare pointer and needs no destroy
    // notify.
    g_object_set_data(G_OBJECT(item), "qvx-command", const_cast<char*>(command));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* i, gpointer data) {
                       const auto* c =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(i), "qvx-command"));
                       webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(data), c);
                     }),
                     view);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_menu_attach_to_widget(GTK_MENU(menu), widget, nullptr);
  // The chosen item is activated after the menu deactivates: destroy it only afterwards.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     g_idle_add(
                         +[](gpointer m) {
                           gtk_widget_destroy(GTK_WIDGET(m));
                           // Makes the idle callback run once; a second run would touch the
                           // destroyed menu.
                           return G_SOURCE_REMOVE;
                         },
                         shell);
                   }),
                   nullptr);
  gtk_widget_show_all(menu);

  // A trigger event at the pointer, which GTK needs for the popup's position and grab.
  double x = 0, y = 0, root_x = 0, root_y = 0;
  // The event carries both positions: x and y relative to the view's window, x_root and y_root
  // relative to the screen.
  gdk_window_get_device_position_double(surface, pointer, &x, &y, nullptr);
  gdk_device_get_position_double(pointer, nullptr, &root_x, &root_y);
  GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
  // gdk_event_free releases the event's window, so the event needs a reference of its own.
  event->button.window = GDK_WINDOW(g_object_ref(surface));
  event->button.time = GDK_CURRENT_TIME;
  event->button.x = x;
  event->button.y = y;
  event->button.x_root = root_x;
  event->button.y_root = root_y;
  event->button.button = 3;
  gdk_event_set_device(event, pointer);
  gtk_menu_popup_at_pointer(GTK_MENU(menu), event);
  gdk_event_free(event);
  return {};
}

}  // namespace desktop::gtk
