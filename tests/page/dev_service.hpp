// tools/dev-service/main.mjs as a child process of a page suite (header-only; define
// QVX_SOURCE_DIR). Its first output line names its addresses.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "page_fixture.hpp"

extern char** environ;

namespace page_test {

class DevService {
 public:
  explicit DevService(const std::string& scenario = "default") {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    // Nothing else the test holds (such as the port lock of the suite's runner) goes to the
    // service, which could outlive a test that is killed.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    const std::string script = std::string(QVX_SOURCE_DIR) + "/tools/dev-service/main.mjs";
    std::vector<std::string> args{"node", script, "--port", "0", "--quiet", "--scenario", scenario};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
      pid_ = -1;
      close(out[0]);
      return;
    }
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    try {
      const boost::json::value info = boost::json::parse(line);
      url_ = std::string(info.at("url").as_string());
      api_base_ = std::string(info.at("apiBase").as_string());
    } catch (...) {
      url_.clear();
    }
  }
  ~DevService() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  bool running() const { return pid_ > 0 && !url_.empty(); }
  const std::string& url() const { return url_; }
  const std::string& api_base() const { return api_base_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
  std::string api_base_;
};

// Points the page at `service`, signed out, and shows the chat.
inline void open_chat_signed_out(const DevService& service) {
  ASSERT_TRUE(page().evaluate("localStorage.setItem('app_service_url', " + js_string(service.api_base()) +
                              "); localStorage.removeItem('app_auth');"));
  ASSERT_TRUE(page().open("#/", "chat"));
}

}  // namespace page_test
