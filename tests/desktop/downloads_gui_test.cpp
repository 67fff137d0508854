// Downloads of a real WebKitGTK web view (under Xvfb) through the shell's download hooks and
// desktop::WebDownloads: a finished download saved where the (fake) save dialog says, a
// cancelled dialog leaving nothing, a failed download opening no dialog, and two downloads of
// one URL in flight at once each saved with its own content. The pages and files come from an
// HTTP server on 127.0.0.1. A binary of its own: one Shell per process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/fake_file_chooser.hpp"
#include "../support/http_server.hpp"
#include "../support/temp_dir.hpp"
#include "../support/time_scale.hpp"
#include "common/runtime.hpp"
#include "context/context.hpp"
#include "desktop/app_scheme.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/shell.hpp"
#include "desktop/web_downloads.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::HttpServer;

// The saves run on the process-wide runtime: stop it before the libraries are torn down.
class StopRuntime : public testing::Environment {
 public:
  void TearDown() override { common::runtime::global().stop(); }
};
const auto* const kStopRuntime = testing::AddGlobalTestEnvironment(new StopRuntime);

constexpr std::string_view kPage = R"HTML(<!doctype html><html><body><script>
// Each download in a frame of its own, as pages start them for a link to an attachment.
window.start = (path) => {
  const frame = document.createElement("iframe");
  frame.src = path;
  document.body.appendChild(frame);
};
</script></body></html>)HTML";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string head(const std::string& name, std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
         "Content-Disposition: attachment; filename=\"" +
         name + "\"\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

// Waits for `done`; 20 s (stretched by QVX_TEST_TIME_SCALE) is the failure deadline.
bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + test_support::scaled(20s);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    out.push_back(entry.path().filename().string());
  return out;
}

class WebViewDownloads : public testing::Test {
 protected:
  WebViewDownloads()
      : server_(
            [this](const HttpServer::Request& r, HttpServer::Reply& reply) { serve(r, reply); }) {}

  void serve(const HttpServer::Request& request, HttpServer::Reply& reply) {
    if (request.target == "/") {
      reply.answer(200, kPage, "Content-Type: text/html; charset=utf-8\r\n");
    } else if (request.target == "/files/report") {
      reply.send(head("report.txt", 10) + "the report");
    } else if (request.target == "/files/broken") {
      // Announces more than it sends, then the connection ends: the download fails.
      reply.send(head("broken.bin", 100000) + std::string(20000, 'b'));
      std::this_thread::sleep_for(500ms);
    } else if (request.target == "/files/same") {
      // Two requests of this URL: both heads arrive before either body is complete, and the
      // download whose head came first completes first (a table keyed by URL, last in first
      // out, would then give its finish the other download's unfinished file).
      const bool first = same_requests_.fetch_add(1) == 0;
      if (!first) both_in_flight_ = true;
      reply.hold(both_in_flight_);
      const std::string body(first ? 2000 : 60000, first ? 'A' : 'B');
      if (!first) {
        reply.hold(first_head_);
        std::this_thread::sleep_for(200ms);
      }
      reply.send(head("same.txt", body.size()) + body.substr(0, 1000));
      (first ? first_head_ : second_head_) = true;
      if (first) {
        reply.hold(second_head_);
        std::this_thread::sleep_for(300ms);
      } else {
        // Until the first has finished in the web view.
        reply.hold(one_of_same_finished_);
      }
      reply.send(body.substr(1000));
    } else {
      reply.answer(404, "");
    }
  }

  // Runs the shell; `drive` runs on a thread of its own once the page has loaded.
  void run(const std::function<void()>& drive) {
    auto ctx =
        context::build([](std::string_view path) { return desktop::placeholder_asset(path); });
    downloads_ = desktop::WebDownloads::create(
        {.folder = private_folder(),
         .chooser = [this] { return static_cast<desktop::FileChooser*>(&chooser_); },
         .report =
             [this](const std::string& line) {
               std::lock_guard lock(mutex_);
               reports_.push_back(line);
             }});
    ASSERT_TRUE(downloads_->clear());
    std::promise<void> loaded;
    bool once = false;
    desktop::Shell shell(
        "ai.quorvane.test.downloads" + std::to_string(getpid()),
        {.setup =
             [&] {
               desktop::WindowSpec spec;
               spec.label = "main";
               spec.title = "downloads";
               spec.url = server_.url("/");
               desktop::WebViewHooks hooks;
               hooks.load_finished = [&] {
                 if (!std::exchange(once, true)) loaded.set_value();
               };
               auto downloads = downloads_;
               hooks.download_requested = [downloads](std::uint64_t id, std::string_view proposed) {
                 return downloads->requested(id, proposed);
               };
               hooks.download_finished = [this, downloads](std::uint64_t id, bool succeeded) {
                 downloads->finished(id, succeeded);
                 (succeeded ? succeeded_ : failed_).fetch_add(1);
                 if (both_in_flight_) one_of_same_finished_ = true;
               };
               shell_->create_window(spec, std::move(hooks)).show();
             },
         .later_launch = nullptr,
         .exit_requested = [&](int) { shell_->quit(1); },
         .exiting = nullptr});
    shell_ = &shell;
    shell.serve(ctx.assets, [](desktop::ipc::Request, std::shared_ptr<desktop::ipc::ScriptSink>,
                               desktop::ipc::Resolver resolve) {
      resolve(desktop::ipc::Response::error("no IPC here"));
    });
    ASSERT_TRUE(shell.build());
    std::thread driver([&] {
      if (loaded.get_future().wait_for(30s) == std::future_status::ready) drive();
      desktop::on_main([&] { shell.quit(0); });
    });
    shell.run({"test_desktop_downloads_gui"});
    driver.join();
  }

