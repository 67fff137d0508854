#include "desktop/app_scheme.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "../support/main_thread.hpp"

namespace {

using namespace std::chrono_literals;

struct Served {
  context::AssetResponse answer;
  std::thread::id answered_on;
};

// Hands the request over from the main thread, as the scheme handler does, and waits for the
// answer to come back.
Served serve_from_main(std::shared_ptr<const context::AssetProvider> assets, std::string path) {
  // Shared ownership lets the nested callbacks hold the move-only promise, and keeps it alive
  // until the answer is delivered.
  auto served = std::make_shared<std::promise<Served>>();
  auto result = served->get_future();
  desktop::on_main([served, assets = std::move(assets), path = std::move(path)]() mutable {
    desktop::serve_asset(std::move(assets), std::move(path), [served](context::AssetResponse answer) {
      // Runs inside the callback, so the recorded id is that of the thread delivering the answer.
      served->set_value(Served{std::move(answer), std::this_thread::get_id()});
    });
  });
  EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
  return result.get();
}

TEST(AppScheme, AssetsAreDecodedOffTheMainThreadAndAnsweredOnIt) {
  test_support::FakeMainThread main;
  auto decoded_on = std::make_shared<std::promise<std::thread::id>>();
  auto decoded = decoded_on->get_future();
  auto assets = std::make_shared<const context::AssetProvider>(
      [decoded_on](std::string_view path) {
        decoded_on->set_value(std::this_thread::get_id());
        return context::AssetResponse{.status = 200, .content_type = "text/javascript",
                                      .headers = {}, .body = "decoded " + std::string(path)};
      });
  const auto served = serve_from_main(assets, "/assets/index.js");
  // The provider has already run by now, since its output is part of the answer just received.
  EXPECT_NE(decoded.get(), main.id());
  EXPECT_EQ(served.answered_on, main.id());
  EXPECT_EQ(served.answer.status, 200);
  EXPECT_EQ(served.answer.content_type, "text/javascript");
  EXPECT_EQ(served.answer.body, "decoded /assets/index.js");
}

TEST(AppScheme, WithoutAssetsThePlaceholderIsServed) {
  test_support::FakeMainThread main;
  // Both a null pointer and a provider holding no callable count as having no assets.
  const std::shared_ptr<const context::AssetProvider> none[] = {
      nullptr, std::make_shared<const context::AssetProvider>()};
  for (const auto& assets : none) {
    const auto shell = serve_from_main(assets, "/index.html");
    EXPECT_EQ(shell.answer.status, 200);
    // "/index.html" must give the same page as "/", while an unknown path such as "/missing.js"
    // still gets 404.
    EXPECT_EQ(shell.answer.body, desktop::placeholder_asset("/").body);
    EXPECT_EQ(serve_from_main(assets, "/missing.js").answer.status, 404);
  }
}

}  // namespace
