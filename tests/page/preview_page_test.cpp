// The preview frame in the application's own web view: a development server's page on
// http://127.0.0.1:<port>, framed the way the workspace preview frames it, must get no IPC
// shim and no answer from the IPC scheme, and its new windows go to the system browser.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "common/fd.hpp"
#include "desktop/main_thread.hpp"
#include "page_fixture.hpp"
#include "../support/time_scale.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using page_test::click;
using page_test::evaluate_json;
using page_test::js_string;
using page_test::page;
using page_test::text_of;

// The page a development server would serve: it reports what it can reach of the host, to its
// parent and back to the server.
constexpr std::string_view kDevPage = R"HTML(<!doctype html>
<html><head><title>dev server</title></head><body><h1 id="hello">dev server</h1><script>
if (location.search === '?open') window.open(location.origin + '/from-frame', '_blank');
if (location.search === '?top') {
  try { top.location.href = location.origin + '/navigated-top'; } catch (e) {}
}
(async () => {
  const report = {
    origin: location.origin,
    internals: Object.prototype.hasOwnProperty.call(window, '__QVX_INTERNALS__'),
    bridgeConfig: '__QVX_BRIDGE_CONFIG__' in window,
  };
  try {
    report.parentInternals = String(parent.__QVX_INTERNALS__);
  } catch (e) {
    report.parentInternals = 'blocked';
  }
  try {
    const answer = await fetch('qvxipc://localhost/project_directory_info', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}',
    });
    report.ipc = 'status ' + answer.status + ': ' + (await answer.text());
  } catch (e) {
    report.ipc = 'failed';
  }
  parent.postMessage(report, '*');
  await fetch('/report?' + encodeURIComponent(JSON.stringify(report)));
})();
</script></body></html>
)HTML";

