// Helpers of the MCP tests: awaiting coroutines, the end of a bridge's connections, a fake
// application, scripted servers and looking at processes through /proc.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/processes.hpp"
#include "../support/time_scale.hpp"
#include "bridge/state.hpp"
#include "common/runtime.hpp"
#include "host_environment/host_environment.hpp"
#include "mcp/config.hpp"
#include "mcp/server.hpp"
#include "sys/process_tree.hpp"

namespace mcp_test {

namespace fs = std::filesystem;

// Runs `task` on the process-wide runtime and waits for its value.
template <class T>
T await(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(common::runtime::global().executor(), std::move(task),
                               boost::asio::use_future)
      .get();
}

// Whether every connection of `state` has ended, its teardown included: the modules' end of
// its state runs on the blocking pool after the client has gone, and must not still run while
// the test process exits.
inline bool teardowns_ended(const bridge::BridgeState& state) {
  return test_support::wait_until([&state] { return state.connections() == 0; });
}

// An application whose selections and directories are the test's.
struct FakeEnvironment {
  std::optional<std::string> node;
  std::optional<std::string> python;
  std::optional<std::string> node_error;
  std::optional<std::string> python_error;
  std::vector<std::string> command_path = {"/usr/bin", "/bin"};
  boost::json::value settings = boost::json::object();
  std::optional<fs::path> npm_script;
  fs::path resources = "/nonexistent-resources";

  // `selections` counts the calls of `selected`, which a launch makes from two threads at once.
  mcp::Dependencies application(std::shared_ptr<std::atomic<int>> selections = nullptr) const {
    const auto self = *this;
    return mcp::Dependencies{
        .selected = [self, selections](std::string_view kind, sys::child::Registry*)
            -> common::Result<std::optional<std::string>> {
          if (selections) ++*selections;
          const auto& error = kind == "node" ? self.node_error : self.python_error;
          if (error) return common::fail(*error);
          return kind == "node" ? self.node : self.python;
        },
        .command_path = [self] { return self.command_path; },
        .sources = [self]() -> common::Result<local_environment::DownloadSources> {
          return local_environment::sources(local_environment::parse_settings(self.settings));
        },
        .npm_cli = [self](const fs::path&, std::string_view tool) -> std::optional<fs::path> {
          if (!self.npm_script) return std::nullopt;
          return *self.npm_script / (std::string(tool) + "-cli.js");
        },
        .resources = [self]() -> common::Result<fs::path> { return self.resources; },
    };
  }
};

// The Python of this machine, used as the command of scripted servers.
inline std::string python3() {
  const auto found = host_environment::find("python3", {"/usr/bin", "/usr/local/bin", "/bin"});
  return found.empty() ? std::string("/usr/bin/python3") : found.front().string();
}

// The Node.js of this machine (the one the reference server runs on).
inline std::string node() {
  const auto found =
      host_environment::find("node", host_environment::absolute_entries(::getenv("PATH")));
  return found.empty() ? std::string("/usr/bin/node") : found.front().string();
}

inline fs::path fixtures() {
  return fs::path(QVX_SOURCE_DIR) / "tests/fixtures/mcp";
}
inline fs::path everything_entry() {
  return fixtures() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

// Helpers every scripted server starts with: LOG records each line the host wrote.
inline constexpr std::string_view kPrelude = R"PY(
import json, os, sys, time
LOG = open(sys.argv[1], "a", buffering=1)
def send(o):
    sys.stdout.write(json.dumps(o) + "\n"); sys.stdout.flush()
def raw(text):
    sys.stdout.write(text); sys.stdout.flush()
def recv():
    line = sys.stdin.readline()
    if not line:
        sys.exit(0)
    LOG.write(line)
    return json.loads(line)
def init(version="2025-06-18", **result):
    m = recv()
    r = {"protocolVersion": version, "capabilities": {}}
    r.update(result)
    send({"jsonrpc": "2.0", "id": m["id"], "result": r})
    return recv()
)PY";

// A Python server: the prelude and `body` in `dir`/server.py; its log is `dir`/log.
inline mcp::LocalConfig python_server(const fs::path& dir, std::string_view body) {
  std::ofstream(dir / "server.py") << kPrelude << body;
  return mcp::LocalConfig{.command = python3(),
                          .args = {(dir / "server.py").string(), (dir / "log").string()}};
}

inline std::vector<std::string> log_lines(const fs::path& dir) {
  std::ifstream in(dir / "log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Process ids written one per line to `file` by a server, once the file holds `count`.
inline std::vector<pid_t> wait_for_pids(const fs::path& file, std::size_t count) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::ifstream in(file);
    std::vector<pid_t> pids;
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    if (pids.size() >= count || std::chrono::steady_clock::now() >= end) return pids;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The command line of `pid`, arguments joined with spaces.
inline std::string command_line(pid_t pid) {
  std::string text = test_support::proc_file(pid, "cmdline");
  for (auto& c : text) c = c == '\0' ? ' ' : c;
  return text;
}

// Living descendants of this test process whose command line contains `marker`.
inline std::vector<pid_t> living_descendants(std::string_view marker) {
  const auto snapshot = sys::process_tree::snapshot();
  std::vector<pid_t> all;
  sys::process_tree::descendants(snapshot, ::getpid(), all);
  std::vector<pid_t> found;
  for (const pid_t pid : all) {
    if (test_support::running(pid) &&
        command_line(pid).find(marker) != std::string::npos) {
      found.push_back(pid);
    }
  }
  return found;
}

}  // namespace mcp_test
