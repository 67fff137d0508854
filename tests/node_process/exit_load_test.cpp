// The end of every terminal is reported under load: interactive login shells (bash and zsh, as
// the terminal tab starts them) started from several threads at once, beside terminals that
// write all the time, ended by typing "exit" or by "kill", at once or at their prompt.
// QVX_TERMINAL_LOAD_ROUNDS=<n> runs n rounds (a soak); the default is one.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "node_runtime/process/actions.hpp"
#include "node_runtime/process/process.hpp"
#include "node_runtime/process/spawn.hpp"
#include "support.hpp"
#include "sys/orphans.hpp"

namespace {

using namespace node_process_test;
namespace process = node_runtime::process;

// As the application does: orphans of the trees started here come back to this process.
const bool kSubreaper = sys::orphans::become_subreaper();

// A session that counts the output events of the writing terminals instead of keeping them.
class LoadHost : public FakeHost {
 public:
  using FakeHost::FakeHost;
  void send(const json::object& event) override {
    const auto* id = event.if_contains("id");
    if (id != nullptr && id->is_string() && id->as_string().starts_with("load") &&
        event.at("type") == json::value("output")) {
      load_events.fetch_add(1);
      return;
    }
    FakeHost::send(event);
  }
  std::atomic<std::uint64_t> load_events{0};
};

int rounds() {
  const char* value = std::getenv("QVX_TERMINAL_LOAD_ROUNDS");
  const int n = value != nullptr ? std::atoi(value) : 1;
  return n < 1 ? 1 : n;
}

TEST(ExitUnderLoad, EveryTerminalReportsExactlyOneExit) {
  ASSERT_TRUE(kSubreaper);
  ASSERT_TRUE(fs::exists("/usr/bin/zsh")) << "zsh is installed by scripts/install-deps.sh --test";
  TempDir dir;
  const fs::path home = dir.path() / "home";
  write_file(home / ".profile", "if [ -n \"${BASH_VERSION-}\" ]; then PS1='qvx-ready$ '; fi\n");
  write_file(home / ".zshrc", "PS1='qvx-ready%# '\n");
  const std::vector<std::shared_ptr<LoadHost>> hosts = {std::make_shared<LoadHost>(dir.path() / "bash"),
                                                        std::make_shared<LoadHost>(dir.path() / "zsh")};
  hosts[0]->shell_path = "/bin/bash";
  hosts[1]->shell_path = "/usr/bin/zsh";

  const auto spawn = [&](const std::shared_ptr<LoadHost>& host, const std::string& id, json::object params) {
    params["id"] = id;
    params["options"].as_object()["env"] = json::object{{"HOME", home.string()}};
    return via_json::spawn(host, "conn:a", params, false);
  };
  for (int i = 0; i < 2; ++i) {
    json::object params;
    params["command"] = "/bin/sh";
    params["args"] = json::array{"-c", "while :; do echo load $$ 0123456789abcdefghijklmnopqrstuvwxyz; done"};
    params["options"] = json::object{};
    ASSERT_TRUE(spawn(hosts[0], "load" + std::to_string(i), params));
  }

  constexpr int kThreads = 4;
  constexpr int kPerThread = 8;
  const auto name = [](int round, int t, int i) {
    return "r" + std::to_string(round) + "t" + std::to_string(t) + "i" + std::to_string(i);
  };
  for (int round = 0, last = rounds(); round < last && !testing::Test::HasFailure(); ++round) {
    std::vector<std::string> failures(kThreads);
    std::vector<pid_t> pids(kThreads * kPerThread);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const auto& shared = hosts[(t + i) % 2];
          LoadHost& host = *shared;
          const std::string id = name(round, t, i);
          json::object params{{"command", "ignored"}, {"options", json::object{{"interactiveShell", true}}}};
          if (auto started = spawn(shared, id, std::move(params)); !started) {
            failures[t] += id + ": " + started.error() + "\n";
            continue;
          }
          if (auto found = process::find(host, "conn:a", id); found && *found) {
            pids[t * kPerThread + i] = static_cast<pid_t>(*(*found)->pid);
          }
          // Half end by "exit", half by "kill"; half of each at once, half at the prompt.
          if ((i / 2) % 2 == 0 && !host.wait_output(id, "qvx-ready")) failures[t] += id + ": no prompt\n";
          json::object request{{"id", id}};
          if (i % 2 == 0) {
            request["text"] = "exit\n";
            if (!via_json::input(host, "conn:a", json::value(request))) failures[t] += id + ": input failed\n";
          } else if (!via_json::kill(host, "conn:a", json::value(request))) {
            failures[t] += id + ": kill failed\n";
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f;
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kPerThread; ++i) {
        LoadHost& host = *hosts[(t + i) % 2];
        const std::string id = name(round, t, i);
        const pid_t pid = pids[t * kPerThread + i];
        EXPECT_NE(host.wait_exit(id), -1) << id << " (" << host.shell_path << (i % 2 == 0 ? ", exit" : ", kill")
                                          << "), child still running: " << test_support::running(pid)
                                          << ", output: " << host.output(id);
        EXPECT_EQ(host.events(id, "exit").size(), 1u) << id;
      }
    }
  }
  EXPECT_GT(hosts[0]->load_events.load(), 0u);
  for (const auto& host : hosts) process::end(process::take_all(*host), std::chrono::milliseconds(500));
  for (int i = 0; i < 2; ++i) EXPECT_NE(hosts[0]->wait_exit("load" + std::to_string(i)), -1);
}

}  // namespace
