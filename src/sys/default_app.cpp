/*
 * Hands URIs and paths to GIO's default-application launcher; open_path() turns its path into a
 * URI and then goes through open_uri().
 */
#include "sys/default_app.hpp"

#include <gio/gio.h>

#include <memory>

namespace sys::default_app {

namespace {

struct GFreeDeleter {
  void operator()(gchar* p) const { g_free(p); }
};
struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// A null error or one without a message gives the fallback.
std::string text_of(const ErrorPtr& error, std::string_view fallback) {
  return error && error->message != nullptr ? std::string(error->message) : std::string(fallback);
}

}  // namespace

common::Status open_uri(const std::string& uri, std::string_view fallback) {
  GError* raw = nullptr;
  const gboolean launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
  // GIO allocates the error on failure; owning it here frees it on either return.
  const ErrorPtr error(raw);
  if (!launched) return common::fail(text_of(error, fallback));
  return {};
}

common::Status open_path(const std::filesystem::path& path, std::string_view fallback) {
  GError* raw = nullptr;
  const std::unique_ptr<gchar, GFreeDeleter> uri(g_filename_to_uri(path.c_str(), nullptr, &raw));
  const ErrorPtr error(raw);
  if (!uri) return common::fail(text_of(error, fallback));
  return open_uri(uri.get(), fallback);
}

}  // namespace sys::default_app
