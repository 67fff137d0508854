// The application started for a benchmark and spoken to over its bridge (header-only; include by
// path; link qvx_sys and the test WebSocket client).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../../tests/support/ws_client.hpp"
#include "sys/spawn_setup.hpp"

extern char** environ;

namespace bench {

// What the application is started with: its HOME and PATH, its data, config and cache folders
// below `state` (made here; its output goes to state/app.log), and `env` (NAME=value) besides.
// Of this process's environment, HOME, PATH, SHELL, the XDG base folders and the names that
// start with one of `dropped` are left out.
struct AppLaunch {
  std::filesystem::path executable;
  std::filesystem::path home;
  std::filesystem::path state;
  std::string path;
  std::vector<std::string> env;
  std::vector<std::string_view> dropped;
};

// The application in a process group of its own, killed with everything it started when this
// ends. A failure to start it or to reach its bridge ends the benchmark (exit status 1).
class AppProcess {
 public:
  static constexpr std::uint16_t kBridgePort = 17860;

  explicit AppProcess(const AppLaunch& launch) {
    namespace fs = std::filesystem;
    for (const char* dir : {"data", "config", "cache"}) fs::create_directories(launch.state / dir);
    fs::create_directories(launch.home);
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      const std::string name = text.substr(0, text.find('='));
      bool drop = name == "HOME" || name == "PATH" || name == "SHELL" ||
                  name.starts_with("XDG_DATA") || name.starts_with("XDG_CONFIG") ||
                  name.starts_with("XDG_CACHE");
      for (const auto prefix : launch.dropped) drop = drop || name.starts_with(prefix);
      if (!drop) env.push_back(text);
    }
    env.push_back("HOME=" + launch.home.string());
    env.push_back("PATH=" + launch.path);
    env.push_back("SHELL=/bin/bash");
    env.push_back("XDG_DATA_HOME=" + (launch.state / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (launch.state / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (launch.state / "cache").string());
    env.push_back("NO_AT_BRIDGE=1");
    env.insert(env.end(), launch.env.begin(), launch.env.end());
    std::vector<std::string> argv{launch.executable.string()};
    auto envp = sys::c_pointers(env);
    auto args = sys::c_pointers(argv);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    const std::string log = (launch.state / "app.log").string();
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int error = ::posix_spawn(&pid_, launch.executable.c_str(), &files, &attributes,
                                    args.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) fail("cannot start " + launch.executable.string() + ": " + std::strerror(error));
  }
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;
  ~AppProcess() {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  pid_t pid() const { return pid_; }

  bool running() const {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  // A bridge connection after the hello, once the application listens; ends the benchmark when
  // the application ends or does not answer within a minute.
  std::unique_ptr<test_support::WsClient> connect() const {
    using namespace std::chrono_literals;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      if (!running()) fail("the application ended");
      try {
        auto client = std::make_unique<test_support::WsClient>(kBridgePort);
        if (client->hello() == std::optional<std::string>(R"({"type":"ready","version":1})"))
          return client;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(50ms);
    }
    fail("the application's bridge did not answer within a minute");
  }

 private:
  [[noreturn]] static void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
  }

  pid_t pid_ = -1;
};

}  // namespace bench
