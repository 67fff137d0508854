#include "storage/file_manager.hpp"

#include <gio/gio.h>

#include <memory>

namespace storage {
namespace {

struct GFreeDeleter {
  void operator()(gchar* p) const { g_free(p); }
};
struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};

}  // namespace

common::Status open_in_file_manager(const std::filesystem::path& directory) {
  GError* raw_error = nullptr;
  std::unique_ptr<gchar, GFreeDeleter> uri(
      g_filename_to_uri(directory.c_str(), nullptr, &raw_error));
  std::unique_ptr<GError, GErrorDeleter> error(raw_error);
  if (!uri) return common::fail(error ? error->message : "无法打开目录");
  raw_error = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(uri.get(), nullptr, &raw_error);
  error.reset(raw_error);
  if (!ok) return common::fail(error ? error->message : "无法打开目录");
  return {};
}

}  // namespace storage
