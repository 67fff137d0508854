// Handing a URL to the desktop's default handler (GIO), for the GTK backend.
#include "desktop/shell.hpp"
#include "sys/default_app.hpp"

namespace desktop {

common::Status Shell::open_uri(const std::string& url) {
  return sys::default_app::open_uri(url, "无法打开链接");
}

}  // namespace desktop
