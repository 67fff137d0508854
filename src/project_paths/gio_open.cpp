#include <gio/gio.h>

#include "project_paths/project_paths.hpp"

namespace project_paths {

common::Status open_in_file_manager(const std::filesystem::path& folder) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string text = error != nullptr ? error->message : "invalid folder path";
    g_clear_error(&error);
    return common::fail(std::move(text));
  }
  const gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!launched) {
    std::string text = error != nullptr ? error->message : "no application can open the folder";
    g_clear_error(&error);
    return common::fail(std::move(text));
  }
  return {};
}

}  // namespace project_paths
