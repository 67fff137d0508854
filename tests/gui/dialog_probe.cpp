/*
 * Reads the text of the focused entry in a visible GTK file chooser. The lookup runs through the
 * main thread while the caller waits on a future, and no value means no such entry was found in
 * time.
 */
#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <memory>

#include "desktop/main_thread.hpp"
#include "window_manager.hpp"

namespace gui_test {

std::optional<std::string> focused_location_text() {
  // Shared with the callbacks, because the caller may give up after ten seconds and a late
  // callback still needs a live promise.
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = answer->get_future();
  desktop::on_main_or_else(
      [answer] {
        std::optional<std::string> text;
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item != nullptr && !text; item = item->next) {
          auto* window = GTK_WINDOW(item->data);
          if (!GTK_IS_FILE_CHOOSER(window) || !gtk_widget_get_visible(GTK_WIDGET(window))) continue;
          GtkWidget* focus = gtk_window_get_focus(window);
          if (focus != nullptr && GTK_IS_ENTRY(focus)) text = gtk_entry_get_text(GTK_ENTRY(focus));
        }
        g_list_free(windows);
        answer->set_value(text);
      },
      [answer] { answer->set_value(std::nullopt); });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace gui_test