  // Starts a download of `path` from the page.
  void start(const std::string& path) {
    desktop::on_main([this, path] {
      if (auto* window = shell_->find_window("main"))
        window->webview().evaluate("start('" + path + "')");
    });
  }

  fs::path private_folder() const {
    return home_ / "cache" / std::string(desktop::kDownloadFolderName);
  }

  // Nothing pending, nothing being saved, and the private folder empty.
  bool settled() {
    return downloads_->pending() == 0 && downloads_->saving() == 0 &&
           entries(private_folder()).empty();
  }

  std::vector<std::string> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  test_support::TempDir home_;
  HttpServer server_;
  test_support::FakeFileChooser chooser_;
  std::shared_ptr<desktop::WebDownloads> downloads_;
  std::atomic<int> same_requests_{0};
  std::atomic<bool> both_in_flight_{false};
  std::atomic<bool> first_head_{false};
  std::atomic<bool> second_head_{false};
  // Set once a download finishes while both of "/files/same" are in flight.
  std::atomic<bool> one_of_same_finished_{false};
  // Downloads the web view reported as finished, by outcome.
  std::atomic<int> succeeded_{0};
  std::atomic<int> failed_{0};
  desktop::Shell* shell_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

TEST_F(WebViewDownloads, SavedCancelledFailedAndTwoOfOneUrl) {
  const fs::path saved = home_ / "saved";
  fs::create_directories(saved);
  std::ofstream(saved / "report.txt") << "an older report";
  run([&] {
    // Finished and saved over an older file of the chosen name.
    start("/files/report");
    const auto asked =
        chooser_.answer_within(std::optional<std::string>((saved / "report.txt").string()), 20s);
    ASSERT_TRUE(asked) << "no save dialog";
    const auto& shown = *asked;
    EXPECT_EQ(shown.dialog.kind, desktop::FileDialogKind::save_file);
    EXPECT_EQ(shown.dialog.suggested_name, "report.txt");
    EXPECT_EQ(shown.dialog.title, "");
    EXPECT_TRUE(shown.on_main);
    ASSERT_TRUE(eventually([&] {
      return settled() && read_file(saved / "report.txt") == "the report";
    })) << read_file(saved / "report.txt");

    // The dialog cancelled: nothing saved, the private file gone, nothing reported.
    start("/files/report");
    ASSERT_TRUE(chooser_.answer_within(std::optional<std::string>(), 20s));
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(entries(saved), std::vector<std::string>{"report.txt"});

    // A download that fails: no dialog, no file. Waits for the web view's own report of the
    // failure, so that the checks run after the failure branch, not before the download began.
    const std::size_t dialogs = chooser_.shown_count();
    const int failed = failed_;
    start("/files/broken");
    ASSERT_TRUE(eventually([&] { return failed_ > failed; })) << "the broken download never failed";
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(chooser_.shown_count(), dialogs);

    // Two downloads of one URL at once: the dialogs come one after the other, and each
    // chosen file gets the content of its own download.
    start("/files/same");
    start("/files/same");
    ASSERT_TRUE(
        chooser_.answer_within(std::optional<std::string>((saved / "one.txt").string()), 20s));
    ASSERT_TRUE(
        chooser_.answer_within(std::optional<std::string>((saved / "two.txt").string()), 20s))
        << "one save dialog for two downloads";
    ASSERT_TRUE(eventually([&] { return settled() && entries(saved).size() == 3; }));
    const std::multiset<std::string> contents = {read_file(saved / "one.txt"),
                                                 read_file(saved / "two.txt")};
    EXPECT_EQ(contents,
              (std::multiset<std::string>{std::string(2000, 'A'), std::string(60000, 'B')}));
  });
  EXPECT_EQ(reports(), std::vector<std::string>{});
  const auto left = entries(saved);
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()),
            (std::set<std::string>{"one.txt", "report.txt", "two.txt"}));
}

}  // namespace
