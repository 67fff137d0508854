// Test support: a fake session that records events, temp folders and probe helpers.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "../support/processes.hpp"
#include "node_runtime/process/actions.hpp"
#include "node_runtime/process/host.hpp"
#include "node_runtime/process/requests.hpp"
#include "node_runtime/process/spawn.hpp"

namespace node_process_test {

namespace fs = std::filesystem;
namespace json = boost::json;
using node_runtime::process::CommandLine;
using node_runtime::process::PortTable;
using node_runtime::process::ProcessTable;
using node_runtime::process::SshCommand;
using node_runtime::process::SshTarget;

// Stands in for the session around a terminal: FakeHost keeps every event in memory instead of
// delivering it, and the helpers turn those events back into output text and probe reports. Events
// are added under one mutex, and each wakes the waiting test, which looks through the whole list
// again. The via_json calls take raw JSON, read it into a request and run the action, so errors of
// either step come back the same way. The waits here give up after this time and return -1, false
// or 0 instead of hanging.
constexpr auto kPatience = std::chrono::seconds(30);

// A folder of its own for each test, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X's, so it needs a buffer it may change.
    std::string pattern = (fs::temp_directory_path() / "qvx-terminals-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Links in the temporary path are resolved, because a child's getcwd reports the resolved path
    // and tests compare the two as text.
    path_ = fs::canonical(pattern);
  }
  ~TempDir() {
    // The error_code form does not throw on a failed removal, which in a destructor would end the
    // program. Links to the probe are removed without touching the probe itself.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the function returns.
  std::ofstream(path, std::ios::binary) << text;
}

// A link keeps one probe usable under many names, and argv[0] tells which name was used. Throws if
// `at` already exists.
inline void link_probe(const fs::path& at) {
  fs::create_directories(at.parent_path());
  fs::create_symlink(QVX_PROBE, at);
}

struct Event {
  std::optional<std::string> to;  // absent: sent to every client
  json::object body;
};

// The session as a terminal process sees it.
class FakeHost : public node_runtime::process::Host {
 public:
  // Builds root and tools and links node and the login shell to the probe. The hook is only a path
  // with no file behind it, and python stays unset until a test gives one.
  explicit FakeHost(fs::path base) : base_(std::move(base)) {
    root = base_ / "root";
    fs::create_directories(root);
    tools_dir = base_ / "tools";
    fs::create_directories(tools_dir);
    node_path = base_ / "node" / "bin" / "node";
    link_probe(node_path);
    hook_path = base_ / "runtime" / "server-hook.cjs";
    shell_path = base_ / "shell" / "login-shell";
    link_probe(shell_path);
    paths = {"/usr/local/bin", "/usr/bin", "/bin"};
  }

  ProcessTable& processes() override { return processes_; }
  PortTable& ports() override { return ports_; }
  bool closed() const override { return is_closed; }
  fs::path node() const override { return node_path; }
  fs::path tools() const override { return tools_dir; }
  std::optional<fs::path> python() const override { return python_path; }
  fs::path hook() const override { return hook_path; }
  fs::path user_shell() const override { return shell_path; }
  std::vector<std::string> command_path() const override { return paths; }

  common::Result<fs::path> scoped(std::string_view path) const override {
    std::string_view rest = path;
    if (rest == "/workspace") return root;
    // 11 is the length of "/workspace/", so "/workspace/web" becomes "web". The slash is part of
    // the test, so "/workspaces" is not taken for the project.
    if (rest.starts_with("/workspace/")) rest.remove_prefix(11);
    // What is still absolute must stop here: joining an absolute path to root would drop root and
    // yield that path itself.
    if (rest.starts_with("/")) return common::fail("路径超出项目范围");
    return root / fs::path(rest);
  }

  // The targets ssh_command() was asked for, in order (one test thread at a time).
  mutable std::vector<SshTarget> ssh_targets;

  // Every target gets the same probe command, so tests tell targets apart by the recorded list and
  // not by what runs.
  common::Result<SshCommand> ssh_command(const SshTarget& target) const override {
    ssh_targets.push_back(target);
    return SshCommand{CommandLine{QVX_PROBE, {"-t", "dest"}}, base_};
  }

  // `live` starts empty: an SSH test has to add its caller before it spawns.
  bool has_live_sink(std::string_view client) override {
    std::lock_guard lock(mutex_);
    return live.contains(std::string(client));
  }

  void send(const json::object& event) override { record({std::nullopt, event}); }
  void send_to(std::string_view client, const json::object& event) override {
    record({std::string(client), event});
  }

  // Events with the given "id" (or of the given type when id is empty), in order.
  std::vector<Event> events(const std::string& id, const std::string& type = "") {
    std::lock_guard lock(mutex_);
    std::vector<Event> found;
    for (const auto& e : events_) {
      // The contains() check comes first because port events have no "id" and at() would throw on
      // them.
      if (!id.empty() && (!e.body.contains("id") || e.body.at("id") != json::value(id))) continue;
      if (!type.empty() && e.body.at("type") != json::value(type)) continue;
      found.push_back(e);
    }
    return found;
  }

  // Waits for the "exit" of `id` and returns its code (-1 when it does not come).
  std::int64_t wait_exit(const std::string& id) {
    std::unique_lock lock(mutex_);
    std::int64_t code = -1;
    // The condition is tested before the first wait, so an exit recorded earlier is found at once.
    cv_.wait_for(lock, kPatience, [&] {
      for (const auto& e : events_) {
        // The type is compared first, so "id" is read only from exit events.
        if (e.body.at("type") == json::value("exit") && e.body.at("id") == json::value(id)) {
          code = e.body.at("code").to_number<std::int64_t>();
          return true;
        }
      }
      return false;
    });
    return code;
  }

