/*
 * Forwards the folder to the shared default-application opener with a directory-specific text.
 */
#include "storage/file_manager.hpp"

#include "sys/default_app.hpp"

namespace storage {

common::Status open_in_file_manager(const std::filesystem::path& directory) {
  return sys::default_app::open_path(directory, "无法打开目录");
}

}  // namespace storage
