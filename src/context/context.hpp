// The application context: everything the executable carries as constant data, built once at
// start-up before the application object exists, then owned by the application.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/access.hpp"
#include "context/config.hpp"
#include "context/manifests.hpp"

namespace context {

// One answer of the embedded web assets.
struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Serves a path of the app scheme ("/index.html"). Pure: the same path gives the same answer;
// any thread may call it.
using AssetProvider = std::function<AssetResponse(std::string_view path)>;

struct Image {
  int width = 0;
  int height = 0;
  std::string_view rgba;  // refers to constant data; not owned
};

struct Context {
  AppConfig config;
  PackageInfo package;
  std::optional<Image> app_icon;
  Image default_window_icon;
  std::optional<Image> tray_icon;
  std::shared_ptr<const Authority> authority;
  AssetProvider assets;
  std::vector<std::string> plugin_scripts;  // none: no plug-in page script is injected
};

// Builds the context around `assets`. Needs a large stack: run it on a thread with 8 MiB
// (build_on_large_stack). A broken constant aborts the process.
Context build(AssetProvider assets);

// Runs build() on a thread with an 8 MiB stack and joins it at once. If the thread cannot be
// started, or the builder throws, prints one line to standard error and exits with status 101.
Context build_on_large_stack(AssetProvider assets);

}  // namespace context
