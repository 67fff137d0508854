// The web view's hooks in a real WebKitGTK view: what the page opens without a user gesture
// reaches the new-window handler and, for http(s), the system browser; scripts the host runs
// report their outcome. A binary of its own: one Shell per process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "context/context.hpp"
#include "desktop/app_scheme.hpp"
#include "desktop/external.hpp"
#include "desktop/ipc.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/shell.hpp"
#include "desktop/shim.hpp"

namespace {

// The system's URL handlers live in a private XDG data and configuration folder, set before
// GLib first reads those variables: the http(s) handler is a script that records what it gets.
class PrivateDesktop {
 public:
  PrivateDesktop() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvx-desktop-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    const auto apps = root_ / "data" / "applications";
    std::filesystem::create_directories(apps);
    std::filesystem::create_directories(root_ / "config");
    const auto recorder = root_ / "record-url";
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened().string() << "'\n";
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
    std::ofstream(apps / "qvx-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recording browser\nNoDisplay=true\n"
        << "Exec=" << recorder.string() << " %u\n"
        << "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(root_ / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=qvx-test-browser.desktop\n"
        << "x-scheme-handler/https=qvx-test-browser.desktop\n";
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  ~PrivateDesktop() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path opened() const { return root_ / "opened.txt"; }

 private:
  std::filesystem::path root_;
};

const PrivateDesktop& private_desktop() {
  static const PrivateDesktop desktop;
  return desktop;
}
// Before main(): GLib caches the XDG folders the first time anything asks for them.
[[maybe_unused]] const PrivateDesktop& kPrivateDesktop = private_desktop();

// What the recording browser was given, one URL a line; waits up to 10 s for `lines` of them.
std::vector<std::string> opened_urls(std::size_t lines) {
  std::vector<std::string> out;
  for (int i = 0; i < 100; ++i) {
    out.clear();
    std::ifstream in(private_desktop().opened());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    if (out.size() >= lines) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return out;
}

constexpr std::string_view kPopupPage = R"HTML(<!doctype html><html><body><script>
(async () => {
  // No user gesture: after an await and from a timer, as pages open sign-in and share links.
  await new Promise((resolve) => setTimeout(resolve, 50));
  setTimeout(() => {
    const opened = window.open("https://例子.测试/登录?next=a b|c", "_blank");
    const blank = window.open("about:blank");
    window.__QVX_INTERNALS__.invoke("desktop_call", {name: "report", data: {
      opened: opened === null ? "null" : "a window", blank: blank === null ? "null" : "a window",
      location: location.href}});
  }, 10);
})();
</script></body></html>)HTML";

// window.open without a user gesture reaches the new-window handler, which opens no window of
// its own and hands http(s) links to the system browser. A script the host runs answers its
// outcome, a thrown error included.
TEST(WebView, PopupsReachTheSystemBrowserAndHostScriptsReportTheirOutcome) {
  auto ctx = context::build([](std::string_view path) {
    if (path == "/index.html") {
      return context::AssetResponse{200, "text/html; charset=utf-8", {}, std::string(kPopupPage)};
    }
    return desktop::placeholder_asset(path);
  });
  desktop::ipc::Router router(ctx.authority);
  boost::json::value report;
  std::vector<std::string> requested;
  desktop::Shell* shell_ptr = nullptr;
  std::vector<std::string> outcomes;
  router.set_app_handler([&](desktop::ipc::Invocation& call) {
    if (call.command() != "desktop_call") return false;
    auto data = call.get<boost::json::value>("data");
    report = data ? *data : boost::json::value(data.error());
    call.resolve(true);
    auto& view = shell_ptr->find_window("main")->webview();
    const auto record = [&](common::Status status) {
      outcomes.push_back(status ? "ok" : "error: " + status.error());
      if (outcomes.size() == 2) shell_ptr->quit(0);
    };
    view.evaluate_checked("window.dispatchEvent(new CustomEvent('app:local-environment'))", record);
    view.evaluate_checked("throw new Error('page script failed')", record);
    return true;
  });
  desktop::Shell shell("ai.quorvane.test.popup" + std::to_string(getpid()),
                       {.setup = [&] {
                          desktop::WindowSpec spec;
                          spec.label = "main";
                          spec.title = "popup test";
                          spec.url = std::string(desktop::kAppPage);
                          spec.all_frames_script = std::string(desktop::ipc::page_shim());
                          desktop::WebViewHooks hooks;
                          hooks.new_window = [&](const std::string& url) {
                            requested.push_back(url);
                            (void)desktop::external(url, &desktop::Shell::open_uri);
                          };
                          shell_ptr->create_window(spec, std::move(hooks)).show();
                        },
                        .later_launch = nullptr,
                        .exit_requested = [&](int) { shell_ptr->quit(1); },
                        .exiting = nullptr});
  shell_ptr = &shell;
  shell.serve(ctx.assets, [&](desktop::ipc::Request request, std::shared_ptr<desktop::ipc::ScriptSink> sink,
                              desktop::ipc::Resolver resolve) {
    router.handle(std::move(request), std::move(sink), std::move(resolve));
  });
  ASSERT_TRUE(shell.build());
  std::thread watchdog([&] {
    for (int i = 0; i < 300 && outcomes.size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (outcomes.size() < 2) desktop::on_main([&] { shell.quit(2); });
  });
  shell.run({"test_desktop_gui"});
  watchdog.join();

  ASSERT_TRUE(report.is_object()) << boost::json::serialize(report);
  EXPECT_EQ(report.at("opened"), "null");
  EXPECT_EQ(report.at("blank"), "null");
  EXPECT_EQ(report.at("location"), "qvxapp://localhost/index.html");
  const std::string link = "https://xn--fsqu00a.xn--0zwm56d/%E7%99%BB%E5%BD%95?next=a%20b|c";
  EXPECT_EQ(requested, (std::vector<std::string>{link, "about:blank"}));
  EXPECT_EQ(opened_urls(1), std::vector<std::string>{link});
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0], "ok");
  EXPECT_TRUE(outcomes[1].starts_with("error: ")) << outcomes[1];
  EXPECT_NE(outcomes[1].find("page script failed"), std::string::npos) << outcomes[1];
}

}  // namespace