// A one-thread HTTP/1.0 server on 127.0.0.1 (port 0) that serves kDevPage and records every
// request line.
class DevServer {
 public:
  DevServer() {
    socket_ = common::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    if (::listen(socket_.get(), 16) != 0) return;
    socklen_t length = sizeof address;
    ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~DevServer() {
    stopping_ = true;
    ::shutdown(socket_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }

  // Waits until a request line contains `text`; answers that line, or empty after `limit`.
  std::string wait_for(std::string_view text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::string found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& line : requests_) {
        if (line.find(text) != std::string::npos) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  void serve() {
    while (!stopping_) {
      common::Fd client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string line = request.substr(0, request.find("\r\n"));
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(line);
      }
      changed_.notify_all();
      const std::string body(kDevPage);
      const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      std::size_t sent = 0;
      while (sent < answer.size()) {
        const ssize_t n = ::write(client.get(), answer.data() + sent, answer.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
  }

  common::Fd socket_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> requests_;
};

// Replaces the application's system-browser opener for the life of the object, recording the
// URLs it is given.
class BrowserRecorder {
 public:
  BrowserRecorder() {
    swap([this](const std::string& url) -> common::Status {
      std::lock_guard lock(mutex_);
      urls_.push_back(url);
      return {};
    });
  }
  ~BrowserRecorder() { swap(std::move(saved_)); }

  bool wait_for(const std::string& url, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        for (const auto& opened : urls_) {
          if (opened == url) return true;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  void swap(std::function<common::Status(const std::string&)> opener) {
    std::promise<void> done;
    desktop::on_main([&] {
      if (!saved_) saved_ = std::move(page().app().open_uri);
      page().app().open_uri = std::move(opener);
      done.set_value();
    });
    done.get_future().wait();
  }

  std::function<common::Status(const std::string&)> saved_;
  std::mutex mutex_;
  std::vector<std::string> urls_;
};

// The sandbox the workspace preview gives its frame (web/src/workspace/preview/preview.ts).
constexpr std::string_view kPreviewSandbox =
    "allow-scripts allow-same-origin allow-forms allow-modals allow-popups allow-popups-to-escape-sandbox allow-downloads";

// Frames `url` in the main window; window.__qvxPreviewReport is the report its page posts.
std::string frame_script(const std::string& url) {
  const std::string origin = url.substr(0, url.find('/', std::string_view("http://").size()));
  return "window.__qvxPreviewReport = new Promise((resolve) => {"
         "  addEventListener('message', (event) => { if (event.origin === " + js_string(origin) +
         ") resolve(event.data); });"
         "});"
         "const frame = document.createElement('iframe');"
         "frame.id = 'qvx-preview-test';"
         "frame.setAttribute('sandbox', " + js_string(kPreviewSandbox) + ");"
         "frame.src = " + js_string(url) + ";"
         "document.body.append(frame);";
}

TEST(PreviewFrame, ADevServerPageInThePreviewFrameHasNoIpcShimAndNoIpcAnswer) {
  DevServer server;
  ASSERT_GT(server.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  ASSERT_TRUE(page().open("#/", "chat"));
  // The app's own frame has the shim: the check below is not vacuous.
  EXPECT_EQ(*page().evaluate("return typeof window.__QVX_INTERNALS__?.invoke;"), "\"function\"");

  ASSERT_TRUE(page().evaluate(frame_script(url)));
  const json::value report = evaluate_json("return await window.__qvxPreviewReport;", 30s);
  ASSERT_TRUE(report.is_object()) << json::serialize(report);
  const auto& fields = report.as_object();
  EXPECT_EQ(fields.at("origin"), json::value(url.substr(0, url.size() - 1)));
  EXPECT_EQ(fields.at("internals"), json::value(false));
  EXPECT_EQ(fields.at("bridgeConfig"), json::value(false));
  EXPECT_EQ(fields.at("parentInternals"), json::value("blocked"));
  const std::string ipc(fields.at("ipc").as_string());
  EXPECT_EQ(ipc, "status 400: Command project_directory_info not allowed by ACL");
  // The server saw the frame's own report as well.
  EXPECT_NE(server.wait_for("GET /report?", 10s), "");

  ASSERT_TRUE(page().evaluate("document.getElementById('qvx-preview-test').remove();"));
}

TEST(PreviewFrame, NewWindowsOfThePreviewGoToTheSystemBrowser) {
  DevServer server;
  ASSERT_GT(server.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  BrowserRecorder browser;
  ASSERT_TRUE(page().open("#/", "chat"));

  // "在新窗口打开" of the preview bar.
  ASSERT_TRUE(page().evaluate("window.open(" + js_string(base + "/from-app") + ", '_blank', 'noopener,noreferrer');"));
  EXPECT_TRUE(browser.wait_for(base + "/from-app", 10s));

  // A window the framed page opens itself.
  ASSERT_TRUE(page().evaluate(frame_script(base + "/?open")));
  ASSERT_TRUE(evaluate_json("return await window.__qvxPreviewReport;", 30s).is_object());
  EXPECT_TRUE(browser.wait_for(base + "/from-frame", 10s));
  EXPECT_EQ(server.wait_for("GET /from-frame", 1s), "") << "the new window was loaded inside the application";
  ASSERT_TRUE(page().evaluate("document.getElementById('qvx-preview-test').remove();"));

  // The framed page cannot take the application's window elsewhere.
  ASSERT_TRUE(page().evaluate(frame_script(base + "/?top")));
  ASSERT_TRUE(evaluate_json("return await window.__qvxPreviewReport;", 30s).is_object());
  EXPECT_EQ(server.wait_for("GET /navigated-top", 2s), "");
  EXPECT_EQ(*page().evaluate("return location.protocol + '//' + location.host;"), "\"qvxapp://localhost\"");
  ASSERT_TRUE(page().evaluate("document.getElementById('qvx-preview-test').remove();"));
}

// The terminal panel of a local agent chat's side panel: the emulator runs under the app
// scheme's content security policy and its shell runs in the chosen folder.
TEST(ChatCodePanel, TheTerminalOfALocalAgentChatRunsTypedCommandsInItsFolder) {
  const fs::path folder = page().home() / "agent-terminal";
  fs::create_directories(folder);
  ASSERT_TRUE(page().open("#/", "chat"));
  ASSERT_NO_FATAL_FAILURE(page_test::open_agent_folder_picker());
  ASSERT_NO_FATAL_FAILURE(page_test::choose_agent_folder(folder));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-action=\"open-codebody\"]')?.disabled === false"));
  ASSERT_TRUE(page().evaluate(click("[data-action=\"open-codebody\"]")));
  ASSERT_TRUE(page().wait_for(text_of("[data-testid=\"chat-code-panel\"] strong") + " === 'agent-terminal'", 60s))
      << *page().evaluate("return document.querySelector('[data-testid=\"chat-code-panel\"]')?.textContent;");
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-terminal-screen=\"Terminal 1\"] .xterm-rows') !== null", 60s))
      << *page().evaluate("return document.querySelector('[data-testid=\"chat-code-panel\"]')?.textContent;");
  EXPECT_EQ(*page().evaluate("return document.querySelector('[data-view=\"preview\"]') === null;"), "true");

  // Typed text reaches the shell the way the emulator's text field hands it on, once the shell
  // has started (its prompt is on the screen).
  ASSERT_TRUE(page().wait_for(text_of("[data-terminal-screen=\"Terminal 1\"] .xterm-rows") + "?.trim().length > 0", 60s))
      << "the shell never showed a prompt";
  ASSERT_TRUE(page().evaluate(
      "const field = document.querySelector('[data-terminal-screen=\"Terminal 1\"] .xterm-helper-textarea');"
      "field.focus();"
      "field.dispatchEvent(new InputEvent('input', { data: 'echo typed-$((6*7)) > typed.txt', inputType: 'insertText' }));"
      "field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', keyCode: 13, bubbles: true }));"));
  // The file appears before the shell has written its line: wait for the content itself.
  const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(30s);
  while (page_test::read_file(folder / "typed.txt") != "typed-42\n" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(page_test::read_file(folder / "typed.txt"), "typed-42\n")
      << *page().evaluate("return document.querySelector('[data-terminal-screen=\"Terminal 1\"] .xterm-rows')?.textContent;");
  EXPECT_TRUE(page().wait_for(text_of("[data-terminal-screen=\"Terminal 1\"] .xterm-rows") + "?.includes('typed')"));

  // The shell ends: the terminal says so with its exit code, and the only terminal can be closed,
  // leaving a button that opens a new one.
  ASSERT_TRUE(page().evaluate(
      "const field = document.querySelector('[data-terminal-screen=\"Terminal 1\"] .xterm-helper-textarea');"
      "field.focus();"
      "field.dispatchEvent(new InputEvent('input', { data: 'exit 3', inputType: 'insertText' }));"
      "field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', keyCode: 13, bubbles: true }));"));
  EXPECT_TRUE(page().wait_for(text_of("[data-testid=\"terminal-ended\"] span") + "?.includes('3')"))
      << *page().evaluate("return document.querySelector('[data-testid=\"terminal-panel\"]')?.textContent;");
  ASSERT_TRUE(page().evaluate(click("[data-testid=\"terminal-panel\"] [data-action=\"close-terminal\"]")));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"terminal-empty\"] [data-action=\"open-terminal\"]') !== null"));
  ASSERT_TRUE(page().evaluate(click("[data-testid=\"terminal-empty\"] [data-action=\"open-terminal\"]")));
  EXPECT_TRUE(page().wait_for("document.querySelector('[data-terminal-screen] .xterm-rows') !== null", 60s));

  ASSERT_TRUE(page().evaluate(click("[data-testid=\"chat-code-panel\"] [data-action=\"close\"]")));
  EXPECT_TRUE(page().wait_for("document.querySelector('[data-testid=\"chat-code-panel\"]') === null"));
  ASSERT_TRUE(page().evaluate(click("[data-mode=\"chat\"]")));
}

}  // namespace
