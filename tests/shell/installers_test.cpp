// Installer downloads and their opening through the shell: download_update with its progress
// on a real IPC channel, "downloadAPP", "installAPP" and the set of installers of this run,
// against an HTTPS server on 127.0.0.1 whose authority the application is told to trust; and
// "getDisplays" without an X display.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "../support/http_server.hpp"
#include "../support/main_thread.hpp"
#include "../support/tls_identity.hpp"
#include "app/app.hpp"
#include "app/commands.hpp"
#include "app/desktop_state.hpp"
#include "capture/capture.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "desktop/ipc.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::HttpServer;

// Scripts the IPC layer would run in the page.
class RecordingSink : public desktop::ipc::ScriptSink {
 public:
  // Scripts can arrive from a runtime thread while the test thread reads them, hence the lock here
  // and in scripts().
  void evaluate(std::string script) override {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> scripts() {
    std::lock_guard lock(mutex_);
    return scripts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> scripts_;
};

// The exact script expected for one channel message. The payload goes in as it stands, so its key
// order and spacing must match what the channel writes.
std::string callback(int channel, const std::string& payload) {
  return "window.__QVX_INTERNALS__&&window.__QVX_INTERNALS__.runCallback(" +
         std::to_string(channel) + "," + payload + ")";
}

// Joins a real HTTPS server to an App whose hooks record opened addresses and exit codes.
// Downloads go into a temporary home, and the state's installer set decides what may be opened
// later.
class Installers : public testing::Test {
 protected:
  Installers() {
    app::register_states(app_);
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before a download can read it.
    std::ofstream(home_.root() / "ca.pem") << authority_.cert_pem();
    app_.updates.ca_file = home_.root() / "ca.pem";
    app_.open_uri = [this](const std::string& uri) -> common::Status {
      std::lock_guard lock(mutex_);
      // Recorded before the error is returned, so a failed opening shows in opened_ as well.
      opened_.push_back(uri);
      if (!open_error_.empty()) return common::fail(open_error_);
      return {};
    };
    app_.seams.storage_request_exit = [](app::App&) { return false; };
    app_.end_loop = [this](int code) {
      std::lock_guard lock(mutex_);
      exits_.push_back(code);
    };
    app_.make_funnel();
    server_ =
        std::make_unique<HttpServer>([this](const HttpServer::Request& request,
                                            HttpServer::Reply& reply) { serve(request, reply); },
                                     authority_.issue());
  }

  // "/missing" answers 404; another target gets a body of 3000 bytes, sent in pieces.
  void serve(const HttpServer::Request& request, HttpServer::Reply& reply) {
    if (request.target == "/missing") return (void)reply.answer(404, "");
    const std::string body =
        std::string(1000, 'x') + std::string(1000, 'y') + std::string(1000, 'z');
    // The length in the header is what lets progress records carry a total of 3000. The first
    // thousand bytes travel with the header.
    reply.send("HTTP/1.1 200 OK\r\nContent-Length: 3000\r\nConnection: close\r\n\r\n" +
               body.substr(0, 1000));
    // The pauses keep the second and third thousand apart, so each gets its own progress record.
    // The first thousand gets none: the counts go 0, 2000, 3000.
    if (request.target == "/paced") {
      std::this_thread::sleep_for(400ms);
      reply.send(body.substr(1000, 1000));
      std::this_thread::sleep_for(400ms);
      reply.send(body.substr(2000));
    } else {
      reply.send(body.substr(1000));
    }
  }

  // "OK <answer as written>" or the error text.
  std::string call(const std::string& name, const std::string& data) {
    // Runs the operation on the global runtime and blocks until its answer is there, always for
    // the window "main".
    auto answer =
        boost::asio::co_spawn(common::runtime::global().executor(),
                              app::desktop_call(app_, "main", name, boost::json::parse(data)),
                              boost::asio::use_future)
            .get();
    return answer ? "OK " + common::json::write(*answer) : answer.error();
  }

  // download_update through the command table, its channel bound to `sink`.
  std::string download_update(const std::string& url, const std::string& filename,
                              std::shared_ptr<RecordingSink> sink) {
    desktop::ipc::Request r;
    r.command = "download_update";
    r.origin = "qvxapp://localhost";
    r.window_label = "main";
    r.content_type = "application/json";
    // The text "__CHANNEL__:7" is how an argument names a channel, so progress goes to callback 7,
    // the number the expected scripts use.
    r.body = common::json::write(
        boost::json::object{{"url", url}, {"filename", filename}, {"onProgress", "__CHANNEL__:7"}});
    std::promise<desktop::ipc::Response> answered;
    desktop::ipc::Invocation invocation(
        std::move(r), std::move(sink),
        [&](desktop::ipc::Response resp) { answered.set_value(std::move(resp)); });
    // False means that no handler took the command, in which case no answer would ever come.
    if (!app::dispatch(app_, invocation)) return "not handled";
    // The answer may already be there at this point; the promise keeps it until the future asks.
    auto future = answered.get_future();
    if (future.wait_for(30s) != std::future_status::ready) return "no answer";
    const auto response = future.get();
    // Only status 200 gets the "OK " mark; otherwise the body is the error text itself.
    return (response.status == 200 ? "OK " : "") + response.body;
  }

  std::set<fs::path> installers() {
    // The lock is held to the end of the return statement, so the set is copied while no download
    // can change it.
    return **app_.states.get<app::DesktopState>().installers.lock();
  }

  // Writes the path as a JSON string with quotes and escapes, for use both in requests and in
  // expected answers.
  std::string quoted(const fs::path& path) {
    return common::json::write(boost::json::value(path.string()));
  }

  // Declared first, so it is set up before the app and the server and outlives both.
  shell_test::TempHome home_;
  test_support::TestAuthority authority_;
  test_support::InlineMainThread main_thread_;
  app::App app_;
  std::unique_ptr<HttpServer> server_;
  std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<int> exits_;
  // Empty means that opening succeeds.
  std::string open_error_;
};

TEST_F(Installers, DownloadUpdateSendsOrderedProgressRecordsAndRecordsTheInstaller) {
  auto sink = std::make_shared<RecordingSink>();
  const fs::path folder = home_.root() / "cache/ai.quorvane.desktop/updates";
  EXPECT_EQ(download_update(server_->url("/paced"), "quorvane.deb", sink),
            "OK " + quoted(folder / "quorvane.deb"));
  // The whole list is compared, so a missing, extra or reordered message fails. The total is null
  // until the response header has arrived. The closing message takes the next index after the
  // records: 5 here, and 1 for the failed download below, which sent a single record.
  EXPECT_EQ(
      sink->scripts(),
      (std::vector<std::string>{
          callback(7, R"({"index":0,"message":{"downloaded":0,"total":null,"finished":false}})"),
          callback(7, R"({"index":1,"message":{"downloaded":0,"total":3000,"finished":false}})"),
          callback(7, R"({"index":2,"message":{"downloaded":2000,"total":3000,"finished":false}})"),
          callback(7, R"({"index":3,"message":{"downloaded":3000,"total":3000,"finished":false}})"),
          callback(7, R"({"index":4,"message":{"downloaded":3000,"total":3000,"finished":true}})"),
          callback(7, R"({"end":true,"index":5})"),
      }));
  EXPECT_EQ(installers(), std::set<fs::path>{folder / "quorvane.deb"});

  // A failed download sends no finished record and records nothing more.
  auto failed = std::make_shared<RecordingSink>();
  // The error text names both the status and the address.
  EXPECT_EQ(download_update(server_->url("/missing"), "other.deb", failed),
            "下载失败：HTTP 404（" + server_->url("/missing") + "）");
  EXPECT_EQ(
      failed->scripts(),
      (std::vector<std::string>{
          callback(7, R"({"index":0,"message":{"downloaded":0,"total":null,"finished":false}})"),
          callback(7, R"({"end":true,"index":1})"),
      }));
  // Still the one installer from the first download.
  EXPECT_EQ(installers().size(), 1u);
}

TEST_F(Installers, InstallOpensOnlyWhatThisRunDownloaded) {
  const std::string url = server_->url("/quick");
  const auto downloaded = call("downloadAPP", R"({"url":")" + url + R"(","filename":"q.deb"})");
  // canonical() needs an existing file, so this can only be computed after the download.
  const fs::path installer =
      fs::canonical(home_.root() / "cache/ai.quorvane.desktop/updates/q.deb");
  ASSERT_EQ(downloaded, "OK " + quoted(installer));
  // Downloaded again: the same file, recorded once.
  ASSERT_EQ(call("downloadAPP", R"({"url":")" + url + R"(","filename":"q.deb"})"), downloaded);
  EXPECT_EQ(installers(), std::set<fs::path>{installer});

  // Another file of the same kind, and one that does not exist.
  const fs::path stranger = home_.root() / "stranger.deb";
  std::ofstream(stranger) << "not downloaded here";
  // The file exists and has the right ending, but it is not in the set of this run, and the set
  // alone decides.
  EXPECT_EQ(call("installAPP", R"({"path":)" + quoted(stranger) + "}"),
            "只能安装本次下载完成的安装包");
  // The answer is the system's error and not the refusal above, which shows that the path is
  // resolved before it is looked up in the set.
  EXPECT_EQ(call("installAPP", R"({"path":)" + quoted(home_.root() / "gone.deb") + "}"),
            "No such file or directory (os error 2)");
  EXPECT_TRUE(opened_.empty());
  EXPECT_TRUE(exits_.empty());

  // An opener that fails: its text, and the application stays.
  open_error_ = "no handler for Debian packages";
  // The application exits only after the installer was opened, so a failed opening leaves exits_
  // empty.
  EXPECT_EQ(call("installAPP", R"({"path":)" + quoted(installer) + "}"),
            "no handler for Debian packages");
  EXPECT_TRUE(exits_.empty());
  open_error_.clear();
  // The failed attempt was recorded too and would otherwise show up in the check below.
  opened_.clear();

  // Through a symbolic link and with ".." on the way: the canonical path was downloaded.
  fs::create_directories(home_.root() / "links/deeper");
  // The folder "deeper" has to exist for ".." to lead back out of it; the path then reaches this
  // link and through it the downloaded file.
  fs::create_symlink(installer, home_.root() / "links/installer.deb");
  EXPECT_EQ(call("installAPP",
                 R"({"path":)" + quoted(home_.root() / "links/deeper/../installer.deb") + "}"),
            "OK true");
  // The opener gets the resolved path, not the link that was asked for.
  EXPECT_EQ(opened_, std::vector<std::string>{"file://" + installer.string()});
  EXPECT_EQ(exits_, std::vector<int>{0});
}

// Sets an environment variable for the scope, then puts back what was there.
class ScopedVariable {
 public:
  // A null value removes the variable. The old value is copied first, because the pointer from
  // getenv may no longer be valid after setenv.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // The optional tells a variable that was unset from one that was empty, so each is put back as
  // it was.
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(Installers, DisplaysWithoutAnXDisplay) {
  // Names a display number at which no X server is expected to answer, so connecting fails even on
  // a machine with a desktop.
  const ScopedVariable display("DISPLAY", ":9999");
  {
    // The inner block ends this setting before the next one begins, so the two cases do not mix.
    const ScopedVariable wayland("WAYLAND_DISPLAY", nullptr);
    EXPECT_EQ(call("getDisplays", "{}"), capture::kNoDisplay);
  }
  // With a Wayland session named and still no X display, the same request gets a different error
  // text. The data is null this time, which is accepted like an empty object.
  const ScopedVariable wayland("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_EQ(call("getDisplays", "null"), capture::kWaylandWithoutX);
}

}  // namespace
