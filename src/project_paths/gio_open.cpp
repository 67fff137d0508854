/*
 * Hands the folder to the default-application opener, supplying only the folder-specific failure
 * text.
 */
#include "project_paths/project_paths.hpp"
#include "sys/default_app.hpp"

namespace project_paths {

common::Status open_in_file_manager(const std::filesystem::path& folder) {
  return sys::default_app::open_path(folder, "no application can open the folder");
}

}  // namespace project_paths