  // Waits until the concatenated output of `id` contains `text`.
  bool wait_output(const std::string& id, const std::string& text) {
    std::unique_lock lock(mutex_);
    // The condition runs with mutex_ held, so it must use output_locked(); output() would lock the
    // same mutex again.
    return cv_.wait_for(lock, kPatience, [&] { return output_locked(id).find(text) != std::string::npos; });
  }

  std::string output(const std::string& id) {
    std::lock_guard lock(mutex_);
    return output_locked(id);
  }

  // Plain fields without a lock: set them before the spawn that is to see them.
  fs::path root, tools_dir, node_path, hook_path, shell_path;
  std::optional<fs::path> python_path;
  std::vector<std::string> paths;
  std::set<std::string> live;
  // Atomic because closed() reads it without taking the mutex.
  std::atomic<bool> is_closed{false};

 private:
  void record(Event event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    // Notified after the lock is released, so a woken test can take the mutex straight away.
    cv_.notify_all();
  }

  // The caller must hold mutex_. Output is joined as bytes, so a character split between two
  // events comes out whole.
  std::string output_locked(const std::string& id) const {
    std::string text;
    for (const auto& e : events_) {
      if (e.body.at("type") != json::value("output") || e.body.at("id") != json::value(id)) continue;
      for (const auto& b : e.body.at("bytes").as_array()) text.push_back(static_cast<char>(b.to_number<int>()));
    }
    return text;
  }

  fs::path base_;
  ProcessTable processes_;
  PortTable ports_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// The bytes of one event alone, where output() joins them all. Throws if the event has no "bytes".
inline std::string bytes_of(const json::object& event) {
  std::string text;
  for (const auto& b : event.at("bytes").as_array()) text.push_back(static_cast<char>(b.to_number<int>()));
  return text;
}

// The report of a probe found in a terminal's output.
inline json::object probe_report(const std::string& output) {
  // The brace is part of the search but not of the skip: start + 5 passes "PROBE" and leaves the
  // JSON beginning at "{".
  const auto start = output.find("PROBE{");
  if (start == std::string::npos) return {};
  // Serialized JSON holds no raw newline, so the first one ends the report. For "PROBE{}\r\n" at 0
  // it is at 8, the length is 8 - 0 - 5 = 3, and "{}\r" then loses its carriage return.
  auto end = output.find('\n', start);
  std::string line = output.substr(start + 5, end == std::string::npos ? std::string::npos : end - start - 5);
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return json::parse(line).as_object();
}

// Reads a pid a child wrote into `path`, waiting for the file.
inline pid_t read_pid(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    pid_t pid = 0;
    // The file may exist before the child has written to it; reading then fails and the loop tries
    // again.
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // 0 means the pid never came, so callers must check for it before using it.
  return 0;
}


// The runtime's way to a terminal action: the request read from the raw parameters, then the
// action on it (the parameter errors are the reader's).
namespace via_json {
namespace process = node_runtime::process;

inline common::Result<json::value> input(process::Host& host, std::string_view caller, const json::value& params) {
  auto request = process::requests::input(params);
  if (!request) return common::fail(request.error());
  return process::input(host, caller, *request);
}
inline common::Result<json::value> resize(process::Host& host, std::string_view caller, const json::value& params) {
  auto request = process::requests::resize(params);
  if (!request) return common::fail(request.error());
  return process::resize(host, caller, *request);
}
inline common::Result<json::value> kill(process::Host& host, std::string_view caller, const json::value& params) {
  auto request = process::requests::kill(params);
  if (!request) return common::fail(request.error());
  return process::kill(host, caller, *request);
}
// `ssh` picks the reader: the SSH one demands a valid target, the plain one ignores it.
inline common::Result<process::SpawnRequest> spawn_request(const json::value& params, bool ssh) {
  return ssh ? process::requests::spawn_ssh(params) : process::requests::spawn(params);
}
inline common::Result<process::Plan> plan(const process::Host& host, std::string_view caller,
                                          const json::value& params, bool ssh) {
  auto request = spawn_request(params, ssh);
  if (!request) return common::fail(request.error());
  return process::plan(host, caller, *request);
}
// Takes the host as a shared_ptr, unlike the calls above: the child goes on sending events after
// this returns.
inline common::Result<json::value> spawn(const std::shared_ptr<process::Host>& host, std::string_view caller,
                                         const json::value& params, bool ssh) {
  auto request = spawn_request(params, ssh);
  if (!request) return common::fail(request.error());
  return process::spawn(host, caller, *request);
}

}  // namespace via_json

// A fake host in a temporary folder, and the calls the tests make of it as the page makes them:
// `sh` spawns /bin/sh -c `script` for `caller`, `pid_of` answers the child's pid (0: none).
class ShellTest : public testing::Test {
 protected:
  ShellTest() : host(std::make_shared<FakeHost>(dir.path())) {}

  // /bin/sh is named by its full path, so these tests run a real shell and not a probe link.
  common::Result<json::value> sh(const std::string& id, const std::string& script, json::object options = {},
                                 const std::string& caller = "conn:a") {
    json::object params;
    params["id"] = id;
    params["command"] = "/bin/sh";
    params["args"] = json::array{"-c", script};
    params["options"] = std::move(options);
    return via_json::spawn(host, caller, params, false);
  }

  pid_t pid_of(const std::string& id) {
    // Always looks as "conn:a", whoever spawned the process. Check for 0 before passing the result
    // to ::kill, where pid 0 means the caller's own process group.
    auto found = node_runtime::process::find(*host, "conn:a", id);
    return found && *found ? static_cast<pid_t>(*(*found)->pid) : 0;
  }

  // Declared before `host`, which is built from its path.
  TempDir dir;
  std::shared_ptr<FakeHost> host;
};

}  // namespace node_process_test
