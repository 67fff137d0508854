// The tray of the GTK backend: an AppIndicator with a menu of the host's items.
#include <fstream>
#include <string>

#include "desktop/gtk/shell.hpp"

namespace desktop {

namespace {

// Appends `folder` to the icon theme's search path unless it is listed already.
void add_icon_folder(GtkIconTheme* theme, const std::string& folder) {
  gchar** path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &path, &count);
  bool listed = false;
  for (gint i = 0; i < count && !listed; ++i) listed = folder == path[i];
  g_strfreev(path);
  if (!listed) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

}  // namespace

void Shell::install_tray(const TraySpec& spec, std::function<void(const std::string&)> on_item) {
  impl_->on_tray_item = std::move(on_item);
  const char* runtime = g_get_user_runtime_dir();
  std::string dir = std::string(runtime != nullptr ? runtime : g_get_tmp_dir()) + "/" + impl_->id;
  g_mkdir_with_parents(dir.c_str(), 0700);
  const std::string icon_name = spec.id + "-tray";
  {
    std::ofstream out(dir + "/" + icon_name + ".png", std::ios::binary | std::ios::trunc);
    out.write(spec.icon_png.data(), static_cast<std::streamsize>(spec.icon_png.size()));
  }
  // The indicator's fallback (a GtkStatusIcon, used while no tray host is on the bus) looks
  // for the icon folder in the default icon theme's search path on every change, with a loop
  // that reads past the end of that array when the folder is not in it (libayatana-appindicator
  // 0.5.92 tests `path[i] == NULL` where it means `!= NULL`). With the folder already listed
  // the loop stops at it; the theme needs it there to find the icon anyway.
  add_icon_folder(gtk_icon_theme_get_default(), dir);
  impl_->indicator = app_indicator_new_with_path(
      impl_->id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
  app_indicator_set_title(impl_->indicator, spec.tooltip.c_str());
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  for (const auto& [id, text] : spec.items) {
    GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
    g_object_set_data_full(G_OBJECT(item), "qvx-item-id", g_strdup(id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* i, gpointer d) {
                       auto* impl = static_cast<Shell::Impl*>(d);
                       const char* item_id =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(i), "qvx-item-id"));
                       if (impl->on_tray_item && item_id != nullptr) impl->on_tray_item(item_id);
                     }),
                     impl_.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
  }
  impl_->tray_menu = menu;
  app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
}

}  // namespace desktop
