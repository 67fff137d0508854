/*
 * Answers requests for the application's pages, from the given provider or from a built-in page.
 * serve_asset() sends the lookup to the blocking pool and its result back to the main thread,
 * moving path, callback and answer from closure to closure, so that no step refers to the caller's
 * stack.
 */
#include "desktop/app_scheme.hpp"

#include <boost/asio/post.hpp>

#include "common/runtime.hpp"
#include "desktop/main_thread.hpp"

namespace desktop {

namespace {

constexpr std::string_view kPlaceholder = R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tessaly AI</title>
<style>
  html, body { margin: 0; height: 100%; background: #fff; color: #232323;
    font: 14px/1.5 system-ui, sans-serif; }
  @media (prefers-color-scheme: dark) { html, body { background: #171a20; color: #fff; } }
  main { height: 100%; display: flex; flex-direction: column; align-items: center;
    justify-content: center; gap: 8px; }
  h1 { margin: 0; font-size: 22px; }
  p { margin: 0; opacity: .7; }
</style>
</head>
<body>
<main>
  <h1>Tessaly AI</h1>
  <p>桌面客户端已启动</p>
</main>
</body>
</html>
)";

}  // namespace

// An empty path counts as the root. The comparison is exact, so "/index.html?x" gets the 404.
context::AssetResponse placeholder_asset(std::string_view path) {
  if (path == "/" || path == "/index.html" || path.empty()) {
    return context::AssetResponse{.status = 200,
                                  .content_type = "text/html; charset=utf-8",
                                  .headers = {},
                                  .body = std::string(kPlaceholder)};
  }
  return context::AssetResponse{.status = 404,
                                .content_type = "text/plain; charset=utf-8",
                                .headers = {},
                                .body = "Not Found"};
}

void serve_asset(std::shared_ptr<const context::AssetProvider> assets, std::string path,
                 std::function<void(context::AssetResponse)> respond) {
  // The closure is mutable so that it can move its captures out, which limits it to a single run.
  auto work = [assets = std::move(assets), path = std::move(path),
               respond = std::move(respond)]() mutable {
    // The pointer and the std::function inside it are tested separately, because calling an empty
    // std::function throws.
    auto answer = assets && *assets ? (*assets)(path) : placeholder_asset(path);
    auto hand_back = [respond = std::move(respond), answer = std::move(answer)]() mutable {
      respond(std::move(answer));
    };
    on_main(std::move(hand_back));
  };
  boost::asio::post(common::runtime::global().blocking_pool(), std::move(work));
}

}  // namespace desktop
