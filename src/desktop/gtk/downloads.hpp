// The downloads of one WebKitWebView, handed to the shell's download hooks. Included by the
// GTK backend only.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace desktop::gtk {

class DownloadWatch {
 public:
  using Requested = std::function<std::optional<std::filesystem::path>(std::uint64_t id,
                                                                       std::string_view proposed)>;
  using Finished = std::function<void(std::uint64_t id, bool succeeded)>;

  // Watches the web context's downloads that `view` starts. Main thread.
  DownloadWatch(WebKitWebView* view, Requested requested, Finished finished);
  // Stops watching; downloads still in flight are no longer reported.
  ~DownloadWatch();
  DownloadWatch(const DownloadWatch&) = delete;
  DownloadWatch& operator=(const DownloadWatch&) = delete;

  struct Hooks;

 private:
  std::shared_ptr<Hooks> hooks_;
  WebKitWebContext* context_ = nullptr;
  gulong handler_ = 0;
};

}  // namespace desktop::gtk
